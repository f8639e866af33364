/**
 * The text of a workbook for the model: every sheet in workbook order, its
 * first 500 rows with the cells of a row joined by tabs, and a line for the
 * rows left out. Used by the sheet worker; kept apart from it so the rules
 * can be checked without one.
 */

import * as XLSX from "@e965/xlsx";
import { readZipEntries, type ZipLimits } from "./zipEntries";

/** Rows listed per sheet. */
export const SHEET_ROW_LIMIT = 500;

/** An .xlsx is a zip; its parts together may inflate to at most this much before the sheet library sees them. */
export const SHEET_ZIP_LIMITS: ZipLimits = { maxEntryBytes: 96 * 1024 * 1024, maxTotalBytes: 128 * 1024 * 1024 };

/** The lines of one sheet: its heading, the listed rows, and the count of rows left out. */
export function sheetLines(name: string, rows: unknown[][], totalRows: number): string[] {
  const lines = [`=== Sheet: ${name} ===`];
  for (const row of rows.slice(0, SHEET_ROW_LIMIT)) lines.push(row.map((cell) => cellText(cell)).join("\t"));
  if (totalRows > SHEET_ROW_LIMIT) lines.push(`[... ${totalRows - SHEET_ROW_LIMIT} more rows omitted ...]`);
  return lines;
}

function cellText(cell: unknown): string {
  if (cell === null || cell === undefined) return "";
  if (cell instanceof Date) return cell.toISOString();
  return String(cell);
}

/**
 * The workbook's text. Only the listed rows (and one more) are parsed; the
 * count of all rows comes from the sheet's full range. A zip workbook is
 * measured first, so parts that inflate beyond the limits are refused before
 * the sheet library inflates them.
 */
export function workbookText(data: Uint8Array, limits: ZipLimits = SHEET_ZIP_LIMITS): string {
  if (data.length >= 4 && data[0] === 0x50 && data[1] === 0x4b) readZipEntries(data, () => true, limits, false);
  const workbook = XLSX.read(data, { type: "array", sheetRows: SHEET_ROW_LIMIT + 1, dense: true, cellHTML: false });
  const lines: string[] = [];
  for (const name of workbook.SheetNames) {
    const sheet = workbook.Sheets[name];
    if (!sheet) continue;
    const rows = XLSX.utils.sheet_to_json<unknown[]>(sheet, { header: 1, defval: "", blankrows: true });
    const full = (sheet["!fullref"] as string | undefined) ?? sheet["!ref"];
    const range = full ? XLSX.utils.decode_range(full) : null;
    const totalRows = range ? range.e.r - range.s.r + 1 : rows.length;
    lines.push(...sheetLines(name, rows, Math.max(totalRows, rows.length)));
  }
  return lines.join("\n");
}
