// A dataset's contents tab: its tables with their columns (and what each column means), its
// documents and its pictures.

import { useEffect, useState, type KeyboardEvent } from "react";
import { askConfirm } from "../components/dialogs";
import { PinIcon, PlusIcon, TrashIcon } from "../components/icons";
import { codePointLength } from "../lib/text";
import { countText, scopeOf } from "./chatScope";
import type { ChatSources, ColumnInfo, Dataset, DocumentInfo, TableInfo } from "./datasets";
import type { KnowledgeBase } from "./knowledgeBase";
import { inTheData, kindLabel, pagesText } from "./knowledgeView";
import { GatedPicture, RefusedPicture } from "../components/GatedPicture";
import { errorSentence } from "../lib/errors";
import { PICTURE_TEXTS } from "../lib/pictureGate";

const PREVIEW_CUT = 240;

/** Runs one action of the screen: true when it worked. */
export type Act = (action: () => Promise<unknown>, notice?: string) => Promise<boolean>;

interface ContentsProps {
  store: KnowledgeBase;
  dataset: Dataset;
  act: Act;
  onAdd: () => void;
  onChat: (scope: ChatSources) => void;
}

export function Contents({ store, dataset, act, onAdd, onChat }: ContentsProps) {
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
      <ColumnsTable store={store} table={table} act={act} />
      {table.links.length > 0 && (
        <p className="muted">
          Linked:{" "}
          {table.links.map((link) => `${table.name}.${link.column} → ${link.table}.${link.refColumn}`).join(", ")}
        </p>
      )}
    </section>
  );
}

function ColumnsTable({ store, table, act }: { store: KnowledgeBase; table: TableInfo; act: Act }) {
  return (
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

interface DocumentCardProps {
  store: KnowledgeBase;
  document: DocumentInfo;
  act: Act;
  onChat: (scope: ChatSources) => void;
}

function DocumentCard({ store, document, act, onChat }: DocumentCardProps) {
  const picture = document.kind === "image";
  const describing = store.describing.has(document.id);
  const preview = document.preview ?? "";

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
        <span className="muted">{documentDetail(document, describing)}</span>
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
        {!picture && document.passages > 0 && <PinButton store={store} document={document} act={act} />}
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
        <PictureBody store={store} document={document} act={act} />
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

/** The line under a document's name: what it is and how far the AI can use it. */
function documentDetail(document: DocumentInfo, describing: boolean): string {
  if (document.kind === "image") {
    if (describing) return "Describing…";
    return document.described
      ? "Picture · described, searchable"
      : "Picture · not described yet, so the AI can't find it";
  }
  return `Document · ${document.pages !== null ? `${pagesText(document.pages, document.unit ?? "pages")} · ` : ""}${countText(document.passages, "passage", "passages")}${document.pinned ? " · always included" : ""}`;
}

interface DocumentPartProps {
  store: KnowledgeBase;
  document: DocumentInfo;
  act: Act;
}

function PinButton({ store, document, act }: DocumentPartProps) {
  return (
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
  );
}

function PictureBody({ store, document, act }: DocumentPartProps) {
  const [image, setImage] = useState<string | undefined>();
  // Why the picture is not shown: gone from this computer, or refused by the backend's picture gate.
  const [missing, setMissing] = useState<string | undefined>();
  useEffect(() => {
    let gone = false;
    store.image(document.id).then(
      (address) => {
        if (!gone) setImage(address);
      },
      (failure: unknown) => {
        if (!gone) setMissing(errorSentence(failure, PICTURE_TEXTS.unreadable));
      },
    );
    return () => {
      gone = true;
    };
  }, [store, document.id]);

  const describing = store.describing.has(document.id);
  const unavailable = store.describer?.unavailable();
  const preview = document.preview ?? "";
  return (
    <div className="kb-picture-body">
      {image && <GatedPicture source={image} name={document.name} />}
      {missing && <RefusedPicture name={document.name} why={missing} />}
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
  );
}
