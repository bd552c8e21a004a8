// The questions an empty chat suggests for the documents and tables of its knowledge scope.

export interface KnowledgeColumn {
  name: string;
  label?: string | undefined;
  kind: string;
}

export interface KnowledgeTable {
  name: string;
  label?: string | undefined;
  columns: KnowledgeColumn[];
}

export interface KnowledgeDocument {
  name: string;
  /** How many passages the document was cut into. */
  passages: number;
}

export interface KnowledgeDataset {
  documents: KnowledgeDocument[];
  tables: KnowledgeTable[];
}

const MAX_QUESTIONS = 3;
const DATE_KINDS = ["date", "datetime"];
const VALUE_KINDS = ["integer", "number", "money", "percent"];
// Numbers that name things rather than measure them: "customer_id", "zip_code", "invoice_no".
const IDENTIFIER = /(^|_)(id|code|no)$/i;

function valueColumn(table: KnowledgeTable): KnowledgeColumn | undefined {
  return (
    table.columns.find((column) => column.kind === "money") ??
    table.columns.find((column) => VALUE_KINDS.includes(column.kind) && !IDENTIFIER.test(column.name))
  );
}

export function starterQuestions(datasets: readonly KnowledgeDataset[]): string[] {
  const questions: string[] = [];
  const documents = datasets.flatMap((dataset) => dataset.documents).filter((document) => document.passages > 0);
  const first = documents[0];
  if (first && documents.length === 1) {
    questions.push(
      `Summarize ${first.name}`,
      "What are the key points?",
      "Which dates, amounts or deadlines does it mention?",
    );
  } else if (first) {
    questions.push(`Summarize ${first.name}`, "What topics do these documents cover?");
  }
  const tables = datasets.flatMap((dataset) => dataset.tables);
  for (const table of tables) {
    if (questions.length >= MAX_QUESTIONS) break;
    const tableName = table.label || table.name;
    const hasDate = table.columns.some((column) => DATE_KINDS.includes(column.kind));
    const value = valueColumn(table);
    questions.push(
      hasDate && value ? `Show ${value.label || value.name} by month in ${tableName}` : `What is in ${tableName}?`,
    );
  }
  if (tables.length > 0 && questions.length < MAX_QUESTIONS) questions.push("What stands out in this data?");
  return questions.slice(0, MAX_QUESTIONS);
}
