// The Explore page: models on Hugging Face as this computer would run them, searchable, filtered
// by purpose, and one repository in detail with its versions and download actions.

import { useEffect, useRef, useState } from "react";
import { openExternal } from "../../lib/shellActions";
import { useService } from "../../lib/useService";
import { recommendBadge } from "../fit/fit";
import { modelSizeText } from "../fit/fit";
import { HUB_MAKERS, HUB_QUANTIZERS, mlxQuant, purposeLabel } from "../hub/hubRecords";
import { hubOrigin } from "../hub/hubTransport";
import { MakerTile } from "./makerTile";
import type { ModelManager } from "../manager";
import { CapabilityTags, ModelDetails } from "./ModelDetails";
import {
  countText,
  EXPLORE_TEXTS as TEXT,
  exploreOrder,
  fitLabel,
  publishedText,
  repoLine,
  sizeText,
  speedLine,
  tooBig,
  versionHint,
  type PurposeFilter,
} from "./modelPages";
import type { RepoView } from "../repoViews";
import "./modelPages.css";

/** How long Explore waits after the last key stroke before it searches. */
export const SEARCH_DELAY_MS = 450;

/** A request to show one repository, made by a model link; each seq is handled once. */
export interface OpenRequest {
  id: string;
  seq: number;
}

export interface ExplorePageProps {
  manager: ModelManager;
  request?: OpenRequest | undefined;
  onOpened?: ((seq: number) => void) | undefined;
}

function searchTextOf(repoId: string): string {
  const slash = repoId.indexOf("/");
  return slash < 0 ? repoId : repoId.slice(slash + 1);
}

/** The repository's page on the hub. */
export function hubPage(repoId: string): string {
  return `${hubOrigin()}/${repoId}`;
}

export function ExplorePage({ manager, request, onOpened }: ExplorePageProps) {
  useService(manager);
  const hf = manager.hf;
  const [search, setSearch] = useState("");
  const [purpose, setPurpose] = useState<PurposeFilter>("all");
  const [showTooBig, setShowTooBig] = useState(false);
  const [selectedId, setSelectedId] = useState<string | undefined>();
  const [requested, setRequested] = useState<string | undefined>();
  const handledSeq = useRef<number | undefined>(undefined);

  useDelayedSearch(manager, search);

  useEffect(() => {
    if (!request || handledSeq.current === request.seq) return;
    handledSeq.current = request.seq;
    const text = searchTextOf(request.id);
    setPurpose("all");
    setSelectedId(request.id);
    setRequested(request.id);
    setSearch(text);
    void hf.search(text);
    void manager.loadDetails(request.id);
    onOpened?.(request.seq);
  }, [request, hf, manager, onOpened]);

  const { views, hidden, shown } = exploreLists(manager, purpose, showTooBig);

  const selectedView =
    (selectedId !== undefined ? manager.repoView(selectedId) : undefined) ??
    (selectedId === undefined ? shown[0] : undefined);
  const selectedRepo = selectedView?.repo.id;
  const selectedExact = selectedView?.exact ?? true;
  useEffect(() => {
    if (selectedRepo !== undefined && !selectedExact) void manager.loadDetails(selectedRepo);
  }, [selectedRepo, selectedExact, manager]);

  const select = (id: string) => {
    setSelectedId(id);
    setRequested(undefined);
  };

  return (
    <div className="page explore-page">
      <h1>{TEXT.title}</h1>
      <p className="lead" role="status">
        {exploreStatus(manager, views.length)}
      </p>
      <ExploreControls
        search={search}
        purpose={purpose}
        onSearch={(text) => {
          setSearch(text);
          setRequested(undefined);
        }}
        onPurpose={setPurpose}
      />
      <div className="explore-columns">
        <div className="explore-list" role="list" aria-label="Models on Hugging Face">
          <ListNotes
            manager={manager}
            requested={requested}
            empty={shown.length === 0}
            allHidden={hidden.length > 0 && views.length > 0}
          />
          {shown.map((view) => (
            <RepoRow
              key={view.repo.id}
              manager={manager}
              view={view}
              selected={view.repo.id === selectedView?.repo.id}
              dimmed={tooBig(view)}
              onSelect={() => select(view.repo.id)}
            />
          ))}
          {hidden.length > 0 && (
            <HiddenNote count={hidden.length} showing={showTooBig} onToggle={() => setShowTooBig(!showTooBig)} />
          )}
        </div>
        {selectedView && (
          <RepoDetail key={selectedView.repo.id} manager={manager} view={selectedView} onSelect={select} />
        )}
      </div>
    </div>
  );
}

/** The repositories of the purpose in the order they are listed, those hidden as too big, and those that show. */
function exploreLists(manager: ModelManager, purpose: PurposeFilter, showTooBig: boolean) {
  const views = manager.explore.filter(
    (view) => purpose === "all" || (view.pick.model.purpose ?? "general") === purpose,
  );
  const ordered = exploreOrder(views, manager.hf.results !== undefined, manager.bestRepoId, manager.fastestRepoId);
  const hidden = ordered.filter(tooBig);
  const shown = showTooBig ? ordered : ordered.filter((view) => !tooBig(view));
  return { views, hidden, shown };
}

/**
 * The line under the title: what the list holds, that it is on its way, or that it failed. A
 * failure never reads as loading: the line would contradict the error below it.
 */
function exploreStatus(manager: ModelManager, count: number): string {
  const hf = manager.hf;
  if (hf.searchState === "loading") return TEXT.searching;
  if (hf.searchState === "error" && hf.query !== "") return TEXT.searchFailed;
  if (hf.results !== undefined) return TEXT.results(count);
  if (hf.list.length === 0 && hf.listState === "error") return TEXT.listFailed;
  if (hf.list.length === 0 && hf.listState !== "ready") return TEXT.loading;
  return TEXT.listed(count);
}

interface ExploreControlsProps {
  search: string;
  purpose: PurposeFilter;
  onSearch: (text: string) => void;
  onPurpose: (purpose: PurposeFilter) => void;
}

function ExploreControls({ search, purpose, onSearch, onPurpose }: ExploreControlsProps) {
  return (
    <div className="row explore-controls">
      <input
        type="search"
        aria-label={TEXT.search}
        placeholder={TEXT.search}
        value={search}
        onChange={(event) => onSearch(event.target.value)}
      />
      <div className="segmented" role="radiogroup" aria-label="Purpose">
        {TEXT.purposes.map((entry) => (
          <button
            key={entry.id}
            type="button"
            role="radio"
            aria-checked={purpose === entry.id}
            className={purpose === entry.id ? "active" : undefined}
            onClick={() => onPurpose(entry.id as PurposeFilter)}
          >
            {entry.label}
          </button>
        ))}
      </div>
    </div>
  );
}

/** Searches the hub for what is typed once the typing pauses. */
function useDelayedSearch(manager: ModelManager, search: string) {
  const hf = manager.hf;
  useEffect(() => {
    const timer = setTimeout(() => {
      if (search.trim() !== hf.query) void hf.search(search);
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [search, hf]);
}

interface ListNotesProps {
  manager: ModelManager;
  /** The repository a model link asked for, until the user picks or searches something else. */
  requested: string | undefined;
  /** Nothing in the list shows. */
  empty: boolean;
  /** What the list holds is all hidden as too big. */
  allHidden: boolean;
}

/** What the list says above its rows: why the list or a search failed, or why nothing shows. */
function ListNotes({ manager, requested, empty, allHidden }: ListNotesProps) {
  const hf = manager.hf;
  const listReady = hf.results !== undefined ? hf.searchState === "ready" : hf.listState === "ready";
  const notFound =
    requested !== undefined &&
    hf.searchState !== "loading" &&
    hf.query === searchTextOf(requested) &&
    manager.repoView(requested) === undefined;
  return (
    <>
      {hf.results === undefined && hf.listState === "error" && hf.query === "" && (
        <div className="card">
          <p className="error-text">{hf.listError}</p>
          <button type="button" className="small-btn" onClick={() => void manager.refreshList(true)}>
            {TEXT.tryAgain}
          </button>
        </div>
      )}
      {hf.searchState === "error" && <p className="error-text">{hf.searchError}</p>}
      {notFound && <p className="error-text">{TEXT.couldNotOpen(requested)}</p>}
      {listReady && empty && <p className="muted">{allHidden ? TEXT.allHidden : TEXT.noMatch}</p>}
    </>
  );
}

function HiddenNote({ count, showing, onToggle }: { count: number; showing: boolean; onToggle: () => void }) {
  return (
    <p className="muted explore-hidden">
      {showing ? TEXT.showing : TEXT.hidden(count)}
      <button type="button" className="link-btn" onClick={onToggle}>
        {showing ? TEXT.hideThem : TEXT.showThem}
      </button>
    </p>
  );
}

interface RepoRowProps {
  manager: ModelManager;
  view: RepoView;
  selected: boolean;
  dimmed: boolean;
  onSelect: () => void;
}

function rowState(manager: ModelManager, view: RepoView): string | undefined {
  const local = view.local;
  if (local.some((version) => manager.stateOf(version.model.id).status === "ready")) return "Loaded";
  if (local.some((version) => version.download !== undefined)) return "Downloading";
  if (local.some((version) => version.installed)) return "Downloaded";
  if (view.pick.assessment?.status === "incompatible") return "Too big";
  return undefined;
}

function RepoRow({ manager, view, selected, dimmed, onSelect }: RepoRowProps) {
  const repo = view.repo;
  const badge = recommendBadge(repo.id === manager.bestRepoId, repo.id === manager.fastestRepoId);
  const state = rowState(manager, view);
  const assessment = view.pick.assessment;
  const classes = ["explore-row", selected ? "selected" : "", dimmed ? "dimmed" : ""].filter(Boolean).join(" ");
  return (
    <button
      type="button"
      role="listitem"
      className={classes}
      aria-current={selected ? "true" : undefined}
      onClick={onSelect}
    >
      <MakerTile hint={`${repo.name} ${repo.maker} ${repo.id}`} />
      <span className="explore-row-text">
        <span className="explore-row-name">{repo.name}</span>
        <span className="explore-row-line">{repoLine(view, mlxQuant(repo.id))}</span>
        <span className="explore-row-tags">
          {badge && (
            <span className={`badge ${badge.kind}`} title={badge.title}>
              {badge.label}
            </span>
          )}
          <CapabilityTags capabilities={view.pick.model.capabilities} />
        </span>
      </span>
      <span className="explore-row-side">
        {state ?? (
          <>
            {sizeText(view.pick.model, view.exact)}
            {assessment && assessment.status !== "incompatible" && (
              <span className="explore-row-speed">{speedLine(assessment)}</span>
            )}
          </>
        )}
      </span>
    </button>
  );
}

function uploaderName(author: string): string {
  return (
    HUB_QUANTIZERS.find((quantizer) => quantizer.author === author)?.name ??
    (Object.hasOwn(HUB_MAKERS, author) ? HUB_MAKERS[author]! : author)
  );
}

interface RepoDetailProps {
  manager: ModelManager;
  view: RepoView;
  onSelect: (repoId: string) => void;
}

function RepoDetail({ manager, view, onSelect }: RepoDetailProps) {
  const repo = view.repo;
  const [versionId, setVersionId] = useState(view.pick.model.id);
  const best = repo.id === manager.bestRepoId;
  const fastest = repo.id === manager.fastestRepoId;
  const badge = recommendBadge(best, fastest);
  const version = view.versions.find((entry) => entry.model.id === versionId) ?? view.pick;

  const others = otherUploads(manager, view);
  return (
    <section className="card repo-detail" aria-label={repo.name}>
      <RepoHead view={view} />
      {badge && (
        <p className={`banner ${badge.kind}`}>
          <strong>{badge.label}</strong>
          {view.pick.assessment?.reason !== undefined && ` · ${view.pick.assessment.reason}`}
        </p>
      )}
      {!repo.trusted && <p className="note">{TEXT.untrusted(repo.author)}</p>}
      <h3>{TEXT.version}</h3>
      <VersionPicker manager={manager} view={view} version={version} onVersion={setVersionId} />
      <ModelDetails manager={manager} view={version} exact={view.exact} />
      {others.length > 0 && <OtherUploads others={others} onSelect={onSelect} />}
      <HubFacts view={view} />
    </section>
  );
}

/** The other uploads of the same model (other quantizers' versions of it), as far as they are listed. */
function otherUploads(manager: ModelManager, view: RepoView): RepoView[] {
  const repo = view.repo;
  const hf = manager.hf;
  const others: RepoView[] = [];
  for (const other of [...hf.list, ...(hf.results ?? [])]) {
    if (other.baseKey !== repo.baseKey || other.id === repo.id || others.some((seen) => seen.repo.id === other.id))
      continue;
    const otherView = manager.repoView(other.id);
    if (otherView) others.push(otherView);
  }
  return others;
}

function RepoHead({ view }: { view: RepoView }) {
  const repo = view.repo;
  const uploader = uploaderName(repo.author);
  return (
    <div className="repo-head">
      <MakerTile hint={`${repo.name} ${repo.maker} ${repo.id}`} size="large" />
      <div>
        <h2>{repo.name}</h2>
        <p className="detail">
          by {repo.maker}
          {uploader !== repo.maker && ` · uploaded by ${uploader}`} · {purposeLabel(view.pick.model.purpose)}
        </p>
      </div>
      <button type="button" className="small-btn ghost" onClick={() => openExternal(hubPage(repo.id))}>
        {TEXT.hubButton}
      </button>
    </div>
  );
}

interface VersionPickerProps {
  manager: ModelManager;
  view: RepoView;
  /** The version picked now. */
  version: RepoView["pick"];
  onVersion: (modelId: string) => void;
}

/** The repository's versions to pick from, or why they are not there (yet). */
function VersionPicker({ manager, view, version, onVersion }: VersionPickerProps) {
  const repo = view.repo;
  const hf = manager.hf;
  const detailsError = hf.detailsError(repo.id);
  if (view.versions.length > 0) {
    const pickSelected = version.model.id === view.pick.model.id;
    return (
      <div className="versions">
        <div role="radiogroup" aria-label={TEXT.version}>
          {view.versions.map((entry) => (
            <button
              key={entry.model.id}
              type="button"
              role="radio"
              aria-checked={entry.model.id === version.model.id}
              className={entry.model.id === version.model.id ? "version active" : "version"}
              onClick={() => onVersion(entry.model.id)}
            >
              {versionLabel(entry, entry.model.id === view.pick.model.id)}
            </button>
          ))}
        </div>
        <p className="muted version-hint">{versionHint(view, pickSelected, manager.memoryForModelsGB)}</p>
      </div>
    );
  }
  if (detailsError !== undefined && !hf.isLoadingDetails(repo.id)) {
    return (
      <div>
        <p className="error-text">{detailsError}</p>
        <button type="button" className="small-btn" onClick={() => void manager.loadDetails(repo.id)}>
          {TEXT.tryAgain}
        </button>
      </div>
    );
  }
  return <p className="muted">{view.details !== undefined ? TEXT.noVersions : TEXT.checkingVersions}</p>;
}

function versionLabel(entry: RepoView["pick"], isPick: boolean): string {
  const incompatible = entry.assessment?.status === "incompatible";
  return [
    `${entry.model.quant ?? ""} · ${modelSizeText(entry.model)} · ${fitLabel(entry.model, entry.assessment)}`,
    isPick && !entry.installed && !incompatible ? " · suggested" : "",
    entry.installed ? " · downloaded" : "",
  ].join("");
}

function OtherUploads({ others, onSelect }: { others: RepoView[]; onSelect: (repoId: string) => void }) {
  return (
    <>
      <h3>{TEXT.others}</h3>
      <div className="row wrap">
        {others.map((other) => (
          <button key={other.repo.id} type="button" className="small-btn ghost" onClick={() => onSelect(other.repo.id)}>
            {other.repo.id}
            {!other.repo.trusted && " (community)"}
          </button>
        ))}
      </div>
    </>
  );
}

/** What the hub says of the repository: downloads, likes, when it was published. */
function HubFacts({ view }: { view: RepoView }) {
  const repo = view.repo;
  const published = publishedText(repo.createdAt);
  return (
    <section className="model-facts" aria-label={TEXT.onHub}>
      <h3>{TEXT.onHub}</h3>
      <dl>
        <div className="fact">
          <dt>Downloads</dt>
          <dd>
            {countText(repo.downloads)}
            <span className="fact-note">last 30 days</span>
          </dd>
        </div>
        <div className="fact">
          <dt>Likes</dt>
          <dd>{countText(repo.likes)}</dd>
        </div>
        {published !== undefined && (
          <div className="fact">
            <dt>Published</dt>
            <dd>{published}</dd>
          </div>
        )}
      </dl>
    </section>
  );
}
