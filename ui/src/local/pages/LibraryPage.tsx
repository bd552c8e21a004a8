// The Library page: the models on this computer and those downloading, searchable, with the
// detail of the one selected and the disk space the app takes below the list.

import { useState } from "react";
import { openExternal } from "../../lib/shellActions";
import { useService } from "../../lib/useService";
import { hubPage } from "./ExplorePage";
import { modelSizeText } from "../fit/fit";
import { purposeLabel } from "../hub/hubRecords";
import type { ModelView } from "../library";
import { MakerTile } from "./makerTile";
import type { ModelManager } from "../manager";
import { CapabilityTags, ModelDetails } from "./ModelDetails";
import { EXPLORE_TEXTS, LIBRARY_TEXTS as TEXT, libraryMatches } from "./modelPages";
import { StorageSection } from "./StorageSection";
import type { StorageEntry } from "../modelFiles";
import "./modelPages.css";

export interface LibraryPageProps {
  manager: ModelManager;
  /** The disk usage source; the backend's unless a caller passes another. */
  loadStorage?: () => Promise<StorageEntry[]>;
}

function rowState(manager: ModelManager, view: ModelView): string {
  const model = view.model;
  if (manager.stateOf(model.id).status === "ready") return TEXT.loaded;
  if (view.download) return view.download.state === "paused" ? TEXT.paused : TEXT.downloading;
  const addOn = manager.visionDownload(model);
  if (addOn) return addOn.state === "paused" ? TEXT.addOnPaused : TEXT.addOnDownloading;
  return modelSizeText(model);
}

export function LibraryPage({ manager, loadStorage }: LibraryPageProps) {
  useService(manager);
  const [search, setSearch] = useState("");
  const [selectedId, setSelectedId] = useState<string | undefined>();
  const library = manager.library;
  const key = search.trim().toLowerCase();
  const rows = library.filter((view) => libraryMatches(view.model, key));
  const selected = rows.find((view) => view.model.id === selectedId) ?? rows[0];
  // The storage is read again when models come or go, finish, or gain or lose their add-on.
  const storageKey = library
    .map((view) => `${view.model.id}:${view.installed}:${manager.hasVisionAddOn(view.model)}`)
    .join("|");

  return (
    <div className="page library-page">
      <h1>{TEXT.title}</h1>
      <p className="lead">{TEXT.lead}</p>
      <input
        type="search"
        aria-label={TEXT.search}
        placeholder={TEXT.search}
        value={search}
        onChange={(event) => setSearch(event.target.value)}
      />
      <div className="explore-columns">
        <div className="explore-list" role="list" aria-label={TEXT.lead}>
          {rows.length === 0 && <p className="muted">{key !== "" ? TEXT.noMatch : TEXT.empty}</p>}
          {rows.map((view) => (
            <LibraryRow
              key={view.model.id}
              manager={manager}
              view={view}
              current={view === selected}
              onSelect={() => setSelectedId(view.model.id)}
            />
          ))}
          <StorageSection refreshKey={storageKey} {...(loadStorage ? { load: loadStorage } : {})} />
        </div>
        {selected && <LibraryDetail manager={manager} view={selected} />}
      </div>
    </div>
  );
}

interface LibraryRowProps {
  manager: ModelManager;
  view: ModelView;
  current: boolean;
  onSelect: () => void;
}

function LibraryRow({ manager, view, current, onSelect }: LibraryRowProps) {
  const model = view.model;
  return (
    <button
      type="button"
      role="listitem"
      className={current ? "explore-row selected" : "explore-row"}
      aria-current={current ? "true" : undefined}
      onClick={onSelect}
    >
      <MakerTile hint={`${model.name} ${model.publisher ?? ""} ${model.repo}`} />
      <span className="explore-row-text">
        <span className="explore-row-name">{model.name}</span>
        <span className="explore-row-line">
          {model.publisher ?? model.family ?? ""} · {model.quant ?? ""}
        </span>
        <span className="explore-row-tags">
          <CapabilityTags capabilities={model.capabilities} />
        </span>
      </span>
      <span className="explore-row-side">{rowState(manager, view)}</span>
    </button>
  );
}

function LibraryDetail({ manager, view }: { manager: ModelManager; view: ModelView }) {
  const model = view.model;
  return (
    <section className="card repo-detail" aria-label={model.name}>
      <div className="repo-head">
        <MakerTile hint={`${model.name} ${model.publisher ?? ""} ${model.repo}`} size="large" />
        <div>
          <h2>{model.name}</h2>
          <p className="detail">
            {[model.publisher ?? model.family, model.quant, purposeLabel(model.purpose)]
              .filter((part) => part !== undefined && part !== "")
              .join(" · ")}
          </p>
        </div>
        <button type="button" className="small-btn ghost" onClick={() => openExternal(hubPage(model.repo))}>
          {EXPLORE_TEXTS.hubButton}
        </button>
      </div>
      <ModelDetails manager={manager} view={view} exact={true} />
    </section>
  );
}
