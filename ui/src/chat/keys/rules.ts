// What the API keys page works out from what the user typed and what the registry holds: default
// names, model names, a saved connection's one-line summary and a form's starting values.

import { emptySettings, providerName, type Connection, type ConnectionKind, type ConnectionSettings } from "../models";
import { textAt, tryJson } from "../models/json";
import { TEXT } from "./texts";

/** AWS regions offered for Bedrock; the field takes any other region too. */
export const BEDROCK_REGIONS = [
  "us-east-1",
  "us-east-2",
  "us-west-2",
  "eu-central-1",
  "eu-west-1",
  "eu-west-3",
  "ap-south-1",
  "ap-northeast-1",
  "ap-southeast-2",
] as const;

/** Vertex locations offered; the field takes any other location too. */
export const VERTEX_LOCATIONS = [
  "global",
  "us",
  "eu",
  "us-central1",
  "us-east5",
  "europe-west1",
  "europe-west4",
  "asia-southeast1",
] as const;

/**
 * The name a connection gets when the user leaves the name empty. A server is named after its
 * host, without the "api." that most hosted services put in front.
 */
export function defaultName(kind: ConnectionKind, baseUrl: string): string {
  if (kind !== "custom") return providerName(kind);
  let host: string;
  try {
    host = new URL(baseUrl.trim()).hostname;
  } catch {
    return TEXT.myServer;
  }
  const name = host.startsWith("api.") ? host.slice("api.".length) : host;
  return name === "" ? TEXT.myServer : name;
}

/** The model names of a text, split at line breaks and commas, without blanks. */
export function modelNamesFrom(text: string): string[] {
  return text
    .split(/[\r\n,]/)
    .map((name) => name.trim())
    .filter((name) => name !== "");
}

/** The settings a connection form starts from. */
export function startSettings(kind: ConnectionKind, existing: Connection | undefined): ConnectionSettings {
  const settings = emptySettings();
  if (kind === "bedrock") {
    settings.bedrockAuth = "apiKey";
    settings.region = "us-east-1";
  }
  if (kind === "vertex") settings.region = "global";
  if (!existing) return settings;
  return { ...settings, ...existing.settings, models: [...existing.settings.models] };
}

function plural(count: number, word: string): string {
  return `${count} ${word}${count === 1 ? "" : "s"}`;
}

/** The small line under a saved connection's name. */
export function connectionSummary(connection: Connection): string {
  const settings = connection.settings;
  switch (connection.kind) {
    case "custom":
      return connection.hasKey ? settings.baseUrl : `${settings.baseUrl} · no key`;
    case "azure":
      return `${settings.baseUrl} · ${plural(settings.models.length, "deployment")}`;
    case "bedrock": {
      const signIn = settings.bedrockAuth === "accessKey" ? `access key ${settings.accessKeyId}` : "Bedrock API key";
      return `${providerName("bedrock")} · ${settings.region} · ${signIn}`;
    }
    case "vertex":
      return `${settings.projectId} · ${settings.region} · ${settings.clientEmail}`;
    default:
      return "";
  }
}

/** The project id a service account's key file names, when it names one. */
export function keyFileProject(text: string): string | undefined {
  const project = textAt(tryJson(text), "project_id")?.trim();
  return project !== "" ? project : undefined;
}
