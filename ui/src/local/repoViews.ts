// The Hugging Face repositories as the model pages show them: each with the version that suits
// this computer, and, among the everyday models of known makers, the best and the fastest one here.

import type { CatalogModel } from "./fit/catalog";
import { assessAll, modelFitRating, rankForSpeed, rateModels, type Assessment, type RateOptions } from "./fit/fit";
import type { HardwareProfile } from "./fit/hardwareTypes";
import { catalogEntry, chooseVersion, type HubDetails, type HubRepo } from "./hub/hubRecords";
import type { ModelView } from "./library";

export interface RepoView {
  repo: HubRepo;
  details: HubDetails | undefined;
  pick: ModelView;
  /** The repository's files are known, so its model is a real version rather than an estimate. */
  exact: boolean;
  versions: ModelView[];
  /** The versions installed or downloading. */
  local: ModelView[];
}

export interface RepoViewsInput {
  repos: HubRepo[];
  /** Repository ids of the hub's curated list. */
  listed: ReadonlySet<string>;
  /** The ids of the search results, else of the list: the repositories Explore shows. */
  shown: readonly string[];
  details: (repoId: string) => HubDetails | undefined;
  known: ReadonlyMap<string, CatalogModel>;
  /** Whether a model is on disk or downloading. */
  isLocal: (modelId: string) => boolean;
  view: (entry: CatalogModel, assessment?: Assessment) => ModelView;
  profile: HardwareProfile | undefined;
  options: RateOptions;
}

export interface RepoViews {
  byRepo: Map<string, RepoView>;
  explore: RepoView[];
  best: RepoView | undefined;
  fastest: RepoView | undefined;
}

interface Draft {
  repo: HubRepo;
  details: HubDetails | undefined;
  model: CatalogModel;
  exact: boolean;
  versions: CatalogModel[];
  local: CatalogModel[];
}

function draftOf(repo: HubRepo, input: RepoViewsInput): Draft {
  const details = input.details(repo.id);
  const entryOf = (version: HubDetails["versions"][number]) => {
    const entry = catalogEntry(repo, version, details);
    return input.known.get(entry.id) ?? entry;
  };
  const versions = details ? details.versions.map(entryOf) : [];
  const local = [
    ...versions.filter((entry) => input.isLocal(entry.id)),
    ...[...input.known.values()].filter(
      (entry) =>
        entry.repo === repo.id && input.isLocal(entry.id) && !versions.some((version) => version.id === entry.id),
    ),
  ];
  const profile = input.profile;
  const chosen = details
    ? chooseVersion(details.versions, repo.totalParamsB, (version) =>
        profile ? modelFitRating(catalogEntry(repo, version, details), profile, input.options) : "fits",
      )
    : undefined;
  const model = local.at(-1) ?? (chosen ? entryOf(chosen) : catalogEntry(repo));
  return { repo, details, model, exact: versions.length > 0, versions, local };
}

export function repositoryViews(input: RepoViewsInput): RepoViews {
  const drafts = input.repos.map((repo) => draftOf(repo, input));
  const candidate = (draft: Draft) =>
    draft.exact && draft.model.purpose === "general" && draft.repo.knownMaker && input.listed.has(draft.repo.id);
  const candidates = drafts.filter(candidate);
  const others = drafts.filter((draft) => !candidate(draft));

  const assessed = new Map<Draft, Assessment>();
  const profile = input.profile;
  if (profile) {
    const catalogue = {
      schemaVersion: 1 as const,
      updatedAt: "",
      runtime: { llamaCppBuild: "" },
      models: candidates.map((draft) => draft.model),
    };
    const rated = rateModels(profile, catalogue, input.options);
    candidates.forEach((draft, index) => {
      const assessment = rated[index];
      if (assessment) assessed.set(draft, assessment);
    });
    const rest = assessAll(
      profile,
      others.map((draft) => draft.model),
      input.options,
    );
    others.forEach((draft, index) => {
      const assessment = rest[index];
      if (assessment) assessed.set(draft, assessment);
    });
  }

  const best = candidates.find((draft) => assessed.get(draft)?.status === "recommended");
  const fastest = candidates.find((draft) => assessed.get(draft)?.fastest === true);

  const byRepo = new Map<string, RepoView>();
  for (const draft of drafts) {
    const versionAssessments =
      profile && draft.versions.length > 0 ? assessAll(profile, draft.versions, input.options) : [];
    const versions = draft.versions.map((entry, index) => input.view(entry, versionAssessments[index]));
    byRepo.set(draft.repo.id, {
      repo: draft.repo,
      details: draft.details,
      pick: input.view(draft.model, assessed.get(draft)),
      exact: draft.exact,
      versions,
      local: [
        ...versions.filter((view) => input.isLocal(view.model.id)),
        ...draft.local
          .filter((entry) => !draft.versions.includes(entry))
          .map((entry) =>
            input.view(entry, input.profile ? assessAll(input.profile, [entry], input.options)[0] : undefined),
          ),
      ],
    });
  }
  const viewOf = (draft: Draft | undefined) => (draft ? byRepo.get(draft.repo.id) : undefined);
  return {
    byRepo,
    explore: input.shown.flatMap((id) => byRepo.get(id) ?? []),
    best: viewOf(best),
    fastest: viewOf(fastest),
  };
}

/**
 * The repositories whose details are worth loading before the user asks: the everyday models of
 * known makers that may be used commercially, the ones that run best here first, at most six.
 */
export function topRepositories(
  list: readonly HubRepo[],
  hasDetails: (repoId: string) => boolean,
  profile: HardwareProfile,
  options: RateOptions,
): string[] {
  const repos = list.filter(
    (repo) => repo.purpose === "general" && repo.knownMaker && repo.commercialUse && !hasDetails(repo.id),
  );
  const entries = repos.map((repo) => catalogEntry(repo, undefined, undefined, 4));
  const repoOf = new Map(entries.map((entry, index) => [entry.id, repos[index]!.id]));
  const ranking = rankForSpeed(entries, assessAll(profile, entries, options), profile, {
    useGpu: options.useGpu ?? true,
  });
  const ordered = [
    ...ranking.accurate.slice(0, 4),
    ...ranking.quick.slice(0, 2),
    ...ranking.accurate.slice(4),
    ...ranking.quick.slice(2),
  ];
  const chosen: string[] = [];
  for (const { model } of ordered) {
    const repoId = repoOf.get(model.id);
    if (repoId !== undefined && !chosen.includes(repoId)) chosen.push(repoId);
    if (chosen.length === 6) break;
  }
  return chosen;
}
