// The form that reads a pasted mcp.json and sets up the server it names.

import { useState } from "react";
import { joinCommandLine } from "./commandLine";
import { Field } from "./connectorFields";
import { mcpJsonReader, type ServerEntry } from "./mcpJson";
import { PAGE, SETUP } from "./texts";

export function ImportForm({ onSetUp, onCancel }: { onSetUp: (server: ServerEntry) => void; onCancel: () => void }) {
  const [text, setText] = useState("");
  const read = text.trim() === "" ? undefined : mcpJsonReader(text);
  return (
    <div className="connector-form">
      <Field label={SETUP.importLabel} help={SETUP.importHelp}>
        <textarea
          rows={8}
          spellCheck={false}
          placeholder={SETUP.importPlaceholder}
          value={text}
          onChange={(event) => setText(event.target.value)}
        />
      </Field>
      {read !== undefined && read.servers.length > 0 && (
        <ul className="connector-import">
          {read.servers.map((server, index) => (
            <li key={index}>
              <span>
                <strong>{server.name}</strong> ·{" "}
                {server.kind === "local" ? SETUP.runs(joinCommandLine(server.command, server.args)) : server.url}
                {server.missing.length > 0 && SETUP.needs(server.missing)}
              </span>
              <button type="button" className="small-btn" onClick={() => onSetUp(server)}>
                {SETUP.setUp}
              </button>
            </li>
          ))}
        </ul>
      )}
      {read !== undefined && read.problems.length > 0 && (
        <ul className="connector-problems">
          {read.problems.map((problem, index) => (
            <li key={index} className="muted">
              {problem}
            </li>
          ))}
        </ul>
      )}
      <div className="row">
        <button type="button" className="ghost" onClick={onCancel}>
          {PAGE.cancel}
        </button>
      </div>
    </div>
  );
}
