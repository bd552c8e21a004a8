// The definitions of the project's file tools as the model sees them.

import type { ToolSpec } from "../../chat";

export const MAX_READ_FILES = 6;
export const MAX_WRITE_FILES = 10;

const PATH = { type: "string", description: 'Relative to the project folder, e.g. "src/main.ts"' };
const NAME = { type: "string", description: 'The name, e.g. "login" or "UserService"' };

function spec(name: string, description: string, properties: Record<string, unknown>, required: string[]): ToolSpec {
  return { name, description, parameters: { type: "object", properties, required } };
}

export const READ_SPECS: readonly ToolSpec[] = [
  spec(
    "project_list",
    "All files of the project (or of one folder in it) with sizes. Use it first to see the layout.",
    { path: { ...PATH, description: "Only this folder (optional)" } },
    [],
  ),
  spec(
    "project_search",
    "Find text in the project's files: each matching line with its file and line number. Use it to find where something is defined or used.",
    {
      query: { type: "string", description: 'The text to find, e.g. "function login"' },
      regex: { type: "boolean", description: "The query is a regular expression (optional)" },
      path: { ...PATH, description: "Only in this folder (optional)" },
    },
    ["query"],
  ),
  spec(
    "project_read",
    `Read up to ${MAX_READ_FILES} files in one call, with line numbers. Read all the files you need together rather than one by one.`,
    {
      paths: {
        type: "array",
        items: { type: "string" },
        description: 'File paths, e.g. ["README.md", "src/main.ts"]',
      },
      start_line: { type: "number", description: "For one long file: the line to start from (optional)" },
    },
    ["paths"],
  ),
  spec(
    "project_find_symbol",
    "Where a function, class, method, type or constant is defined in the project: file and line. Use it instead of guessing a name or a file.",
    { name: NAME },
    ["name"],
  ),
  spec(
    "project_find_uses",
    "Every place a name is used (whole word), with file and line: before renaming or changing what something takes or returns.",
    { name: NAME },
    ["name"],
  ),
  spec(
    "project_library",
    "The version of a library installed in this project and its API (type definitions or its docs), from the project's own node_modules or .venv. Use it before calling a library you aren't sure of: APIs change between versions.",
    { name: { type: "string", description: 'The package, e.g. "react", "@tanstack/react-query", "requests"' } },
    ["name"],
  ),
];

export const CHANGE_SPECS: readonly ToolSpec[] = [
  spec(
    "project_edit",
    'Change a file you have read: replace exact text ("old", copied from the file without line numbers, matching once) with new text. Several edits to one file in one call.',
    {
      path: PATH,
      edits: {
        type: "array",
        description: 'In order, e.g. [{"old": "const a = 1;", "new": "const a = 2;"}]',
        items: {
          type: "object",
          properties: { old: { type: "string" }, new: { type: "string" } },
          required: ["old", "new"],
        },
      },
    },
    ["path", "edits"],
  ),
  spec(
    "project_write",
    `Write whole files: new ones (folders are made as needed), or existing ones replaced entirely. Several at once with "files" (up to ${MAX_WRITE_FILES}): write all the files of a new feature or project in one call. For small changes to an existing file use project_edit.`,
    {
      path: PATH,
      content: { type: "string", description: "The whole file" },
      files: {
        type: "array",
        description: 'Several files instead of path and content, e.g. [{"path": "src/app.py", "content": "…"}]',
        items: {
          type: "object",
          properties: { path: { type: "string" }, content: { type: "string" } },
          required: ["path", "content"],
        },
      },
    },
    [],
  ),
  spec("project_folder", "Create an empty folder (folders for new files are made by project_write).", { path: PATH }, [
    "path",
  ]),
  spec("project_move", "Rename or move a file.", { from: PATH, to: PATH }, ["from", "to"]),
  spec("project_delete", "Delete a file or folder (it goes to the Recycle Bin / Trash when applied).", { path: PATH }, [
    "path",
  ]),
];
