/// <reference lib="webworker" />
// Parses one workbook off the page's thread; the page ends this worker when
// it takes too long or no longer wants the answer. Asked {data, as: "text"},
// it answers {text}; asked {data, as: "tables"}, {tables}; failing, {error}.

import { workbookTables, workbookText, type SheetRequest } from "./sheetText";
import { errorMessage } from "../../base/errors";

self.onmessage = (event: MessageEvent<SheetRequest>) => {
  try {
    const { data, as } = event.data;
    self.postMessage(as === "tables" ? { tables: workbookTables(data) } : { text: workbookText(data) });
  } catch (error) {
    self.postMessage({ error: errorMessage(error) });
  }
};
