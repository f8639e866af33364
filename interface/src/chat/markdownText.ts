// Text rules of the Markdown view: closing a fence that is still streaming,
// which link targets survive, colour swatches of inline code, citation
// numbers, the language of a code element and the file extension a code
// block is saved with.

/** Appends a closing fence when the text holds an odd number of fence lines. */
export function closeUnterminatedFence(text: string): string {
  const fences = text.split("\n").filter((line) => line.startsWith("```")).length;
  return fences % 2 === 1 ? `${text}\n\`\`\`` : text;
}

const REFERENCE_DEFINITION = /^ {0,3}\[[^\]]+\]:\s/m;

/**
 * The text cut into its top-level blocks, so that a growing answer re-parses
 * only its last block: cuts fall at a blank line outside fenced code whose
 * next line starts flush left (an indented line continues the block above,
 * as in a list item). A text with reference-style link definitions stays
 * whole, since a definition may serve any block. The blocks joined with
 * "\n\n" give the text back.
 */
export function splitMarkdownBlocks(text: string): string[] {
  if (REFERENCE_DEFINITION.test(text)) return [text];
  const lines = text.split("\n");
  const blocks: string[] = [];
  let current: string[] = [];
  let inFence = false;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i]!;
    if (/^ {0,3}(```|~~~)/.test(line)) inFence = !inFence;
    const next = lines[i + 1];
    if (!inFence && line === "" && current.length > 0 && next !== undefined && next !== "" && !/^\s/.test(next)) {
      // A blank line between two blocks: the block ends here and the blank line is the joint.
      blocks.push(current.join("\n"));
      current = [];
      continue;
    }
    current.push(line);
  }
  blocks.push(current.join("\n"));
  return blocks;
}

const KEPT_TARGETS = ["http://", "https://", "mailto:", "tel:", "#"];
const OPENED_TARGETS = ["http://", "https://", "mailto:"];

const startsWithAny = (url: string, prefixes: readonly string[]) => {
  const lower = url.toLowerCase();
  return prefixes.some((prefix) => lower.startsWith(prefix));
};

/** The link target when it may stay on the link, else null (the text stays, without a target). */
export function safeLinkTarget(url: string): string | null {
  return startsWithAny(url, KEPT_TARGETS) ? url : null;
}

/** Whether a click on a link with this target opens it in the system's handler. */
export function opensInSystem(url: string): boolean {
  return startsWithAny(url, OPENED_TARGETS);
}

/** The colour of inline code that is exactly "#" and 3 or 6 hex digits, else null. */
export function hexColour(text: string): string | null {
  const trimmed = text.trim();
  return /^#(?:[0-9a-f]{3}|[0-9a-f]{6})$/i.test(trimmed) ? trimmed : null;
}

export type CitationPiece = string | { citation: number };

/** Splits a text at every "[n]" (one or two digits) with n from 1 to `count`. */
export function splitCitations(text: string, count: number): CitationPiece[] {
  const pieces: CitationPiece[] = [];
  let last = 0;
  for (const match of text.matchAll(/\[(\d{1,2})\]/g)) {
    const n = Number(match[1]);
    if (n < 1 || n > count) continue;
    if (match.index > last) pieces.push(text.slice(last, match.index));
    pieces.push({ citation: n });
    last = match.index + match[0].length;
  }
  if (last < text.length) pieces.push(text.slice(last));
  return pieces;
}

/** The first "language-" + word characters of a class list. */
export function codeLanguage(className: string | undefined): string | undefined {
  return className ? /language-(\w+)/.exec(className)?.[1] : undefined;
}

const SAVE_EXTENSIONS: Readonly<Record<string, string>> = {
  typescript: ".ts",
  tsx: ".tsx",
  javascript: ".js",
  jsx: ".jsx",
  python: ".py",
  bash: ".sh",
  shell: ".sh",
  json: ".json",
  html: ".html",
  css: ".css",
  sql: ".sql",
  rust: ".rs",
  go: ".go",
  java: ".java",
  kotlin: ".kt",
  swift: ".swift",
  ruby: ".rb",
  php: ".php",
  yaml: ".yml",
  toml: ".toml",
  xml: ".xml",
  markdown: ".md",
  c: ".c",
  cpp: ".cpp",
};

/** The extension a code block of this language is saved with (".txt" for others). */
export function saveExtension(language: string | undefined): string {
  return (language !== undefined && Object.hasOwn(SAVE_EXTENSIONS, language) && SAVE_EXTENSIONS[language]) || ".txt";
}
