// The setup form for an MCP server reached by address, signed in with OAuth or a token.

import { useState, type ReactNode } from "react";
import { useBusyAction } from "../components/useBusyAction";
import { Field, FoundTools, type SetupProps } from "./connectorFields";
import { connectionName, suggestedRemoteName } from "./names";
import { PAGE, SETUP } from "./texts";
import type { Probe } from "./types";

function hostOf(address: string): string {
  try {
    return new URL(address).host;
  } catch {
    return address;
  }
}

export function RemoteForm({ connectors, server, replacing, onDone }: SetupProps) {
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

  const signingIn = connectors.connecting !== undefined;
  const signedIn = connectors.signedIn;
  const ready =
    checked === undefined
      ? undefined
      : signedIn !== undefined && signedIn.url === checked.url
        ? signedIn
        : checked.needs === "ready"
          ? checked
          : undefined;
  const fallback = suggestedRemoteName(address.trim());

  const check = (withToken: string) =>
    runCheck(async () => {
      const probe = await connectors.probe(address.trim(), withToken.trim() === "" ? undefined : withToken.trim());
      if (probe === undefined) return;
      setChecked(probe);
      if (name.trim() === "") setName(fallback);
    });
  const signIn = (id?: string, clientSecret?: string) => {
    if (checked !== undefined) void connectors.signIn(checked.url, id, clientSecret);
  };
  const add = () =>
    runAdd(async () => {
      if (ready === undefined) return;
      const chosen = name.trim() === "" ? fallback : name.trim();
      if (await connectors.addCustom(ready, chosen, replacing)) onDone();
    });
  const cancelButton = (
    <button type="button" className="ghost" onClick={onDone}>
      {PAGE.cancel}
    </button>
  );

  const clientIdPart = (
    <div className="connector-way">
      <Field label={SETUP.clientId} help={SETUP.clientIdHelp}>
        <input type="text" spellCheck={false} value={clientId} onChange={(event) => setClientId(event.target.value)} />
      </Field>
      <Field label={SETUP.clientSecret}>
        <input type="password" autoComplete="off" value={secret} onChange={(event) => setSecret(event.target.value)} />
      </Field>
      <div className="row">
        <button
          type="button"
          disabled={clientId.trim() === "" || signingIn}
          onClick={() => signIn(clientId.trim(), secret.trim() === "" ? undefined : secret.trim())}
        >
          {SETUP.signInBrowser}
        </button>
      </div>
    </div>
  );
  const tokenPart = (
    <div className="connector-way">
      <Field label={SETUP.accessToken} help={SETUP.accessTokenHelp}>
        <input type="password" autoComplete="off" value={token} onChange={(event) => setToken(event.target.value)} />
      </Field>
      <div className="row">
        <button type="button" disabled={checking || token.trim() === ""} onClick={() => check(token)}>
          {SETUP.checkToken}
        </button>
      </div>
    </div>
  );

  let step: ReactNode;
  if (checked === undefined) {
    step = (
      <div className="row">
        <button type="button" disabled={checking || address.trim() === ""} onClick={() => check(token)}>
          {checking ? SETUP.checking : SETUP.check}
        </button>
        {cancelButton}
      </div>
    );
  } else if (ready !== undefined) {
    step = (
      <FoundTools
        source={
          <>
            {SETUP.on}
            {hostOf(ready.url)}
          </>
        }
        tools={ready.tools}
        addLabel={replacing !== undefined ? SETUP.reconnect : SETUP.add}
        adding={adding}
        onAdd={add}
        cancel={cancelButton}
        connectors={connectors}
        name={name}
        setName={setName}
        fallback={fallback}
        replacing={replacing}
      />
    );
  } else if (connectors.connecting === "custom") {
    step = (
      <div className="row">
        <span role="status">{SETUP.finishSignIn}</span>
        <button type="button" className="ghost" onClick={() => void connectors.cancelConnect()}>
          {PAGE.cancel}
        </button>
      </div>
    );
  } else if (checked.needs === "signIn") {
    step = (
      <>
        <p>{SETUP.needsSignIn}</p>
        <div className="row">
          <button type="button" disabled={signingIn} onClick={() => signIn()}>
            {SETUP.signInBrowser}
          </button>
          {cancelButton}
        </div>
        <details className="connector-other-ways">
          <summary>{SETUP.otherWays}</summary>
          {clientIdPart}
          {tokenPart}
        </details>
      </>
    );
  } else if (checked.needs === "clientId") {
    step = (
      <>
        <p>{SETUP.needsClientId}</p>
        {clientIdPart}
        {tokenPart}
        <div className="row">{cancelButton}</div>
      </>
    );
  } else {
    step = (
      <>
        <p>{SETUP.needsToken}</p>
        {tokenPart}
        <div className="row">{cancelButton}</div>
      </>
    );
  }

  return (
    <div className="connector-form">
      <Field label={SETUP.address} help={replacing !== undefined ? SETUP.reconnectHelp : SETUP.addressHelp}>
        <input
          type="url"
          spellCheck={false}
          placeholder={SETUP.addressPlaceholder}
          value={address}
          disabled={checking || signingIn || replacing !== undefined}
          onChange={(event) => {
            setAddress(event.target.value);
            setChecked(undefined);
          }}
        />
      </Field>
      {step}
    </div>
  );
}
