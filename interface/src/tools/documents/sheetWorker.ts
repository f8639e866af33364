/// <reference lib="webworker" />
// Parses one workbook off the page's thread; the page ends this worker when
// it takes too long. Answers {text} or {error}.

import { workbookText } from "./sheetText";
import { errorMessage } from "../../base/errors";

self.onmessage = (event: MessageEvent<Uint8Array>) => {
  try {
    self.postMessage({ text: workbookText(event.data) });
  } catch (error) {
    self.postMessage({ error: errorMessage(error) });
  }
};
