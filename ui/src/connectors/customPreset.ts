// The preset of a server the user added: its own tools offered under names of their own, reading
// tools asked once and changing tools on a review card, or, for a server with many tools, three
// catalogue tools through which the model looks the tools up and runs them.

import { codePointLength, cutCodePoints } from "../lib/text";
import { clip, isFields } from "./format";
import type { CheckResult, Preset, ReviewField, ServerTool, ToolDefinition } from "./types";

/** Servers with more tools than this are offered through the catalogue tools. */
export const TOOL_THRESHOLD = 12;
const NAME_LENGTH = 64;
const DESTRUCTIVE_NOTE = "The server says this may delete or overwrite data.";

type Fields = Record<string, unknown>;

/** A tool or argument name as words: "listOpenItems" and "list_open-items" become "List open items". */
export function readableName(name: string): string {
  const spaced = name
    .replace(/([a-z0-9])([A-Z])/g, "$1 $2")
    .replace(/[_\-./\s]+/g, " ")
    .trim()
    .toLowerCase();
  return spaced.charAt(0).toUpperCase() + spaced.slice(1);
}

/** A tool's title: its own, or its name made readable. */
export function toolTitle(tool: ServerTool): string {
  const own = tool.title?.trim() ?? "";
  return own !== "" ? own : readableName(tool.name);
}

/** The first paragraph of a description on one line, at most `limit` characters. */
export function shorten(description: string, limit: number): string {
  const paragraph = description.trim().split(/\n\s*\n/)[0] ?? "";
  return clip(paragraph, limit);
}

function hostOf(address: string): string {
  try {
    return new URL(address).host || address;
  } catch {
    return address;
  }
}

/** The tool names of a server's tools, in order: "{slug}__{name}", unique and at most 64 characters. */
export function toolNames(slug: string, names: readonly string[]): string[] {
  const taken = new Set<string>();
  return names.map((name) => {
    const base = `${slug}__${name.replace(/[^A-Za-z0-9_-]/g, "_")}`.slice(0, NAME_LENGTH);
    let chosen = base;
    for (let number = 2; taken.has(chosen); number += 1) {
      const suffix = String(number);
      chosen = base.slice(0, NAME_LENGTH - suffix.length) + suffix;
    }
    taken.add(chosen);
    return chosen;
  });
}

/** The first two plain argument values, as ": "a", 2", or nothing. */
export function argumentSummary(args: Fields): string {
  const values: string[] = [];
  for (const value of Object.values(args)) {
    if (values.length === 2) break;
    if (typeof value === "string")
      values.push(`"${codePointLength(value) > 40 ? `${cutCodePoints(value, 39)}…` : value}"`);
    else if (typeof value === "number" || typeof value === "boolean") values.push(String(value));
  }
  return values.length > 0 ? `: ${values.join(", ")}` : "";
}

function properties(schema: unknown): [string, Fields][] {
  if (!isFields(schema) || !isFields(schema.properties)) return [];
  return Object.entries(schema.properties).map(([name, property]) => [name, isFields(property) ? property : {}]);
}

/** The tool's input schema as the model gets it: an object schema without "$schema". */
export function parametersOf(schema: unknown): Fields {
  const own = isFields(schema) ? { ...schema } : {};
  delete own.$schema;
  return { ...own, type: "object", properties: isFields(own.properties) ? own.properties : {} };
}

function firstType(property: Fields): string | undefined {
  const type = property.type;
  if (typeof type === "string") return type;
  if (Array.isArray(type)) return type.find((name): name is string => typeof name === "string" && name !== "null");
  return undefined;
}

function isPlainTextList(property: Fields): boolean {
  const items = property.items;
  return isFields(items) && firstType(items) === "string" && items.enum === undefined;
}

/** The review card's fields for a schema's properties, in schema order. */
export function schemaFields(schema: unknown): ReviewField[] {
  const required = isFields(schema) && Array.isArray(schema.required) ? schema.required : [];
  return properties(schema).map(([name, property]) => {
    const ownTitle = typeof property.title === "string" ? property.title.trim() : "";
    const field: ReviewField = { arg: name, label: ownTitle !== "" ? ownTitle : readableName(name) };
    if (!required.includes(name)) field.optional = true;
    const type = firstType(property);
    const choices = property.enum;
    if (Array.isArray(choices) && choices.length > 0 && choices.every((choice) => typeof choice === "string")) {
      field.choices = choices as string[];
    } else if (type === "boolean") field.choices = ["yes", "no"];
    else if (type === "number" || type === "integer") field.number = true;
    else if (type === "array" && isPlainTextList(property)) field.list = true;
    else if (type !== "string") {
      field.json = true;
      field.multiline = true;
    }
    return field;
  });
}

function changeNote(tool: ServerTool, args: Fields): string | undefined {
  const named = new Set(properties(tool.inputSchema).map(([name]) => name));
  const extra = Object.fromEntries(Object.entries(args).filter(([name]) => !named.has(name)));
  const parts: string[] = [];
  if (tool.destructive) parts.push(DESTRUCTIVE_NOTE);
  if (Object.keys(extra).length > 0) parts.push(`Also sent: ${JSON.stringify(extra)}`);
  return parts.length > 0 ? parts.join(" ") : undefined;
}

function directTool(tool: ServerTool, name: string): ToolDefinition {
  const title = toolTitle(tool);
  const definition: ToolDefinition = {
    name,
    description: shorten(tool.description.trim() !== "" ? tool.description : title, 300),
    parameters: parametersOf(tool.inputSchema),
    uses: [tool.name],
    describe: (args) => `${title}${argumentSummary(args)}`,
    calls: (args) => [{ name: tool.name, args }],
  };
  if (!tool.readOnly) {
    definition.review = {
      confirm: "Run",
      fields: schemaFields(tool.inputSchema),
      note: (args) => changeNote(tool, args),
    };
  }
  return definition;
}

interface CatalogueEntry {
  name: string;
  tool: ServerTool;
  parameters: Fields;
}

function catalogueTools(slug: string, name: string, entries: CatalogueEntry[]): ToolDefinition[] {
  const find = (wanted: string): CatalogueEntry | undefined =>
    entries.find((entry) => entry.name === wanted) ?? entries.find((entry) => entry.tool.name === wanted);
  const kind = (entry: CatalogueEntry): string => (entry.tool.readOnly ? "reads" : "changes");

  const details = (wanted: string): string => {
    const entry = find(wanted);
    if (!entry) return `${wanted}: no such tool.`;
    const how = entry.tool.readOnly ? `reads: run with ${slug}__read` : `changes: run with ${slug}__do`;
    const json = JSON.stringify(entry.parameters);
    const shown = json.length > 2_400 ? `${json.slice(0, 2_400)}…` : json;
    return `${entry.name} (${how})\n${shorten(entry.tool.description, 1_200)}\nArguments: ${shown}`;
  };

  const wantedNames = (args: Fields): string[] => {
    const names = typeof args.names === "string" ? [args.names] : Array.isArray(args.names) ? args.names : [];
    return names.filter((item): item is string => typeof item === "string" && item.trim() !== "").map((n) => n.trim());
  };

  const list: ToolDefinition = {
    name: `${slug}__tools`,
    description: `List ${name}'s tools, or with names, give those tools' details and arguments.`,
    parameters: {
      type: "object",
      properties: {
        names: {
          type: "array",
          items: { type: "string" },
          description: "Tools to give the details of; leave out for the whole list.",
        },
      },
    },
    uses: [],
    free: true,
    describe: (args) => {
      const names = wantedNames(args);
      return names.length > 0 ? `Look at ${name} tools ${names.join(", ")}` : `List ${name}'s tools`;
    },
    run: async (args, context) => {
      const names = wantedNames(args);
      const whole =
        names.length > 0
          ? names.map(details).join("\n\n")
          : entries
              .map((entry) => `- ${entry.name} (${kind(entry)}): ${shorten(entry.tool.description, 120)}`)
              .join("\n");
      return whole.length > context.budget ? `${whole.slice(0, Math.max(0, context.budget - 1))}…` : whole;
    },
  };

  const runner = (reads: boolean): ToolDefinition => {
    const what = reads ? "that only reads" : "that changes something";
    const check = (args: Fields): CheckResult => {
      const wanted = typeof args.tool === "string" ? args.tool.trim() : "";
      const entry = find(wanted);
      if (!entry) return { refused: `There is no ${name} tool named "${wanted}". Call ${slug}__tools to see them.` };
      if (reads && !entry.tool.readOnly)
        return { refused: `${entry.name} changes something: run it with ${slug}__do.` };
      if (!reads && entry.tool.readOnly) return { refused: `${entry.name} only reads: run it with ${slug}__read.` };
      let given = args.arguments;
      if (given === undefined || given === null || (typeof given === "string" && given.trim() === "")) given = {};
      if (typeof given === "string") {
        try {
          given = JSON.parse(given) as unknown;
        } catch {
          given = undefined;
        }
      }
      if (!isFields(given)) {
        return {
          refused: `The arguments of ${entry.name} must be a JSON object. Call ${slug}__tools with its name to see them.`,
        };
      }
      return { args: { tool: entry.name, arguments: given } };
    };
    const entryOf = (args: Fields): CatalogueEntry | undefined => find(String(args.tool));
    const argumentsOf = (args: Fields): Fields => (isFields(args.arguments) ? args.arguments : {});
    const definition: ToolDefinition = {
      name: `${slug}__${reads ? "read" : "do"}`,
      description: reads
        ? `Run a ${name} tool that only reads.`
        : `Run a ${name} tool that changes something; the user sees it first.`,
      parameters: {
        type: "object",
        properties: {
          tool: { type: "string", description: `The name of a ${name} tool ${what}, as ${slug}__tools lists it.` },
          arguments: { type: "object", description: `Its arguments, as ${slug}__tools shows them.` },
        },
        required: ["tool"],
      },
      uses: [],
      check,
      describe: (args) => {
        const entry = entryOf(args);
        return `${entry ? toolTitle(entry.tool) : String(args.tool)}${argumentSummary(argumentsOf(args))}`;
      },
      calls: (args) => {
        const entry = entryOf(args);
        return entry ? [{ name: entry.tool.name, args: argumentsOf(args) }] : [];
      },
    };
    if (!reads) {
      definition.review = {
        confirm: "Run",
        fields: [
          { arg: "tool", label: "Tool", readOnly: true },
          { arg: "arguments", label: "Details", json: true, multiline: true },
        ],
        note: (args) => {
          const entry = entryOf(args);
          if (!entry) return undefined;
          const parts = [shorten(entry.tool.description, 300), entry.tool.destructive ? DESTRUCTIVE_NOTE : ""];
          const note = parts.filter((part) => part !== "").join(" ");
          return note === "" ? undefined : note;
        },
      };
    }
    return definition;
  };

  return [list, runner(true), runner(false)];
}

/** The preset of a server the user added, offered under `slug`. */
export function generatedPreset(
  slug: string,
  name: string,
  address: string,
  key: string,
  tools: readonly ServerTool[],
  threshold: number = TOOL_THRESHOLD,
): Preset {
  const host = hostOf(address);
  const titles = tools.slice(0, 5).map((tool) => toolTitle(tool).toLowerCase());
  const about = `${tools.length} tools on ${host}${titles.length > 0 ? `, such as ${titles.join(", ")}` : ""}`;
  const names = toolNames(
    slug,
    tools.map((tool) => tool.name),
  );
  const many = tools.length > threshold;
  const guide = many
    ? `It has ${tools.length} tools: call ${slug}__tools to see them and their arguments, then ${slug}__read to run one that only reads or ${slug}__do for one that changes something.`
    : "Its tools are as the server describes them.";
  return {
    id: slug,
    name,
    about,
    tools: many
      ? catalogueTools(
          slug,
          name,
          tools.map((tool, index) => ({ name: names[index]!, tool, parameters: parametersOf(tool.inputSchema) })),
        )
      : tools.map((tool, index) => directTool(tool, names[index]!)),
    hint: `${name} is a server the user added (${host}). ${guide} The user sees every change on a card first and may edit it.`,
    permission: key,
  };
}
