// The test details of an answer: the app, the model and what the answer ran with and took, as
// lines of text that a user pastes into a report.

import type { ChatEntry, RequestTiming } from "../engine";

export interface AboutApp {
  name: string;
  /** The running version; undefined when it cannot be read. */
  version: string | undefined;
  /** The browser's platform string. */
  platform: string;
}

const GROUPED = new Intl.NumberFormat("en-US");

function asNumber(value: unknown): number | undefined {
  return typeof value === "number" && Number.isFinite(value) ? value : undefined;
}

/** Seconds and sizes: one decimal at most, without trailing zeros. */
function oneDecimal(value: number): string {
  return String(Math.round(value * 10) / 10);
}

/** A token count of a size setting: whole 1,024s with "K" from 1,024 on, "?" when missing. */
function tokenSize(value: unknown): string {
  const tokens = asNumber(value);
  if (tokens === undefined) return "?";
  return tokens >= 1024 ? `${Math.round(tokens / 1024)}K` : String(tokens);
}

// The local model's file, quantisation, size and digest, those that are known.
function modelFileDetails(model: unknown): string {
  if (typeof model === "string") return model;
  if (typeof model !== "object" || model === null) return "";
  const fields = model as Record<string, unknown>;
  const parts: string[] = [];
  if (typeof fields.file === "string") parts.push(fields.file);
  const quantisation = fields.quantisation ?? fields.quant;
  if (typeof quantisation === "string") parts.push(quantisation);
  const size = asNumber(fields.sizeGB);
  if (size !== undefined) parts.push(`${oneDecimal(size)} GB`);
  if (typeof fields.sha256 === "string") parts.push(`sha256 ${fields.sha256}`);
  return parts.join(", ");
}

function samplingLine(sampling: unknown): string | undefined {
  if (typeof sampling !== "object" || sampling === null) return undefined;
  const fields = sampling as Record<string, unknown>;
  const value = (...names: string[]) => String(names.map((name) => fields[name]).find((v) => v !== undefined) ?? "?");
  return (
    `Sampling: temperature ${value("temperature")} · top_p ${value("topP", "top_p")} · top_k ${value("topK", "top_k")}` +
    ` · min_p ${value("minP", "min_p")} · repeat ${value("repeatPenalty", "repeat_penalty", "repeat")}`
  );
}

function timeLine(entry: ChatEntry): string | undefined {
  const parts: string[] = [];
  const firstToken = asNumber(entry.firstTokenSeconds);
  const firstShown = asNumber(entry.firstShownSeconds);
  const total = asNumber(entry.totalSeconds);
  if (firstToken !== undefined) parts.push(`first token ${oneDecimal(firstToken)} s`);
  if (firstShown !== undefined && (firstToken === undefined || oneDecimal(firstShown) !== oneDecimal(firstToken))) {
    parts.push(`first shown ${oneDecimal(firstShown)} s`);
  }
  if (total !== undefined) parts.push(`total ${oneDecimal(total)} s`);
  const stats = entry.stats;
  if (stats && stats.tokens > 1 && stats.seconds > 0)
    parts.push(`${oneDecimal(stats.tokens / stats.seconds)} tokens/s`);
  return parts.length > 0 ? `Time: ${parts.join(" · ")}` : undefined;
}

function requestText(request: RequestTiming): string {
  const count = (value: unknown) => GROUPED.format(asNumber(value) ?? 0);
  const readMs = asNumber(request.readMs);
  const seconds = readMs !== undefined ? ` (${oneDecimal(readMs / 1000)} s)` : "";
  return `read ${count(request.readTokens)}${seconds} + ${count(request.cachedTokens)} cached, wrote ${count(request.writeTokens)}`;
}

/** The test details of `entry`, lines joined by line feeds. */
export function testDetails(entry: ChatEntry, about: AboutApp): string {
  let head = about.version ? `${about.name} ${about.version}` : about.name;
  if (about.platform) head += ` · ${about.platform}`;
  const lines = [head];

  const details = modelFileDetails(entry.run?.model);
  lines.push(`Model: ${entry.modelName ?? "unknown"}${details ? ` (${details})` : ""}${entry.cloud ? " · cloud" : ""}`);

  const run = entry.run;
  if (run) {
    if (run.contextTokens !== undefined || run.maxTokens !== undefined) {
      lines.push(`Context: ${tokenSize(run.contextTokens)} · reply limit ${tokenSize(run.maxTokens)} tokens`);
    }
    const thinking = run.think === "auto" ? "Automatic (on)" : run.think === "on" ? "On" : "Off";
    const thought = asNumber(entry.thoughtSeconds);
    lines.push(`Thinking: ${thinking}${thought !== undefined ? ` · thought ${oneDecimal(thought)} s` : ""}`);
    const sampling = samplingLine(run.sampling);
    if (sampling) lines.push(sampling);
  }

  const time = timeLine(entry);
  if (time) lines.push(time);
  if (entry.usage) lines.push(`Tokens: prompt ${entry.usage.promptTokens} · answer ${entry.usage.completionTokens}`);
  const requests = entry.requests ?? [];
  if (requests.length > 0) lines.push(`Requests: ${requests.length} · ${requests.map(requestText).join(" | ")}`);
  return lines.join("\n");
}
