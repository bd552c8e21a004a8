// The knowledge-base page: the overview of collections and files, and in its place the add-files
// screen while files are being added or a dataset's screen while one is open. It works only
// through the store and is drawn anew whenever the store changes.

import { useEffect, useState } from "react";
import { ErrorAlert } from "../components/ErrorAlert";
import { PlusIcon } from "../components/icons";
import { errorText } from "../lib/errors";
import { useService } from "../lib/useService";
import { AddFiles } from "./AddFiles";
import { emptyScope, knowledgeFiles, scopeOf, type KnowledgeFile, type ScopeItem } from "./chatScope";
import { DatasetScreen } from "./DatasetScreen";
import type { ChatSources, Dataset } from "./datasets";
import type { KnowledgeBase } from "./knowledgeBase";
import type { FilePreview } from "./knowledgeStorage";
import { collectionLine, filterFiles } from "./knowledgeView";
import "./knowledgeView.css";

const FILTER_FROM = 7;

export interface KnowledgeViewProps {
  store: KnowledgeBase;
  /** Previews handed over from a chat, shown as files being added. */
  incoming?: FilePreview[] | undefined;
  /** Marks the incoming previews taken. */
  onIncomingTaken?: (() => void) | undefined;
  /** Opens a new chat with this scope. */
  onChat: (scope: ChatSources) => void;
}

export function KnowledgeView({ store, incoming, onIncomingTaken, onChat }: KnowledgeViewProps) {
  useService(store);
  const [openId, setOpenId] = useState<number | undefined>();
  const [previews, setPreviews] = useState<FilePreview[] | undefined>();
  const [error, setError] = useState<string | undefined>();

  useEffect(() => {
    void store.load();
  }, [store]);

  // Previews handed over from a chat become the files being added, once.
  const [taken, setTaken] = useState<FilePreview[] | undefined>();
  if (incoming && incoming.length > 0 && incoming !== taken) {
    setTaken(incoming);
    setPreviews(incoming);
  }
  useEffect(() => {
    if (taken) onIncomingTaken?.();
  }, [taken, onIncomingTaken]);

  const addFiles = async () => {
    try {
      const picked = await store.pick();
      setError(undefined);
      if (picked.length > 0) setPreviews(picked);
    } catch (failure) {
      setError(errorText(failure, "Couldn't add the files"));
    }
  };

  const open = openId !== undefined ? store.dataset(openId) : undefined;

  if (previews) {
    return (
      <AddFiles
        store={store}
        previews={previews}
        into={open?.id}
        onCancel={() => {
          void store.cancelPreviews(previews.map((preview) => String(preview.token ?? "")));
          setPreviews(undefined);
        }}
        onDone={(id) => {
          setPreviews(undefined);
          setOpenId(id);
        }}
      />
    );
  }
  if (open) {
    return (
      <DatasetScreen
        key={open.id}
        store={store}
        dataset={open}
        onBack={() => setOpenId(undefined)}
        onAdd={() => void addFiles()}
        onChat={onChat}
      />
    );
  }
  return <Overview store={store} error={error} onAdd={() => void addFiles()} onOpen={setOpenId} onChat={onChat} />;
}

interface OverviewProps {
  store: KnowledgeBase;
  error: string | undefined;
  onAdd: () => void;
  onOpen: (id: number) => void;
  onChat: (scope: ChatSources) => void;
}

function Overview({ store, error, onAdd, onOpen, onChat }: OverviewProps) {
  const [filter, setFilter] = useState("");
  const [selected, setSelected] = useState<string[]>([]);
  const grouped = knowledgeFiles(store.datasets);
  const shown = filterFiles(grouped, grouped.files.length >= FILTER_FROM ? filter : "");
  const anything =
    shown.collections.length + shown.documents.length + shown.spreadsheets.length + shown.pictures.length > 0;

  const toggle = (key: string) =>
    setSelected((keys) => (keys.includes(key) ? keys.filter((kept) => kept !== key) : [...keys, key]));
  const chatWithSelected = () => {
    const items: ScopeItem[] = [];
    for (const key of selected) {
      const collection = grouped.collections.find((dataset) => `c${dataset.id}` === key);
      if (collection) items.push({ kind: "dataset", id: collection.id });
      const file = grouped.files.find((one) => one.key === key);
      if (file) items.push(...file.scope);
    }
    onChat(scopeOf(items));
  };

  const rowActions: RowActions = { selected, onSelect: toggle, onOpen, onChat };

  return (
    <div className="page kb-page">
      <OverviewIntro anything={grouped.files.length > 0} onAdd={onAdd} onChat={onChat} />
      <ErrorAlert text={store.error} />
      <ErrorAlert text={error} />

      {!store.loaded ? (
        <p className="muted loading" role="status">
          <span className="busy-mark" aria-hidden="true" /> Loading your knowledge base…
        </p>
      ) : store.datasets.length === 0 ? (
        <EmptyKnowledge />
      ) : (
        <>
          {grouped.files.length >= FILTER_FROM && (
            <input
              type="search"
              className="kb-filter"
              aria-label="Find a file, type or collection"
              placeholder="Find a file, type or collection"
              value={filter}
              onChange={(event) => setFilter(event.target.value)}
            />
          )}
          <CollectionsSection collections={shown.collections} files={grouped.files} {...rowActions} />
          <FileSection title="Documents" files={shown.documents} {...rowActions} />
          <FileSection title="Spreadsheets" files={shown.spreadsheets} {...rowActions} />
          <FileSection title="Pictures" files={shown.pictures} {...rowActions} />
          {!anything && <p className="muted">Nothing matches “{filter}”.</p>}
        </>
      )}

      {selected.length > 0 && (
        <SelectionBar count={selected.length} onChat={chatWithSelected} onClear={() => setSelected([])} />
      )}
    </div>
  );
}

function OverviewIntro({
  anything,
  onAdd,
  onChat,
}: {
  anything: boolean;
  onAdd: () => void;
  onChat: (scope: ChatSources) => void;
}) {
  return (
    <>
      <h1>Knowledge base</h1>
      <p className="lead">
        Add your files — documents (PDF, Word, PowerPoint, text, web pages, JSON), spreadsheets (CSV, Excel) and
        pictures — then chat with one file, a collection, or all of it. Answers cite the pages they used; spreadsheets
        get exact numbers, charts and forecasts. Everything stays on this computer; only what a question needs (found
        passages, table layout, results) goes to the model you chat with. In a chat, pick knowledge from the + menu.
      </p>
      <div className="kb-actions">
        <button type="button" className="primary" onClick={onAdd}>
          <PlusIcon /> Add files
        </button>
        {anything && (
          <button type="button" onClick={() => onChat({ ...emptyScope(), all: true })}>
            Chat with everything
          </button>
        )}
      </div>
    </>
  );
}

function EmptyKnowledge() {
  return (
    <section className="card empty-card">
      <h2>Your knowledge base is empty</h2>
      <p>
        Add your policies, contracts and price lists as PDF or Word and ask “What is our refund period?”, or a report
        and ask “Summarize it”. Add 5 years of leads as a spreadsheet and ask “What was revenue by quarter?” or
        “Forecast next month's revenue”.
      </p>
    </section>
  );
}

/** What the rows of the overview do: select for a chat together, open, chat with one. */
interface RowActions {
  /** The keys of the selected rows ("c" and the id for a collection, the file's key for a file). */
  selected: string[];
  onSelect: (key: string) => void;
  onOpen: (datasetId: number) => void;
  onChat: (scope: ChatSources) => void;
}

function CollectionsSection({
  collections,
  files,
  selected,
  onSelect,
  onOpen,
  onChat,
}: RowActions & { collections: Dataset[]; files: KnowledgeFile[] }) {
  if (collections.length === 0) return null;
  return (
    <section className="kb-section">
      <h2>
        Collections <span className="muted">{collections.length}</span>
      </h2>
      <p className="muted">Files added together. Chat with a whole collection, or with one of its files below.</p>
      <ul className="kb-rows">
        {collections.map((collection) => (
          <CollectionRow
            key={collection.id}
            collection={collection}
            line={collectionLine(collection, files)}
            empty={!files.some((file) => file.collection === collection)}
            selected={selected.includes(`c${collection.id}`)}
            onSelect={() => onSelect(`c${collection.id}`)}
            onOpen={() => onOpen(collection.id)}
            onChat={() => onChat(scopeOf([{ kind: "dataset", id: collection.id }]))}
          />
        ))}
      </ul>
    </section>
  );
}

function FileSection({
  title,
  files,
  selected,
  onSelect,
  onOpen,
  onChat,
}: RowActions & { title: string; files: KnowledgeFile[] }) {
  if (files.length === 0) return null;
  return (
    <section className="kb-section">
      <h2>
        {title} <span className="muted">{files.length}</span>
      </h2>
      <ul className="kb-rows">
        {files.map((file) => (
          <FileRow
            key={file.key}
            file={file}
            selected={selected.includes(file.key)}
            onSelect={() => onSelect(file.key)}
            onOpen={() => onOpen(file.dataset.id)}
            onChat={() => onChat(scopeOf(file.scope))}
          />
        ))}
      </ul>
    </section>
  );
}

function SelectionBar({ count, onChat, onClear }: { count: number; onChat: () => void; onClear: () => void }) {
  return (
    <div className="kb-selection" role="status">
      <span>{count} selected</span>
      <button type="button" className="primary" onClick={onChat}>
        Chat with selected
      </button>
      <button type="button" onClick={onClear}>
        Clear
      </button>
    </div>
  );
}

interface CollectionRowProps {
  collection: Dataset;
  line: string;
  empty: boolean;
  selected: boolean;
  onSelect: () => void;
  onOpen: () => void;
  onChat: () => void;
}

function CollectionRow({ collection, line, empty, selected, onSelect, onOpen, onChat }: CollectionRowProps) {
  return (
    <li className="kb-row">
      <input type="checkbox" aria-label={`Select ${collection.name}`} checked={selected} onChange={onSelect} />
      <button type="button" className="kb-open" title="Open: files, notes and models" onClick={onOpen}>
        <strong>{collection.name}</strong>
        <span className="muted">{line}</span>
      </button>
      <button type="button" disabled={empty} onClick={onChat}>
        Chat
      </button>
    </li>
  );
}

interface FileRowProps {
  file: KnowledgeFile;
  selected: boolean;
  onSelect: () => void;
  onOpen: () => void;
  onChat: () => void;
}

function FileRow({ file, selected, onSelect, onOpen, onChat }: FileRowProps) {
  const usable = file.unusable === undefined;
  const suffix = file.collection
    ? ` · in ${file.collection.name}`
    : file.dataset.localOnly
      ? " · local models only"
      : "";
  return (
    <li className="kb-row">
      <input
        type="checkbox"
        aria-label={`Select ${file.name}`}
        checked={selected}
        disabled={!usable}
        onChange={onSelect}
      />
      <button
        type="button"
        className="kb-open"
        title={file.collection ? `Open “${file.collection.name}”` : "Open: details, notes and models"}
        onClick={onOpen}
      >
        <strong>{file.name}</strong>
        <span className="muted">
          {file.detail}
          {suffix}
        </span>
      </button>
      <button type="button" disabled={!usable} title={file.unusable} onClick={onChat}>
        Chat
      </button>
    </li>
  );
}
