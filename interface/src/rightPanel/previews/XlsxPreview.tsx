// A workbook in the panel: its sheets as tables, with tabs when there are
// several. The workbook is parsed in the sheet worker; only the rows shown
// come back to the page.

import { useEffect, useState } from "react";
import { createLogger } from "../../platform/logger";
import { errorMessage } from "../../base/errors";
import { officeBytes, parseWorkbookInWorker } from "../../tools/documents/readers";
import type { SheetTable } from "../../tools/documents/sheetText";
import { DataTable } from "./DataTable";
import { DocumentFailure, DocumentSpinner } from "./DocumentStatus";

const log = createLogger("XlsxPreview");

type Loaded = { state: "loading" } | { state: "ready"; sheets: SheetTable[] } | { state: "failed"; message: string };

export default function XlsxPreview({ filePath }: { filePath: string }) {
  const [loaded, setLoaded] = useState<Loaded>({ state: "loading" });
  const [shown, setShown] = useState(0);

  useEffect(() => {
    // A newer path, or the panel closing, ends this load and its worker.
    const load = new AbortController();
    setLoaded({ state: "loading" });
    setShown(0);
    officeBytes(filePath)
      .then((data) => parseWorkbookInWorker({ data, as: "tables" }, load.signal))
      .then(
        ({ tables }) => {
          if (!load.signal.aborted) setLoaded({ state: "ready", sheets: tables ?? [] });
        },
        (error: unknown) => {
          if (load.signal.aborted) return;
          log.error("Failed to parse:", error);
          setLoaded({ state: "failed", message: errorMessage(error) });
        },
      );
    return () => load.abort();
  }, [filePath]);

  if (loaded.state === "loading") return <DocumentSpinner />;
  if (loaded.state === "failed") return <DocumentFailure message={loaded.message} />;
  const { sheets } = loaded;
  const sheet = sheets[shown];
  return (
    <div data-slot="xlsx-preview" className="flex h-full min-h-0 flex-col">
      {sheets.length > 1 && (
        <div role="tablist" data-slot="sheet-tabs" className="flex shrink-0 gap-1 overflow-x-auto border-b border-(--tarnix-border) px-2 py-1">
          {sheets.map((s, i) => (
            <button
              key={i}
              type="button"
              role="tab"
              aria-selected={i === shown}
              onClick={() => setShown(i)}
              className={`rounded-md px-2 py-1 text-xs whitespace-nowrap hover:bg-(--tarnix-bg-hover) ${i === shown ? "bg-(--tarnix-bg-active) font-medium" : ""}`}
            >
              {s.name}
            </button>
          ))}
        </div>
      )}
      <div className="min-h-0 flex-1">
        {sheet ? <DataTable key={shown} headers={sheet.headers} rows={sheet.rows} totalRows={sheet.totalRows} /> : <DataTable headers={[]} rows={[]} />}
      </div>
    </div>
  );
}
