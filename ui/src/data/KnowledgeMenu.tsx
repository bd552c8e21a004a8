// The knowledge base in the message box: the "Knowledge base" section of its menu, where a chat
// picks everything, whole collections or single files. The chips that show what it picked are in
// ScopeChips.tsx: they are on the first screen, while the menu's section loads after it.

import { useState, type KeyboardEvent } from "react";
import {
  ALL_KNOWLEDGE,
  countText,
  inScope,
  knowledgeFiles,
  partlyInScope,
  toggleAll,
  toggleFile,
  toggleItem,
  type KnowledgeFile,
} from "./chatScope";
import type { ChatSources, Dataset } from "./datasets";
import "./knowledgeMenu.css";

/** Above this many files the section offers a filter. */
const FILTER_FROM = 8;

export interface KnowledgeSectionProps {
  datasets: readonly Dataset[];
  scope: ChatSources;
  onScope: (scope: ChatSources) => void;
  /** Opens the knowledge-base view. */
  onOpenView: () => void;
}

type Checked = boolean | "mixed";

function matches(file: KnowledgeFile, filter: string): boolean {
  const wanted = filter.toLowerCase();
  return file.name.toLowerCase().includes(wanted) || file.type.toLowerCase().includes(wanted);
}

interface FileItemProps {
  file: KnowledgeFile;
  checked: boolean;
  onToggle: () => void;
}

function FileItem({ file, checked, onToggle }: FileItemProps) {
  const hint = file.unusable ?? `${file.detail}${file.dataset.localOnly ? " · local models only" : ""}`;
  return (
    <button
      type="button"
      role="menuitemcheckbox"
      className={file.unusable ? "knowledge-file unusable" : "knowledge-file"}
      aria-checked={checked}
      aria-disabled={file.unusable !== undefined}
      title={hint}
      onClick={() => {
        if (!file.unusable) onToggle();
      }}
    >
      <span>{file.name}</span>
      <small>{file.detail}</small>
    </button>
  );
}

interface ShownCollection {
  collection: Dataset;
  /** Its files that show: all of them, or those that match the filter. */
  files: KnowledgeFile[];
  open: boolean;
}

/** The collections that show under `filter` (empty when none applies), each with its files. */
function collectionsShown(
  files: readonly KnowledgeFile[],
  collections: readonly Dataset[],
  filter: string,
  expanded: ReadonlySet<number>,
): ShownCollection[] {
  return collections.flatMap((collection) => {
    const own = files.filter((file) => file.collection === collection);
    if (filter === "") return [{ collection, files: own, open: expanded.has(collection.id) }];
    if (collection.name.toLowerCase().includes(filter.toLowerCase())) {
      return [{ collection, files: own, open: expanded.has(collection.id) }];
    }
    const matching = own.filter((file) => matches(file, filter));
    return matching.length > 0 ? [{ collection, files: matching, open: true }] : [];
  });
}

interface CollectionItemProps extends ShownCollection {
  datasets: readonly Dataset[];
  scope: ChatSources;
  /** How many files the collection holds, shown or not. */
  count: number;
  onScope: (scope: ChatSources) => void;
  onExpand: () => void;
}

function CollectionItem({ collection, files, open, datasets, scope, count, onScope, onExpand }: CollectionItemProps) {
  const checked: Checked = inScope(scope, datasets, { kind: "dataset", id: collection.id })
    ? true
    : partlyInScope(scope, collection)
      ? "mixed"
      : false;
  return (
    <div className="knowledge-collection">
      <div className="knowledge-row">
        <button
          type="button"
          className="knowledge-expand"
          aria-expanded={open}
          aria-label={`${open ? "Hide" : "Show"} the files of ${collection.name}`}
          title={open ? "Hide files" : "Pick single files"}
          onClick={onExpand}
        >
          {open ? "▾" : "▸"}
        </button>
        <button
          type="button"
          role="menuitemcheckbox"
          aria-checked={checked}
          title={
            collection.localOnly
              ? "Local models only: cloud models never see these files"
              : "Answer from every file of this collection"
          }
          onClick={() => onScope(toggleItem(scope, datasets, { kind: "dataset", id: collection.id }))}
        >
          <span>{collection.name}</span>
          <small>{countText(count, "file", "files")}</small>
        </button>
      </div>
      {open && (
        <div className="knowledge-files">
          {files.map((file) => (
            <FileItem
              key={file.key}
              file={file}
              checked={file.scope.every((item) => inScope(scope, datasets, item))}
              onToggle={() => onScope(toggleFile(scope, datasets, file))}
            />
          ))}
        </div>
      )}
    </div>
  );
}

/** The "Knowledge base" section of the message box's menu. */
export function KnowledgeSection({ datasets, scope, onScope, onOpenView }: KnowledgeSectionProps) {
  const { files, collections } = knowledgeFiles(datasets);
  const [filter, setFilter] = useState("");
  // Collections the chat uses in part start open, so that the files it picked show.
  const [expanded, setExpanded] = useState(
    () => new Set(collections.filter((dataset) => partlyInScope(scope, dataset)).map((dataset) => dataset.id)),
  );
  const filtering = files.length > FILTER_FROM && filter !== "";
  const allIn = (file: KnowledgeFile) => file.scope.every((item) => inScope(scope, datasets, item));
  const toggle = (file: KnowledgeFile) => onScope(toggleFile(scope, datasets, file));

  const shownCollections = collectionsShown(files, collections, filtering ? filter : "", expanded);
  const loose = files.filter((file) => !file.collection && (!filtering || matches(file, filter)));

  const onFilterKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key !== "Escape" || filter === "") return;
    event.preventDefault();
    event.stopPropagation();
    setFilter("");
  };

  return (
    <div className="knowledge-section" role="group" aria-label="Knowledge base">
      <div role="separator" />
      <p className="menu-label">Knowledge base</p>
      {files.length > 0 && (
        <button
          type="button"
          role="menuitemcheckbox"
          aria-checked={scope.all}
          title="Answer from everything in your knowledge base, also what you add later"
          onClick={() => onScope(toggleAll(scope))}
        >
          <span>{ALL_KNOWLEDGE}</span>
        </button>
      )}
      {files.length > FILTER_FROM && (
        <input
          type="search"
          className="knowledge-filter"
          aria-label="Find a file"
          placeholder="Find a file"
          value={filter}
          data-escape-clears=""
          onChange={(event) => setFilter(event.target.value)}
          onKeyDown={onFilterKey}
        />
      )}
      {shownCollections.map((shown) => (
        <CollectionItem
          key={shown.collection.id}
          {...shown}
          datasets={datasets}
          scope={scope}
          count={files.filter((file) => file.collection === shown.collection).length}
          onScope={onScope}
          onExpand={() =>
            setExpanded((current) => {
              const next = new Set(current);
              if (next.has(shown.collection.id)) next.delete(shown.collection.id);
              else next.add(shown.collection.id);
              return next;
            })
          }
        />
      ))}
      {loose.map((file) => (
        <FileItem key={file.key} file={file} checked={allIn(file)} onToggle={() => toggle(file)} />
      ))}
      {filtering && shownCollections.length === 0 && loose.length === 0 && (
        <p className="menu-note">Nothing matches “{filter}”</p>
      )}
      <button type="button" role="menuitem" onClick={onOpenView}>
        <span>{files.length > 0 ? "Add or manage knowledge…" : "Add files to your knowledge base…"}</span>
      </button>
    </div>
  );
}
