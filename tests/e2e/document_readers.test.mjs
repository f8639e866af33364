// read_file on documents, pictures and archives, and process_image, in a real
// browser: the page of `tarnix --serve`, the scripted model server calling
// the tools on files made here (a PDF written by hand, Word, PowerPoint and
// zip files from node's deflate, a workbook from the sheet library, pictures
// from ImageMagick). What the model was told is read off the server's
// records, what the tools made off the disk, and every step off the page.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdir, mkdtemp, readFile, rm, stat, truncate, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "node:test";

import * as XLSX from "../../interface/node_modules/@e965/xlsx/xlsx.mjs";
import { docxOf, pdfWithText, pngSize, pptxOf, zipOf } from "../support/document_files.mjs";
import { startModelServer } from "../support/model_server.mjs";
import { dismissGuideIfShown, divertMemoryExtraction, openApp, openSteps as readSteps, seedModelService, sendMessage, startConversation, textReply as textAnswer, toolCall as toolUse, waitForReply } from "./app.mjs";
import { REPO_ROOT, launchChromium, startServe } from "./host.mjs";

const WAIT = { timeout: 30000 };
const TEST = { timeout: 240000 };
// A whole run of calls: on a loaded machine the large files take a while.
const RUN = { timeout: 150000 };
const MESSAGES_ROUTE = "POST /v1/messages";
const HOMES = path.join(REPO_ROOT, "build", "e2e-homes");
const MAGICK = "/usr/bin/convert";

let home;
let browser;
let server;
let host;

before(async () => {
  await mkdir(HOMES, { recursive: true });
  home = await mkdtemp(path.join(HOMES, "tarnix-docs-"));
  browser = await launchChromium();
  server = divertMemoryExtraction(await startModelServer());
  host = await startServe({ env: { HOME: home } });
}, TEST);

after(async () => {
  await browser?.close();
  await host?.stop();
  await server?.close();
  if (home) await rm(home, { recursive: true, force: true });
});

/** The first tool result of a request's last message: its text, and its image blocks. */
function toolResult(body) {
  const block = body.messages.at(-1).content.find((b) => b.type === "tool_result");
  if (typeof block.content === "string") return { text: block.content, images: [] };
  return {
    text: block.content.filter((c) => c.type === "text").map((c) => c.text).join(""),
    images: block.content.filter((c) => c.type === "image"),
  };
}

const identify = (file) => execFileSync("/usr/bin/identify", ["-format", "%wx%h %m", file], { encoding: "utf8" });

async function openPage() {
  const { context, page } = await openApp(browser, host, {
    context: { locale: "en-US", viewport: { width: 1280, height: 860 } },
    timeout: WAIT.timeout,
  });
  await dismissGuideIfShown(page);
  return { context, page };
}

/** Runs the scripted calls in a conversation in `folder`; answers the model's requests after the first. */
async function runCalls(page, folder, calls) {
  server.reset();
  await seedModelService(page, server.url);
  await startConversation(page, folder);
  server.enqueue(MESSAGES_ROUTE, ...calls.map(([name, input]) => toolUse(name, input)), textAnswer("All read."));
  await sendMessage(page, "Look at my files.");
  await waitForReply(page, "All read.", RUN);
  const requests = await server.waitForRequests(calls.length + 1, WAIT.timeout);
  return requests.slice(1).map((r) => toolResult(r.body));
}

/** The run's steps as the user opens them: label and status. */
async function openSteps(page) {
  return (await readSteps(page, WAIT)).map(({ label, status }) => [label, status]);
}

test("read_file reads PDF, Word, Excel, PowerPoint, zip and a large picture, and refuses oversized ones", TEST, async () => {
  const folder = path.join(home, "Projects", "docs");
  await mkdir(folder, { recursive: true });
  const file = (name) => path.join(folder, name);
  await writeFile(file("report.pdf"), pdfWithText("Quarterly report revenue up"));
  await writeFile(file("letter.docx"), docxOf(["Dear Ann,", "the plan is ready."]));
  const book = XLSX.utils.book_new();
  XLSX.utils.book_append_sheet(book, XLSX.utils.aoa_to_sheet([["Item", "Cost"], ["Paint", 12]]), "Budget");
  await writeFile(file("budget.xlsx"), Buffer.from(XLSX.write(book, { type: "array", bookType: "xlsx" })));
  await writeFile(file("deck.pptx"), pptxOf({ 10: ["Thanks"], 2: ["Plan", "Next steps"], 1: ["Welcome"] }));
  await writeFile(file("bundle.zip"), zipOf({ "notes/a.txt": "a", "b.txt": "b" }));
  // Noise does not compress: about 3 MiB of PNG.
  execFileSync(MAGICK, ["-size", "1100x900", "xc:", "+noise", "Random", "-depth", "8", file("photo.png")]);
  const photoSize = (await stat(file("photo.png"))).size;
  assert.ok(photoSize > 2.5 * 1024 * 1024 && photoSize < 4 * 1024 * 1024, `photo is ${photoSize} bytes`);
  // Parts that inflate far beyond what a reader takes, and a 1 GB file.
  await writeFile(file("bomb.docx"), zipOf({ "word/document.xml": Buffer.alloc(80 * 1024 * 1024) }));
  await writeFile(file("huge.xlsx"), zipOf({ "[Content_Types].xml": "<Types/>", "xl/worksheets/sheet1.xml": Buffer.alloc(100 * 1024 * 1024) }));
  await writeFile(file("huge.pdf"), "%PDF-1.4\n");
  await truncate(file("huge.pdf"), 1024 * 1024 * 1024);

  const { context, page } = await openPage();
  try {
    // The picture last: every later request carries it again.
    const names = ["report.pdf", "letter.docx", "budget.xlsx", "deck.pptx", "bundle.zip", "bomb.docx", "huge.xlsx", "huge.pdf", "photo.png"];
    const results = await runCalls(page, folder, names.map((name) => ["read_file", { path: file(name) }]));
    const byName = Object.fromEntries(names.map((name, i) => [name, results[i]]));

    assert.equal(byName["report.pdf"].text.trim(), "Quarterly report revenue up");
    assert.equal(byName["letter.docx"].text, "Dear Ann,\nthe plan is ready.");
    assert.equal(byName["budget.xlsx"].text, "=== Sheet: Budget ===\nItem\tCost\nPaint\t12");
    assert.equal(byName["deck.pptx"].text, "=== Slide 1 ===\nWelcome\n=== Slide 2 ===\nPlan\nNext steps\n=== Slide 3 ===\nThanks");
    assert.match(byName["bundle.zip"].text, /^Archive: {2}.*bundle\.zip\n/);
    assert.match(byName["bundle.zip"].text, /\s1\s+1980-01-01 00:00\s+notes\/a\.txt\n/);
    assert.match(byName["bundle.zip"].text, /\s2 files\n?$/);

    const photo = byName["photo.png"];
    assert.equal(photo.text, `Image: ${file("photo.png")} (${Math.round(photoSize / 1024)}KB, image/png) (auto-resized to 1280px width)`);
    assert.equal(photo.images.length, 1);
    assert.equal(photo.images[0].source.media_type, "image/png");
    assert.deepEqual(pngSize(Buffer.from(photo.images[0].source.data, "base64")), { width: 1280, height: 1047 });

    assert.equal(byName["bomb.docx"].text, "Error reading Word file: word/document.xml inflates to more than 64 MiB");
    assert.equal(byName["huge.xlsx"].text, "Error reading Excel file: xl/worksheets/sheet1.xml inflates to more than 96 MiB");
    assert.equal(byName["huge.pdf"].text, "Error: Cannot read PDF as text: the file is larger than 256 MiB.");
    // The resize left no temporary file behind.
    const leftovers = execFileSync("/bin/sh", ["-c", "ls /tmp | grep '^tarnix-resize-' || true"], { encoding: "utf8" });
    assert.equal(leftovers, "");

    const steps = await openSteps(page);
    assert.equal(steps.length, names.length, JSON.stringify(steps));
    for (const [i, name] of names.entries()) assert.ok(steps[i][0].includes(name), JSON.stringify(steps[i]));
    assert.deepEqual(steps.map(([, status]) => status), Array(names.length).fill("completed"), JSON.stringify(steps));
  } finally {
    await context.close();
  }
});

test("process_image writes only where writing is allowed, copies quoted paths and refuses unknown formats", TEST, async () => {
  const folder = path.join(home, "Projects", "pictures");
  await mkdir(folder, { recursive: true });
  const input = path.join(folder, "it's a photo.png");
  execFileSync(MAGICK, ["-size", "300x200", "xc:orange", input]);
  const resized = path.join(folder, "small's.png");
  const compressed = path.join(folder, "out", "small.jpg");
  // Inside the workspace, where the sandbox lets the command write, but a
  // file name the path rules never let a tool write.
  const stolen = path.join(folder, ".npmrc");
  const webp = path.join(folder, "photo.webp");

  const { context, page } = await openPage();
  try {
    const results = await runCalls(page, folder, [
      ["process_image", { input_path: input, output_path: resized, action: "resize", width: 0, height: 0 }],
      ["process_image", { input_path: input, output_path: compressed, action: "compress", params: { quality: 150, output_path: stolen } }],
      ["process_image", { input_path: input, output_path: stolen, action: "resize", width: 10, height: 10 }],
      ["process_image", { input_path: input, output_path: webp, action: "convert", format: "webp" }],
    ]);
    assert.equal(results[0].text, `Image processed successfully: ${resized}`);
    assert.equal(identify(resized), "800x600 PNG");
    assert.equal(results[1].text, `Image processed successfully: ${compressed}`);
    assert.equal(identify(compressed), "300x200 JPEG");
    assert.match(results[2].text, /^Error/, results[2].text);
    assert.equal(existsSync(stolen), false, "the image was written where writing is refused");
    assert.equal(results[3].text, "Error processing image: Unsupported format: use one of png, jpeg, jpg, gif, bmp, tiff");
    assert.equal(existsSync(webp), false);
    assert.deepEqual((await readFile(input)).subarray(1, 4).toString(), "PNG");

    const steps = await openSteps(page);
    assert.equal(steps.length, 4, JSON.stringify(steps));
    assert.deepEqual(steps.slice(0, 2).map(([, status]) => status), ["completed", "completed"]);
  } finally {
    await context.close();
  }
});
