// The script of a Word document's frame: docx-preview with JSZip, built into
// one file the window writes into the frame.

import { renderAsync } from "docx-preview";
import { serveOfficeFrame } from "./frameSide";

const CLASS_NAME = "docx-preview-wrapper";

// The pages sit on white, not on the library's grey.
const style = document.createElement("style");
style.textContent = `.${CLASS_NAME}-wrapper{background:#fff}`;
document.head.append(style);

serveOfficeFrame("docx", async (bytes, container) => {
  await renderAsync(bytes, container, undefined, {
    className: CLASS_NAME,
    inWrapper: true,
    ignoreWidth: false,
    ignoreHeight: true,
    ignoreFonts: false,
    breakPages: true,
    renderHeaders: true,
    renderFooters: true,
    renderFootnotes: true,
    // The frame's fonts may come from data: addresses only (the window's policy holds there too).
    useBase64URL: true,
  });
});
