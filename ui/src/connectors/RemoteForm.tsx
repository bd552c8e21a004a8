// The setup form for an MCP server reached by address, signed in with OAuth or a token.

import { useState, type KeyboardEvent, type ReactNode } from "react";
import { useBusyAction } from "../components/useBusyAction";
import { Field, FoundTools, type SetupProps } from "./connectorFields";
import { connectionName, suggestedRemoteName } from "./names";
import { attemptCheck, usePageAttempt } from "./pageAction";
import { PAGE, SETUP } from "./texts";
import type { Probe } from "./types";

/** Enter in a field runs the step's action, as a form's only field does, while the action can run. */
function onEnter(action: () => void, can: boolean) {
  return (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key !== "Enter" || event.nativeEvent.isComposing) return;
    event.preventDefault();
    if (can) action();
  };
}

function hostOf(address: string): string {
  try {
    return new URL(address).host;
  } catch {
    return address;
  }
}

export function RemoteForm(props: SetupProps) {
  const setup = useRemoteSetup(props);
  const { replacing } = props;
  return (
    <div className="connector-form">
      <Field label={SETUP.address} help={replacing !== undefined ? SETUP.reconnectHelp : SETUP.addressHelp}>
        <input
          type="url"
          spellCheck={false}
          placeholder={SETUP.addressPlaceholder}
          value={setup.address}
          disabled={setup.checking || setup.signingIn || replacing !== undefined}
          onChange={(event) => {
            setup.setAddress(event.target.value);
            setup.setChecked(undefined);
          }}
          onKeyDown={onEnter(
            () => setup.check(setup.token),
            setup.checked === undefined && !setup.checking && setup.address.trim() !== "",
          )}
        />
      </Field>
      <RemoteStep {...props} setup={setup} />
    </div>
  );
}

/** The form's fields and where the setup is, with the actions that move it on through the connector list. */
function useRemoteSetup({ connectors, server, replacing, onDone }: SetupProps) {
  const [address, setAddress] = useState(
    () => replacing?.url ?? (server?.kind === "remote" ? server.url : undefined) ?? "",
  );
  const [token, setToken] = useState(() => (server?.kind === "remote" ? (server.token ?? "") : ""));
  const [clientId, setClientId] = useState("");
  const [secret, setSecret] = useState("");
  const [checked, setChecked] = useState<Probe | undefined>(undefined);
  const [name, setName] = useState(() => (replacing !== undefined ? connectionName(replacing) : (server?.name ?? "")));
  const [checking, runCheck] = useBusyAction();
  const [adding, runAdd] = useBusyAction();
  const attempt = usePageAttempt();

  const signingIn = connectors.connecting !== undefined;
  const ready = readyProbe(checked, connectors.signedIn);
  const fallback = suggestedRemoteName(address.trim());

  const check = (withToken: string) =>
    runCheck(() =>
      attemptCheck(
        attempt,
        () => connectors.probe(address.trim(), withToken.trim() === "" ? undefined : withToken.trim()),
        (probe) => {
          setChecked(probe);
          if (name.trim() === "") setName(fallback);
        },
      ),
    );
  const signIn = (id?: string, clientSecret?: string) => {
    if (checked !== undefined) void attempt(() => connectors.signIn(checked.url, id, clientSecret));
  };
  const cancelSignIn = () => void attempt(() => connectors.cancelConnect());
  const add = () =>
    runAdd(async () => {
      if (ready === undefined) return;
      const chosen = name.trim() === "" ? fallback : name.trim();
      if (await attempt(() => connectors.addCustom(ready, chosen, replacing))) onDone();
    });
  return {
    address,
    setAddress,
    token,
    setToken,
    clientId,
    setClientId,
    secret,
    setSecret,
    checked,
    setChecked,
    name,
    setName,
    checking,
    adding,
    signingIn,
    ready,
    fallback,
    check,
    signIn,
    cancelSignIn,
    add,
  };
}

type RemoteSetup = ReturnType<typeof useRemoteSetup>;

/** Where the setup is: checking the address, signing in, or adding what was found. */
function RemoteStep({ connectors, replacing, onDone, setup }: SetupProps & { setup: RemoteSetup }) {
  const { checked, ready, checking, token } = setup;
  const cancelButton = (
    <button type="button" className="ghost" onClick={onDone}>
      {PAGE.cancel}
    </button>
  );
  if (checked === undefined) {
    return (
      <div className="row">
        <button type="button" disabled={checking || setup.address.trim() === ""} onClick={() => setup.check(token)}>
          {checking ? SETUP.checking : SETUP.check}
        </button>
        {cancelButton}
      </div>
    );
  }
  if (ready !== undefined) {
    return (
      <FoundTools
        source={<HostSource url={ready.url} />}
        tools={ready.tools}
        addLabel={replacing !== undefined ? SETUP.reconnect : SETUP.add}
        adding={setup.adding}
        onAdd={setup.add}
        cancel={cancelButton}
        connectors={connectors}
        name={setup.name}
        setName={setup.setName}
        fallback={setup.fallback}
        replacing={replacing}
      />
    );
  }
  if (connectors.connecting === "custom") {
    return (
      <div className="row">
        <span role="status">{SETUP.finishSignIn}</span>
        <button type="button" className="ghost" onClick={setup.cancelSignIn}>
          {PAGE.cancel}
        </button>
      </div>
    );
  }
  return <SignInStep needs={checked.needs} setup={setup} cancel={cancelButton} />;
}

/** The checked server when it can be added: signed in to, or open without signing in. */
function readyProbe(checked: Probe | undefined, signedIn: Probe | undefined): Probe | undefined {
  if (checked === undefined) return undefined;
  if (signedIn !== undefined && signedIn.url === checked.url) return signedIn;
  return checked.needs === "ready" ? checked : undefined;
}

function HostSource({ url }: { url: string }) {
  return (
    <>
      {SETUP.on}
      {hostOf(url)}
    </>
  );
}

interface ClientIdPartProps {
  clientId: string;
  secret: string;
  signingIn: boolean;
  onClientId: (clientId: string) => void;
  onSecret: (secret: string) => void;
  onSignIn: (clientId: string, secret: string | undefined) => void;
}

/** Signing in with a client id (and secret) the user registered with the service. */
function ClientIdPart({ clientId, secret, signingIn, onClientId, onSecret, onSignIn }: ClientIdPartProps) {
  return (
    <div className="connector-way">
      <Field label={SETUP.clientId} help={SETUP.clientIdHelp}>
        <input type="text" spellCheck={false} value={clientId} onChange={(event) => onClientId(event.target.value)} />
      </Field>
      <Field label={SETUP.clientSecret}>
        <input type="password" autoComplete="off" value={secret} onChange={(event) => onSecret(event.target.value)} />
      </Field>
      <div className="row">
        <button
          type="button"
          disabled={clientId.trim() === "" || signingIn}
          onClick={() => onSignIn(clientId.trim(), secret.trim() === "" ? undefined : secret.trim())}
        >
          {SETUP.signInBrowser}
        </button>
      </div>
    </div>
  );
}

interface TokenPartProps {
  token: string;
  checking: boolean;
  onToken: (token: string) => void;
  onCheck: () => void;
}

/** Connecting with an access token instead of signing in. */
function TokenPart({ token, checking, onToken, onCheck }: TokenPartProps) {
  return (
    <div className="connector-way">
      <Field label={SETUP.accessToken} help={SETUP.accessTokenHelp}>
        <input
          type="password"
          autoComplete="off"
          value={token}
          onChange={(event) => onToken(event.target.value)}
          onKeyDown={onEnter(onCheck, !checking && token.trim() !== "")}
        />
      </Field>
      <div className="row">
        <button type="button" disabled={checking || token.trim() === ""} onClick={onCheck}>
          {SETUP.checkToken}
        </button>
      </div>
    </div>
  );
}

interface SignInStepProps {
  /** What the server asks for: "signIn", "clientId" or a token. */
  needs: string;
  setup: RemoteSetup;
  cancel: ReactNode;
}

/** The step for a server that wants the user known: the ways it offers, the one it asks for first. */
function SignInStep({ needs, setup, cancel }: SignInStepProps) {
  const clientIdPart = (
    <ClientIdPart
      clientId={setup.clientId}
      secret={setup.secret}
      signingIn={setup.signingIn}
      onClientId={setup.setClientId}
      onSecret={setup.setSecret}
      onSignIn={setup.signIn}
    />
  );
  const tokenPart = (
    <TokenPart
      token={setup.token}
      checking={setup.checking}
      onToken={setup.setToken}
      onCheck={() => setup.check(setup.token)}
    />
  );
  if (needs === "signIn") {
    return (
      <>
        <p>{SETUP.needsSignIn}</p>
        <div className="row">
          <button type="button" disabled={setup.signingIn} onClick={() => setup.signIn()}>
            {SETUP.signInBrowser}
          </button>
          {cancel}
        </div>
        <details className="connector-other-ways">
          <summary>{SETUP.otherWays}</summary>
          {clientIdPart}
          {tokenPart}
        </details>
      </>
    );
  }
  if (needs === "clientId") {
    return (
      <>
        <p>{SETUP.needsClientId}</p>
        {clientIdPart}
        {tokenPart}
        <div className="row">{cancel}</div>
      </>
    );
  }
  return (
    <>
      <p>{SETUP.needsToken}</p>
      {tokenPart}
      <div className="row">{cancel}</div>
    </>
  );
}
