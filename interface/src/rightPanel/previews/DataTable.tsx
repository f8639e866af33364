// A table of texts in a scrolling area: the CSV and workbook previews. An
// empty header shows its column's spreadsheet name; a table cut short of its
// rows says how many it shows.

import { useI18n } from "../../i18n";

/**
 * Most cells drawn at once: beyond this the page spends seconds laying the
 * table out. Rows past it are cut (and the notice tells); a header row wider
 * than it is cut to it.
 */
export const TABLE_CELL_LIMIT = 250_000;

/** The spreadsheet name of a column counted from 0: A to Z, then AA, AB, ... */
export function columnName(index: number): string {
  let name = "";
  for (let n = index + 1; n > 0; n = Math.floor((n - 1) / 26)) name = String.fromCharCode(65 + ((n - 1) % 26)) + name;
  return name;
}

export interface DataTableProps {
  headers: string[];
  rows: string[][];
  /** The rows the source holds, when more than `rows`. */
  totalRows?: number;
}

export function DataTable({ headers, rows, totalRows }: DataTableProps) {
  const { t, plural } = useI18n();
  if (headers.length === 0 && rows.length === 0) {
    return (
      <div data-slot="data-table-empty" className="flex h-full min-h-32 items-center justify-center text-sm text-(--tarnix-text-tertiary)">
        {t.panel.csvNoData}
      </div>
    );
  }
  const columns = Math.min(headers.length, TABLE_CELL_LIMIT);
  const shownRows = columns === 0 ? rows : rows.slice(0, Math.floor(TABLE_CELL_LIMIT / columns));
  const total = Math.max(totalRows ?? rows.length, rows.length);
  const drawnHeaders = columns === headers.length ? headers : headers.slice(0, columns);
  return (
    <div data-slot="data-table" className="flex h-full min-h-0 flex-col">
      {total > shownRows.length && (
        <p data-slot="data-table-notice" className="shrink-0 border-b border-(--tarnix-border) px-3 py-1.5 text-xs text-(--tarnix-text-secondary)">
          {plural(t.panel.xlsxRowsShowing, total, { shown: shownRows.length, total })}
        </p>
      )}
      <div data-slot="data-table-scroll" className="min-h-0 flex-1 overflow-auto">
        <table className="border-collapse text-xs">
          <thead className="sticky top-0 bg-(--tarnix-bg-muted)">
            <tr>
              {drawnHeaders.map((header, c) => (
                <th key={c} className="border border-(--tarnix-border) px-2 py-1 text-left font-medium whitespace-nowrap">
                  {header === "" ? columnName(c) : header}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {shownRows.map((row, r) => (
              <tr key={r} className={r % 2 === 0 ? "bg-(--tarnix-bg-base)" : "bg-(--tarnix-bg-muted)"}>
                {drawnHeaders.map((_, c) => (
                  <td key={c} className="border border-(--tarnix-border) px-2 py-1 align-top whitespace-pre-wrap">
                    {row[c] ?? ""}
                  </td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </div>
  );
}
