// What kind of preview a file gets, decided by its address or extension.

export type PreviewKind =
  | "markdown"
  | "html"
  | "pdf"
  | "docx"
  | "slides"
  | "spreadsheet"
  | "csv"
  | "code"
  | "image"
  | "text"
  | "unsupported";

const CODE = "ts tsx js jsx py rs go java cpp c h json yaml yml toml xml css scss less sh bash zsh sql graphql rb php swift kt";
const IMAGE = "png jpg jpeg gif svg webp ico bmp";

const BY_EXTENSION: ReadonlyMap<string, PreviewKind> = new Map<string, PreviewKind>([
  ["md", "markdown"],
  ["html", "html"],
  ["htm", "html"],
  ["pdf", "pdf"],
  ["docx", "docx"],
  ["pptx", "slides"],
  ["ppt", "slides"],
  ["xlsx", "spreadsheet"],
  ["xls", "spreadsheet"],
  ["csv", "csv"],
  ["txt", "text"],
  ["log", "text"],
  ...CODE.split(" ").map((e) => [e, "code"] as [string, PreviewKind]),
  ...IMAGE.split(" ").map((e) => [e, "image"] as [string, PreviewKind]),
]);

export function isDataImage(path: string): boolean {
  return path.startsWith("data:image/");
}

export function fileName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
}

/** Lower-case extension without the dot; "" when the name has none. */
export function fileExtension(path: string): string {
  const name = fileName(path);
  const dot = name.lastIndexOf(".");
  return dot <= 0 ? "" : name.slice(dot + 1).toLowerCase();
}

export function previewKind(path: string): PreviewKind {
  if (isDataImage(path)) return "image";
  if (path.startsWith("data:")) return "unsupported";
  return BY_EXTENSION.get(fileExtension(path)) ?? "unsupported";
}

/** The kinds whose viewers read the file themselves; the preview reads no text for them. */
export const DOCUMENT_KINDS: ReadonlySet<PreviewKind> = new Set(["pdf", "docx", "slides", "spreadsheet"]);

const LANGUAGE: Readonly<Record<string, string>> = {
  ts: "typescript",
  tsx: "tsx",
  js: "javascript",
  jsx: "jsx",
  py: "python",
  json: "json",
  yaml: "yaml",
  yml: "yaml",
  html: "html",
  htm: "html",
  css: "css",
  bash: "bash",
  sh: "bash",
};

/** The highlighter's language id for a file. */
export function highlightLanguage(path: string): string {
  const ext = fileExtension(path);
  if (ext === "") return "text";
  return LANGUAGE[ext] ?? ext;
}
