import { useState, type FormEvent } from "react";
import { askConfirm } from "../../components/dialogs";
import { useBusyAction } from "../../components/useBusyAction";
import { openExternal } from "../../lib/shellActions";
import { useService } from "../../lib/useService";
import {
  priceDate,
  providerInfo,
  providerName,
  type Connection,
  type ConnectionKind,
  type ModelRegistry,
} from "../models";
import { ConnectionForm } from "./ConnectionForm";
import { connectionSummary } from "./rules";
import {
  TEXT,
  addText,
  keyFieldName,
  keyLinkText,
  keyPlaceholder,
  modelCountText,
  priceNote,
  removeQuestion,
} from "./texts";
import "./apiKeys.css";

// Shorter keys are refused by every provider; the button waits until one could be real.
const SHORTEST_KEY = 8;

const SERVER_KINDS: readonly ConnectionKind[] = ["custom"];
const ORGANISATION_KINDS: readonly ConnectionKind[] = ["azure", "bedrock", "vertex"];

export interface ApiKeysPageProps {
  registry: ModelRegistry;
  /** Opens the memory settings page, where memory can be shared with cloud models. */
  onOpenMemory: () => void;
}

/** The settings page where the user adds, checks and removes cloud keys and connections. */
export function ApiKeysPage({ registry, onOpenMemory }: ApiKeysPageProps) {
  useService(registry);
  // One add form on the whole page: choosing another kind closes the form open elsewhere.
  const [adding, setAdding] = useState<ConnectionKind | undefined>(undefined);
  const builtIn = registry.connections.filter((connection) => providerInfo(connection.kind)?.builtIn === true);

  const section = (kinds: readonly ConnectionKind[]) => (
    <ConnectionSection
      registry={registry}
      kinds={kinds}
      adding={adding}
      onAdd={setAdding}
      // A save that ends after the user chose another kind must not close that kind's form.
      onAddDone={(kind) => setAdding((current) => (current === kind ? undefined : current))}
    />
  );

  return (
    <div className="page keys-page">
      <h1>{TEXT.title}</h1>
      <p className="lead">
        {TEXT.lead}{" "}
        <button type="button" className="link" onClick={onOpenMemory}>
          {TEXT.shareMemory}
        </button>
        .
      </p>
      <p className="muted keys-small">{priceNote(priceDate)}</p>

      <h2>{TEXT.ownKeyTitle}</h2>
      {builtIn.map((connection) => (
        <KeyCard key={connection.id} registry={registry} connection={connection} />
      ))}

      <h2>{TEXT.serversTitle}</h2>
      <p className="muted keys-small">{providerInfo("custom")?.blurb}</p>
      {section(SERVER_KINDS)}

      <h2>{TEXT.organisationTitle}</h2>
      <p className="muted keys-small">{TEXT.organisationText}</p>
      {section(ORGANISATION_KINDS)}
    </div>
  );
}

interface ConnectionSectionProps {
  registry: ModelRegistry;
  kinds: readonly ConnectionKind[];
  adding: ConnectionKind | undefined;
  onAdd: (kind: ConnectionKind) => void;
  onAddDone: (kind: ConnectionKind) => void;
}

function ConnectionSection({ registry, kinds, adding, onAdd, onAddDone }: ConnectionSectionProps) {
  const rows = registry.connections.filter((connection) => kinds.includes(connection.kind));
  return (
    <>
      {rows.map((connection) => (
        <ConnectionRow key={connection.id} registry={registry} connection={connection} />
      ))}
      {adding !== undefined && kinds.includes(adding) ? (
        <section className="card" aria-label={addText(providerName(adding))}>
          <ConnectionForm key={adding} registry={registry} kind={adding} onDone={() => onAddDone(adding)} />
        </section>
      ) : (
        <div className="keys-add">
          {kinds.map((kind) => (
            <button key={kind} type="button" className="ghost" onClick={() => onAdd(kind)}>
              {addText(providerName(kind))}
            </button>
          ))}
        </div>
      )}
    </>
  );
}

function ModelCount({ registry, id }: { registry: ModelRegistry; id: string }) {
  const models = registry.models[id];
  if (models === undefined) return null;
  return <span className="muted keys-count">{modelCountText(models.length)}</span>;
}

function Alert({ text }: { text: string | undefined }) {
  if (text === undefined) return null;
  return (
    <p className="error-text" role="alert">
      {text}
    </p>
  );
}

/** A built-in provider: its key is all there is to set. */
function KeyCard({ registry, connection }: { registry: ModelRegistry; connection: Connection }) {
  const [key, setKey] = useState("");
  const [removing, runRemove] = useBusyAction();
  const info = providerInfo(connection.kind);
  const name = info?.name ?? connection.name;
  const keyPage = info?.keyPage;
  // A built-in connection always exists, so its key is saved under the connection's own id.
  const saving = registry.saving === connection.id;
  const error = registry.errors[connection.id];

  const save = async (event: FormEvent) => {
    event.preventDefault();
    if (saving || key.trim().length < SHORTEST_KEY) return;
    const saved = await registry.save({ id: connection.id, kind: connection.kind }, key);
    if (saved !== undefined) setKey("");
  };

  const remove = async () => {
    if (!(await askConfirm(removeQuestion(`the ${name} key`), TEXT.remove, TEXT.keep))) return;
    await registry.remove(connection.id);
  };

  return (
    <section className="card keys-card" aria-label={name}>
      <div className="keys-head">
        <div className="keys-title">
          <h3>{name}</h3>
          {info && <span className="muted keys-small">{info.blurb}</span>}
        </div>
        {connection.hasKey && (
          <div className="keys-status">
            <span className="badge accent">{TEXT.keySaved}</span>
            <ModelCount registry={registry} id={connection.id} />
          </div>
        )}
      </div>
      {connection.hasKey ? (
        <button type="button" className="link" disabled={removing} onClick={() => runRemove(remove)}>
          {TEXT.removeKey}
        </button>
      ) : (
        <>
          <form className="keys-key" onSubmit={(event) => void save(event)}>
            <input
              type="password"
              autoComplete="off"
              spellCheck={false}
              aria-label={keyFieldName(name)}
              placeholder={keyPlaceholder(info?.keyHint)}
              value={key}
              disabled={saving}
              onChange={(event) => setKey(event.target.value)}
            />
            <button type="submit" disabled={saving || key.trim().length < SHORTEST_KEY}>
              {saving ? TEXT.checking : TEXT.save}
            </button>
          </form>
          {keyPage && (
            <button type="button" className="link" onClick={() => openExternal(keyPage)}>
              {keyLinkText(name)}
            </button>
          )}
        </>
      )}
      <Alert text={error} />
    </section>
  );
}

/** A saved connection: a line about it, or its edit form while that is open. */
function ConnectionRow({ registry, connection }: { registry: ModelRegistry; connection: Connection }) {
  const [editing, setEditing] = useState(false);
  const [removing, runRemove] = useBusyAction();

  if (editing) {
    return (
      <section className="card" aria-label={connection.name}>
        <ConnectionForm
          registry={registry}
          kind={connection.kind}
          existing={connection}
          onDone={() => setEditing(false)}
        />
      </section>
    );
  }

  const remove = async () => {
    if (!(await askConfirm(removeQuestion(connection.name), TEXT.remove, TEXT.keep))) return;
    await registry.remove(connection.id);
  };

  return (
    <section className="card keys-card" aria-label={connection.name}>
      <div className="keys-head">
        <div className="keys-title">
          <h3>{connection.name}</h3>
          <span className="muted keys-small keys-summary">{connectionSummary(connection)}</span>
        </div>
        <div className="keys-status">
          <ModelCount registry={registry} id={connection.id} />
        </div>
      </div>
      <div className="keys-actions">
        <button type="button" className="small-btn ghost" onClick={() => setEditing(true)}>
          {TEXT.edit}
        </button>
        <button type="button" className="small-btn ghost" onClick={() => void registry.loadModels(connection.id)}>
          {TEXT.refreshModels}
        </button>
        <button type="button" className="link" disabled={removing} onClick={() => runRemove(remove)}>
          {TEXT.remove}
        </button>
      </div>
      <Alert text={registry.errors[connection.id]} />
    </section>
  );
}
