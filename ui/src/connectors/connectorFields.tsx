// What the Connectors page's setup forms share: their properties, labelled fields, the name field of
// a checked server, and the tools a server offers.

import type { ReactNode } from "react";
import { cutCodePoints } from "../lib/text";
import type { ServerEntry } from "./mcpJson";
import { slug } from "./names";
import type { ConnectorList } from "./store";
import { CUSTOM, SETUP } from "./texts";
import type { Connection, ServerTool } from "./types";

export const MAX_NAME = 40;
const SHOWN_TOOLS = 30;
const DESCRIPTION_LENGTH = 160;

export interface SetupProps {
  connectors: ConnectorList;
  /** The server offered by a link or found in a pasted mcp.json. */
  server?: ServerEntry | undefined;
  /** The connector this form reconnects or edits. */
  replacing?: Connection | undefined;
  /** An empty form for a program on this computer. */
  local?: boolean | undefined;
  fromLink?: boolean | undefined;
  onDone: () => void;
}

export function ToolName({ tool }: { tool: ServerTool }) {
  return (
    <span>
      <strong>{tool.title ?? tool.name}</strong> · {tool.readOnly ? CUSTOM.reads : CUSTOM.changes}
    </span>
  );
}

export function Field({ label, help, children }: { label: string; help?: ReactNode; children: ReactNode }) {
  return (
    <label className="field">
      <span>{label}</span>
      {children}
      {help !== undefined && <span className="muted">{help}</span>}
    </label>
  );
}

export function ToolList({ tools }: { tools: ServerTool[] }) {
  if (tools.length === 0) return <p className="muted">{SETUP.noTools}</p>;
  const rest = tools.length - SHOWN_TOOLS;
  return (
    <ul className="connector-tool-list">
      {tools.slice(0, SHOWN_TOOLS).map((tool) => {
        const line = cutCodePoints((tool.description ?? "").split("\n")[0]!.trim(), DESCRIPTION_LENGTH);
        return (
          <li key={tool.name}>
            <ToolName tool={tool} />
            {line !== "" && <span className="muted"> · {line}</span>}
          </li>
        );
      })}
      {rest > 0 && <li className="muted">{SETUP.more(rest)}</li>}
    </ul>
  );
}

// The name field of a checked server, with the name's problem or its mention as help.
export function NameField({
  connectors,
  name,
  setName,
  fallback,
  replacing,
}: {
  connectors: ConnectorList;
  name: string;
  setName: (name: string) => void;
  fallback: string;
  replacing: Connection | undefined;
}) {
  const chosen = name.trim() === "" ? fallback : name.trim();
  const problem = connectors.nameProblem(chosen, replacing);
  return (
    <Field label={SETUP.name} help={problem ?? SETUP.nameHint(slug(chosen))}>
      <input
        type="text"
        maxLength={MAX_NAME}
        placeholder={fallback}
        value={name}
        onChange={(event) => setName(event.target.value)}
      />
    </Field>
  );
}

/** The tools a check found, the connector's name and the button that adds it. */
export function FoundTools({
  source,
  tools,
  addLabel,
  adding,
  onAdd,
  cancel,
  ...naming
}: {
  /** Where the tools came from: the words after the count. */
  source: ReactNode;
  tools: ServerTool[];
  addLabel: string;
  adding: boolean;
  onAdd: () => void;
  cancel: ReactNode;
} & Parameters<typeof NameField>[0]) {
  const { connectors, name, fallback, replacing } = naming;
  return (
    <>
      <p>
        {SETUP.tools(tools.length)}
        {source}:
      </p>
      <ToolList tools={tools} />
      <NameField {...naming} />
      <div className="row">
        <button
          type="button"
          disabled={adding || connectors.nameProblem(name.trim() || fallback, replacing) !== undefined}
          onClick={onAdd}
        >
          {addLabel}
        </button>
        {cancel}
      </div>
    </>
  );
}
