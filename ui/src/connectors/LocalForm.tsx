// The setup form for an MCP server that runs as a program on this computer.

import { useState } from "react";
import { useBusyAction } from "../components/useBusyAction";
import { joinCommandLine, splitCommandLine } from "./commandLine";
import { Field, FoundTools, type SetupProps } from "./connectorFields";
import type { ServerEntry } from "./mcpJson";
import { connectionName, suggestedLocalName } from "./names";
import { attemptCheck, usePageAttempt } from "./pageAction";
import { CUSTOM, PAGE, SETUP } from "./texts";
import type { Connection, Probe } from "./types";

const MAX_VARIABLES = 64;

interface Variable {
  key: number;
  name: string;
  value: string;
  /** Kept with the connector being edited: an empty value keeps it. */
  saved: boolean;
}

function startingVariables(server: ServerEntry | undefined, replacing: Connection | undefined): Variable[] {
  if (replacing !== undefined) {
    return (replacing.envNames ?? []).map((name, key) => ({ key, name, value: "", saved: true }));
  }
  if (server?.kind === "local") {
    return Object.entries(server.env).map(([name, value], key) => ({ key, name, value, saved: false }));
  }
  return [];
}

function startingLine(server: ServerEntry | undefined, replacing: Connection | undefined): string {
  if (replacing?.command !== undefined) return joinCommandLine(replacing.command, replacing.args ?? []);
  return server?.kind === "local" ? joinCommandLine(server.command, server.args) : "";
}

/** How to start the program: its command line and the variables that have a name. */
function launchOf(line: string, variables: readonly Variable[]) {
  const { command, args } = splitCommandLine(line);
  const env: Record<string, string> = {};
  for (const variable of variables) if (variable.name.trim() !== "") env[variable.name.trim()] = variable.value;
  return { command, args, env };
}

// Cancel stops the program a check started, if one runs, and closes the form.
function cancelButton(stop: () => void, onDone: () => void) {
  return (
    <button
      type="button"
      className="ghost"
      onClick={() => {
        stop();
        onDone();
      }}
    >
      {PAGE.cancel}
    </button>
  );
}

export function LocalForm({ connectors, server, replacing, fromLink, onDone }: SetupProps) {
  const [line, setLine] = useState(() => startingLine(server, replacing));
  const [variables, setVariables] = useState(() => startingVariables(server, replacing));
  const [checked, setChecked] = useState<Probe | undefined>(undefined);
  const [name, setName] = useState(() => (replacing !== undefined ? connectionName(replacing) : (server?.name ?? "")));
  const [checking, runCheck] = useBusyAction();
  const [adding, runAdd] = useBusyAction();
  const attempt = usePageAttempt();

  const { command, args } = splitCommandLine(line);
  const fallback = suggestedLocalName(command, args);

  // What was checked is what is added: any edit asks for a new check.
  const editVariables = (change: (rows: Variable[]) => Variable[]) => {
    setVariables(change);
    setChecked(undefined);
  };
  const check = () =>
    runCheck(() =>
      attemptCheck(
        attempt,
        () => connectors.probeLocal(launchOf(line, variables), replacing),
        (probe) => {
          setChecked(probe);
          // The server's own name ("walk-mcp") says more than the program that runs it ("Node").
          if (name.trim() === "") setName(probe.serverName ?? fallback);
        },
      ),
    );
  const add = () =>
    runAdd(async () => {
      if (checked === undefined) return;
      const chosen = name.trim() === "" ? (checked.serverName ?? fallback) : name.trim();
      if (await attempt(() => connectors.addLocal(checked, chosen, launchOf(line, variables), replacing))) onDone();
    });
  const cancel = cancelButton(() => void attempt(() => connectors.cancelLocal()), onDone);

  return (
    <div className="connector-form">
      <p className="notice" role="note">
        {fromLink ? SETUP.linkNote : ""}
        {SETUP.localNote}
        {replacing !== undefined ? "" : SETUP.readFirst}.
      </p>
      <CommandField
        line={line}
        onLine={(next) => {
          setLine(next);
          setChecked(undefined);
        }}
      />
      <VariablesField variables={variables} onEdit={editVariables} />
      {checked === undefined ? (
        <div className="row">
          <button type="button" disabled={checking || command === ""} onClick={check}>
            {checking ? SETUP.starting : SETUP.check}
          </button>
          {cancel}
        </div>
      ) : (
        <FoundTools
          source={<CommandSource line={line} />}
          tools={checked.tools}
          addLabel={replacing !== undefined ? SETUP.save : SETUP.add}
          adding={adding}
          onAdd={add}
          cancel={cancel}
          connectors={connectors}
          name={name}
          setName={setName}
          fallback={fallback}
          replacing={replacing}
        />
      )}
    </div>
  );
}

interface VariablesFieldProps {
  variables: Variable[];
  onEdit: (change: (rows: Variable[]) => Variable[]) => void;
}

/** The program's environment variables, a row each, and the names still waiting for a value. */
function VariablesField({ variables, onEdit }: VariablesFieldProps) {
  const [nextKey, setNextKey] = useState(() => variables.length);
  const addRow = () => {
    onEdit((rows) => [...rows, { key: nextKey, name: "", value: "", saved: false }]);
    setNextKey((key) => key + 1);
  };
  const editVariable = (key: number, change: Partial<Variable>) =>
    onEdit((rows) => rows.map((row) => (row.key === key ? { ...row, ...change } : row)));
  const missing = variables
    .filter((variable) => variable.name.trim() !== "" && variable.value === "" && !variable.saved)
    .map((variable) => variable.name.trim());
  return (
    <fieldset className="connector-env">
      <legend>{SETUP.environment}</legend>
      {variables.map((variable) => (
        <div key={variable.key} className="connector-variable">
          <input
            type="text"
            spellCheck={false}
            aria-label={SETUP.variableName}
            placeholder={SETUP.variablePlaceholder}
            value={variable.name}
            onChange={(event) => editVariable(variable.key, { name: event.target.value })}
          />
          <input
            type="password"
            autoComplete="off"
            aria-label={SETUP.valueOf(variable.name.trim())}
            placeholder={variable.saved ? SETUP.savedValue : SETUP.value}
            value={variable.value}
            onChange={(event) => editVariable(variable.key, { value: event.target.value })}
          />
          <button
            type="button"
            className="small-btn ghost"
            aria-label={SETUP.removeVariable(variable.name.trim())}
            onClick={() => onEdit((rows) => rows.filter((row) => row.key !== variable.key))}
          >
            {CUSTOM.remove}
          </button>
        </div>
      ))}
      <button type="button" className="link" disabled={variables.length >= MAX_VARIABLES} onClick={addRow}>
        {SETUP.addVariable}
      </button>
      {missing.length > 0 && <p className="muted">{SETUP.fillIn(missing)}</p>}
    </fieldset>
  );
}

function CommandField({ line, onLine }: { line: string; onLine: (line: string) => void }) {
  return (
    <Field label={SETUP.command} help={SETUP.commandHelp}>
      <input
        type="text"
        spellCheck={false}
        placeholder={SETUP.commandPlaceholder}
        value={line}
        onChange={(event) => onLine(event.target.value)}
      />
    </Field>
  );
}

function CommandSource({ line }: { line: string }) {
  return (
    <>
      {SETUP.from}
      <code>{line.trim()}</code>
    </>
  );
}
