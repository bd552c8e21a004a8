// The form that connects GitHub with a personal access token, for GitHub Enterprise Server too.

import { useState } from "react";
import { useBusyAction } from "../components/useBusyAction";
import { Field } from "./connectorFields";
import { usePageAttempt } from "./pageAction";
import type { ConnectorList } from "./store";
import { PAGE, PRESET } from "./texts";

export function TokenForm({ connectors, onClose }: { connectors: ConnectorList; onClose: () => void }) {
  const [token, setToken] = useState("");
  const [host, setHost] = useState("");
  const [busy, run] = useBusyAction();
  const attempt = usePageAttempt();
  const connect = () =>
    run(async () => {
      const onHost = host.trim() === "" ? undefined : host.trim();
      if (await attempt(() => connectors.connectToken(token, onHost))) onClose();
    });
  return (
    <form
      className="connector-form"
      onSubmit={(event) => {
        event.preventDefault();
        if (token.trim() !== "") connect();
      }}
    >
      <Field label={PRESET.tokenLabel} help={PRESET.tokenHelp}>
        <input type="password" autoComplete="off" value={token} onChange={(event) => setToken(event.target.value)} />
      </Field>
      <Field label={PRESET.hostLabel} help={PRESET.hostHelp}>
        <input
          type="text"
          spellCheck={false}
          placeholder={PRESET.hostPlaceholder}
          value={host}
          onChange={(event) => setHost(event.target.value)}
        />
      </Field>
      <div className="row">
        <button type="submit" disabled={busy || token.trim() === ""}>
          {busy ? PRESET.checking : PRESET.connectToken}
        </button>
        <button type="button" className="ghost" onClick={onClose}>
          {PAGE.cancel}
        </button>
      </div>
    </form>
  );
}
