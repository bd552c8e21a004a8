/** @vitest-environment happy-dom */
import { afterEach, describe, expect, it, vi } from "vitest";
import { StandingApprovals } from "./approvals";

afterEach(() => localStorage.clear());

function stored(): unknown {
  return JSON.parse(localStorage.getItem("vl.permissions") ?? "null");
}

describe("the stored permissions", () => {
  it.each([
    ["missing", null, []],
    ["not JSON", "{always:", []],
    ["always is not a list", '{"always": "web"}', []],
    ["not an object", "42", []],
    ["non-strings dropped", '{"always": ["web", 3, null, "site:a.org"]}', ["site:a.org", "web"]],
  ])("%s gives %j", (_name, value, expected) => {
    if (value !== null) localStorage.setItem("vl.permissions", value);
    const approvals = new StandingApprovals();
    expect(["web", "site:a.org", "image"].filter((key) => approvals.allows(key)).sort()).toEqual(expected);
  });

  it("is written sorted, whatever the order of allowing", () => {
    const approvals = new StandingApprovals();
    approvals.allowAlways("web");
    approvals.allowAlways("image");
    approvals.set("connector:github:read", true);
    expect(stored()).toEqual({ always: ["connector:github:read", "image", "web"] });
    expect(new StandingApprovals().allows("image")).toBe(true);
  });
});

describe("taking permissions back", () => {
  it("tells which site was removed", () => {
    const approvals = new StandingApprovals();
    approvals.allowAlways("site:b.org");
    approvals.allowAlways("site:a.org");
    const revoked = vi.fn();
    approvals.onSitesRevoked = revoked;
    expect(approvals.sites).toEqual(["a.org", "b.org"]);
    approvals.set("site:b.org", false);
    expect(revoked).toHaveBeenCalledWith(["b.org"]);
    expect(approvals.sites).toEqual(["a.org"]);
  });

  it("does nothing for a key that is not set", () => {
    const approvals = new StandingApprovals();
    const revoked = vi.fn();
    const listener = vi.fn();
    approvals.onSitesRevoked = revoked;
    approvals.subscribe(listener);
    approvals.set("site:a.org", false);
    expect(revoked).not.toHaveBeenCalled();
    expect(listener).not.toHaveBeenCalled();
    expect(localStorage.getItem("vl.permissions")).toBeNull();
  });

  it("resets everything and says so even when no site was allowed", () => {
    const approvals = new StandingApprovals();
    approvals.allowAlways("web");
    const revoked = vi.fn();
    approvals.onSitesRevoked = revoked;
    approvals.reset();
    expect(revoked).toHaveBeenCalledWith("all");
    expect(approvals.allows("web")).toBe(false);
    expect(stored()).toEqual({ always: [] });
  });
});
