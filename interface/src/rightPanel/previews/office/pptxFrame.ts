// The script of a presentation's frame: pptx-preview with what it draws
// with (JSZip, ECharts, lodash, uuid, tslib), built into one file the window
// writes into the frame.

import { init } from "pptx-preview";
import { serveOfficeFrame } from "./frameSide";

/** The size slides are laid out at; the frame scales them to its width. */
const SLIDE_WIDTH = 960;
const SLIDE_HEIGHT = 540;

serveOfficeFrame("pptx", async (bytes, container) => {
  const previewer = init(container, { width: SLIDE_WIDTH, height: SLIDE_HEIGHT, mode: "list" });
  await previewer.preview(bytes);
});
