// What a live widget (a diagram, an HTML or SVG widget) tells the shared host
// that debounces, caches and frames its rendering.

export interface RenderableTexts {
  loading: string;
  renderError: string;
  expand: string;
  collapse: string;
  /** The button that leaves the source view; the host falls back to chat.htmlWidgetViewPreview. */
  viewPreview?: string;
}

export interface RenderablePreview {
  /**
   * Draws the code quickly into the element while it streams; false when it
   * shows nothing (the host then stays as it was).
   */
  render(code: string, element: HTMLElement): boolean;
}

export interface RenderableConfig {
  /** Cache namespace and file-name stem. */
  label: string;
  /** Language of the source view and of the download's extension. */
  fallbackLanguage: "mermaid" | "html";
  /**
   * The final render of the code into the element: the rendered markup, or
   * nothing, in which case the element's content counts.
   */
  render(code: string, element: HTMLElement): Promise<string | void> | string | void;
  preview?: RenderablePreview;
  /** Called with the element when the host goes away. */
  cleanup?(element: HTMLElement): void;
  /** The full-screen document made from the code. */
  buildFullscreenHtml?(code: string): string;
  /** Quiet time after the last code change before the final render (ms). */
  debounceMs?: number;
  /** Time a failed render waits before its error shows (ms). */
  errorSettleMs?: number;
  /** Height (px) above which a widget that is not seamless is cut. */
  maxHeight?: number;
  /** No border, a skeleton while loading, never cut. */
  seamless?: boolean;
  i18n: RenderableTexts;
}

export const RENDERABLE_DEFAULTS = { debounceMs: 300, errorSettleMs: 1000, maxHeight: 400, seamless: false } as const;
