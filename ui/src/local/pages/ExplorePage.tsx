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

  useEffect(() => {
    const timer = setTimeout(() => {
      if (search.trim() !== hf.query) void hf.search(search);
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [search, hf]);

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

  const searching = hf.results !== undefined;
  const views = manager.explore.filter(
    (view) => purpose === "all" || (view.pick.model.purpose ?? "general") === purpose,
  );
  const ordered = exploreOrder(views, searching, manager.bestRepoId, manager.fastestRepoId);
  const hidden = ordered.filter(tooBig);
  const shown = showTooBig ? ordered : ordered.filter((view) => !tooBig(view));

  const selectedView =
    (selectedId !== undefined ? manager.repoView(selectedId) : undefined) ??
    (selectedId === undefined ? shown[0] : undefined);
  const selectedRepo = selectedView?.repo.id;
  const selectedExact = selectedView?.exact ?? true;
  useEffect(() => {
    if (selectedRepo !== undefined && !selectedExact) void manager.loadDetails(selectedRepo);
  }, [selectedRepo, selectedExact, manager]);

  let status: string;
  if (hf.searchState === "loading") status = TEXT.searching;
  else if (searching) status = TEXT.results(views.length);
  else if (hf.list.length === 0 && hf.listState !== "ready") status = TEXT.loading;
  else status = TEXT.listed(views.length);

  const listReady = searching ? hf.searchState === "ready" : hf.listState === "ready";
  const notFound =
    requested !== undefined &&
    hf.searchState !== "loading" &&
    hf.query === searchTextOf(requested) &&
    manager.repoView(requested) === undefined;

  return (
    <div className="page explore-page">
      <h1>{TEXT.title}</h1>
      <p className="lead" role="status">
        {status}
      </p>
      <div className="row explore-controls">
        <input
          type="search"
          aria-label={TEXT.search}
          placeholder={TEXT.search}
          value={search}
          onChange={(event) => {
            setSearch(event.target.value);
            setRequested(undefined);
          }}
        />
        <div className="segmented" role="radiogroup" aria-label="Purpose">
          {TEXT.purposes.map((entry) => (
            <button
              key={entry.id}
              type="button"
              role="radio"
              aria-checked={purpose === entry.id}
              className={purpose === entry.id ? "active" : undefined}
              onClick={() => setPurpose(entry.id as PurposeFilter)}
            >
              {entry.label}
            </button>
          ))}
        </div>
      </div>
      <div className="explore-columns">
        <div className="explore-list" role="list" aria-label="Models on Hugging Face">
          {!searching && hf.listState === "error" && hf.query === "" && (
            <div className="card">
              <p className="error-text">{hf.listError}</p>
              <button type="button" className="small-btn" onClick={() => void manager.refreshList(true)}>
                {TEXT.tryAgain}
              </button>
            </div>
          )}
          {hf.searchState === "error" && <p className="error-text">{hf.searchError}</p>}
          {notFound && <p className="error-text">{TEXT.couldNotOpen(requested)}</p>}
          {listReady && shown.length === 0 && (
            <p className="muted">{hidden.length > 0 && views.length > 0 ? TEXT.allHidden : TEXT.noMatch}</p>
          )}
          {shown.map((view) => (
            <RepoRow
              key={view.repo.id}
              manager={manager}
              view={view}
              selected={view.repo.id === selectedView?.repo.id}
              dimmed={tooBig(view)}
              onSelect={() => {
                setSelectedId(view.repo.id);
                setRequested(undefined);
              }}
            />
          ))}
          {hidden.length > 0 && (
            <p className="muted explore-hidden">
              {showTooBig ? TEXT.showing : TEXT.hidden(hidden.length)}
              <button type="button" className="link-btn" onClick={() => setShowTooBig(!showTooBig)}>
                {showTooBig ? TEXT.hideThem : TEXT.showThem}
              </button>
            </p>
          )}
        </div>
        {selectedView && (
          <RepoDetail
            key={selectedView.repo.id}
            manager={manager}
            view={selectedView}
            onSelect={(id) => {
              setSelectedId(id);
              setRequested(undefined);
            }}
          />
        )}
      </div>
    </div>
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
  const hf = manager.hf;
  const [versionId, setVersionId] = useState(view.pick.model.id);
  const best = repo.id === manager.bestRepoId;
  const fastest = repo.id === manager.fastestRepoId;
  const badge = recommendBadge(best, fastest);
  const uploader = uploaderName(repo.author);
  const version = view.versions.find((entry) => entry.model.id === versionId) ?? view.pick;
  const pickSelected = version.model.id === view.pick.model.id;

  const others: RepoView[] = [];
  for (const other of [...hf.list, ...(hf.results ?? [])]) {
    if (other.baseKey !== repo.baseKey || other.id === repo.id || others.some((seen) => seen.repo.id === other.id))
      continue;
    const otherView = manager.repoView(other.id);
    if (otherView) others.push(otherView);
  }
  const published = publishedText(repo.createdAt);
  const detailsError = hf.detailsError(repo.id);

  return (
    <section className="card repo-detail" aria-label={repo.name}>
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
      {badge && (
        <p className={`banner ${badge.kind}`}>
          <strong>{badge.label}</strong>
          {view.pick.assessment?.reason !== undefined && ` · ${view.pick.assessment.reason}`}
        </p>
      )}
      {!repo.trusted && <p className="note">{TEXT.untrusted(repo.author)}</p>}
      <h3>{TEXT.version}</h3>
      {view.versions.length > 0 ? (
        <div className="versions">
          <div role="radiogroup" aria-label={TEXT.version}>
            {view.versions.map((entry) => {
              const incompatible = entry.assessment?.status === "incompatible";
              const isPick = entry.model.id === view.pick.model.id;
              const label = [
                `${entry.model.quant ?? ""} · ${modelSizeText(entry.model)} · ${fitLabel(entry.model, entry.assessment)}`,
                isPick && !entry.installed && !incompatible ? " · suggested" : "",
                entry.installed ? " · downloaded" : "",
              ].join("");
              return (
                <button
                  key={entry.model.id}
                  type="button"
                  role="radio"
                  aria-checked={entry.model.id === version.model.id}
                  className={entry.model.id === version.model.id ? "version active" : "version"}
                  onClick={() => setVersionId(entry.model.id)}
                >
                  {label}
                </button>
              );
            })}
          </div>
          <p className="muted version-hint">{versionHint(view, pickSelected, manager.memoryForModelsGB)}</p>
        </div>
      ) : detailsError !== undefined && !hf.isLoadingDetails(repo.id) ? (
        <div>
          <p className="error-text">{detailsError}</p>
          <button type="button" className="small-btn" onClick={() => void manager.loadDetails(repo.id)}>
            {TEXT.tryAgain}
          </button>
        </div>
      ) : view.details !== undefined ? (
        <p className="muted">{TEXT.noVersions}</p>
      ) : (
        <p className="muted">{TEXT.checkingVersions}</p>
      )}
      <ModelDetails manager={manager} view={version} exact={view.exact} />
      {others.length > 0 && (
        <>
          <h3>{TEXT.others}</h3>
          <div className="row wrap">
            {others.map((other) => (
              <button
                key={other.repo.id}
                type="button"
                className="small-btn ghost"
                onClick={() => onSelect(other.repo.id)}
              >
                {other.repo.id}
                {!other.repo.trusted && " (community)"}
              </button>
            ))}
          </div>
        </>
      )}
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
    </section>
  );
}
