/** @vitest-environment happy-dom */
import { beforeEach, describe, expect, it } from "vitest";
import {
  DISMISSED_KEY,
  dismissAnnouncement,
  linkTarget,
  MAINTENANCE_DEFAULT,
  maintenanceNotice,
  readApp,
  readDismissed,
  readMaintenance,
  RemoteConfig,
  updateNotice,
  visibleAnnouncements,
  type LinkTarget,
} from "./remoteConfig";
import { held } from "./testing/fakeAccountCommands";

const NOW = Date.parse("2026-03-10T12:00:00Z");

const OTHER = { id: "other", title: "Other", message: "" };

function announcement(fields: Record<string, unknown>): Record<string, unknown> {
  return { id: "news", title: "New plans", message: "Cheaper for teams.", ...fields };
}

describe("announcements", () => {
  it.each<[string, Record<string, unknown>, "shown" | "hidden" | "dropped", LinkTarget?]>([
    ["whose end has passed", announcement({ endsAt: "2026-03-10T11:59:00Z" }), "hidden"],
    ["that ends later", announcement({ endsAt: "2026-03-10T12:01:00Z" }), "shown"],
    ["that starts in the future", announcement({ startsAt: "2026-04-01T00:00:00Z" }), "shown"],
    ["whose start is not a date", announcement({ startsAt: "next Tuesday-ish" }), "dropped"],
    ["with a blank title", announcement({ title: "  " }), "dropped"],
    ["with a blank id", announcement({ id: "" }), "dropped"],
    ["without a message", announcement({ message: undefined }), "dropped"],
    ["with a link without a label", announcement({ link: { href: "/docs" } }), "dropped"],
    [
      "linking the billing page",
      announcement({ link: { label: "Billing", href: "/account/billing/" } }),
      "shown",
      { kind: "page", page: "account/billing" },
    ],
    [
      "linking an https address",
      announcement({ link: { label: "Read", href: "https://example.com/news" } }),
      "shown",
      { kind: "web", address: "https://example.com/news" },
    ],
    [
      "linking a page not on the list",
      announcement({ link: { label: "Settings", href: "/account/settings" } }),
      "shown",
    ],
    ["linking an http address", announcement({ link: { label: "Read", href: "http://example.com/news" } }), "shown"],
  ])("an announcement %s", (_case, candidate, expected, target) => {
    const app = readApp({ app: { updateRequired: false, announcements: [candidate, OTHER] } });
    expect(app?.announcements.map((a) => a.id)).toEqual(expected === "dropped" ? ["other"] : ["news", "other"]);
    const visible = visibleAnnouncements(app, [], NOW).map((a) => a.id);
    expect(visible).toEqual(expected === "shown" ? ["news", "other"] : ["other"]);
    const link = app?.announcements[0]?.link;
    if (expected === "shown") expect(link ? linkTarget(link.href) : undefined).toEqual(target);
  });

  it("reads the tone and leaves out the closed ones", () => {
    const app = readApp({
      app: {
        updateRequired: false,
        announcements: [announcement({ tone: "warning" }), { ...OTHER, tone: "loud" }, { ...OTHER, id: "third" }],
      },
    });
    expect(app?.announcements.map((a) => a.tone)).toEqual(["warning", "info", "info"]);
    expect(visibleAnnouncements(app, ["other"], NOW).map((a) => a.id)).toEqual(["news", "third"]);
  });
});

describe("the app member", () => {
  const valid = { updateRequired: true, minVersion: "0.3.0", latestVersion: "0.4.0", announcements: [OTHER] };

  it.each<[string, Record<string, unknown>, string | undefined, boolean]>([
    ["with a latest version", valid, "This version is no longer supported. Update to 0.4.0.", true],
    [
      "with spaces around the latest version",
      { ...valid, latestVersion: "  0.4.1 " },
      "This version is no longer supported. Update to 0.4.1.",
      true,
    ],
    [
      "without a latest version",
      { ...valid, latestVersion: null },
      "This version is no longer supported. Update to the latest version.",
      true,
    ],
    ["when no update is required", { ...valid, updateRequired: false }, undefined, true],
    ["with an empty minimum version", { ...valid, minVersion: "" }, undefined, false],
    ["with a blank latest version", { ...valid, latestVersion: " " }, undefined, false],
    ["without updateRequired", { ...valid, updateRequired: undefined }, undefined, false],
    ["with announcements that are not a list", { ...valid, announcements: {} }, undefined, false],
  ])("%s", (_case, member, notice, kept) => {
    const app = readApp({ app: member });
    expect(updateNotice(app)).toBe(notice);
    expect(visibleAnnouncements(app, [], NOW).length).toBe(kept ? 1 : 0);
  });

  it.each<[string, unknown, string | undefined]>([
    ["with a message", { on: true, message: "  Back at noon.  " }, "Back at noon."],
    ["without a message", { on: true }, MAINTENANCE_DEFAULT],
    ["with a blank message", { on: true, message: " " }, MAINTENANCE_DEFAULT],
    ["turned off", { on: false, message: "Back at noon." }, undefined],
    ["with on as text", { on: "true" }, undefined],
    ["with a message that is not text", { on: true, message: 5 }, undefined],
  ])("maintenance %s", (_case, maintenance, notice) => {
    expect(maintenanceNotice(readMaintenance({ maintenance }))).toBe(notice);
  });
});

describe("loading", () => {
  it("keeps the newest load and what it had when a load brings nothing", async () => {
    const slowAnswer = held<unknown>();
    const fastAnswer = held<unknown>();
    const answers: Array<() => Promise<unknown>> = [
      () => slowAnswer.promise,
      () => fastAnswer.promise,
      () => Promise.reject(new Error("unreachable")),
      () => Promise.resolve(null),
      () => Promise.resolve(["not", "an", "object"]),
    ];
    const config = new RemoteConfig(() => answers.shift()!());

    const slow = config.refresh();
    const fast = config.refresh();
    fastAnswer.resolve({ maintenance: { on: true, message: "newer" } });
    await fast;
    slowAnswer.resolve({ maintenance: { on: true, message: "older" } });
    await slow;
    expect(config.maintenance?.message).toBe("newer");

    for (let load = 0; load < 3; load += 1) await config.refresh();
    expect(config.maintenance?.message).toBe("newer");
  });
});

describe("closed announcements", () => {
  beforeEach(() => localStorage.clear());

  it("keeps the last 200 ids", () => {
    let dismissed = readDismissed();
    for (let number = 1; number <= 201; number += 1) dismissed = dismissAnnouncement(dismissed, `a${number}`);
    const stored = readDismissed();
    expect(stored).toHaveLength(200);
    expect(stored[0]).toBe("a2");
    expect(stored.at(-1)).toBe("a201");
  });

  it("reads unreadable content as none", () => {
    localStorage.setItem(DISMISSED_KEY, "{not json");
    expect(readDismissed()).toEqual([]);
    localStorage.setItem(DISMISSED_KEY, JSON.stringify(["a", 7, "b"]));
    expect(readDismissed()).toEqual(["a", "b"]);
  });
});
