// What changes elsewhere in the page when the account does: the hosted chat models appear after a
// sign-in and are listed again when the account or its plan changes, and the hosted picture models
// are read once the first check has answered and again on every change of account or plan.

import { profileKey, type AccountState } from "./accountState";

export interface AccountFollowers {
  /** After a sign-in: the model choice reads its connections and models again. */
  signedIn: () => void;
  /** Another account or plan than before: the hosted chat models are listed again. */
  hostedChatModels: () => void;
  /** The hosted picture models are read again (none without an account). */
  hostedPictureModels: () => void;
}

/** Keeps the followers in step with `account`; answers the function that stops it. */
export function followAccount(account: AccountState, followers: AccountFollowers): () => void {
  let settled = false;
  let key: string | undefined;
  let generation = account.generation;
  return account.subscribe(() => {
    // Only a sign-in event or a sign-out moves the generation; a sign-in leaves the status signed in.
    if (account.generation !== generation) {
      generation = account.generation;
      if (account.status === "signed-in") followers.signedIn();
    }
    if (account.status === "loading" || account.status === "checking") return;
    const next = profileKey(account.profile);
    const first = !settled;
    const before = key;
    settled = true;
    key = next;
    if (first || next !== before) followers.hostedPictureModels();
    if (!first && before !== undefined && next !== undefined && next !== before) followers.hostedChatModels();
  });
}
