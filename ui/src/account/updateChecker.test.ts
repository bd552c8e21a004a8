/** @vitest-environment happy-dom */
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { NOTIFIED_KEY, UpdateChecker, type UpdateStatus } from "./updateChecker";
import { restartAction } from "./restartForUpdate";
import type { UpdateOffer, UpdateSource } from "./updateSource";

// A source whose check, download and install do what the test says; it records what it was asked.
class FakeSource implements UpdateSource {
  offer: "none" | "offer" | Error = "offer";
  packageUrl: string | undefined = "https://downloads.example/talvoria_2.0.0_amd64.deb";
  version = "2.0.0";
  download: "ok" | Error | (() => Promise<void>) = "ok";
  install: "ok" | Error = "ok";
  readonly calls: string[] = [];

  currentVersion = async () => "1.0.0";
  updatesOn = async () => true;
  development = () => false;
  restart = async () => void this.calls.push("restart");
  notify = async (title: string, body: string) => void this.calls.push(`notify ${title} / ${body}`);

  check = async (): Promise<UpdateOffer | undefined> => {
    this.calls.push("check");
    if (this.offer instanceof Error) throw this.offer;
    if (this.offer === "none") return undefined;
    return {
      version: this.version,
      notes: "Fixes",
      packageUrl: this.packageUrl,
      download: async (onProgress) => {
        this.calls.push("download");
        onProgress(undefined);
        onProgress(0.5);
        if (this.download instanceof Error) throw this.download;
        if (typeof this.download === "function") await this.download();
      },
      install: async () => {
        this.calls.push("install");
        if (this.install instanceof Error) throw this.install;
      },
    };
  };
}

let checkers: UpdateChecker[] = [];

function checker(source: FakeSource): UpdateChecker {
  const made = new UpdateChecker(source, () => 1_000);
  checkers.push(made);
  return made;
}

beforeEach(() => localStorage.clear());
afterEach(() => {
  checkers.forEach((made) => made.dispose());
  checkers = [];
  vi.useRealTimers();
});

describe("the update checker's states", () => {
  interface Row {
    name: string;
    set(source: FakeSource): void;
    manual: boolean;
    status: UpdateStatus;
    error?: string;
    notes?: string;
  }
  const rows: Row[] = [
    { name: "nothing offered", set: (s) => (s.offer = "none"), manual: false, status: "up-to-date" },
    { name: "offered and downloaded", set: () => {}, manual: false, status: "ready", notes: "Fixes" },
    {
      name: "an automatic check that fails rests quietly",
      set: (s) => (s.offer = new Error("network unreachable")),
      manual: false,
      status: "idle",
    },
    {
      name: "a manual check that fails says why",
      set: (s) => (s.offer = new Error("The update server answered 500.")),
      manual: true,
      status: "error",
      error: "Couldn't check for updates: the update server answered 500.",
    },
    {
      name: "a failed download of a package offers the package",
      set: (s) => (s.download = new Error("The download stopped.")),
      manual: false,
      status: "package",
      notes:
        "Couldn't install the update: the download stopped. You can also download the package and install it yourself.",
    },
    {
      name: "a failed download without a package address fails the manual check",
      set: (s) => {
        s.download = new Error("The download stopped.");
        s.packageUrl = undefined;
      },
      manual: true,
      status: "error",
      error: "Couldn't check for updates: the download stopped.",
    },
    {
      name: "a failed download without a package address is forgotten by an automatic check",
      set: (s) => {
        s.download = new Error("The download stopped.");
        s.packageUrl = undefined;
      },
      manual: false,
      status: "idle",
    },
  ];

  it.each(rows)("$name", async (row) => {
    const source = new FakeSource();
    row.set(source);
    const updates = checker(source);
    await updates.check(row.manual);
    expect(updates.status).toBe(row.status);
    expect(updates.error).toBe(row.error);
    expect(updates.lastChecked).toBe(1_000);
    if (row.notes !== undefined) expect(updates.notes).toBe(row.notes);
    if (row.status === "idle") expect([updates.update, updates.newVersion]).toEqual([undefined, undefined]);
  });

  it("ignores checks while a download runs, and holds a ready update until the restart", async () => {
    const source = new FakeSource();
    let finish = () => {};
    source.download = () => new Promise<void>((resolve) => (finish = resolve));
    const updates = checker(source);
    const first = updates.check(false);
    await vi.waitFor(() => expect(updates.status).toBe("downloading"));
    expect(updates.progress).toBe(0.5);
    await updates.check(true);
    finish();
    await first;
    await updates.check(true);
    expect(updates.status).toBe("ready");
    expect(source.calls.filter((call) => call === "check")).toHaveLength(1);
  });

  it.each<[string, (source: FakeSource) => void, UpdateStatus, string[], string | undefined]>([
    ["installs and restarts", () => {}, "installing", ["install", "restart"], undefined],
    [
      "offers the package when the install fails",
      (s) => (s.install = new Error("Authentication was dismissed.")),
      "package",
      ["install"],
      undefined,
    ],
    [
      "says why the install failed without a package address",
      (s) => {
        s.install = new Error("Authentication was dismissed.");
        s.packageUrl = undefined;
      },
      "error",
      ["install"],
      "Couldn't install the update: authentication was dismissed.",
    ],
  ])("at the restart: %s", async (_name, set, status, calls, error) => {
    const source = new FakeSource();
    set(source);
    const updates = checker(source);
    await updates.check(false);
    source.calls.length = 0;
    await updates.restart();
    expect(updates.status).toBe(status);
    expect(source.calls.filter((call) => !call.startsWith("notify"))).toEqual(calls);
    expect(updates.error).toBe(error);
  });
});

it("notifies once per version, also after the page restarts", async () => {
  const notified = async (version: string) => {
    const source = new FakeSource();
    source.version = version;
    await checker(source).check(false);
    return source.calls.filter((call) => call.startsWith("notify"));
  };
  const ready = "notify Talvoria 2.0.0 is ready / Restart the app to update. Your chats and models stay as they are.";
  expect(await notified("2.0.0")).toEqual([ready]);
  expect(localStorage.getItem(NOTIFIED_KEY)).toBe("2.0.0");
  expect(await notified("2.0.0")).toEqual([]);
  expect(await notified("2.1.0")).toEqual([ready.replace("2.0.0", "2.1.0")]);
});

it("checks at start and every six hours, only while updates are on", async () => {
  vi.useFakeTimers();
  const on = new FakeSource();
  on.offer = "none";
  const off = new FakeSource();
  off.updatesOn = async () => false;
  const [withUpdates, without] = [checker(on), checker(off)];
  await Promise.all([withUpdates.start(), without.start(), withUpdates.start()]);
  expect(withUpdates.current).toBe("1.0.0");
  await vi.advanceTimersByTimeAsync(21_600_000);
  expect(on.calls).toEqual(["check", "check"]);
  expect(off.calls).toEqual([]);
  expect(without.updatesOn).toBe(false);
});

describe("the restart action", () => {
  it.each<[string, { answering: boolean; downloading: boolean }, boolean, string | undefined, boolean]>([
    ["restarts at once when nothing runs", { answering: false, downloading: false }, false, undefined, true],
    [
      "asks while an answer is written",
      { answering: true, downloading: true },
      true,
      "An answer is still being written. Restart now anyway? It stops when the app restarts.",
      true,
    ],
    [
      "stops when the user declines",
      { answering: false, downloading: true },
      false,
      "A model is still downloading. Restart now anyway? It stops when the app restarts.",
      false,
    ],
  ])("%s", async (_name, running, answer, question, restarted) => {
    const asked: string[] = [];
    const calls: string[] = [];
    const restart = restartAction({
      checker: { restart: async () => void calls.push("restart") },
      answering: () => running.answering,
      downloading: () => running.downloading,
      rememberDownloads: () => void calls.push("remember"),
      confirm: async (text, ok) => {
        asked.push(text);
        expect(ok).toBe("Restart");
        return answer;
      },
    });
    await restart();
    expect(asked).toEqual(question === undefined ? [] : [question]);
    expect(calls).toEqual(restarted ? ["remember", "restart"] : []);
  });
});
