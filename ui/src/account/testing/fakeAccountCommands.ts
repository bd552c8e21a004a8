// A command facade for the account state's tests: answers that the test sets or holds back, and
// the backend's three events raised by hand.

import type { AccountCommands, AccountProfile, AccountStatusAnswer, SignOutAnswer } from "../accountState";

export const ADA: AccountProfile = {
  user: { id: "u-41", name: "Ada Lovelace", email: "ada@example.com" },
  plan: { id: "plan-pro", name: "Pro", status: "active" },
};

type Answer<T> = T | Error | (() => Promise<T>);

async function answer<T>(value: Answer<T>): Promise<T> {
  if (value instanceof Error) throw value;
  if (typeof value === "function") return (value as () => Promise<T>)();
  return value;
}

export class FakeAccountCommands implements AccountCommands {
  statusAnswer: Answer<AccountStatusAnswer> = { state: "signedOut" };
  tokenAnswer: Answer<boolean> = false;
  signOutAnswer: Answer<SignOutAnswer> = { remoteRevoked: true };
  hostedAnswer: Answer<unknown> = { available: false };
  openAnswer: Answer<void> = undefined;
  startAnswer: Answer<void> = undefined;
  submitAnswer: Answer<void> = undefined;
  readonly calls: string[] = [];
  private readonly signedIn = new Set<(profile: AccountProfile) => void>();
  private readonly loginErrors = new Set<(sentence: string) => void>();
  private readonly pastes = new Set<() => void>();

  status = () => (this.calls.push("status"), answer(this.statusAnswer));
  hasToken = () => (this.calls.push("hasToken"), answer(this.tokenAnswer));
  startLogin = () => (this.calls.push("startLogin"), answer(this.startAnswer));
  cancelLogin = () => (this.calls.push("cancelLogin"), Promise.resolve());
  submitLoginCode = (code: string) => (this.calls.push(`submit ${code}`), answer(this.submitAnswer));
  signOut = () => (this.calls.push("signOut"), answer(this.signOutAnswer));
  openDevices = () => (this.calls.push("openDevices"), answer(this.openAnswer));
  openPage = (page: string) => (this.calls.push(`openPage ${page}`), answer(this.openAnswer));
  hostedStatus = () => (this.calls.push("hostedStatus"), answer(this.hostedAnswer));

  onSignedIn(listener: (profile: AccountProfile) => void): () => void {
    this.signedIn.add(listener);
    return () => this.signedIn.delete(listener);
  }
  onLoginError(listener: (sentence: string) => void): () => void {
    this.loginErrors.add(listener);
    return () => this.loginErrors.delete(listener);
  }
  onLoginPaste(listener: () => void): () => void {
    this.pastes.add(listener);
    return () => this.pastes.delete(listener);
  }

  emitSignedIn(profile: AccountProfile): void {
    for (const listener of this.signedIn) listener(profile);
  }
  emitLoginError(sentence: string): void {
    for (const listener of this.loginErrors) listener(sentence);
  }
  emitLoginPaste(): void {
    for (const listener of this.pastes) listener();
  }
}

/** A promise with its resolve function, for answers held back until the test lets them go. */
export function held<T>(): { promise: Promise<T>; resolve: (value: T) => void } {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((done) => (resolve = done));
  return { promise, resolve };
}
