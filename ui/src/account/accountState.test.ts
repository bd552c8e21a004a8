/** @vitest-environment happy-dom */
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  AccountState,
  initials,
  PROFILE_KEY,
  REMOVED_NOTICE,
  SIGNED_OUT_LOCALLY_NOTICE,
  SIGNED_OUT_NOTICE,
  type AccountStatusAnswer,
} from "./accountState";
import { followAccount } from "./followAccount";
import { ADA, FakeAccountCommands, held } from "./testing/fakeAccountCommands";

let account: AccountState | undefined;

function start(commands: FakeAccountCommands, now: () => number = Date.now): AccountState {
  account = new AccountState(commands, now);
  return account;
}

beforeEach(() => localStorage.clear());
afterEach(() => {
  account?.dispose();
  account = undefined;
  vi.useRealTimers();
});

describe("the first check", () => {
  it("shows the remembered profile while a saved token is checked", async () => {
    localStorage.setItem(PROFILE_KEY, JSON.stringify(ADA));
    const commands = new FakeAccountCommands();
    commands.tokenAnswer = true;
    const answer = held<AccountStatusAnswer>();
    commands.statusAnswer = () => answer.promise;
    const state = start(commands);
    const starting = state.init();
    await vi.waitFor(() => expect(state.status).toBe("checking"));
    expect(state.profile).toEqual(ADA);
    answer.resolve({ state: "signedIn", profile: ADA });
    await starting;
    expect(state.status).toBe("signed-in");
  });

  it.each([
    ["without a plan name", { user: ADA.user, plan: { id: "p" } }],
    ["without an e-mail address", { user: { id: "u-41", name: "Ada" }, plan: ADA.plan }],
    ["that is not JSON", "{"],
  ])("ignores a remembered profile %s", async (_case, stored) => {
    localStorage.setItem(PROFILE_KEY, typeof stored === "string" ? stored : JSON.stringify(stored));
    const commands = new FakeAccountCommands();
    commands.tokenAnswer = true;
    commands.statusAnswer = () => new Promise(() => undefined);
    const state = start(commands);
    void state.init();
    await vi.waitFor(() => expect(state.status).toBe("checking"));
    expect(state.profile).toBeUndefined();
  });

  it.each<[string, FakeAccountCommands["statusAnswer"], string, string | undefined]>([
    ["signed in", { state: "signedIn", profile: ADA }, "signed-in", undefined],
    ["signed out", { state: "signedOut" }, "signed-out", undefined],
    [
      "unverified",
      { state: "unverified", error: "The account website can't be reached." },
      "offline",
      "The account website can't be reached.",
    ],
    ["a failed call", new Error("Keychain locked"), "signed-out", "Couldn't check your account: keychain locked."],
  ])("ends %s", async (_case, answer, status, error) => {
    const commands = new FakeAccountCommands();
    commands.statusAnswer = answer;
    const state = start(commands);
    await state.init();
    expect(state.status).toBe(status);
    expect(state.error).toBe(error);
    // Nobody was signed in before, so signing out says nothing.
    expect(state.notice).toBeUndefined();
  });

  it("remembers the profile signed in and forgets it signed out", async () => {
    const commands = new FakeAccountCommands();
    commands.statusAnswer = { state: "signedIn", profile: ADA };
    const state = start(commands);
    await state.init();
    expect(JSON.parse(localStorage.getItem(PROFILE_KEY)!)).toEqual(ADA);
    await state.signOut();
    expect(localStorage.getItem(PROFILE_KEY)).toBeNull();
  });
});

describe("later checks", () => {
  it("drop a status answer that arrives after a sign-in", async () => {
    const commands = new FakeAccountCommands();
    const state = start(commands);
    await state.init();
    const answer = held<AccountStatusAnswer>();
    commands.statusAnswer = () => answer.promise;
    const checking = state.refresh();
    commands.emitSignedIn(ADA);
    answer.resolve({ state: "signedOut" });
    await checking;
    expect(state.status).toBe("signed-in");
    expect(state.profile).toEqual(ADA);
    expect(state.notice).toBeUndefined();
  });

  it("find the token no longer accepted every five minutes and say so", async () => {
    vi.useFakeTimers();
    const commands = new FakeAccountCommands();
    commands.statusAnswer = { state: "signedIn", profile: ADA };
    const state = start(commands);
    await state.init();
    commands.statusAnswer = { state: "signedOut" };
    await vi.advanceTimersByTimeAsync(299_000);
    expect(state.status).toBe("signed-in");
    await vi.advanceTimersByTimeAsync(1_000);
    expect(state.status).toBe("signed-out");
    expect(state.profile).toBeUndefined();
    expect(state.notice).toBe(REMOVED_NOTICE);
  });

  it.each([
    [5_000, false],
    [10_000, false],
    [11_000, true],
  ])("on a window focus %i ms after the last check: checks again %s", async (after, checks) => {
    let now = 1_000_000;
    const commands = new FakeAccountCommands();
    const state = start(commands, () => now);
    await state.init();
    const before = commands.calls.filter((call) => call === "status").length;
    now += after;
    window.dispatchEvent(new Event("focus"));
    await Promise.resolve();
    expect(commands.calls.filter((call) => call === "status").length).toBe(before + (checks ? 1 : 0));
  });
});

describe("the browser sign-in", () => {
  it("offers the paste form only while waiting for the browser", async () => {
    const commands = new FakeAccountCommands();
    const state = start(commands);
    await state.init();
    commands.emitLoginPaste();
    expect(state.pasteReady).toBe(false);

    await state.startLogin();
    expect(state.waiting).toBe(true);
    commands.emitLoginPaste();
    expect(state.pasteReady).toBe(true);

    await state.cancelLogin();
    expect([state.waiting, state.pasteReady]).toEqual([false, false]);
    commands.emitLoginPaste();
    expect(state.pasteReady).toBe(false);
    expect(commands.calls).toContain("cancelLogin");
  });

  it("ends on the backend's sentence when the sign-in fails", async () => {
    const commands = new FakeAccountCommands();
    const state = start(commands);
    await state.init();
    await state.startLogin();
    commands.emitLoginPaste();
    commands.emitLoginError("The sign-in was refused.");
    expect(state).toMatchObject({ waiting: false, pasteReady: false, error: "The sign-in was refused." });
  });

  it("passes a pasted code as typed and keeps waiting when it is refused", async () => {
    const commands = new FakeAccountCommands();
    const state = start(commands);
    await state.init();
    await state.startLogin();
    commands.submitAnswer = new Error("Couldn't sign in: the code has expired");
    const sentence = await state.submitCode("  abc-123 ");
    expect(commands.calls).toContain("submit   abc-123 ");
    expect(sentence).toBe("Couldn't sign in: the code has expired.");
    // The sentence goes to the form that sent the code; the state keeps none for other views.
    expect(state).toMatchObject({ waiting: true, busy: false, error: undefined });
  });
});

describe("signing out", () => {
  it.each([
    [true, SIGNED_OUT_NOTICE],
    [false, SIGNED_OUT_LOCALLY_NOTICE],
  ])("with the website revoking the token: %s", async (remoteRevoked, notice) => {
    const commands = new FakeAccountCommands();
    commands.statusAnswer = { state: "signedIn", profile: ADA };
    const state = start(commands);
    await state.init();
    commands.signOutAnswer = { remoteRevoked };
    await state.signOut();
    expect(state).toMatchObject({ status: "signed-out", profile: undefined, notice, busy: false });
  });

  it("keeps the account when signing out fails", async () => {
    const commands = new FakeAccountCommands();
    commands.statusAnswer = { state: "signedIn", profile: ADA };
    const state = start(commands);
    await state.init();
    commands.signOutAnswer = new Error("The keychain is locked.");
    expect(await state.signOut()).toBe("Couldn't log out: the keychain is locked.");
    expect(state.status).toBe("signed-in");
  });
});

describe("the page's followers", () => {
  it("reload the hosted models on a sign-in and on a change of plan", async () => {
    const commands = new FakeAccountCommands();
    const state = start(commands);
    const seen: string[] = [];
    followAccount(state, {
      signedIn: () => seen.push("choice"),
      hostedChatModels: () => seen.push("chat"),
      hostedPictureModels: () => seen.push("pictures"),
    });
    await state.init();
    expect(seen).toEqual(["pictures"]);

    seen.length = 0;
    commands.emitSignedIn(ADA);
    expect(seen).toEqual(["choice", "pictures"]);

    seen.length = 0;
    commands.statusAnswer = { state: "signedIn", profile: ADA };
    await state.refresh();
    expect(seen).toEqual([]);

    commands.statusAnswer = { state: "signedIn", profile: { ...ADA, plan: { ...ADA.plan, id: "plan-max" } } };
    await state.refresh();
    expect(seen).toEqual(["pictures", "chat"]);

    seen.length = 0;
    await state.signOut();
    expect(seen).toEqual(["pictures"]);
  });
});

describe("initials", () => {
  it.each([
    ["Ada Lovelace", "AL"],
    ["Ada King Lovelace", "AL"],
    ["ada", "AD"],
    ["ada@example.com", "AD"],
    ["  émile   zola ", "ÉZ"],
    ["", "?"],
    ["   ", "?"],
    ["😀x", "😀X"],
  ])("of %j are %j", (text, letters) => {
    expect(initials(text)).toBe(letters);
  });
});
