// Desktop smoke test: the real host opens its GTK + WebKit window on an Xvfb
// screen and the interface paints: the dark page (#0A1628) over most of the
// window and the white card on it. Pictures of the whole screen are taken
// until that shows (bounded); the last one is kept for inspection.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";
import { promisify } from "node:util";

import { REPO_ROOT, sleep, startDesktop } from "../e2e/host.mjs";

const run = promisify(execFile);

const ARTIFACTS = path.join(REPO_ROOT, "build", "test-artifacts");
const SHOT = path.join(ARTIFACTS, "desktop.png");
const READY_WITHIN_MS = 30000;

const PAGE = [0x0a, 0x16, 0x28];
const PAGE_TOLERANCE = 3;
const WHITE_MIN = 250;

/** Parses a binary PPM (P6, 8 bits a channel). */
function parsePpm(buf) {
  let pos = 0;
  const token = () => {
    for (;;) {
      while (pos < buf.length && /\s/.test(String.fromCharCode(buf[pos]))) pos++;
      if (buf[pos] !== 0x23) break; // '#': a comment to the end of the line
      while (pos < buf.length && buf[pos] !== 0x0a) pos++;
    }
    const start = pos;
    while (pos < buf.length && !/\s/.test(String.fromCharCode(buf[pos]))) pos++;
    return buf.toString("latin1", start, pos);
  };
  const magic = token();
  const width = Number(token());
  const height = Number(token());
  const max = Number(token());
  pos++; // the single blank after the maximum
  if (magic !== "P6" || !(width > 0) || !(height > 0) || max !== 255) {
    throw new Error(`not an 8-bit P6 picture (magic ${magic}, ${width}x${height}, max ${max})`);
  }
  const data = buf.subarray(pos, pos + width * height * 3);
  if (data.length !== width * height * 3) throw new Error("the picture data is cut short");
  return { width, height, data };
}

async function screenshot(desk) {
  await run("import", ["-window", "root", SHOT], { env: desk.xenv, timeout: 15000 });
  const { stdout } = await run("convert", [SHOT, "ppm:-"], {
    encoding: "buffer",
    maxBuffer: 64 << 20,
    timeout: 15000,
  });
  return parsePpm(stdout);
}

/** What the picture shows: the dark page and the white card inside it. */
function analyse({ width, height, data }) {
  const box = () => ({ x0: Infinity, y0: Infinity, x1: -1, y1: -1 });
  const grow = (b, x, y) => {
    if (x < b.x0) b.x0 = x;
    if (x > b.x1) b.x1 = x;
    if (y < b.y0) b.y0 = y;
    if (y > b.y1) b.y1 = y;
  };
  const page = box();
  let pageCount = 0;
  for (let y = 0, i = 0; y < height; y++) {
    for (let x = 0; x < width; x++, i += 3) {
      if (
        Math.abs(data[i] - PAGE[0]) <= PAGE_TOLERANCE &&
        Math.abs(data[i + 1] - PAGE[1]) <= PAGE_TOLERANCE &&
        Math.abs(data[i + 2] - PAGE[2]) <= PAGE_TOLERANCE
      ) {
        pageCount++;
        grow(page, x, y);
      }
    }
  }
  // White pixels inside the page's extent belong to the card.
  const card = box();
  let white = 0;
  for (let y = Math.max(page.y0, 0); y <= page.y1; y++) {
    for (let x = Math.max(page.x0, 0), i = (y * width + x) * 3; x <= page.x1; x++, i += 3) {
      if (data[i] >= WHITE_MIN && data[i + 1] >= WHITE_MIN && data[i + 2] >= WHITE_MIN) {
        white++;
        grow(card, x, y);
      }
    }
  }
  const cardW = card.x1 - card.x0 + 1;
  const cardH = card.y1 - card.y0 + 1;
  // Dark ink on the card: the title, the greeting and the button.
  let ink = 0;
  for (let y = Math.max(card.y0, 0); y <= card.y1; y++) {
    for (let x = Math.max(card.x0, 0), i = (y * width + x) * 3; x <= card.x1; x++, i += 3) {
      if (data[i] + data[i + 1] + data[i + 2] < 3 * 128) ink++;
    }
  }
  const result = {
    pageFraction: pageCount / (width * height),
    page,
    card: white ? { ...card, width: cardW, height: cardH, fill: white / (cardW * cardH) } : null,
    ink,
  };
  result.ok =
    result.pageFraction >= 0.4 &&
    result.card !== null &&
    cardW >= 300 &&
    cardH >= 120 &&
    result.card.fill >= 0.6 &&
    // The card sits inside the page, away from its edges.
    card.x0 > page.x0 + 20 &&
    card.x1 < page.x1 - 20 &&
    card.y0 > page.y0 + 20 &&
    card.y1 < page.y1 - 20 &&
    ink >= 1000;
  return result;
}

test("the main window paints the interface: the dark page with the white card", { timeout: 120000 }, async (t) => {
  await mkdir(ARTIFACTS, { recursive: true });
  const desk = await startDesktop({ env: { TARNIX_CONSOLE: "1" } });
  t.after(() => desk.stop());

  const deadline = Date.now() + READY_WITHIN_MS;
  let seen = null;
  let exited = null;
  desk.proc.exited.then((r) => (exited = r));
  while (Date.now() < deadline && exited === null) {
    seen = analyse(await screenshot(desk));
    if (seen.ok) break;
    await sleep(500);
  }
  t.diagnostic(`screenshot: ${SHOT}`);
  if (seen?.card) {
    const { x0, y0, width, height } = seen.card;
    t.diagnostic(
      `dark page ${(seen.pageFraction * 100).toFixed(1)} % of the screen; ` +
        `white card ${width}x${height} at ${x0},${y0}, ${(seen.card.fill * 100).toFixed(1)} % white`,
    );
  }
  const why = () =>
    `${JSON.stringify(seen)}\nscreenshot: ${SHOT}\n--- host stderr ---\n${desk.proc.stderr().slice(-4000)}`;
  assert.equal(exited, null, `the host ended early (${JSON.stringify(exited)})\n${why()}`);
  assert.ok(seen, `no screenshot was taken within ${READY_WITHIN_MS} ms`);
  assert.ok(seen.pageFraction >= 0.4, `the dark page covers ${(seen.pageFraction * 100).toFixed(1)} % of the screen\n${why()}`);
  assert.ok(seen.card, `no white card on the page\n${why()}`);
  assert.ok(seen.ok, `the picture is not the interface within ${READY_WITHIN_MS} ms\n${why()}`);
});
