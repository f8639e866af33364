/**
 * Workbooks read in the sheet worker, kept apart from it so the rules can be
 * checked without one: the text of a workbook for the model (every sheet in
 * workbook order, its first 500 rows with the cells of a row joined by tabs,
 * and a line for the rows left out), and the tables the panel shows.
 */

import * as XLSX from "@e965/xlsx";
import { measureZipArchive, type ZipLimits } from "./zipEntries";

/** Rows listed per sheet. */
export const SHEET_ROW_LIMIT = 500;

/** Data rows kept per sheet for the panel's tables. */
export const TABLE_ROW_LIMIT = 1000;

/**
 * Cells converted per workbook for the panel's tables. A sheet's range can
 * claim far more cells than the file holds (A1:XFD1000 is 16 million), and
 * each becomes a text; rows past this are cut.
 */
export const WORKBOOK_CELL_LIMIT = 1_000_000;

/** An .xlsx is a zip; its parts together may inflate to at most this much before the sheet library sees them. */
export const SHEET_ZIP_LIMITS: ZipLimits = { maxEntryBytes: 96 * 1024 * 1024, maxTotalBytes: 128 * 1024 * 1024 };

/** The lines of one sheet: its heading, the listed rows, and the count of rows left out. */
export function sheetLines(name: string, rows: unknown[][], totalRows: number): string[] {
  const lines = [`=== Sheet: ${name} ===`];
  for (const row of rows.slice(0, SHEET_ROW_LIMIT)) lines.push(row.map((cell) => cellText(cell)).join("\t"));
  if (totalRows > SHEET_ROW_LIMIT) lines.push(`[... ${totalRows - SHEET_ROW_LIMIT} more rows omitted ...]`);
  return lines;
}

export function cellText(cell: unknown): string {
  if (cell === null || cell === undefined) return "";
  if (cell instanceof Date) return cell.toISOString();
  return String(cell);
}

/**
 * Reads the workbook, parsing at most `sheetRows` rows of each sheet. A zip
 * workbook is measured first, so parts that inflate beyond the limits are
 * refused before the sheet library inflates them.
 */
function readWorkbook(data: Uint8Array, limits: ZipLimits, sheetRows: number): XLSX.WorkBook {
  if (data.length >= 4 && data[0] === 0x50 && data[1] === 0x4b) measureZipArchive(data, limits);
  return XLSX.read(data, { type: "array", sheetRows, dense: true, cellHTML: false });
}

/** The rows of the sheet's full range, not only of the rows parsed; 0 for an empty sheet. */
function fullRowCount(sheet: XLSX.WorkSheet): number {
  const full = (sheet["!fullref"] as string | undefined) ?? sheet["!ref"];
  if (!full) return 0;
  const range = XLSX.utils.decode_range(full);
  return range.e.r - range.s.r + 1;
}

/** The workbook's text. Only the listed rows (and one more) are parsed; the count of all rows comes from the sheet's full range. */
export function workbookText(data: Uint8Array, limits: ZipLimits = SHEET_ZIP_LIMITS): string {
  const workbook = readWorkbook(data, limits, SHEET_ROW_LIMIT + 1);
  const lines: string[] = [];
  for (const name of workbook.SheetNames) {
    const sheet = workbook.Sheets[name];
    if (!sheet) continue;
    const rows = XLSX.utils.sheet_to_json<unknown[]>(sheet, { header: 1, defval: "", blankrows: true });
    lines.push(...sheetLines(name, rows, Math.max(fullRowCount(sheet), rows.length)));
  }
  return lines.join("\n");
}

/** What the sheet worker is asked: the workbook's text for the model, or its tables for the panel. */
export interface SheetRequest {
  data: Uint8Array;
  as: "text" | "tables";
}

/** One sheet as the panel shows it: the first row as headers, then data rows; `totalRows` counts all data rows. */
export interface SheetTable {
  name: string;
  headers: string[];
  rows: string[][];
  totalRows: number;
}

/**
 * Every sheet in workbook order as a table of texts, at most 1,000 data rows
 * each and at most `cellLimit` cells in all (later rows are cut first, so a
 * very wide sheet keeps fewer rows). Only the rows kept are parsed.
 */
export function workbookTables(data: Uint8Array, limits: ZipLimits = SHEET_ZIP_LIMITS, cellLimit = WORKBOOK_CELL_LIMIT): SheetTable[] {
  const workbook = readWorkbook(data, limits, TABLE_ROW_LIMIT + 1);
  const tables: SheetTable[] = [];
  let cells = 0;
  for (const name of workbook.SheetNames) {
    const sheet = workbook.Sheets[name];
    const ref = sheet?.["!ref"];
    if (!sheet || !ref) {
      tables.push({ name, headers: [], rows: [], totalRows: 0 });
      continue;
    }
    const range = XLSX.utils.decode_range(ref);
    const width = range.e.c - range.s.c + 1;
    const budget = Math.max(0, cellLimit - cells);
    // The header row always comes, cut to the budget when it alone is wider.
    const taken = Math.max(1, Math.min(range.e.r - range.s.r + 1, Math.floor(budget / width)));
    const cut = {
      s: range.s,
      e: { r: range.s.r + taken - 1, c: range.s.c + Math.min(width, Math.max(1, budget)) - 1 },
    };
    const rows = XLSX.utils.sheet_to_json<unknown[]>(sheet, { header: 1, defval: "", blankrows: true, range: cut });
    cells += taken * (cut.e.c - cut.s.c + 1);
    const [first, ...rest] = rows;
    tables.push({
      name,
      headers: (first ?? []).map(cellText),
      rows: rest.slice(0, TABLE_ROW_LIMIT).map((row) => row.map(cellText)),
      totalRows: Math.max(fullRowCount(sheet), rows.length) - 1,
    });
  }
  return tables;
}
