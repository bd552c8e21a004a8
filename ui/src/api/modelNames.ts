// The model names that clients of the local API use: "local/{id}" (or a bare id) for a model on
// this computer, "cloud/{connection}/{model}" for a model of a cloud connection.

import { badRequest, noModel } from "./apiError";

export type ModelName =
  | { kind: "local"; id: string; name: string }
  /** `selection` is the chat's model selection "{connection}:{model}". */
  | { kind: "cloud"; selection: string; name: string };

const LOCAL_PREFIX = "local/";
const CLOUD_PREFIX = "cloud/";

export const NAME_MODEL = "Name a model: see GET /v1/models.";

export function resolveModelName(model: unknown): ModelName {
  if (typeof model !== "string" || model.trim() === "") throw badRequest(NAME_MODEL);
  if (model.startsWith(CLOUD_PREFIX)) {
    const rest = model.slice(CLOUD_PREFIX.length);
    const slash = rest.indexOf("/");
    if (slash <= 0 || slash === rest.length - 1) throw noModel(model);
    return { kind: "cloud", selection: `${rest.slice(0, slash)}:${rest.slice(slash + 1)}`, name: model };
  }
  const id = model.startsWith(LOCAL_PREFIX) ? model.slice(LOCAL_PREFIX.length) : model;
  return { kind: "local", id, name: model };
}

/** The name under which the model lists give a cloud selection. */
export function cloudName(selection: string): string {
  const colon = selection.indexOf(":");
  return `${CLOUD_PREFIX}${selection.slice(0, colon)}/${selection.slice(colon + 1)}`;
}

export function localName(id: string): string {
  return LOCAL_PREFIX + id;
}
