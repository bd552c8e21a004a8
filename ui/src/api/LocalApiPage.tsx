import { useEffect, useState, type FormEvent } from "react";
import { askConfirm } from "../components/dialogs";
import { showToast } from "../components/toasts";
import { errorText } from "../lib/errors";
import { productName } from "../lib/product";
import { useService } from "../lib/useService";
import { DEFAULT_PORT, HIGHEST_PORT, LOWEST_PORT, type LocalApiSettings, type LogEntry } from "./localApiSettings";
import "./api.css";
import { ErrorAlert } from "../components/ErrorAlert";
import { useActionError } from "../components/useActionError";

/** How often the page reads the request log again while the server runs. */
export const LOG_REFRESH_MS = 2000;

export const TEXT = {
  heading: "Local API",
  lead: `Programs on this computer can use your models: anything written for OpenAI or Anthropic works with the address and key below, and so do the ${productName} SDKs. Only this computer can reach it, and only while ${productName} is open.`,
  server: "Local API server",
  running: (port: number) => `Running on port ${port}`,
  stopped: "Stopped",
  baseUrl: "Base URL (OpenAI clients use this ",
  baseUrlMiddle: " address; Anthropic clients the same without ",
  baseUrlEnd: "):",
  v1: "/v1",
  copy: "Copy",
  copied: "Copied",
  copyFailed: "Couldn't copy",
  port: "Port",
  changePort: "Change port",
  portRange: `Use a port from ${LOWEST_PORT} to ${HIGHEST_PORT}.`,
  keyHeading: "API key",
  keyNeeded: "Every request needs it, as ",
  bearer: "Authorization: Bearer <key>",
  or: " or ",
  apiKeyHeader: "x-api-key",
  keepSafe: ". Keep it like a password.",
  showKey: "Show key",
  newKey: "New key",
  newKeyQuestion: "Make a new key? Programs using the old one stop working until you give them the new one.",
  cancel: "Cancel",
  tryIt: "Try it:",
  behavior: "Behavior",
  jit: "Load models when asked",
  jitNote: " · A request for a downloaded model that isn't running loads it, if there's room.",
  cors: "Browser pages",
  corsNote: " · Let web pages call the local API. Any page you open could then use your models if it has the key.",
  requests: "Requests",
  requestsNote: `The latest requests while ${productName} is open. What was asked and answered is never kept.`,
  noRequests: "No requests yet.",
  columns: ["Time", "Request", "Model", "Status", "Reply in"],
  noModel: "—",
  clear: "Clear",
};

/** The address clients use, on the running port or, while stopped, the saved one. */
export function baseAddress(port: number): string {
  return `http://127.0.0.1:${port}/v1`;
}

/** A command line that lists the models with the key, to try the server from a terminal. */
export function tryCommand(base: string, key: string): string {
  return `curl ${base}/models -H "Authorization: Bearer ${key}"`;
}

/** The port the field's text names, when it is digits only and a port the server may use. */
export function typedPort(text: string): number | undefined {
  if (!/^\d+$/.test(text)) return undefined;
  const port = Number(text);
  return port >= LOWEST_PORT && port <= HIGHEST_PORT ? port : undefined;
}

/** How long a reply took to start: milliseconds below a second, else seconds with one decimal. */
export function replyTime(ms: number): string {
  return ms < 1000 ? `${ms} ms` : `${(ms / 1000).toFixed(1)} s`;
}

async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    showToast(TEXT.copied);
  } catch (failure) {
    showToast(errorText(failure, TEXT.copyFailed));
  }
}

export function LocalApiPage({ settings }: { settings: LocalApiSettings }) {
  useService(settings);
  const serverRuns = settings.running !== undefined;
  const base = baseAddress(settings.running ?? settings.saved.port);

  // The log is read at once and then every period while the server runs and the page is shown.
  useEffect(() => {
    if (!serverRuns) return;
    void settings.refreshLog();
    const timer = setInterval(() => void settings.refreshLog(), LOG_REFRESH_MS);
    return () => clearInterval(timer);
  }, [settings, serverRuns]);

  return (
    <div className="page local-api-page">
      <h1>{TEXT.heading}</h1>
      <p className="lead">{TEXT.lead}</p>

      <ServerSection settings={settings} base={base} />

      <section className="card" aria-label={TEXT.keyHeading}>
        <h2>{TEXT.keyHeading}</h2>
        <p>
          {TEXT.keyNeeded}
          <code>{TEXT.bearer}</code>
          {TEXT.or}
          <code>{TEXT.apiKeyHeader}</code>
          {TEXT.keepSafe}
        </p>
        <KeySection settings={settings} base={base} />
      </section>

      <BehaviorSection settings={settings} />

      <section className="card" aria-label={TEXT.requests}>
        <h2>{TEXT.requests}</h2>
        <p className="muted">{TEXT.requestsNote}</p>
        <RequestLog settings={settings} />
      </section>
    </div>
  );
}

/** The server's switch and state, its base address and its port. */
function ServerSection({ settings, base }: { settings: LocalApiSettings; base: string }) {
  const running = settings.running;
  return (
    <section className="card" aria-label={TEXT.server}>
      <p className="local-api-switch">
        <label>
          <input
            type="checkbox"
            checked={settings.saved.on}
            onChange={(event) => void settings.update({ on: event.target.checked })}
          />{" "}
          {TEXT.server}
        </label>
        {" · "}
        {running !== undefined ? (
          <span className="badge accent">{TEXT.running(running)}</span>
        ) : (
          <span className="badge">{TEXT.stopped}</span>
        )}
      </p>
      <ErrorAlert text={settings.error} />
      <p>
        {TEXT.baseUrl}
        <code>{TEXT.v1}</code>
        {TEXT.baseUrlMiddle}
        <code>{TEXT.v1}</code>
        {TEXT.baseUrlEnd}
      </p>
      <p className="local-api-line">
        <code>{base}</code>
        <button type="button" className="small-btn ghost" onClick={() => void copyText(base)}>
          {TEXT.copy}
        </button>
      </p>
      <PortForm settings={settings} />
    </section>
  );
}

function BehaviorSection({ settings }: { settings: LocalApiSettings }) {
  return (
    <section className="card" aria-label={TEXT.behavior}>
      <h2>{TEXT.behavior}</h2>
      <div className="switches">
        <label className="switch">
          <input
            type="checkbox"
            checked={settings.saved.jit}
            onChange={(event) => void settings.update({ jit: event.target.checked })}
          />
          <span>
            {TEXT.jit}
            <span className="muted">{TEXT.jitNote}</span>
          </span>
        </label>
        <label className="switch">
          <input
            type="checkbox"
            checked={settings.saved.cors}
            onChange={(event) => void settings.update({ cors: event.target.checked })}
          />
          <span>
            {TEXT.cors}
            <span className="muted">{TEXT.corsNote}</span>
          </span>
        </label>
      </div>
    </section>
  );
}

function PortForm({ settings }: { settings: LocalApiSettings }) {
  const saved = settings.saved.port;
  const [text, setText] = useState(String(saved));
  const [shownSaved, setShownSaved] = useState(saved);

  // The field follows the saved port whenever it changes; a refused port stays as typed.
  if (shownSaved !== saved) {
    setShownSaved(saved);
    setText(String(saved));
  }

  const port = typedPort(text);
  const canSave = port !== undefined && port !== saved;

  const save = (event: FormEvent) => {
    event.preventDefault();
    if (canSave) void settings.update({ port });
  };

  return (
    <form className="local-api-port" onSubmit={save}>
      <label>
        {TEXT.port}{" "}
        <input
          type="text"
          inputMode="numeric"
          spellCheck={false}
          placeholder={String(DEFAULT_PORT)}
          value={text}
          onChange={(event) => setText(event.target.value.trim())}
        />
      </label>
      <button type="submit" disabled={!canSave}>
        {TEXT.changePort}
      </button>
      {port === undefined && <span className="muted">{TEXT.portRange}</span>}
    </form>
  );
}

function KeySection({ settings, base }: { settings: LocalApiSettings; base: string }) {
  const key = settings.key;
  const [error, attempt] = useActionError();

  const renew = async () => {
    if (await askConfirm(TEXT.newKeyQuestion, TEXT.newKey, TEXT.cancel)) await attempt(() => settings.showKey(true));
  };

  return (
    <>
      {key === undefined ? (
        <p>
          <button type="button" onClick={() => void attempt(() => settings.showKey())}>
            {TEXT.showKey}
          </button>
        </p>
      ) : (
        <p className="local-api-line">
          <code className="local-api-key">{key}</code>
          <button type="button" className="small-btn ghost" onClick={() => void copyText(key)}>
            {TEXT.copy}
          </button>
          <button type="button" className="link" onClick={() => void renew()}>
            {TEXT.newKey}
          </button>
        </p>
      )}
      <ErrorAlert text={error} />
      {key !== undefined && <TryIt command={tryCommand(base, key)} />}
    </>
  );
}

function TryIt({ command }: { command: string }) {
  return (
    <div className="local-api-try">
      <p>{TEXT.tryIt}</p>
      <p className="local-api-line">
        <code>{command}</code>
        <button type="button" className="small-btn ghost" onClick={() => void copyText(command)}>
          {TEXT.copy}
        </button>
      </p>
    </div>
  );
}

function timeOfDay(at: number): string {
  return new Date(at).toLocaleTimeString();
}

function RequestLog({ settings }: { settings: LocalApiSettings }) {
  const log = settings.log;
  if (log.length === 0) return <p className="muted">{TEXT.noRequests}</p>;
  return (
    <>
      <table className="local-api-log">
        <thead>
          <tr>
            {TEXT.columns.map((column) => (
              <th key={column} scope="col">
                {column}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {log.map((entry, index) => (
            // The log has no ids and may hold the same request twice in one millisecond.
            <LogRow key={`${entry.at}-${index}`} entry={entry} />
          ))}
        </tbody>
      </table>
      <p>
        <button type="button" className="link" onClick={() => void settings.clearLog()}>
          {TEXT.clear}
        </button>
      </p>
    </>
  );
}

function LogRow({ entry }: { entry: LogEntry }) {
  const failed = entry.status >= 400;
  return (
    <tr>
      <td>{timeOfDay(entry.at)}</td>
      <td>
        <code>{`${entry.method} ${entry.path}`}</code>
      </td>
      <td>{entry.model ?? TEXT.noModel}</td>
      <td className={failed ? "error-text" : undefined}>
        {entry.error !== null ? `${entry.status} ${entry.error}` : String(entry.status)}
      </td>
      <td>{replyTime(entry.ms)}</td>
    </tr>
  );
}
