// What the window and an Office document's frame say to each other. The
// frame announces it is ready, the window sends the file's bytes once, the
// frame answers with the outcome.

export type OfficeKind = "docx" | "pptx";

export const OFFICE_READY = "office:ready";
export const OFFICE_RENDER = "office:render";
export const OFFICE_RENDERED = "office:rendered";
export const OFFICE_ERROR = "office:error";

export interface OfficeRenderMessage {
  type: typeof OFFICE_RENDER;
  kind: OfficeKind;
  bytes: ArrayBuffer;
}

export type OfficeFrameMessage =
  | { type: typeof OFFICE_READY }
  | { type: typeof OFFICE_RENDERED }
  | { type: typeof OFFICE_ERROR; message: string };
