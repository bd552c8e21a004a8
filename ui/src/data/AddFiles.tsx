// The add-files screen: what each picked file holds, how each spreadsheet column was read (with
// the user's corrections), and the dataset they all go into.

import { useState } from "react";
import { ErrorAlert } from "../components/ErrorAlert";
import { BackIcon } from "../components/icons";
import { errorText } from "../lib/errors";
import { codePointLength } from "../lib/text";
import { countText } from "./chatScope";
import type { KnowledgeBase } from "./knowledgeBase";
import type { FilePreview } from "./knowledgeStorage";
import {
  addSummary,
  defaultDatasetName,
  KIND_CHOICES,
  pagesText,
  pickedFile,
  type PickedFile,
  type SheetPreview,
} from "./knowledgeView";
import { GatedPicture, RefusedPicture } from "../components/GatedPicture";

const SAMPLE_ROWS = 8;
const DESCRIBED_LATER = "The model in use will describe it (what it shows and any text in it) so the AI can find it.";

/** What the user chose for one sheet; `dayFirst` only once the user picked an order. */
interface SheetChoice {
  include: boolean;
  label: string;
  kinds: string[];
  dayFirst?: boolean | undefined;
}

const choiceKey = (file: PickedFile, sheet: SheetPreview) => `${file.token}:${sheet.index}`;

function startingChoice(sheet: SheetPreview): SheetChoice {
  return { include: true, label: sheet.label, kinds: sheet.columns.map((column) => column.kind) };
}

export interface AddFilesProps {
  store: KnowledgeBase;
  previews: FilePreview[];
  /** The dataset to add to at first, when one is open. */
  into?: number | undefined;
  onCancel: () => void;
  onDone: (datasetId: number) => void;
}

export function AddFiles({ store, previews, into, onCancel, onDone }: AddFilesProps) {
  const files = previews.map(pickedFile);
  const usable = files.filter((file) => file.error === null);
  const [target, setTarget] = useState<number | null>(into ?? null);
  const [name, setName] = useState(() => defaultDatasetName(files));
  const [choices, setChoices] = useState<Record<string, SheetChoice>>({});
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>();
  // Files already imported by an attempt that failed later on, and the dataset they went into, so
  // that trying again carries on instead of importing them a second time.
  const [done, setDone] = useState<{ tokens: string[]; into: number } | undefined>();

  const choiceOf = (file: PickedFile, sheet: SheetPreview) => choices[choiceKey(file, sheet)] ?? startingChoice(sheet);
  const change = (file: PickedFile, sheet: SheetPreview, next: Partial<SheetChoice>) =>
    setChoices((all) => ({ ...all, [choiceKey(file, sheet)]: { ...choiceOf(file, sheet), ...next } }));

  const rows = usable
    .flatMap((file) => file.sheets.map((sheet) => (choiceOf(file, sheet).include ? sheet.rows : 0)))
    .reduce((sum, count) => sum + count, 0);
  const what = addSummary(rows, usable.filter((file) => file.kind !== "table").length);
  const counted = store.importing?.rows ?? 0;

  const add = async () => {
    setBusy(true);
    setError(undefined);
    let datasetId = done?.into ?? target;
    const imported = [...(done?.tokens ?? [])];
    try {
      for (const file of usable) {
        if (imported.includes(file.token)) continue;
        const sheets = file.sheets.map((sheet) => {
          const choice = choiceOf(file, sheet);
          return {
            index: sheet.index,
            include: choice.include,
            label: choice.label,
            kinds: choice.kinds,
            ...(choice.dayFirst !== undefined ? { dayFirst: choice.dayFirst } : {}),
          };
        });
        const dataset = await store.import(file.token, datasetId, name, sheets);
        datasetId = dataset.id;
        imported.push(file.token);
      }
    } catch (failure) {
      if (datasetId !== null && imported.length > 0) setDone({ tokens: imported, into: datasetId });
      setError(errorText(failure, "Couldn't import"));
      setBusy(false);
      return;
    }
    setBusy(false);
    if (datasetId !== null) onDone(datasetId);
  };

  return (
    <div className="page kb-page kb-add">
      <button type="button" className="link back" disabled={busy} onClick={onCancel}>
        <BackIcon /> Knowledge base
      </button>
      <h1>Add files</h1>
      <p className="lead">
        For spreadsheets, check that each column was read right — the type decides how the AI can use it (sums need
        numbers, monthly trends need dates). Documents are split into passages the AI can search and cite.
      </p>
      <UnreadableFiles files={files} />

      <TargetPicker
        store={store}
        target={target}
        name={name}
        busy={busy}
        doneInto={done?.into}
        onTarget={setTarget}
        onName={setName}
      />

      {usable.map((file) => (
        <FileSection key={file.token} store={store} file={file} choiceOf={choiceOf} onChange={change} />
      ))}

      <ErrorAlert text={error} />
      <AddActions busy={busy} what={what} counted={counted} onAdd={() => void add()} onCancel={onCancel} />
    </div>
  );
}

function UnreadableFiles({ files }: { files: PickedFile[] }) {
  return files
    .filter((file) => file.error !== null)
    .map((file) => (
      <p key={file.token} className="error-text">
        {file.name}: {file.error}
      </p>
    ));
}

interface AddActionsProps {
  busy: boolean;
  /** What the add would bring in, empty when nothing is picked. */
  what: string;
  /** The rows counted so far by an import under way. */
  counted: number;
  onAdd: () => void;
  onCancel: () => void;
}

function AddActions({ busy, what, counted, onAdd, onCancel }: AddActionsProps) {
  return (
    <div className="kb-actions">
      <button type="button" className="primary" disabled={busy || what === ""} onClick={onAdd}>
        {busy ? `Adding… ${counted > 0 ? countText(counted, "row", "rows") : ""}`.trim() : `Add ${what}`}
      </button>
      <button type="button" className="ghost" disabled={busy} onClick={onCancel}>
        Cancel
      </button>
    </div>
  );
}

interface TargetPickerProps {
  store: KnowledgeBase;
  target: number | null;
  name: string;
  busy: boolean;
  /** The dataset an earlier, half-done attempt already imported into, which the rest must join. */
  doneInto: number | undefined;
  onTarget: (target: number | null) => void;
  onName: (name: string) => void;
}

function TargetPicker({ store, target, name, busy, doneInto, onTarget, onName }: TargetPickerProps) {
  return (
    <div className="kb-target">
      <label>
        Add to{" "}
        <select
          value={doneInto !== undefined ? String(doneInto) : target === null ? "" : String(target)}
          disabled={busy || doneInto !== undefined}
          onChange={(event) => onTarget(event.target.value === "" ? null : Number(event.target.value))}
        >
          <option value="">A new dataset</option>
          {store.datasets.map((dataset) => (
            <option key={dataset.id} value={String(dataset.id)}>
              {dataset.name}
            </option>
          ))}
        </select>
      </label>
      {target === null && doneInto === undefined && (
        <label>
          Dataset name{" "}
          <input value={name} maxLength={80} disabled={busy} onChange={(event) => onName(event.target.value)} />
        </label>
      )}
    </div>
  );
}

interface FileSectionProps {
  store: KnowledgeBase;
  file: PickedFile;
  choiceOf: (file: PickedFile, sheet: SheetPreview) => SheetChoice;
  onChange: (file: PickedFile, sheet: SheetPreview, next: Partial<SheetChoice>) => void;
}

function FileSection({ store, file, choiceOf, onChange }: FileSectionProps) {
  return (
    <section className="kb-section kb-preview">
      <h2>{file.name}</h2>
      {file.kind === "document" && file.document && <DocumentLines file={file} />}
      {file.kind === "image" && (
        <p className="kb-picture">
          {file.image ? (
            <GatedPicture source={file.image} name={file.name} />
          ) : file.imageNote ? (
            <RefusedPicture name={file.name} why={file.imageNote} />
          ) : (
            <span aria-hidden="true">🖼</span>
          )}
          Picture · {store.describer?.unavailable() ?? DESCRIBED_LATER}
        </p>
      )}
      {file.sheets.map((sheet) => (
        <SheetCard
          key={sheet.index}
          sheet={sheet}
          choice={choiceOf(file, sheet)}
          checkbox={file.kind === "document" ? "document" : file.sheets.length > 1 ? "sheet" : undefined}
          onChange={(next) => onChange(file, sheet, next)}
        />
      ))}
    </section>
  );
}

function DocumentLines({ file }: { file: PickedFile }) {
  const document = file.document!;
  const tables = file.sheets.length;
  return (
    <>
      <p className="muted">
        Document · {document.pages !== null ? `${pagesText(document.pages, document.unit)} · ` : ""}
        {countText(document.passages, "passage", "passages")} to search
        {tables > 0 ? ` · ${countText(tables, "table", "tables")} found (below)` : ""}
      </p>
      <pre className="kb-snippet">
        {document.snippet}
        {document.chars > codePointLength(document.snippet) ? " …" : ""}
      </pre>
    </>
  );
}

interface SheetCardProps {
  sheet: SheetPreview;
  choice: SheetChoice;
  /** The include checkbox, when the file offers one, and how it is worded. */
  checkbox: "document" | "sheet" | undefined;
  onChange: (next: Partial<SheetChoice>) => void;
}

function SheetCard({ sheet, choice, checkbox, onChange }: SheetCardProps) {
  const dated = sheet.columns.some((column) => column.kind === "date");
  return (
    <div className={choice.include ? "card kb-sheet" : "card kb-sheet left-out"}>
      {checkbox && (
        <label>
          <input
            type="checkbox"
            checked={choice.include}
            onChange={(event) => onChange({ include: event.target.checked })}
          />{" "}
          {checkbox === "document" ? `Also as a table: “${sheet.label}”` : `Import “${sheet.label}”`}
        </label>
      )}
      <label>
        Table name{" "}
        <input value={choice.label} maxLength={60} onChange={(event) => onChange({ label: event.target.value })} />
      </label>
      <p className="muted">
        {countText(sheet.rows, "row", "rows")} · headers on row {sheet.headerRow}
        {sheet.skipped > 0
          ? ` · ${countText(sheet.skipped, "empty or total row", "empty or total rows")} left out`
          : ""}
      </p>
      {choice.include && (
        <>
          <SampleTable sheet={sheet} choice={choice} onChange={onChange} />
          {dated && <DateOrder sheet={sheet} choice={choice} onChange={onChange} />}
        </>
      )}
    </div>
  );
}

type SheetPartProps = Omit<SheetCardProps, "checkbox">;

function SampleTable({ sheet, choice, onChange }: SheetPartProps) {
  return (
    <div className="kb-table-scroll">
      <table className="kb-sample">
        <thead>
          <tr>
            {sheet.columns.map((column, position) => {
              const kind = choice.kinds[position] ?? column.kind;
              return (
                <th key={position}>
                  <span>{column.label}</span>
                  <select
                    aria-label={`Type of ${column.label}`}
                    value={kind}
                    onChange={(event) =>
                      onChange({
                        kinds: choice.kinds.map((kept, at) => (at === position ? event.target.value : kept)),
                      })
                    }
                  >
                    {KIND_CHOICES.map(([value, label]) => (
                      <option key={value} value={value}>
                        {label}
                      </option>
                    ))}
                  </select>
                  {column.unreadable > 0 && kind === column.kind && (
                    <span className="kb-unreadable">{column.unreadable} unreadable</span>
                  )}
                </th>
              );
            })}
          </tr>
        </thead>
        <tbody>
          {sheet.sample.slice(0, SAMPLE_ROWS).map((row, at) => (
            <tr key={at}>
              {sheet.columns.map((_, position) => (
                <td key={position}>{row[position] ?? ""}</td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function DateOrder({ sheet, choice, onChange }: SheetPartProps) {
  return (
    <label>
      Dates like 05/03/2024 are{" "}
      <select
        value={(choice.dayFirst ?? sheet.dayFirst) ? "day" : "month"}
        onChange={(event) => onChange({ dayFirst: event.target.value === "day" })}
      >
        <option value="day">5 March (day first)</option>
        <option value="month">May 3 (month first)</option>
      </select>
    </label>
  );
}
