// Looking up the latest version of a package on the public registries (npm, PyPI, crates.io) or
// of a GitHub project's releases, and the text and version lines the chat gets from it.

import { packageNotFound } from "../chat";
import { messageOf } from "../lib/errors";
import { isStopped } from "../lib/stop";
import { fetchText, type FetchTransport } from "./fetchTransport";
import { PACKAGE_PAGES, PUBLIC_REGISTRIES, type RegistryBases } from "./webBases";
import { PAGE_FETCH } from "./webReading";

export type Ecosystem = "npm" | "pypi" | "crates" | "github";

export interface PackageResult {
  ecosystem: Ecosystem;
  name: string;
  latestVersion: string;
  released?: string | undefined;
  description?: string | undefined;
  homepage?: string | undefined;
  notes?: string | undefined;
  /** The package's page. */
  url: string;
}

export interface PackageLookupOptions {
  ecosystem?: Ecosystem | undefined;
  registries?: RegistryBases | undefined;
  signal?: AbortSignal | undefined;
  fetch?: FetchTransport | undefined;
}

export const DISPLAY_NAMES: Record<Ecosystem, string> = {
  npm: "npm",
  pypi: "PyPI",
  crates: "crates.io",
  github: "GitHub",
};

const GITHUB_NAME = /^[A-Za-z0-9_.-]+\/[A-Za-z0-9_.-]+$/;
const NPM_NAME = /^(?:@[A-Za-z0-9_.-]+\/)?[A-Za-z0-9][A-Za-z0-9_.-]*$/;
const REGISTRY_NAME = /^[A-Za-z0-9][A-Za-z0-9_.-]*$/;
const NOTES_KEPT = 1_500;

/** Whether a name has the form owner/repo of a GitHub project. */
export function isGithubName(name: string): boolean {
  return GITHUB_NAME.test(name) && !name.startsWith("@");
}

/** A registry that failed for another reason than not having the package. */
class RegistryFailure extends Error {}

type Record_ = Record<string, unknown>;

function record(value: unknown): Record_ {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record_) : {};
}

function text(value: unknown): string | undefined {
  return typeof value === "string" && value.trim() !== "" ? value : undefined;
}

// The registry's JSON answer; nothing when it has no such package.
async function registryJson(address: string, options: PackageLookupOptions): Promise<unknown> {
  const host = new URL(address).host;
  let answer;
  try {
    answer = await (options.fetch ?? fetchText)(address, {
      ...PAGE_FETCH,
      headers: { Accept: "application/json" },
      signal: options.signal,
    });
  } catch (error) {
    if (isStopped(error, options.signal)) throw error;
    throw new RegistryFailure(messageOf(error));
  }
  if (answer.status === 404) return undefined;
  if (answer.status !== 200) throw new RegistryFailure(`HTTP ${answer.status} from ${host}`);
  try {
    return JSON.parse(answer.text) as unknown;
  } catch {
    throw new RegistryFailure(`Unreadable answer from ${host}`);
  }
}

async function npmPackage(
  name: string,
  base: string,
  options: PackageLookupOptions,
): Promise<PackageResult | undefined> {
  const body = record(await registryJson(`${base}/${name.replace("/", "%2F")}/latest`, options));
  const version = text(body.version);
  if (!version) return undefined;
  return {
    ecosystem: "npm",
    name,
    latestVersion: version,
    description: text(body.description),
    homepage: text(body.homepage),
    url: `${PACKAGE_PAGES.npm}/package/${name}`,
  };
}

async function pypiPackage(
  name: string,
  base: string,
  options: PackageLookupOptions,
): Promise<PackageResult | undefined> {
  const body = record(await registryJson(`${base}/pypi/${name}/json`, options));
  const info = record(body.info);
  const version = text(info.version);
  if (!version) return undefined;
  const files = Array.isArray(body.urls) ? body.urls : [];
  return {
    ecosystem: "pypi",
    name,
    latestVersion: version,
    released: text(record(files[0]).upload_time_iso_8601),
    description: text(info.summary),
    homepage: text(info.home_page) ?? text(record(info.project_urls).Homepage),
    url: `${PACKAGE_PAGES.pypi}/project/${name}/`,
  };
}

async function cratesPackage(
  name: string,
  base: string,
  options: PackageLookupOptions,
): Promise<PackageResult | undefined> {
  const crate = record(record(await registryJson(`${base}/api/v1/crates/${name}`, options)).crate);
  const version = text(crate.max_stable_version) ?? text(crate.newest_version);
  if (!version) return undefined;
  return {
    ecosystem: "crates",
    name,
    latestVersion: version,
    released: text(crate.updated_at),
    description: text(crate.description),
    homepage: text(crate.homepage),
    url: `${PACKAGE_PAGES.crates}/crates/${name}`,
  };
}

async function githubRelease(
  name: string,
  base: string,
  options: PackageLookupOptions,
): Promise<PackageResult | undefined> {
  const releases = await registryJson(`${base}/repos/${name}/releases?per_page=5`, options);
  if (!Array.isArray(releases)) return undefined;
  const release = releases.map(record).find((item) => item.draft !== true && text(item.tag_name) !== undefined);
  if (!release) return undefined;
  const tag = text(release.tag_name)!;
  const body = text(release.body);
  return {
    ecosystem: "github",
    name,
    latestVersion: release.prerelease === true ? `${tag} (pre-release)` : tag,
    released: text(release.published_at),
    notes: body?.slice(0, NOTES_KEPT),
    url: text(release.html_url) ?? `${PACKAGE_PAGES.github}/${name}/releases`,
  };
}

const LOOKUPS: Record<Ecosystem, typeof npmPackage> = {
  npm: npmPackage,
  pypi: pypiPackage,
  crates: cratesPackage,
  github: githubRelease,
};

function fitsName(ecosystem: Ecosystem, name: string): boolean {
  if (ecosystem === "github") return isGithubName(name);
  return ecosystem === "npm" ? NPM_NAME.test(name) : REGISTRY_NAME.test(name);
}

/**
 * The packages of that name: on the registry asked for; else GitHub for owner/repo; else npm, PyPI
 * and crates.io at once. Misses and failed registries are left out, but when nothing was found
 * and a registry failed, the lookup fails with that registry's failure, since "no such package"
 * would be wrong.
 */
export async function lookupPackage(name: string, options: PackageLookupOptions = {}): Promise<PackageResult[]> {
  const bases = options.registries ?? PUBLIC_REGISTRIES;
  const asked: Ecosystem[] = options.ecosystem
    ? [options.ecosystem]
    : isGithubName(name)
      ? ["github"]
      : ["npm", "pypi", "crates"];
  const settled = await Promise.allSettled(
    asked
      .filter((ecosystem) => fitsName(ecosystem, name))
      .map((ecosystem) => LOOKUPS[ecosystem](name, bases[ecosystem].replace(/\/+$/, ""), options)),
  );
  const found: PackageResult[] = [];
  let failure: Error | undefined;
  for (const outcome of settled) {
    if (outcome.status === "fulfilled") {
      if (outcome.value) found.push(outcome.value);
    } else if (outcome.reason instanceof RegistryFailure) {
      failure ??= outcome.reason;
    } else {
      throw outcome.reason instanceof Error ? outcome.reason : new Error(messageOf(outcome.reason));
    }
  }
  if (found.length === 0 && failure) throw new Error(failure.message);
  return found;
}

/**
 * The results in the order of the project's ecosystems (GitHub after the listed ones, others
 * after GitHub); when some are in the project's ecosystems only those are shown.
 */
export function orderPackages(
  results: readonly PackageResult[],
  ecosystems: readonly string[] = [],
): { shown: PackageResult[]; hidden: Ecosystem[] } {
  const rank = (ecosystem: Ecosystem): number => {
    const at = ecosystems.indexOf(ecosystem);
    if (at >= 0) return at;
    return ecosystem === "github" ? ecosystems.length : ecosystems.length + 1;
  };
  const ordered = [...results].sort((left, right) => rank(left.ecosystem) - rank(right.ecosystem));
  const inProject = ordered.filter((result) => ecosystems.includes(result.ecosystem));
  if (inProject.length === 0) return { shown: ordered, hidden: [] };
  const hidden = ordered.filter((result) => !ecosystems.includes(result.ecosystem)).map((result) => result.ecosystem);
  return { shown: inProject, hidden: [...new Set(hidden)] };
}

/** The text of the shown packages, each with its citation number. */
export function packageText(
  name: string,
  shown: readonly PackageResult[],
  hidden: readonly Ecosystem[],
  numbers: readonly number[],
): string {
  if (shown.length === 0) return packageNotFound(name);
  const blocks = shown.map((result, index) => {
    let block = `**${result.name}** on ${DISPLAY_NAMES[result.ecosystem]}: latest \`${result.latestVersion}\``;
    if (result.released) block += ` — released ${result.released.slice(0, 10)}`;
    block += ` [${numbers[index]}]`;
    if (result.description) block += `\n${result.description}`;
    if (result.notes) block += `\nRelease notes (excerpt): ${result.notes.replace(/\s+/g, " ").trim().slice(0, 400)}`;
    return block;
  });
  if (hidden.length > 0) {
    blocks.push(
      `(Unrelated packages with the same name also exist on ${hidden.map((ecosystem) => DISPLAY_NAMES[ecosystem]).join(", ")}.)`,
    );
  }
  return blocks.join("\n\n");
}

function versionLine(result: PackageResult): string {
  switch (result.ecosystem) {
    case "npm":
      return `"${result.name}": "^${result.latestVersion}"`;
    case "pypi":
      return `${result.name}==${result.latestVersion}`;
    case "crates":
      return `${result.name} = "${result.latestVersion}"`;
    case "github":
      return `# ${result.name} latest release: ${result.latestVersion}`;
  }
}

/** The versions as lines ready to paste into a manifest, headed by the day they were checked. */
export function versionNote(shown: readonly PackageResult[], today: Date = new Date()): string {
  const two = (value: number) => String(value).padStart(2, "0");
  const day = `${today.getFullYear()}-${two(today.getMonth() + 1)}-${two(today.getDate())}`;
  return [`// Latest published versions (checked ${day})`, ...shown.map(versionLine)].join("\n");
}
