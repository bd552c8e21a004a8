// The paths the model gives, made into project paths, and the file names that may hold secrets.

/** Trimmed, with "/" separators, no leading "./" or "/" and no trailing "/"; "" when nothing is left. */
export function normalisePath(value: unknown): string {
  if (typeof value !== "string") return "";
  return value
    .trim()
    .replace(/\\/g, "/")
    .replace(/^(?:\.\/|\/)+/, "")
    .replace(/\/+$/, "");
}

/** The paths of a call: "paths" as a list or one text, else "path"; normalised, blanks and repeats dropped. */
export function pathList(args: Record<string, unknown>): string[] {
  const raw = Array.isArray(args.paths)
    ? args.paths
    : typeof args.paths === "string"
      ? [args.paths]
      : args.path !== undefined
        ? [args.path]
        : [];
  const paths: string[] = [];
  for (const item of raw) {
    const path = normalisePath(item);
    if (path !== "" && !paths.includes(path)) paths.push(path);
  }
  return paths;
}

const SECRET =
  /(^|\/)(\.env(\.(?!(example|sample|template|dist)$)[^/]+)?|[^/]*\.(pem|key|p12|pfx|keystore|jks)|id_(rsa|ed25519|ecdsa)[^/]*|credentials\.json|\.npmrc|\.pypirc|\.netrc)$/i;

/** Whether the file's name says it may hold passwords or keys (.env, key files, credentials). */
export function isSecret(path: string): boolean {
  return SECRET.test(path);
}

/** The last part of a path. */
export function baseName(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

/** The folder of a path, "" for the project folder. */
export function folderOf(path: string): string {
  const slash = path.lastIndexOf("/");
  return slash < 0 ? "" : path.slice(0, slash);
}

/** Whether `path` is `folder` itself or lies inside it. */
export function isWithin(path: string, folder: string): boolean {
  return path === folder || path.startsWith(`${folder}/`);
}
