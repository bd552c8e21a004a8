// What the model is told about each data tool: its description and parameters. The table tools
// come first, then the document tools, then the note tools; a chat is offered the groups its data
// can use.

import type { ToolSpec } from "../chat";

export const TABLE_TOOL_SPECS: readonly ToolSpec[] = [
  {
    name: "query_data",
    description: "Run one read-only SQLite SELECT over the user's tables and get the rows back. Aggregate in SQL.",
    parameters: {
      type: "object",
      properties: {
        sql: { type: "string", description: "One SELECT statement using only the listed tables and columns" },
        show_table: {
          type: "boolean",
          description: "Show the result as a table in the answer (when the user wants a list or table)",
        },
        title: {
          type: "string",
          description: 'Short title for the table, e.g. "Top 10 clients by revenue, FY 2025-26"',
        },
      },
      required: ["sql"],
    },
  },
  {
    name: "make_chart",
    description:
      "Draw a chart in the answer from a SELECT: first column = x axis (e.g. month), other number columns = series. Three columns x, group, value draw one series per group.",
    parameters: {
      type: "object",
      properties: {
        sql: { type: "string", description: "SELECT returning the x column first, then numbers" },
        kind: { type: "string", enum: ["line", "bar", "area", "scatter"] },
        title: { type: "string" },
        unit: {
          type: "string",
          enum: ["money", "percent"],
          description: "How the values are written, if money or a percentage",
        },
      },
      required: ["sql", "kind", "title"],
    },
  },
  {
    name: "forecast",
    description:
      "Forecast a total over time (revenue per month, new clients per quarter…). The SQL returns two columns, the period and the total, oldest first, e.g. SELECT strftime('%Y-%m', date) AS month, SUM(amount) FROM sales GROUP BY month ORDER BY month. Tries several methods, keeps the one that predicted the past best, and gives a likely range.",
    parameters: {
      type: "object",
      properties: {
        sql: { type: "string" },
        horizon: { type: "number", description: "How many periods ahead, e.g. 3 for the next three months" },
        title: { type: "string", description: 'What is forecast, e.g. "Monthly revenue"' },
        save_as: {
          type: "string",
          description:
            "Name to keep this forecast under in Knowledge base → Models, when the user wants to keep or reuse it",
        },
      },
      required: ["sql", "horizon", "title"],
    },
  },
  {
    name: "train_model",
    description:
      'Train a prediction model on one table: yes/no (will a lead convert?) or an amount (what will a deal be worth?). Rows whose outcome is empty or in "ignore" are not learned from; score them later with predict.',
    parameters: {
      type: "object",
      properties: {
        name: { type: "string", description: 'e.g. "Lead conversion"' },
        table: { type: "string" },
        target: { type: "string", description: "The column to predict" },
        positive: { type: "string", description: 'For a text column: the value that means yes, e.g. "Won"' },
        ignore: {
          type: "array",
          items: { type: "string" },
          description: 'Values meaning "not decided yet", e.g. ["Open"]',
        },
        features: {
          type: "array",
          items: { type: "string" },
          description: "Only these columns as inputs (default: all usable)",
        },
      },
      required: ["name", "table", "target"],
    },
  },
  {
    name: "predict",
    description:
      "Score rows with a trained model (from train_model or the listed trained models): the chance of yes, or the predicted amount. Default rows: those whose outcome is not known yet.",
    parameters: {
      type: "object",
      properties: {
        model: { type: "string", description: "The model name" },
        sql: {
          type: "string",
          description: "Optional SELECT of the rows to score (must include the model's input columns)",
        },
        limit: { type: "number", description: "How many of the highest-scored rows to show (default 20)" },
      },
      required: ["model"],
    },
  },
];

export const DOCUMENT_TOOL_SPECS: readonly ToolSpec[] = [
  {
    name: "search_documents",
    description:
      "Search the user's documents and pictures (PDF, Word, slides, text, described images) for passages about something. Use keywords the document would contain.",
    parameters: {
      type: "object",
      properties: {
        query: {
          type: "string",
          description: 'Keywords, e.g. "refund period days" or "payment terms advance"',
        },
      },
      required: ["query"],
    },
  },
  {
    name: "read_document",
    description:
      "Read one of the user's documents in order, from the start or from a passage number: to summarize it, go through it, list what it covers, or when search_documents finds nothing useful.",
    parameters: {
      type: "object",
      properties: {
        document: {
          type: "string",
          description:
            'The document name as listed, e.g. "Answer.pdf" (may be left out when the chat has one document)',
        },
        from: {
          type: "number",
          description: "Passage number to continue from (given at the end of the previous read)",
        },
      },
      required: [],
    },
  },
];

export const NOTE_TOOL_SPECS: readonly ToolSpec[] = [
  {
    name: "note_data",
    description:
      "Save a lasting fact about what the user's data means (a definition, rule or correction), used in future chats about this data.",
    parameters: {
      type: "object",
      properties: {
        text: {
          type: "string",
          description: 'e.g. "Region North includes Delhi" or "Revenue means invoice amount before GST"',
        },
        dataset: { type: "string", description: "The dataset name, when the chat has more than one" },
      },
      required: ["text"],
    },
  },
  {
    name: "update_note",
    description: "Replace a saved data note whose fact has changed.",
    parameters: {
      type: "object",
      properties: { id: { type: "number" }, text: { type: "string" } },
      required: ["id", "text"],
    },
  },
  {
    name: "forget_note",
    description: "Delete a saved data note the user says is wrong.",
    parameters: {
      type: "object",
      properties: { id: { type: "number" } },
      required: ["id"],
    },
  },
];
