import { useEffect, useState, type FormEvent } from "react";
import { askConfirm } from "../components/dialogs";
import { ErrorAlert } from "../components/ErrorAlert";
import { PencilIcon, PinIcon, TrashIcon } from "../components/icons";
import { showToast } from "../components/toasts";
import { useActionError } from "../components/useActionError";
import { MAX_MEMORY, type Memory, type UserMemory } from "../data";
import { errorText } from "../lib/errors";
import { useService } from "../lib/useService";

const ACTION_FAILED = "That didn't work";

const savedDate = new Intl.DateTimeFormat(undefined, { day: "numeric", month: "short", year: "numeric" });

/** The memories whose text holds the search text, ignoring case and surrounding spaces. */
export function matchMemories(memories: readonly Memory[], search: string): Memory[] {
  const needle = search.trim().toLowerCase();
  if (needle === "") return [...memories];
  return memories.filter((memory) => memory.text.toLowerCase().includes(needle));
}

/** Every memory as a line "- {text}". */
export function memoriesAsText(memories: readonly Memory[]): string {
  return memories.map((memory) => `- ${memory.text}`).join("\n");
}

export function MemoryPage({ memory }: { memory: UserMemory }) {
  useService(memory);
  const [status, setStatus] = useState<string | null>(null);
  const [draft, setDraft] = useState("");
  const [search, setSearch] = useState("");

  useEffect(() => {
    memory.load().catch((failure: unknown) => setStatus(errorText(failure, "Couldn't read your memories")));
  }, [memory]);

  // Runs one action; its failure goes to the status line, its success clears it.
  const act = async (action: () => Promise<unknown>) => {
    try {
      await action();
      setStatus(null);
      return true;
    } catch (failure) {
      setStatus(errorText(failure, ACTION_FAILED));
      return false;
    }
  };

  const add = async (event: FormEvent) => {
    event.preventDefault();
    const text = draft.trim();
    if (text === "") return;
    if (await act(() => memory.add(text, "user"))) setDraft("");
  };

  const count = memory.cache.length;
  const shown = matchMemories(memory.cache, search);

  return (
    <div className="page memory-page">
      <h1>Memory</h1>
      <p className="lead">
        Facts and preferences the AI remembers across chats. They are stored on this computer only. The ones that matter
        for a question go to the model with it; each answer shows which were used.
      </p>

      <MemorySwitches memory={memory} />

      <form className="memory-add" onSubmit={add}>
        <input
          aria-label="New memory"
          placeholder="Add something to remember, e.g. “I prefer metric units”"
          maxLength={MAX_MEMORY}
          value={draft}
          onChange={(event) => setDraft(event.target.value)}
        />
        <button type="submit" disabled={draft.trim() === ""}>
          Add
        </button>
      </form>

      <div className="memory-toolbar">
        <input
          type="search"
          aria-label="Search memories"
          placeholder="Search memories"
          value={search}
          onChange={(event) => setSearch(event.target.value)}
        />
        <span className="muted">{count} saved</span>
        {count > 0 && <BulkActions memory={memory} act={act} />}
      </div>

      <p className="status-line" role="status">
        {status}
      </p>

      {!memory.loaded ? (
        <p className="muted">Loading your memories…</p>
      ) : count === 0 ? (
        <NothingRemembered />
      ) : shown.length === 0 ? (
        <p className="muted">No memory matches “{search.trim()}”.</p>
      ) : (
        <ul className="memory-list">
          {shown.map((row) => (
            <MemoryRow key={row.id} row={row} act={act} memory={memory} />
          ))}
        </ul>
      )}
    </div>
  );
}

function MemorySwitches({ memory }: { memory: UserMemory }) {
  const [error, attempt] = useActionError();
  return (
    <div className="switches">
      <label className="switch">
        <input
          type="checkbox"
          checked={memory.enabled}
          onChange={(event) => void attempt(() => memory.setEnabled(event.target.checked))}
        />
        <span>
          <strong>Use memory in chats</strong>
          <span className="muted"> · When off, saved memories are kept but not used, and nothing new is saved.</span>
        </span>
      </label>
      <label className="switch">
        <input
          type="checkbox"
          checked={memory.withCloud}
          disabled={!memory.enabled}
          onChange={(event) => void attempt(() => memory.setWithCloud(event.target.checked))}
        />
        <span>
          <strong>Also use memory with cloud models</strong>
          <span className="muted">
            {" "}
            · Off: a cloud model gets no saved memories and can't save new ones; they stay on this computer.
          </span>
        </span>
      </label>
      <ErrorAlert text={memory.error ?? undefined} />
      <ErrorAlert text={error} />
    </div>
  );
}

/** Runs one action of the page: true when it worked. */
type Act = (action: () => Promise<unknown>) => Promise<boolean>;

function BulkActions({ memory, act }: { memory: UserMemory; act: Act }) {
  const count = memory.cache.length;
  return (
    <>
      <button
        type="button"
        className="small-btn ghost"
        onClick={() =>
          void act(async () => {
            await navigator.clipboard.writeText(memoriesAsText(memory.cache));
            showToast("Copied");
          })
        }
      >
        Copy all
      </button>
      <button
        type="button"
        className="small-btn ghost"
        onClick={async () => {
          const confirmed = await askConfirm(
            `Delete all ${count} memories? The AI forgets them; this can't be undone.`,
            "Delete all",
            "Keep",
          );
          if (!confirmed) return;
          if (await act(() => memory.clear())) showToast("Deleted");
        }}
      >
        Delete all
      </button>
    </>
  );
}

function NothingRemembered() {
  return (
    <section className="card empty-card">
      <h2>Nothing remembered yet</h2>
      <p className="detail">
        Tell the AI about yourself in a chat (“I'm a designer at Moltwick”, “remember that I'm vegetarian”) and it saves
        what lasts. You can undo any save right in the answer.
      </p>
    </section>
  );
}

interface MemoryRowProps {
  row: Memory;
  memory: UserMemory;
  act: Act;
}

function MemoryRow({ row, memory, act }: MemoryRowProps) {
  const [editing, setEditing] = useState<string | null>(null);

  const save = async (event: FormEvent) => {
    event.preventDefault();
    const text = (editing ?? "").trim();
    setEditing(null);
    if (text === "" || text === row.text) return;
    await act(() => memory.update(row.id, { text }));
  };

  if (editing !== null) {
    return (
      <li className={row.pinned ? "memory-row pinned" : "memory-row"}>
        <MemoryEdit text={editing} onChange={setEditing} onSave={save} />
      </li>
    );
  }

  return (
    <li className={row.pinned ? "memory-row pinned" : "memory-row"}>
      <div className="memory-text">
        <p>{row.text}</p>
        <p className="memory-meta">
          {row.origin === "model" ? "Saved by the AI" : "Added by you"}
          {" · "}
          {savedDate.format(new Date(row.updatedAt))}
          {row.pinned && " · Pinned: always used"}
        </p>
      </div>
      <div className="memory-actions">
        <button
          type="button"
          className="icon-btn"
          title={row.pinned ? "Unpin" : "Pin: always use this memory"}
          aria-label={row.pinned ? `Unpin ${row.text}` : `Pin ${row.text}`}
          aria-pressed={row.pinned}
          onClick={() => void act(() => memory.update(row.id, { pinned: !row.pinned }))}
        >
          <PinIcon filled={row.pinned} />
        </button>
        <button
          type="button"
          className="icon-btn"
          title="Edit"
          aria-label={`Edit ${row.text}`}
          onClick={() => setEditing(row.text)}
        >
          <PencilIcon />
        </button>
        <button
          type="button"
          className="icon-btn"
          title="Delete"
          aria-label={`Delete ${row.text}`}
          onClick={async () => {
            if (await askConfirm(`Delete this memory? “${row.text}”`, "Delete", "Keep")) {
              await act(() => memory.remove(row.id));
            }
          }}
        >
          <TrashIcon />
        </button>
      </div>
    </li>
  );
}

interface MemoryEditProps {
  text: string;
  /** Changes the text; null leaves editing without saving. */
  onChange: (text: string | null) => void;
  onSave: (event: FormEvent) => void;
}

function MemoryEdit({ text, onChange, onSave }: MemoryEditProps) {
  return (
    <form className="memory-edit" onSubmit={onSave}>
      <input
        aria-label="Memory"
        maxLength={MAX_MEMORY}
        value={text}
        autoFocus
        onChange={(event) => onChange(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === "Escape") {
            event.preventDefault();
            onChange(null);
          }
        }}
      />
      <button type="submit" className="small-btn">
        Save
      </button>
      <button type="button" className="small-btn ghost" onClick={() => onChange(null)}>
        Cancel
      </button>
    </form>
  );
}
