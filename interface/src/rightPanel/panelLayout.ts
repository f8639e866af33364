// The right panel's widths: a fixed width by what it shows, or the width the
// user dragged it to, kept within bounds.

export const PANEL_WIDTH = Object.freeze({ normal: 280, preview: 420, slides: 520, min: 220, max: 800 });

const SLIDE_EXTENSIONS = new Set(["pptx", "ppt"]);

function extensionOf(path: string): string {
  if (path.startsWith("data:")) return "";
  const name = path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
  const dot = name.lastIndexOf(".");
  return dot <= 0 ? "" : name.slice(dot + 1).toLowerCase();
}

/** The width shown: the dragged one when set, else by the preview open (if any). */
export function panelWidth(previewPath: string | null, customWidth: number | null): number {
  if (customWidth !== null) return clampPanelWidth(customWidth);
  if (previewPath === null) return PANEL_WIDTH.normal;
  return SLIDE_EXTENSIONS.has(extensionOf(previewPath)) ? PANEL_WIDTH.slides : PANEL_WIDTH.preview;
}

export function clampPanelWidth(width: number): number {
  if (!Number.isFinite(width)) return PANEL_WIDTH.normal;
  return Math.min(PANEL_WIDTH.max, Math.max(PANEL_WIDTH.min, Math.round(width)));
}

/** The handle is on the left edge: moving left widens the panel. */
export function draggedWidth(startWidth: number, startX: number, currentX: number): number {
  return clampPanelWidth(startWidth + (startX - currentX));
}
