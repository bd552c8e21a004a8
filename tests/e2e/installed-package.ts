// The installed program's smoke check, run by scripts/test-package after it has installed the
// Debian package: on a display of its own (Xvfb), WebKitWebDriver starts TALVORIA_APP
// (/usr/bin/talvoria) with --automation, with HOME and the XDG folders under the folder given as
// the argument, which stays for the caller to inspect. The check passes when the page answers a
// command, when a PDF and an Excel 97-2003 workbook attached through the page are read (by the
// reader programs, which the program finds beside itself where the package put them), when a
// table imported into the knowledge base answers a query (run by the query runner, found the same
// way), and when a
// talvoria:// link opened with xdg-open reaches the running program through the installed
// desktop entry.
//
//   tsx tests/e2e/installed-package.ts <folder>

import { execFile, execFileSync, spawn } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import {
  appEnvironment,
  closeApp,
  freePort,
  openApp,
  REPO_ROOT,
  startXvfb,
  stopGroup,
  waitForDriver,
  waitFor,
  type Browser,
} from "./support/app";
import { pdf } from "./support/files";
import { answerPanels, inPage, invokeInPage, value } from "./support/page";

const [root] = process.argv.slice(2);
if (!root) {
  console.error("usage: tsx tests/e2e/installed-package.ts <folder>");
  process.exit(2);
}

interface Attachment {
  name: string;
  text: string | null;
  error: string | null;
}

// The files a user attaches through the plus menu's "Attach files…", answered in the file panel.
async function attachDocuments(page: Browser): Promise<void> {
  const folder = join(root!, "attach");
  mkdirSync(folder, { recursive: true });
  const paper = join(folder, "paper.pdf");
  const workbook = join(folder, "stock.xls");
  pdf(paper, ["Opening words", "Closing words"]);
  const script = `import sys, xlwt
book = xlwt.Workbook()
sheet = book.add_sheet("Stock")
sheet.write(0, 0, "Item")
sheet.write(1, 0, "Bolts")
book.save(sys.argv[1])`;
  execFileSync("/usr/bin/python3", ["-c", script, workbook]);

  await answerPanels(page, [paper, workbook]);
  const read = value(await invokeInPage<Attachment[]>(page, "attachments_pick"));
  const expected: Array<[string, string[]]> = [
    ["paper.pdf", ["Opening words", "Closing words"]],
    ["stock.xls", ["Stock", "Bolts"]],
  ];
  for (const [name, words] of expected) {
    const attachment = read.find((each) => each.name === name);
    if (!attachment) throw new Error(`Attaching ${name} gave no record of it: ${JSON.stringify(read)}.`);
    if (attachment.error !== null || !words.every((word) => attachment.text?.includes(word)))
      throw new Error(
        `The installed program did not read the attached ${name} (its reader programs belong in ` +
          `/usr/lib/talvoria): ${attachment.error ?? JSON.stringify(attachment.text)}`,
      );
  }
  console.log("The installed program read an attached PDF and an Excel 97-2003 workbook.");
}

// A table brought into the knowledge base and read back with SQL, which the query runner beside
// the program runs.
async function queryTable(page: Browser): Promise<void> {
  const folder = join(root!, "knowledge");
  mkdirSync(folder, { recursive: true });
  const table = join(folder, "trips.csv");
  writeFileSync(table, "city,nights\nOslo,3\nBergen,2\n");
  await answerPanels(page, [table]);
  const answer = await inPage<{ rows?: unknown; error?: string }>(
    page,
    `const invoke = window.__talvoria.invoke;
     try {
       const previews = await invoke("data_pick", {});
       const dataset = await invoke("data_import", { token: previews[0].token, into: null, name: "Trips", sheets: [] });
       const sql = "SELECT sum(nights) FROM " + dataset.tables[0].name;
       return await invoke("data_query", { sql, datasetIds: [dataset.id], tableIds: [] });
     } catch (error) {
       return { error: String(error) };
     }`,
  );
  if (JSON.stringify(answer.rows) !== "[[5]]")
    throw new Error(
      `The installed program did not answer a query over an imported table (its query runner ` +
        `belongs in /usr/lib/talvoria): ${JSON.stringify(answer)}`,
    );
  console.log("The installed program answered a query over an imported table.");
}

// A link opened the way a browser or another program opens it: xdg-open finds the desktop entry
// that handles talvoria:// links, whose command hands the link to the running program.
async function openLink(page: Browser, display: string): Promise<void> {
  const link = "talvoria://open";
  await inPage(
    page,
    `window.__links = [];
     await window.__talvoria.listen("deep-link://new-url", (links) => window.__links.push(links));`,
  );
  try {
    await promisify(execFile)("xdg-open", [link], { env: appEnvironment(root!, display), timeout: 30_000 });
  } catch (error) {
    const failure = error as { stderr?: string; message: string };
    throw new Error(`xdg-open ${link} failed: ${failure.stderr?.trim() || failure.message}`);
  }
  const received = () => inPage<string[][]>(page, "return window.__links;");
  try {
    await waitFor("the link in the running program", async () => (await received()).length > 0, 20_000);
  } catch {
    throw new Error(`xdg-open ${link} ended, but the running program's page received no link.`);
  }
  const links = await received();
  if (JSON.stringify(links) !== JSON.stringify([[link]]))
    throw new Error(`The running program received ${JSON.stringify(links)} for ${link}.`);
  console.log(`A ${link} link opened with xdg-open reached the running program.`);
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
  await attachDocuments(browser);
  await queryTable(browser);
  await openLink(browser, xvfb.display);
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
