// CSV text to a table, in one pass over the characters: quoted fields may
// hold commas, line breaks and doubled quotes; blank rows are dropped; the
// first row names the columns and every other row is fitted to them.

export interface CsvTable {
  headers: string[];
  rows: string[][];
}

const QUOTE = 34;
const COMMA = 44;
const LF = 10;
const CR = 13;

export function parseCsv(text: string): CsvTable {
  const rows: string[][] = [];
  let row: string[] = [];
  let field = "";
  let quoted = false;
  // Plain runs are copied in slices rather than character by character.
  let runStart = -1;
  const flushRun = (end: number) => {
    if (runStart >= 0) {
      field += text.slice(runStart, end);
      runStart = -1;
    }
  };
  const endField = () => {
    row.push(field);
    field = "";
  };
  const endRow = () => {
    endField();
    if (row.some((cell) => cell !== "")) rows.push(row);
    row = [];
  };

  const length = text.length;
  for (let i = 0; i < length; i++) {
    const c = text.charCodeAt(i);
    if (quoted) {
      if (c !== QUOTE) {
        if (runStart < 0) runStart = i;
      } else if (text.charCodeAt(i + 1) === QUOTE) {
        flushRun(i);
        field += '"';
        i++;
      } else {
        flushRun(i);
        quoted = false;
      }
    } else if (c === QUOTE) {
      flushRun(i);
      quoted = true;
    } else if (c === COMMA) {
      flushRun(i);
      endField();
    } else if (c === LF || c === CR) {
      flushRun(i);
      endRow();
      if (c === CR && text.charCodeAt(i + 1) === LF) i++;
    } else if (runStart < 0) {
      runStart = i;
    }
  }
  flushRun(length);
  endRow();

  const headers = rows.shift();
  if (!headers) return { headers: [], rows: [] };
  const width = headers.length;
  for (let r = 0; r < rows.length; r++) {
    const cells = rows[r] as string[];
    if (cells.length > width) cells.length = width;
    while (cells.length < width) cells.push("");
  }
  return { headers, rows };
}
