import { describe, expect, it } from "vitest";
import { PERMISSIONS_KEY, PermissionStore, permissionRows, type KeyValueStorage } from "./permissions";

function memoryStorage(initial?: string): KeyValueStorage & { data: Map<string, string> } {
  const data = new Map<string, string>();
  if (initial !== undefined) data.set(PERMISSIONS_KEY, initial);
  return { data, getItem: (key) => data.get(key) ?? null, setItem: (key, value) => void data.set(key, value) };
}

describe("the permission store", () => {
  it("keeps the always-allowed keys sorted in local storage", () => {
    const storage = memoryStorage();
    const store = new PermissionStore(storage);
    store.allowAlways("web");
    store.allowAlways("site:b.test");
    store.allowAlways("image");
    store.allowAlways("site:a.test");
    expect(storage.data.get(PERMISSIONS_KEY)).toBe('{"always":["image","site:a.test","site:b.test","web"]}');
    expect(new PermissionStore(storage).allows("image")).toBe(true);
    expect(store.sites).toEqual(["a.test", "b.test"]);
  });

  it.each<[string, string | undefined, string[]]>([
    ["nothing stored", undefined, []],
    ["not JSON", "{oops", []],
    ["not an object", "42", []],
    ["another shape", '["web"]', []],
    ["always is not a list", '{"always": "web"}', []],
    ["keys that are not texts", '{"always": [1, null, "web"]}', ["web"]],
  ])("reads unreadable data (%s) as no permissions, keeping the readable keys", (_name, stored, expected) => {
    const store = new PermissionStore(memoryStorage(stored));
    expect(store.always).toEqual(expected);
  });

  it("tells the browser to forget a site turned off, and every site on reset", () => {
    const forgotten: string[] = [];
    const store = new PermissionStore(memoryStorage('{"always":["site:a.test","web"]}'));
    store.browser = { forget: (site) => forgotten.push(site), forgetAll: () => forgotten.push("*") };
    let changes = 0;
    store.subscribe(() => (changes += 1));
    store.set("site:a.test", false);
    store.set("site:a.test", false);
    store.reset();
    expect(forgotten).toEqual(["a.test", "*"]);
    expect(store.allows("web")).toBe(false);
    expect(changes).toBe(2);
  });

  it("changes nothing for a key already in that state, and resets even with no site allowed", () => {
    const storage = memoryStorage();
    const forgotten: string[] = [];
    const store = new PermissionStore(storage);
    store.browser = { forget: (site) => forgotten.push(site), forgetAll: () => forgotten.push("*") };
    let changes = 0;
    store.subscribe(() => (changes += 1));
    store.set("site:a.test", false);
    expect([changes, forgotten, storage.data.has(PERMISSIONS_KEY)]).toEqual([0, [], false]);
    store.reset();
    expect(forgotten).toEqual(["*"]);
    expect(storage.data.get(PERMISSIONS_KEY)).toBe('{"always":[]}');
  });

  it("keeps working when storage refuses to write", () => {
    const store = new PermissionStore({
      getItem: () => null,
      setItem: () => {
        throw new Error("quota");
      },
    });
    store.allowAlways("video");
    expect(store.allows("video")).toBe(true);
  });
});

it("lists a row per kind and per custom connector on the Permissions page", () => {
  const rows = permissionRows([
    { id: "c7", name: "Linear", account: "me@x.test" },
    { id: "c8", name: "", account: "tracker.example.com" },
  ]);
  expect(rows.map((row) => row.key)).toEqual([
    "web",
    "image",
    "video",
    "connector:github:read",
    "connector:c7:read",
    "connector:c8:read",
  ]);
  expect(rows[4]).toEqual({
    key: "connector:c7:read",
    title: "Reading Linear",
    text: "Running the tools of Linear (me@x.test) that only read. Its other tools always show you a card first.",
  });
  // A connector without a given name goes by its account.
  expect(rows[5]).toMatchObject({
    title: "Reading tracker.example.com",
    text: "Running the tools of tracker.example.com (tracker.example.com) that only read. Its other tools always show you a card first.",
  });
});
