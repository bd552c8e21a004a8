/** @vitest-environment happy-dom */
import { act, render, screen } from "@testing-library/react";
import { beforeEach, expect, it, vi } from "vitest";
import { UpdateChecker } from "./updateChecker";
import { PackageUpdateSource, type ShellServices } from "./updateSource";
import { UpdateBanner, UpdateCard } from "./UpdateViews";

const URL = "https://downloads.example/desktop/releases/talvoria_2.0.0_amd64.deb";
const NO_CHECKSUM = "This package has no checksum to check it against; download it and install it yourself.";

const shell: ShellServices = {
  version: async () => "1.0.0",
  restart: async () => {},
  isPermissionGranted: async () => true,
  requestPermission: async () => "granted",
  notify: async () => {},
};

// The backend's package commands as a copy installed from a .deb meets them: a newer package
// whose record carries no digest, so that its download is refused.
function packageCommands(kind = "deb", inApp = true) {
  const calls: string[] = [];
  const call = async <T,>(name: string): Promise<T> => {
    calls.push(name);
    if (name === "package_update") return { kind, version: "2.0.0", url: URL, notes: "Notes" } as T;
    if (name === "linux_update_download") throw NO_CHECKSUM;
    throw new Error(`unexpected ${name}`);
  };
  return { calls, source: new PackageUpdateSource(call, shell, () => inApp) };
}

beforeEach(() => localStorage.clear());

it("offers the package to install by hand when a package without a digest can't be downloaded", async () => {
  const { calls, source } = packageCommands();
  const updates = new UpdateChecker(source);
  render(<UpdateBanner updates={updates} restart={async () => {}} />);
  await act(() => updates.start());
  updates.dispose();
  expect(updates.status).toBe("package");
  expect(calls).toEqual(["package_update", "linux_update_download"]);
  expect(screen.getByRole("status").textContent).toBe(
    "Version 2.0.0 is available. Couldn't install the update: this package has no checksum to check it against; " +
      "download it and install it yourself. You can also download the package and install it yourself." +
      "Download the packageLater",
  );
  expect(screen.getByRole("button", { name: "Download the package" })).toBeTruthy();
});

const UNPACKAGED =
  "This copy wasn't installed from the .deb or .rpm package, so it doesn't update itself. " +
  "Install the package to get updates here.";

it.each([
  ["a build from source", "other", true, UNPACKAGED, ["package_update"]],
  ["an AppImage", "appimage", true, UNPACKAGED, ["package_update"]],
  [
    "the development page",
    "deb",
    false,
    "Updates are off in development builds. Installed apps check on their own.",
    [],
  ],
])("leaves updates off for %s and says why", async (_name, kind, inApp, line, asked) => {
  const { calls, source } = packageCommands(kind, inApp);
  const updates = new UpdateChecker(source);
  render(<UpdateCard updates={updates} restart={async () => {}} />);
  await act(() => updates.start());
  expect(calls).toEqual(asked);
  const card = screen.getByRole("region", { name: "Updates" });
  expect(card.textContent).toBe(`Talvoria${inApp ? " v1.0.0" : ""}${line}`);
  // Nothing on the card looks like a control: no button, and no update icon either.
  expect(screen.queryByRole("button")).toBeNull();
  expect(card.querySelector("svg")).toBeNull();
});

it("runs the restart once for a double click on the card's button", async () => {
  const { source } = packageCommands();
  const updates = new UpdateChecker(source);
  updates.updatesOn = true;
  updates.status = "ready";
  updates.newVersion = "2.0.0";
  let finish = () => {};
  const restart = vi.fn(() => new Promise<void>((resolve) => (finish = resolve)));
  render(<UpdateCard updates={updates} restart={restart} />);
  const button = screen.getByRole("button", { name: "Restart to update" });
  act(() => {
    button.click();
    button.click();
  });
  expect(restart).toHaveBeenCalledTimes(1);
  await act(async () => finish());
});
