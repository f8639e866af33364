// A CSV file as a table.

import { useMemo } from "react";
import { DataTable } from "./DataTable";
import { parseCsv } from "./csv";

export default function CsvPreview({ content }: { content: string }) {
  const table = useMemo(() => parseCsv(content), [content]);
  return <DataTable headers={table.headers} rows={table.rows} />;
}
