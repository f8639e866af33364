/**
 * A web page reduced to its article, as Markdown: the page is parsed by a
 * DOM implementation of its own (nothing of it reaches the interface's
 * document, nothing is loaded or run), Readability finds the article, and
 * `htmlToMarkdown` rewrites its HTML. Loaded only when a page is fetched.
 */

import { Readability } from "@mozilla/readability";
import { parseHTML } from "linkedom";

type Rewrite = [RegExp, string | ((...groups: string[]) => string)];

/** The value of one attribute inside a tag's text, or null. */
function attribute(tag: string, name: string): string | null {
  const match = new RegExp(`\\s${name}\\s*=\\s*(?:"([^"]*)"|'([^']*)'|([^\\s"'>]+))`, "i").exec(tag);
  if (!match) return null;
  return match[1] ?? match[2] ?? match[3] ?? "";
}

function image(tag: string): string {
  const src = attribute(tag, "src");
  if (src === null) return tag;
  return `![${attribute(tag, "alt") ?? ""}](${src})`;
}

const REWRITES: readonly Rewrite[] = [
  [/<\/?(?:div|section|article|aside|main)\b[^>]*>/gi, "\n"],
  [/<h([1-4])\b[^>]*>([\s\S]*?)<\/h\1\s*>/gi, (_, level, text) => `\n${"#".repeat(Number(level))} ${text}\n`],
  [/<p\b[^>]*>([\s\S]*?)<\/p\s*>/gi, (_, text) => `\n${text}\n`],
  [/<(strong|b)\b[^>]*>([\s\S]*?)<\/\1\s*>/gi, (_, _tag, text) => `**${text}**`],
  [/<(em|i)\b[^>]*>([\s\S]*?)<\/\1\s*>/gi, (_, _tag, text) => `*${text}*`],
  [
    /<a\b[^>]*?\shref\s*=\s*(?:"([^"]*)"|'([^']*)')[^>]*>([\s\S]*?)<\/a\s*>/gi,
    (_, double, single, text) => `[${text}](${double ?? single ?? ""})`,
  ],
  [/<img\b[^>]*>/gi, (tag) => image(tag)],
  [/<li\b[^>]*>([\s\S]*?)<\/li\s*>/gi, (_, text) => `- ${text}\n`],
  [/<\/?(?:ul|ol)\b[^>]*>/gi, "\n"],
  [/<pre\b[^>]*>\s*<code\b[^>]*>([\s\S]*?)<\/code\s*>\s*<\/pre\s*>/gi, (_, code) => `\n\`\`\`\n${code}\n\`\`\`\n`],
  [/<code\b[^>]*>([\s\S]*?)<\/code\s*>/gi, (_, code) => `\`${code}\``],
  [/<blockquote\b[^>]*>([\s\S]*?)<\/blockquote\s*>/gi, (_, text) => `\n> ${text}\n`],
  [/<hr\b[^>]*>/gi, "\n---\n"],
  [/<br\b[^>]*>/gi, "\n"],
  [/<[^>]+>/g, ""],
  [/&amp;/gi, "&"],
  [/&lt;/gi, "<"],
  [/&gt;/gi, ">"],
  [/&quot;/gi, '"'],
  [/&#39;/gi, "'"],
  [/&nbsp;/gi, " "],
  [/\n{3,}/g, "\n\n"],
];

/** Article HTML as Markdown, by rewriting its tags in a fixed order. */
export function htmlToMarkdown(html: string): string {
  let text = html;
  for (const [pattern, replacement] of REWRITES) {
    text = typeof replacement === "string" ? text.replace(pattern, replacement) : text.replace(pattern, replacement);
  }
  return text.trim();
}

/**
 * The article of a page as Markdown: its title as a heading, the byline and
 * the excerpt when there are any, then the content; null when Readability
 * finds no article or anything fails. `url` is the page's address, against
 * which relative links resolve.
 */
export function extractArticle(html: string, url: string): string | null {
  try {
    const { document } = parseHTML(html);
    const base = document.createElement("base");
    base.setAttribute("href", url);
    (document.head ?? document.documentElement)?.prepend(base);
    const article = new Readability(document as unknown as Document).parse();
    if (!article?.content) return null;
    const lines: string[] = [];
    if (article.title) lines.push(`# ${article.title}`);
    if (article.byline) lines.push(`Author: ${article.byline}`);
    if (article.excerpt && article.excerpt !== article.title) lines.push(`> ${article.excerpt}`);
    lines.push("", htmlToMarkdown(article.content));
    return lines.join("\n");
  } catch {
    return null;
  }
}
