// One dataset's screen: its name, facts and local-only switch, and three tabs: its contents
// (tables with their columns, documents and pictures), what the AI knows (questions and notes)
// and the models trained on it.

import { useEffect, useState, type FormEvent, type KeyboardEvent } from "react";
import { askConfirm } from "../components/dialogs";
import { BackIcon, PencilIcon, PinIcon, PlusIcon, TrashIcon } from "../components/icons";
import { showToast } from "../components/toasts";
import { errorText } from "../lib/errors";
import { codePointLength } from "../lib/text";
import { countText, scopeOf } from "./chatScope";
import { dataQuestions, type DataQuestion } from "./dataPrompt";
import type { ChatSources, ColumnInfo, DataNote, Dataset, DocumentInfo, SavedModel, TableInfo } from "./datasets";
import type { KnowledgeBase } from "./knowledgeBase";
import { datasetFacts, inTheData, kindLabel, modelKindLabel, pagesText, shortDate } from "./knowledgeView";

const ACTION_FAILED = "That didn't work";
const PREVIEW_CUT = 240;

type Tab = "contents" | "notes" | "models";

/** Runs one action of the screen: true when it worked. */
type Act = (action: () => Promise<unknown>, notice?: string) => Promise<boolean>;

export interface DatasetScreenProps {
  store: KnowledgeBase;
  dataset: Dataset;
  onBack: () => void;
  onAdd: () => void;
  onChat: (scope: ChatSources) => void;
}

export function DatasetScreen({ store, dataset, onBack, onAdd, onChat }: DatasetScreenProps) {
  const questions = dataQuestions(dataset);
  const [tab, setTab] = useState<Tab>(() =>
    questions.length > 0 && dataset.notes.length === 0 ? "notes" : "contents",
  );
  const [renaming, setRenaming] = useState<string | undefined>();
  const [status, setStatus] = useState<string | undefined>();

  const act: Act = async (action, notice) => {
    try {
      await action();
      setStatus(undefined);
      if (notice) showToast(notice);
      return true;
    } catch (failure) {
      setStatus(errorText(failure, ACTION_FAILED));
      return false;
    }
  };

  const rename = async (event: FormEvent) => {
    event.preventDefault();
    const name = (renaming ?? "").trim();
    if (name === "") return;
    if (await act(() => store.rename(dataset.id, name))) setRenaming(undefined);
  };

  const removeDataset = async () => {
    const sure = await askConfirm(
      `Delete “${dataset.name}” with its tables, notes and models? This can't be undone.`,
      "Delete",
      "Keep",
    );
    if (sure && (await act(() => store.remove(dataset.id)))) onBack();
  };

  const together = dataset.tables.length + dataset.documents.length;

  return (
    <div className="page kb-page kb-dataset">
      <button type="button" className="link back" onClick={onBack}>
        <BackIcon /> Knowledge base
      </button>
      <div className="kb-heading">
        {renaming === undefined ? (
          <>
            <h1>{dataset.name}</h1>
            <button
              type="button"
              className="icon-btn"
              aria-label="Rename"
              title="Rename"
              onClick={() => setRenaming(dataset.name)}
            >
              <PencilIcon />
            </button>
          </>
        ) : (
          <form className="kb-rename" onSubmit={(event) => void rename(event)}>
            <input
              aria-label="Dataset name"
              maxLength={80}
              autoFocus
              value={renaming}
              onChange={(event) => setRenaming(event.target.value)}
              onKeyDown={(event) => {
                if (event.key === "Escape") setRenaming(undefined);
              }}
            />
            <button type="submit" disabled={renaming.trim() === ""}>
              Save
            </button>
          </form>
        )}
        <button
          type="button"
          className="primary"
          onClick={() => onChat(scopeOf([{ kind: "dataset", id: dataset.id }]))}
        >
          {together > 1 ? "Chat with this collection" : "Chat with it"}
        </button>
      </div>
      <p className="muted">{datasetFacts(dataset)}</p>
      <label className="switch">
        <input
          type="checkbox"
          checked={dataset.localOnly}
          onChange={(event) => {
            const on = event.target.checked;
            void act(() => store.setLocalOnly(dataset.id, on));
          }}
        />
        <span>
          <strong>Local models only</strong>
          <span className="muted"> · Cloud models (your own keys) never see this data, not even query results.</span>
        </span>
      </label>

      <div className="kb-tabs" role="tablist">
        <TabButton tab="contents" current={tab} onPick={setTab} label="Contents" />
        <TabButton
          tab="notes"
          current={tab}
          onPick={setTab}
          label={`What the AI knows${questions.length > 0 ? ` (${questions.length} to answer)` : ""}`}
        />
        <TabButton
          tab="models"
          current={tab}
          onPick={setTab}
          label={`Models${dataset.models.length > 0 ? ` (${dataset.models.length})` : ""}`}
        />
      </div>
      {status !== undefined && (
        <p className="error-text" role="alert">
          {status}
        </p>
      )}

      {tab === "contents" && <Contents store={store} dataset={dataset} act={act} onAdd={onAdd} onChat={onChat} />}
      {tab === "notes" && <Notes store={store} dataset={dataset} questions={questions} act={act} />}
      {tab === "models" && <Models store={store} dataset={dataset} act={act} />}

      <div className="kb-danger">
        <button type="button" className="danger" onClick={() => void removeDataset()}>
          Delete dataset
        </button>
      </div>
    </div>
  );
}

function TabButton({
  tab,
  current,
  onPick,
  label,
}: {
  tab: Tab;
  current: Tab;
  onPick: (tab: Tab) => void;
  label: string;
}) {
  return (
    <button
      type="button"
      role="tab"
      aria-selected={tab === current}
      className={tab === current ? "tab active" : "tab"}
      onClick={() => onPick(tab)}
    >
      {label}
    </button>
  );
}

// ---- contents ------------------------------------------------------------------------------------

interface ContentsProps {
  store: KnowledgeBase;
  dataset: Dataset;
  act: Act;
  onAdd: () => void;
  onChat: (scope: ChatSources) => void;
}

function Contents({ store, dataset, act, onAdd, onChat }: ContentsProps) {
  return (
    <div className="kb-contents">
      {dataset.tables.map((table) => (
        <TableCard key={table.id} store={store} table={table} act={act} onChat={onChat} />
      ))}
      {dataset.documents.map((document) => (
        <DocumentCard key={document.id} store={store} document={document} act={act} onChat={onChat} />
      ))}
      <button type="button" onClick={onAdd}>
        <PlusIcon /> Add another file
      </button>
    </div>
  );
}

function TableCard({
  store,
  table,
  act,
  onChat,
}: {
  store: KnowledgeBase;
  table: TableInfo;
  act: Act;
  onChat: (scope: ChatSources) => void;
}) {
  const remove = async () => {
    const sure = await askConfirm(
      `Delete the table “${table.name}”? Its rows are removed from this computer.`,
      "Delete",
      "Keep",
    );
    if (sure) await act(() => store.removeTable(table.id));
  };
  return (
    <section className="card kb-table">
      <div className="kb-card-head">
        <h3>{table.name}</h3>
        <span className="muted">
          {countText(table.rows, "row", "rows")} · from {table.source}
        </span>
        <button type="button" onClick={() => onChat(scopeOf([{ kind: "table", id: table.id }]))}>
          Chat
        </button>
        <button
          type="button"
          className="icon-btn"
          title="Delete table"
          aria-label={`Delete table ${table.name}`}
          onClick={() => void remove()}
        >
          <TrashIcon />
        </button>
      </div>
      <div className="kb-table-scroll">
        <table className="kb-columns">
          <thead>
            <tr>
              <th>Column</th>
              <th>Type</th>
              <th>In the data</th>
              <th>What it means (helps the AI)</th>
            </tr>
          </thead>
          <tbody>
            {table.columns.map((column) => (
              <tr key={column.position}>
                <td>
                  <code>{column.name}</code>
                  {column.label !== column.name && <div className="muted">{column.label}</div>}
                </td>
                <td>
                  {kindLabel(column.kind)}
                  {(column.unreadable ?? 0) > 0 && <div className="kb-unreadable">{column.unreadable} unreadable</div>}
                </td>
                <td>{inTheData(column)}</td>
                <td>
                  <ColumnMeaning
                    column={column}
                    onSave={(text) => void act(() => store.describeColumn(table.id, column.position, text))}
                  />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      {table.links.length > 0 && (
        <p className="muted">
          Linked:{" "}
          {table.links.map((link) => `${table.name}.${link.column} → ${link.table}.${link.refColumn}`).join(", ")}
        </p>
      )}
    </section>
  );
}

function ColumnMeaning({ column, onSave }: { column: ColumnInfo; onSave: (text: string) => void }) {
  const stored = column.description ?? "";
  const [draft, setDraft] = useState(stored);
  // A description changed elsewhere (by the assistant) shows up in the field.
  const [shown, setShown] = useState(stored);
  if (stored !== shown) {
    setShown(stored);
    setDraft(stored);
  }
  return (
    <input
      aria-label={`What ${column.name} means`}
      placeholder="e.g. invoice amount before GST"
      maxLength={300}
      value={draft}
      onChange={(event) => setDraft(event.target.value)}
      onBlur={() => {
        if (draft.trim() !== stored) onSave(draft);
      }}
      onKeyDown={(event: KeyboardEvent<HTMLInputElement>) => {
        if (event.key === "Enter") event.currentTarget.blur();
      }}
    />
  );
}

function DocumentCard({
  store,
  document,
  act,
  onChat,
}: {
  store: KnowledgeBase;
  document: DocumentInfo;
  act: Act;
  onChat: (scope: ChatSources) => void;
}) {
  const picture = document.kind === "image";
  const [image, setImage] = useState<string | undefined>();
  useEffect(() => {
    if (!picture) return;
    let gone = false;
    store.image(document.id).then(
      (address) => {
        if (!gone) setImage(address);
      },
      () => {},
    );
    return () => {
      gone = true;
    };
  }, [store, document.id, picture]);

  const describing = store.describing.has(document.id);
  const unavailable = store.describer?.unavailable();
  const preview = document.preview ?? "";
  const detail = picture
    ? describing
      ? "Describing…"
      : document.described
        ? "Picture · described, searchable"
        : "Picture · not described yet, so the AI can't find it"
    : `Document · ${document.pages !== null ? `${pagesText(document.pages, document.unit ?? "pages")} · ` : ""}${countText(document.passages, "passage", "passages")}${document.pinned ? " · always included" : ""}`;

  const remove = async () => {
    if (await askConfirm(`Delete “${document.name}” from your knowledge base?`, "Delete", "Keep")) {
      await act(() => store.removeDocument(document.id));
    }
  };

  return (
    <section className="card kb-document">
      <div className="kb-card-head">
        <span aria-hidden="true">{picture ? "🖼" : "📄"}</span>
        <h3>{document.name}</h3>
        <span className="muted">{detail}</span>
        <button
          type="button"
          disabled={document.passages === 0}
          title={
            document.passages === 0 ? (picture ? "Describe it first" : "No text could be read from it") : undefined
          }
          onClick={() => onChat(scopeOf([{ kind: "document", id: document.id }]))}
        >
          Chat
        </button>
        {!picture && document.passages > 0 && (
          <button
            type="button"
            className="icon-btn"
            aria-pressed={document.pinned}
            title={
              document.pinned
                ? "Always included in chats that use it. Click to include only what a search finds."
                : "Always include the whole document in chats that use it (short, key documents)"
            }
            aria-label={document.pinned ? `Stop always including ${document.name}` : `Always include ${document.name}`}
            onClick={() =>
              void act(
                () => store.setDocumentPinned(document.id, !document.pinned),
                document.pinned ? "Included by search only" : "Always included",
              )
            }
          >
            <PinIcon filled={document.pinned} />
          </button>
        )}
        <button
          type="button"
          className="icon-btn"
          title="Delete"
          aria-label={`Delete ${document.name}`}
          onClick={() => void remove()}
        >
          <TrashIcon />
        </button>
      </div>
      {picture ? (
        <div className="kb-picture-body">
          {image && <img src={image} alt={document.name} />}
          {document.described && (
            <p>
              {preview}
              {codePointLength(preview) >= PREVIEW_CUT ? " …" : ""}
            </p>
          )}
          <button
            type="button"
            disabled={describing || unavailable !== undefined}
            title={unavailable}
            onClick={() => void act(() => store.describe(document.id), "Described")}
          >
            {describing ? "Describing…" : document.described ? "Describe again" : "Describe"}
          </button>
          {unavailable !== undefined && <p className="muted">{unavailable}</p>}
        </div>
      ) : (
        preview !== "" && (
          <p className="kb-doc-preview">
            {preview}
            {document.chars > codePointLength(preview) ? " …" : ""}
          </p>
        )
      )}
    </section>
  );
}

// ---- what the AI knows -----------------------------------------------------------------------------

interface NotesProps {
  store: KnowledgeBase;
  dataset: Dataset;
  questions: DataQuestion[];
  act: Act;
}

function Notes({ store, dataset, questions, act }: NotesProps) {
  const [draft, setDraft] = useState("");
  const add = async (event: FormEvent) => {
    event.preventDefault();
    const text = draft.trim();
    if (text === "") return;
    if (await act(() => store.addNote(dataset.id, text))) setDraft("");
  };
  return (
    <div className="kb-notes">
      {questions.length > 0 && (
        <section className="card">
          <h3>Help the AI understand your data</h3>
          <p className="muted">
            Short answers are enough. They are saved as notes the AI follows in every chat about this data.
          </p>
          {questions.map((question) => (
            <QuestionForm
              key={question.id}
              question={question}
              onAnswer={(answer) => act(() => store.addNote(dataset.id, `${question.prefix}${answer}`), "Saved")}
            />
          ))}
        </section>
      )}
      <form className="kb-note-form" onSubmit={(event) => void add(event)}>
        <input
          aria-label="New note"
          placeholder="Add a definition or rule, e.g. “Region North includes Delhi”"
          maxLength={300}
          value={draft}
          onChange={(event) => setDraft(event.target.value)}
        />
        <button type="submit" disabled={draft.trim() === ""}>
          Add
        </button>
      </form>
      {dataset.notes.length === 0 ? (
        <p className="muted">
          No notes yet. When you correct the AI in a chat (“no, revenue excludes GST”), it saves the correction here.
        </p>
      ) : (
        <ul className="kb-note-list">
          {dataset.notes.map((note) => (
            <NoteRow key={note.id} store={store} note={note} act={act} />
          ))}
        </ul>
      )}
    </div>
  );
}

function QuestionForm({
  question,
  onAnswer,
}: {
  question: DataQuestion;
  onAnswer: (answer: string) => Promise<boolean>;
}) {
  const [answer, setAnswer] = useState("");
  const fieldId = `kb-question-${question.id}`;
  return (
    <form
      className="kb-question"
      onSubmit={(event) => {
        event.preventDefault();
        const text = answer.trim();
        if (text === "") return;
        void onAnswer(text).then((saved) => {
          if (saved) setAnswer("");
        });
      }}
    >
      <label htmlFor={fieldId}>{question.question}</label>
      <input
        id={fieldId}
        placeholder={question.example}
        maxLength={240}
        value={answer}
        onChange={(event) => setAnswer(event.target.value)}
      />
      <button type="submit" disabled={answer.trim() === ""}>
        Save
      </button>
    </form>
  );
}

function NoteRow({ store, note, act }: { store: KnowledgeBase; note: DataNote; act: Act }) {
  const [editing, setEditing] = useState<string | undefined>();
  if (editing !== undefined) {
    return (
      <li>
        <form
          className="kb-note-form"
          onSubmit={(event) => {
            event.preventDefault();
            const text = editing.trim();
            if (text === "") return;
            void act(() => store.updateNote(note.id, text)).then((saved) => {
              if (saved) setEditing(undefined);
            });
          }}
        >
          <input
            aria-label="Note"
            maxLength={300}
            autoFocus
            value={editing}
            onChange={(event) => setEditing(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === "Escape") setEditing(undefined);
            }}
          />
          <button type="submit" disabled={editing.trim() === ""}>
            Save
          </button>
          <button type="button" onClick={() => setEditing(undefined)}>
            Cancel
          </button>
        </form>
      </li>
    );
  }
  return (
    <li className="kb-note">
      <p>{note.text}</p>
      <span className="muted">{note.origin === "model" ? "Saved by the AI in a chat" : "Added by you"}</span>
      <button
        type="button"
        className="icon-btn"
        title="Edit"
        aria-label={`Edit ${note.text}`}
        onClick={() => setEditing(note.text)}
      >
        <PencilIcon />
      </button>
      <button
        type="button"
        className="icon-btn"
        title="Delete"
        aria-label={`Delete ${note.text}`}
        onClick={() => void act(() => store.removeNote(note.id))}
      >
        <TrashIcon />
      </button>
    </li>
  );
}

// ---- models ------------------------------------------------------------------------------------------

function Models({ store, dataset, act }: { store: KnowledgeBase; dataset: Dataset; act: Act }) {
  const [retraining, setRetraining] = useState<number | undefined>();
  if (dataset.models.length === 0) {
    return (
      <section className="card empty-card">
        <h3>No trained models yet</h3>
        <p>
          Ask in a chat: “Forecast monthly revenue for the next 3 months and save it” or “Train a model to predict which
          open leads will convert”. Models are trained on this computer and tested on data they didn't see, so you know
          how far to trust them.
        </p>
      </section>
    );
  }
  const retrain = async (model: SavedModel) => {
    setRetraining(model.id);
    await act(() => store.retrain(model), "Retrained");
    setRetraining(undefined);
  };
  return (
    <div className="kb-models">
      {dataset.models.map((model) => {
        const stale = model.dataVersion < dataset.version;
        const metrics = (typeof model.metrics === "object" && model.metrics !== null ? model.metrics : {}) as {
          method?: unknown;
          summary?: unknown;
          drivers?: unknown;
        };
        const drivers = Array.isArray(metrics.drivers)
          ? (metrics.drivers as { column?: unknown; weight?: unknown }[])
          : [];
        return (
          <section key={model.id} className={stale ? "card kb-model stale" : "card kb-model"}>
            <h3>{model.name}</h3>
            <p className="muted">
              {modelKindLabel(model.kind)} · {model.target} · trained {shortDate(model.createdAt)}
              {typeof metrics.method === "string" ? ` · ${metrics.method}` : ""}
            </p>
            {stale && <span className="badge">Data changed: retrain</span>}
            {typeof metrics.summary === "string" && <p>{metrics.summary}</p>}
            {drivers.length > 0 && (
              <p>
                What matters most:{" "}
                {drivers
                  .map((driver) => `${String(driver.column)} ${Math.round(Number(driver.weight) * 100)}%`)
                  .join(", ")}
              </p>
            )}
            <div className="kb-actions">
              <button type="button" disabled={retraining === model.id} onClick={() => void retrain(model)}>
                {retraining === model.id ? "Training…" : "Retrain"}
              </button>
              <button type="button" onClick={() => void act(() => store.removeModel(model.id))}>
                Delete
              </button>
            </div>
          </section>
        );
      })}
    </div>
  );
}
