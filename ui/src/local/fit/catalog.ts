// The model catalogue: the entry schema every local model is described with (the built-in list,
// models found on Hugging Face, the information saved beside a downloaded model) and its reader.
// Entries come from outside the program, so the reader refuses any entry whose names could point
// at a file outside the model's own folder, and cleans the optional fields it does not trust.

import { BUILT_IN_CATALOG } from "./builtInCatalog";

export type ModelRole = "autocomplete" | "chat";
export type ModelPurpose = "general" | "coding" | "agent";
export type ModelCapability = "tools" | "thinking" | "vision" | "completion";

/** A model's projector file, which lets it read pictures. */
export interface VisionAddOn {
  file: string;
  sizeBytes: number;
  /**
   * Null only in the built-in catalogue, whose digests are not written down: its download takes the
   * digest from the hub's listing of the repository instead.
   */
  sha256: string | null;
  /** The file's place in the repository, when it lies in a folder. */
  path?: string;
}

/** A model from Hugging Face: who published it and how popular it is. */
export interface HubInfo {
  author: string;
  trusted: boolean;
  downloads: number;
  likes: number;
  createdAt?: string;
}

export interface CatalogModel {
  id: string;
  name: string;
  /** "owner/name" on Hugging Face. */
  repo: string;
  /** Absent means GGUF. */
  format?: "gguf" | "mlx";
  files: string[];
  fileSizes?: number[];
  fileSha256?: (string | null)[];
  paths?: string[];
  sizeBytes: number;
  /** The download size in decimal gigabytes. */
  sizeGB: number;
  roles: ModelRole[];
  /** Billions of parameters; a mixture-of-experts model works with fewer (active) per token. */
  totalParamsB: number;
  activeParamsB: number;
  /** Decimal gigabytes of memory per 8192 tokens of context. */
  kvCacheGBPer8k: number;
  /** A grade from 1 (lowest). */
  quality: number;
  /** The whole file's digest; null or absent when it is not known. */
  sha256?: string | null;
  purpose?: ModelPurpose;
  capabilities?: ModelCapability[];
  contextMax?: number;
  vision?: VisionAddOn;
  hf?: HubInfo;
  summary?: string;
  architecture?: string;
  publisher?: string;
  family?: string;
  quant?: string;
  license?: string;
  commercialUse?: boolean;
  fim?: boolean;
  tags?: string[];
  contextDefault?: number;
}

export interface Catalog {
  schemaVersion: 1;
  updatedAt: string;
  runtime: { llamaCppBuild: string };
  models: CatalogModel[];
}

export const CATALOG_ERRORS = {
  noModels: "Invalid catalog: missing models array",
  version: (version: unknown) => `Unsupported catalog schemaVersion ${String(version)}`,
} as const;

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function isNumber(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

function isPositive(value: unknown): value is number {
  return isNumber(value) && value > 0;
}

function isAbsent(value: unknown): boolean {
  return value === undefined || value === null;
}

const ID = /^[a-z0-9][a-z0-9._-]{0,127}$/i;
const REPO = /^[\w][\w.-]*\/[\w][\w.-]*$/;
const GGUF_FILE = /^[\w][\w.-]{0,254}\.gguf$/i;
const MLX_FILE = /^([\w][\w.-]{0,254}\.(safetensors|json|jinja|model|tiktoken)|merges\.txt|vocab\.txt)$/i;
// The information saved beside a downloaded model is "model.json"; a model file of that name
// would overwrite it.
const SAVED_INFO_FILE = "model.json";
const PATH_SEGMENT = /^[\w][\w.-]{0,254}$/;
const MAX_PATH_SEGMENTS = 3;
const SHA256 = /^[0-9a-f]{64}$/i;
const ROLES: readonly string[] = ["autocomplete", "chat"] satisfies ModelRole[];
const PURPOSES: readonly string[] = ["general", "coding", "agent"] satisfies ModelPurpose[];
const CAPABILITIES: readonly string[] = ["tools", "thinking", "vision", "completion"] satisfies ModelCapability[];

function isDigest(value: unknown): value is string {
  return typeof value === "string" && SHA256.test(value);
}

function validFile(file: unknown, mlx: boolean): boolean {
  if (typeof file !== "string" || file.includes("..")) return false;
  if (!mlx) return GGUF_FILE.test(file);
  return MLX_FILE.test(file) && file.toLowerCase() !== SAVED_INFO_FILE;
}

/** A path of at most three folder-free segments whose last one is `file`. */
function validPath(path: unknown, file: unknown): boolean {
  if (typeof path !== "string") return false;
  const segments = path.split("/");
  if (segments.length > MAX_PATH_SEGMENTS) return false;
  if (!segments.every((segment) => PATH_SEGMENT.test(segment) && !segment.includes(".."))) return false;
  return segments.at(-1) === file;
}

/** Whether an optional list is absent, or a list as long as the files whose items all pass. */
function optionalList(value: unknown, length: number, valid: (item: unknown, index: number) => boolean): boolean {
  if (isAbsent(value)) return true;
  return Array.isArray(value) && value.length === length && value.every(valid);
}

/** Whether `entry` has every required field and names only files inside its model's folder. */
export function validCatalogEntry(entry: unknown): boolean {
  if (!isRecord(entry)) return false;
  const { id, files, format } = entry;
  if (typeof id !== "string" || !ID.test(id) || id.includes("..")) return false;
  if (typeof entry.name !== "string") return false;
  if (typeof entry.repo !== "string" || !REPO.test(entry.repo)) return false;
  if (!isAbsent(format) && format !== "gguf" && format !== "mlx") return false;
  if (!Array.isArray(files) || files.length === 0) return false;
  if (!files.every((file) => validFile(file, format === "mlx"))) return false;
  if (!optionalList(entry.fileSizes, files.length, (size) => isNumber(size) && size >= 0)) return false;
  if (!optionalList(entry.fileSha256, files.length, (digest) => digest === null || isDigest(digest))) return false;
  if (!optionalList(entry.paths, files.length, (path, index) => validPath(path, files[index]))) return false;
  if (!isPositive(entry.sizeBytes) || !isPositive(entry.sizeGB)) return false;
  if (!Array.isArray(entry.roles) || !entry.roles.every((role) => ROLES.includes(role as string))) return false;
  if (!isPositive(entry.totalParamsB) || !isPositive(entry.activeParamsB)) return false;
  if (!isNumber(entry.kvCacheGBPer8k) || !isNumber(entry.quality)) return false;
  return isAbsent(entry.sha256) || isDigest(entry.sha256);
}

function cleanVision(value: unknown): VisionAddOn | undefined {
  if (!isRecord(value)) return undefined;
  const { file, sizeBytes, sha256, path } = value;
  if (!validFile(file, false) || !isPositive(sizeBytes)) return undefined;
  // An add-on must carry its digest; only an explicit null (a built-in add-on, whose download takes
  // its digest from the hub's listing) passes without one.
  if (sha256 !== null && !isDigest(sha256)) return undefined;
  if (!isAbsent(path) && !validPath(path, file)) return undefined;
  const addOn: VisionAddOn = { file: file as string, sizeBytes, sha256 };
  if (typeof path === "string") addOn.path = path;
  return addOn;
}

function cleanHub(value: unknown): HubInfo | undefined {
  if (!isRecord(value) || typeof value.author !== "string") return undefined;
  const count = (number: unknown) => (isNumber(number) ? number : 0);
  const hub: HubInfo = {
    author: value.author,
    trusted: value.trusted === true,
    downloads: count(value.downloads),
    likes: count(value.likes),
  };
  if (typeof value.createdAt === "string") hub.createdAt = value.createdAt;
  return hub;
}

/** A copy of `entry` with its optional fields cleaned: unknown values and bad add-ons dropped. */
export function normaliseCatalogEntry(entry: CatalogModel): CatalogModel {
  const source = entry as unknown as Record<string, unknown>;
  const model: Record<string, unknown> = { ...source };
  const set = (key: string, value: unknown) => {
    if (value === undefined) delete model[key];
    else model[key] = value;
  };
  if ("purpose" in source) set("purpose", PURPOSES.includes(source.purpose as string) ? source.purpose : undefined);
  if ("capabilities" in source) {
    const capabilities = source.capabilities;
    set(
      "capabilities",
      Array.isArray(capabilities) ? capabilities.filter((item) => CAPABILITIES.includes(item as string)) : undefined,
    );
  }
  if ("contextMax" in source) set("contextMax", isPositive(source.contextMax) ? source.contextMax : undefined);
  if ("vision" in source) set("vision", cleanVision(source.vision));
  if ("hf" in source) set("hf", cleanHub(source.hf));
  for (const key of ["summary", "architecture", "publisher"]) {
    if (key in source && typeof source[key] !== "string") delete model[key];
  }
  return model as unknown as CatalogModel;
}

/** The cleaned entry when `entry` is valid, else undefined. */
export function checkedCatalogEntry(entry: unknown): CatalogModel | undefined {
  return validCatalogEntry(entry) ? normaliseCatalogEntry(entry as CatalogModel) : undefined;
}

export interface CatalogOptions {
  /** Keep the everyday ("general") and agent models, not only the coding ones. */
  includeGeneral?: boolean;
}

const LLAMA_CPP_BUILD = /^b\d{1,7}$/;

/**
 * A catalogue document read into its checked form. Throws when the document is no catalogue or is
 * of another version; invalid entries are left out.
 */
export function parseCatalog(document: unknown, options: CatalogOptions = {}): Catalog {
  if (!isRecord(document) || !Array.isArray(document.models)) throw new Error(CATALOG_ERRORS.noModels);
  if (document.schemaVersion !== 1) throw new Error(CATALOG_ERRORS.version(document.schemaVersion));
  const build = isRecord(document.runtime) ? document.runtime.llamaCppBuild : undefined;
  const models: CatalogModel[] = [];
  for (const entry of document.models) {
    const model = checkedCatalogEntry(entry);
    if (!model) continue;
    if (!options.includeGeneral && (model.purpose === "general" || model.purpose === "agent")) continue;
    models.push(model);
  }
  return {
    schemaVersion: 1,
    updatedAt: typeof document.updatedAt === "string" ? document.updatedAt : "",
    runtime: { llamaCppBuild: typeof build === "string" && LLAMA_CPP_BUILD.test(build) ? build : "" },
    models,
  };
}

let builtIn: Map<string, CatalogModel> | undefined;

/** The built-in catalogue's models, everyday models included, in the catalogue's order. */
export function builtInModelList(): CatalogModel[] {
  return [...builtInModels().values()];
}

// Read once, on first use.
function builtInModels(): Map<string, CatalogModel> {
  builtIn ??= new Map(
    parseCatalog(BUILT_IN_CATALOG, { includeGeneral: true }).models.map((model) => [model.id, model]),
  );
  return builtIn;
}

/** The built-in entry with this id, or undefined. */
export function builtInModel(id: string): CatalogModel | undefined {
  return builtInModels().get(id);
}
