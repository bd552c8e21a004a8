// One dataset's screen: its name, facts and local-only switch, and three tabs: its contents
// (tables with their columns, documents and pictures), what the AI knows (questions and notes)
// and the models trained on it.

import { useRef, useState, type FormEvent } from "react";
import { askConfirm } from "../components/dialogs";
import { BackIcon, PencilIcon, TrashIcon } from "../components/icons";
import { showToast } from "../components/toasts";
import { errorText } from "../lib/errors";
import { scopeOf } from "./chatScope";
import { Contents, type Act } from "./DatasetContents";
import { dataQuestions, type DataQuestion } from "./dataPrompt";
import type { ChatSources, DataNote, Dataset, SavedModel } from "./datasets";
import type { KnowledgeBase } from "./knowledgeBase";
import { datasetFacts, modelKindLabel, shortDate } from "./knowledgeView";

const ACTION_FAILED = "That didn't work";

type Tab = "contents" | "notes" | "models";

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
  const [status, setStatus] = useState<string | undefined>();
  // The newest action's outcome is the one shown, whichever of two overlapping actions ends last.
  const latest = useRef(0);

  const act: Act = async (action, notice) => {
    const number = ++latest.current;
    try {
      await action();
      if (number === latest.current) setStatus(undefined);
      if (notice) showToast(notice);
      return true;
    } catch (failure) {
      if (number === latest.current) setStatus(errorText(failure, ACTION_FAILED));
      return false;
    }
  };

  const removeDataset = async () => {
    const sure = await askConfirm(
      `Delete “${dataset.name}” with its tables, notes and models? This can't be undone.`,
      "Delete",
      "Keep",
    );
    if (sure && (await act(() => store.remove(dataset.id)))) onBack();
  };

  return (
    <div className="page kb-page kb-dataset">
      <button type="button" className="link back" onClick={onBack}>
        <BackIcon /> Knowledge base
      </button>
      <DatasetHeading store={store} dataset={dataset} act={act} onChat={onChat} />
      <p className="muted">{datasetFacts(dataset)}</p>
      <LocalOnlySwitch store={store} dataset={dataset} act={act} />

      <DatasetTabs dataset={dataset} questions={questions} tab={tab} onPick={setTab} />
      {status !== undefined && (
        <p className="error-text" role="alert">
          {status}
        </p>
      )}

      {tab === "contents" && <Contents store={store} dataset={dataset} act={act} onAdd={onAdd} onChat={onChat} />}
      {tab === "notes" && <Notes store={store} dataset={dataset} questions={questions} act={act} />}
      {tab === "models" && <Models store={store} dataset={dataset} act={act} />}

      <div className="kb-danger">
        <button type="button" className="ghost danger" onClick={() => void removeDataset()}>
          Delete dataset
        </button>
      </div>
    </div>
  );
}

interface DatasetPartProps {
  store: KnowledgeBase;
  dataset: Dataset;
  act: Act;
}

/** The dataset's name, which a click turns into a field to rename it, and its chat button. */
function DatasetHeading({ store, dataset, act, onChat }: DatasetPartProps & { onChat: (scope: ChatSources) => void }) {
  const [renaming, setRenaming] = useState<string | undefined>();
  const rename = async (event: FormEvent) => {
    event.preventDefault();
    const name = (renaming ?? "").trim();
    if (name === "") return;
    if (await act(() => store.rename(dataset.id, name))) setRenaming(undefined);
  };
  const together = dataset.tables.length + dataset.documents.length;
  return (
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
      <button type="button" className="primary" onClick={() => onChat(scopeOf([{ kind: "dataset", id: dataset.id }]))}>
        {together > 1 ? "Chat with this collection" : "Chat with it"}
      </button>
    </div>
  );
}

/** What the switch means for this data, in the state it is in. */
export const LOCAL_ONLY_TEXTS = {
  on: " · Cloud models (your own keys) never see this data, not even query results.",
  off: " · Cloud models (your own keys) are sent the passages and table values a question needs. Turn this on to keep this data on this computer.",
} as const;

function LocalOnlySwitch({ store, dataset, act }: DatasetPartProps) {
  return (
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
        <span className="muted">{dataset.localOnly ? LOCAL_ONLY_TEXTS.on : LOCAL_ONLY_TEXTS.off}</span>
      </span>
    </label>
  );
}

interface DatasetTabsProps {
  dataset: Dataset;
  questions: DataQuestion[];
  tab: Tab;
  onPick: (tab: Tab) => void;
}

function DatasetTabs({ dataset, questions, tab, onPick }: DatasetTabsProps) {
  return (
    <div className="kb-tabs" role="tablist">
      <TabButton tab="contents" current={tab} onPick={onPick} label="Contents" />
      <TabButton
        tab="notes"
        current={tab}
        onPick={onPick}
        label={`What the AI knows${questions.length > 0 ? ` (${questions.length} to answer)` : ""}`}
      />
      <TabButton
        tab="models"
        current={tab}
        onPick={onPick}
        label={`Models${dataset.models.length > 0 ? ` (${dataset.models.length})` : ""}`}
      />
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
          <button type="button" className="ghost" onClick={() => setEditing(undefined)}>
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
