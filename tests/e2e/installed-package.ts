// The installed program's smoke check, run by scripts/test-package after it has installed the
// Debian package: on a display of its own (Xvfb), WebKitWebDriver starts TALVORIA_APP
// (/usr/bin/talvoria) with --automation, with HOME and the XDG folders under the folder given as
// the argument, which stays for the caller to inspect; the check passes when the page answers a
// command.
//
//   tsx tests/e2e/installed-package.ts <folder>

import { spawn } from "node:child_process";
import { join } from "node:path";
import {
  appEnvironment,
  closeApp,
  freePort,
  openApp,
  REPO_ROOT,
  startXvfb,
  stopGroup,
  waitForDriver,
  type Browser,
} from "./support/app";
import { invokeInPage, value } from "./support/page";

const [root] = process.argv.slice(2);
if (!root) {
  console.error("usage: tsx tests/e2e/installed-package.ts <folder>");
  process.exit(2);
}

const xvfb = await startXvfb();
const port = await freePort();
// The driver, and the app it starts, get a session bus with a keychain of their own.
let driverLog = "";
const driver = spawn(
  "dbus-run-session",
  ["--", join(REPO_ROOT, "tests/support/with-keychain.sh"), "/usr/bin/WebKitWebDriver", `--port=${port}`],
  {
    detached: true,
    env: { ...appEnvironment(root, xvfb.display), TALVORIA_TEST_KEYCHAIN_SESSION: "inner" },
    stdio: ["ignore", "pipe", "pipe"],
  },
);
const keepLog = (chunk: Buffer) => (driverLog = (driverLog + chunk.toString()).slice(-20_000));
driver.stdout!.on("data", keepLog);
driver.stderr!.on("data", keepLog);

let browser: Browser | undefined;
let status = 1;
try {
  await waitForDriver(port, driver, () => driverLog);
  browser = await openApp(port);
  const conversations = value(await invokeInPage<unknown>(browser, "conversations_list"));
  if (!Array.isArray(conversations)) throw new Error(`conversations_list answered ${JSON.stringify(conversations)}.`);
  console.log("The installed program's page answered conversations_list.");
  status = 0;
} catch (error) {
  console.error(error instanceof Error ? error.message : String(error));
  console.error(`The driver's and the program's output:\n${driverLog.trim()}`);
} finally {
  if (browser) await closeApp(browser, driver.pid!).catch(() => {});
  await stopGroup(driver);
  await stopGroup(xvfb.process);
}
process.exit(status);
