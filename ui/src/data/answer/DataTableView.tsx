// A data table inside an answer: sortable by any column, the first rows with a way to see them
// all, and the whole table copied as tab-separated text or saved as a CSV file.

import { useMemo, useState } from "react";
import { showToast } from "../../components/toasts";
import { useBusyAction } from "../../components/useBusyAction";
import { documentFiles } from "../../documents";
import { errorText } from "../../lib/errors";
import { asDataTable } from "../answerItems";
import { tableNumber } from "../chartNumbers";
import {
  csvFileBytes,
  csvFileName,
  nextSort,
  rowCountText,
  sortRows,
  tabText,
  type DataTable,
  type SortOrder,
} from "../dataTable";
import { copyWithNotice } from "./copy";
import "./answer.css";

/** The rows shown before "Show all". */
export const FIRST_ROWS = 50;
const SAVE_FAILED = "Couldn't save the table";
const grouped = new Intl.NumberFormat("en-US", { maximumFractionDigits: 0 });

export function DataTableView({ table: value }: { table: unknown }) {
  const table = useMemo(() => asDataTable(value), [value]);
  if (!table) return null;
  return <TableCard table={table} />;
}

function TableCard({ table }: { table: DataTable }) {
  const [order, setOrder] = useState<SortOrder | undefined>(undefined);
  const [all, setAll] = useState(false);
  const [saving, runSave] = useBusyAction();
  const [error, setError] = useState<string | undefined>(undefined);
  const rows = useMemo(() => sortRows(table.rows, order), [table.rows, order]);
  const shown = all ? rows : rows.slice(0, FIRST_ROWS);

  const save = () =>
    runSave(async () => {
      setError(undefined);
      try {
        const stored = await documentFiles.store(csvFileName(table.title), csvFileBytes(table.columns, rows));
        if (await documentFiles.save(stored.id, stored.name)) showToast("Saved");
      } catch (failure) {
        setError(errorText(failure, SAVE_FAILED));
      }
    });

  return (
    <section className="data-table" aria-label={table.title ?? "Data table"}>
      {table.title && <h4 className="data-table-title">{table.title}</h4>}
      <div className="data-table-scroll">
        <table className="data-grid">
          <thead>
            <tr>
              {table.columns.map((column, index) => {
                const direction = order?.column === index ? order.direction : undefined;
                return (
                  <th key={index} scope="col" aria-sort={direction ?? "none"}>
                    <button type="button" className="data-sort" onClick={() => setOrder(nextSort(order, index))}>
                      {column}
                      {direction && <span aria-hidden="true">{direction === "descending" ? " ↓" : " ↑"}</span>}
                    </button>
                  </th>
                );
              })}
            </tr>
          </thead>
          <tbody>
            {shown.map((row, rowIndex) => (
              <tr key={rowIndex}>
                {table.columns.map((_, index) => {
                  const cell = row[index] ?? null;
                  return (
                    <td key={index} className={typeof cell === "number" ? "number" : undefined}>
                      {tableNumber(cell)}
                    </td>
                  );
                })}
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      <div className="data-actions">
        {rows.length > FIRST_ROWS && (
          <button type="button" className="small-btn ghost" onClick={() => setAll((shownAll) => !shownAll)}>
            {all ? "Show fewer" : `Show all ${grouped.format(rows.length)}`}
          </button>
        )}
        <span className="data-count">{rowCountText(table.rows.length, table.truncated)}</span>
        <button
          type="button"
          className="small-btn ghost"
          onClick={() => void copyWithNotice(tabText(table.columns, rows))}
        >
          Copy
        </button>
        <button type="button" className="small-btn ghost" disabled={saving} onClick={save}>
          Save as CSV
        </button>
      </div>
      {error && (
        <p role="alert" className="data-error">
          {error}
        </p>
      )}
    </section>
  );
}
