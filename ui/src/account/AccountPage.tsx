// The Account settings page: sign-in through the browser (with the paste form when the browser
// cannot come back), the profile, the hosted usage, this computer, and sign-out.

import { useEffect, useState, type FormEvent } from "react";
import { ErrorAlert } from "../components/ErrorAlert";
import { useActionError } from "../components/useActionError";
import { errorText, localTimes } from "../lib/errors";
import { productName } from "../lib/product";
import { useService } from "../lib/useService";
import { Avatar } from "./Avatar";
import { confirmLogOut } from "./confirmLogOut";
import { displayName, type AccountState } from "./accountState";
import type { RestartAction } from "./restartForUpdate";
import type { UpdateChecker } from "./updateChecker";
import { UpdateCard } from "./UpdateViews";
import { PhoneAccess } from "./PhoneAccess";
import "./account.css";

export interface AccountPageProps {
  account: AccountState;
  /** Called after the hosted usage was read: the hosted chat models may have changed with it. */
  onHostedLoaded?: (() => void) | undefined;
  /** The update checker and the restart into its update, for the update card. */
  updates?: UpdateChecker | undefined;
  restart?: RestartAction | undefined;
}

/** Runs an action of the page; its failure shows on the page. */
type Attempt = (action: () => Promise<string | undefined>) => Promise<boolean>;

export function AccountPage({ account, onHostedLoaded, updates, restart }: AccountPageProps) {
  useService(account);
  const { status, profile } = account;
  // What failed of the page's own actions; the account menu's failures show in their own alerts.
  const [actionError, attempt] = useActionError();
  return (
    <div className="page account-page">
      <h1>Account</h1>
      <p className="lead">
        Your chats, files and memory stay on this computer. The account holds your plan and the computers you use.
      </p>
      {(status === "loading" || (status === "checking" && profile === undefined)) && (
        <p className="muted account-checking">Checking account…</p>
      )}
      {status === "signed-out" && <SignInCard account={account} attempt={attempt} />}
      {profile !== undefined && status !== "signed-out" && (
        <>
          <ProfileCard account={account} attempt={attempt} />
          {status === "signed-in" && <UsageCard account={account} onLoaded={onHostedLoaded} />}
          <ComputerCard account={account} attempt={attempt} />
        </>
      )}
      {status === "offline" && profile === undefined && (
        <section className="card" aria-label="Couldn’t reach the account website">
          <h2>Couldn’t reach the account website</h2>
          <p className="detail">You stay signed in; the app checks again in a few minutes.</p>
          <div className="row">
            <button type="button" disabled={account.busy} onClick={() => void account.refresh()}>
              Retry
            </button>
            <button
              type="button"
              className="ghost"
              disabled={account.busy}
              onClick={() => void attempt(() => account.signOut())}
            >
              Sign out on this computer
            </button>
          </div>
        </section>
      )}
      {updates !== undefined && restart !== undefined && <UpdateCard updates={updates} restart={restart} />}
      <ErrorAlert text={actionError} />
      <ErrorAlert text={account.error} />
      {account.notice !== undefined && (
        <p className="status-line" role="status">
          {account.notice}
        </p>
      )}
    </div>
  );
}

function SignInCard({ account, attempt }: { account: AccountState; attempt: Attempt }) {
  const title = `Connect your ${productName} account`;
  return (
    <section className="card" aria-label={title}>
      <h2>{title}</h2>
      <p className="detail">Your browser opens so you can sign in and approve this computer.</p>
      {account.waiting ? (
        <>
          <div className="row">
            <span className="badge" role="status">
              Waiting for the browser…
            </span>
            <button type="button" className="ghost" onClick={() => void attempt(() => account.cancelLogin())}>
              Cancel
            </button>
          </div>
          {account.pasteReady && <PasteForm account={account} attempt={attempt} />}
        </>
      ) : (
        <div className="row">
          <button
            type="button"
            className="primary"
            disabled={account.busy}
            onClick={() => void attempt(() => account.startLogin())}
          >
            {account.busy ? "Opening browser…" : "Sign in with browser"}
          </button>
        </div>
      )}
    </section>
  );
}

function PasteForm({ account, attempt }: { account: AccountState; attempt: Attempt }) {
  const [text, setText] = useState("");
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (account.busy || text.trim() === "") return;
    void attempt(() => account.submitCode(text));
  };
  return (
    <form className="account-paste" onSubmit={submit}>
      <label htmlFor="account-paste-field">
        <strong>Browser can't connect?</strong>
      </label>
      <p className="detail">Copy the address from the browser's address bar, or the sign-in code, and paste it here.</p>
      <div className="row">
        <input
          id="account-paste-field"
          type="text"
          placeholder="Paste the address or code"
          autoComplete="off"
          spellCheck={false}
          disabled={account.busy}
          value={text}
          onChange={(event) => setText(event.target.value)}
        />
        <button type="submit" disabled={account.busy || text.trim() === ""}>
          Continue
        </button>
      </div>
    </form>
  );
}

function ProfileCard({ account, attempt }: { account: AccountState; attempt: Attempt }) {
  const { status, profile } = account;
  const name = displayName(profile);
  const badge = status === "signed-in" ? "Connected" : status === "checking" ? "Checking…" : "Offline";
  const hasName = (profile?.user.name?.trim() ?? "") !== "";
  return (
    <section className="card account-profile" aria-label="Profile">
      <div className="card-head">
        <div className="account-who">
          <Avatar name={name} size={52} />
          <div>
            <div className="account-name-row">
              <strong>{name}</strong>
              <span className={status === "signed-in" ? "badge accent" : "badge"}>{badge}</span>
            </div>
            {hasName && <p className="detail">{profile?.user.email}</p>}
          </div>
        </div>
      </div>
      <div className="row">
        {status === "offline" && (
          <button type="button" disabled={account.busy} onClick={() => void account.refresh()}>
            Retry
          </button>
        )}
        <button type="button" onClick={() => void attempt(() => account.openPage("account"))}>
          Manage on the website
        </button>
      </div>
    </section>
  );
}

interface UsageWindow {
  usedPct: number;
  resetsAt?: string | undefined;
}

interface HostedUsage {
  available: boolean;
  session?: (UsageWindow & { hours?: number }) | undefined;
  week?: UsageWindow | undefined;
}

type UsageLoad = { state: "loading" } | { state: "failed"; sentence: string } | { state: "loaded"; usage: HostedUsage };

function readUsage(answer: unknown): HostedUsage {
  const fields = typeof answer === "object" && answer !== null ? (answer as Record<string, unknown>) : {};
  const usageWindow = (value: unknown): (UsageWindow & { hours?: number }) | undefined => {
    if (typeof value !== "object" || value === null) return undefined;
    const { usedPct, resetsAt, hours } = value as Record<string, unknown>;
    if (typeof usedPct !== "number" || !Number.isFinite(usedPct)) return undefined;
    return {
      usedPct,
      resetsAt: typeof resetsAt === "string" ? resetsAt : undefined,
      ...(typeof hours === "number" ? { hours } : {}),
    };
  };
  return {
    available: fields["available"] === true,
    session: usageWindow(fields["session"]),
    week: usageWindow(fields["week"]),
  };
}

/** The text of one usage bar: "{label}: {used}% used · resets {time}" or "… · starts with your next message". */
export function usageText(label: string, usage: UsageWindow): string {
  const when = usage.resetsAt !== undefined ? `resets ${localTimes(usage.resetsAt)}` : "starts with your next message";
  return `${label}: ${usage.usedPct}% used · ${when}`;
}

function UsageCard({ account, onLoaded }: { account: AccountState; onLoaded?: (() => void) | undefined }) {
  const [load, setLoad] = useState<UsageLoad>({ state: "loading" });
  useEffect(() => {
    let live = true;
    account.hostedStatus().then(
      (answer) => {
        if (!live) return;
        setLoad({ state: "loaded", usage: readUsage(answer) });
        onLoaded?.();
      },
      (failure: unknown) => {
        if (live) setLoad({ state: "failed", sentence: errorText(failure, "Couldn't load your cloud usage") });
      },
    );
    return () => {
      live = false;
    };
    // Read once each time the card appears.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [account]);

  const title = `${productName} Cloud`;
  if (load.state === "loading") return null;
  if (load.state === "failed") {
    return (
      <section className="card" aria-label={title}>
        <h2>{title}</h2>
        <p className="error-text" role="alert">
          {load.sentence}
        </p>
      </section>
    );
  }
  const { usage } = load;
  if (!usage.available) return null;
  return (
    <section className="card account-usage" aria-label={title}>
      <h2>{title}</h2>
      {usage.session !== undefined && (
        <UsageBar label={`${usage.session.hours ?? ""}-hour limit`} usage={usage.session} />
      )}
      {usage.week !== undefined && <UsageBar label="Weekly limit" usage={usage.week} />}
    </section>
  );
}

function UsageBar({ label, usage }: { label: string; usage: UsageWindow }) {
  const filled = Math.min(100, Math.max(0, usage.usedPct));
  return (
    <div className="account-usage-bar">
      <p className="detail">{usageText(label, usage)}</p>
      <progress aria-label={label} max={100} value={filled} />
    </div>
  );
}

function ComputerCard({ account, attempt }: { account: AccountState; attempt: Attempt }) {
  return (
    <section className="card" aria-label="This computer">
      <h2>This computer</h2>
      <p className="detail">Approved for your account. Remove other computers on the website.</p>
      <PhoneAccess />
      <div className="row">
        <button type="button" onClick={() => void attempt(() => account.openDevices())}>
          Devices
        </button>
        <button
          type="button"
          className="ghost"
          disabled={account.busy}
          onClick={() => {
            void confirmLogOut().then((yes) => (yes ? attempt(() => account.signOut()) : undefined));
          }}
        >
          {account.busy ? "Logging out…" : "Log out"}
        </button>
      </div>
    </section>
  );
}
