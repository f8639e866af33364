import { describe, expect, it } from "vitest";
import { STRING_TABLES } from "../i18n";
import { categoryRejectionMemory, fileKindOf, nameWithoutExtension, openWithLabel, skillPatchMessage, sourceLetter } from "./resultCards";

const en = STRING_TABLES["en-US"].chat;

describe("file cards", () => {
  it.each([
    ["/a/main.TSX", { badge: "TSX", category: "Code" }],
    ["/a/conf.yml", { badge: "YML", category: "Config" }],
    ["/a/page.htm", { badge: "HTML", category: "Code" }],
    ["/a/notes.md", { badge: "MD", category: "Document" }],
    ["/a/run.log", { badge: "LOG", category: "Text" }],
    ["/a/pic.webp", { badge: "WEBP", category: "Image" }],
    ["/a/theme.scss", { badge: "CSS", category: "Style" }],
    ["/a/deck.ppt", { badge: "PPTX", category: "Presentation" }],
    ["C:\\a\\letter.doc", { badge: "DOCX", category: "Document" }],
    ["/a/sheet.xls", { badge: "XLSX", category: "Spreadsheet" }],
    ["/a/paper.pdf", { badge: "PDF", category: "Document" }],
    ["/a/data.csv", { badge: "CSV", category: "File" }],
    ["/a/Makefile", { badge: "FILE", category: "File" }],
  ])("%s is %j", (path, kind) => {
    expect(fileKindOf(path)).toEqual(kind);
  });

  it.each([
    ["/a/report.final.docx", "report.final"],
    ["/a/.env", ".env"],
    ["/a/README", "README"],
  ])("names %s %s", (path, name) => {
    expect(nameWithoutExtension(path)).toBe(name);
  });

  it.each([
    ["deck.pptx", "PowerPoint"],
    ["deck.ppt", "PowerPoint"],
    ["data.csv", "Excel"],
    ["sheet.xlsx", "Excel"],
    ["letter.docx", "Word"],
    ["paper.pdf", "Preview"],
    ["page.html", "Browser"],
    ["notes.md", null],
  ])("opens %s with %j", (path, label) => {
    expect(openWithLabel(path, en)).toBe(label);
  });
});

describe("sourceLetter", () => {
  it.each([
    [{ source: "example.org", title: "Title" }, "e"],
    [{ source: "", title: "Title" }, "T"],
    [{ source: "", title: "" }, "?"],
  ])("%j", (source, letter) => {
    expect(sourceLetter(source)).toBe(letter);
  });
});

describe("skillPatchMessage", () => {
  it.each([
    ['{"message":"Renamed a step"}', "Renamed a step"],
    ['{"message":""}', null],
    ['{"ok":true}', null],
    [undefined, null],
    ["not json", null],
    ["null", null],
  ])("%j gives %j", (result, message) => {
    expect(skillPatchMessage(result)).toBe(message);
  });
});

describe("categoryRejectionMemory", () => {
  it("writes the feedback rule with the skill, its description and the date", () => {
    expect(categoryRejectionMemory("weekly-report", "周报生成", "2026-03-01", "/work")).toEqual({
      name: '不要主动为类似 "weekly-report" 的任务建议 skill',
      description: '用户拒绝了 skill 提议 "weekly-report"，并选择「这类别再提议」。',
      type: "feedback",
      source: "agent_explicit",
      workspacePath: "/work",
      content:
        '规则：遇到类似"weekly-report"（周报生成）的任务时，不主动调用 skill_manage(create, agent_proposed=true)。\n\n' +
        '**Why:** 用户 2026-03-01 拒绝了该类提议并标记"同类不再提议"。\n\n' +
        "**How to apply:** 识别到类似模式时，直接完成任务，不提议创建 skill。用户若真需要再明说。",
    });
  });
});
