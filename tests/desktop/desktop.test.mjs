// Desktop smoke test: the real host opens its GTK + WebKit window on an Xvfb
// screen and the application frame paints. A first start shows the
// quick-start guide over the frame: the page dimmed by the guide's layer
// (the light main view under black at 40 %), the guide's white card 420 px
// wide, and in it the accent colour of its numbered steps and its button.
// Pictures of the whole screen are taken until that shows (bounded); the last
// one is kept for inspection.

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

// The main view (#fafafa) and the column beside it (#faf9f5) under black at 40 %.
const DIMMED = [150, 150, 148];
const DIMMED_TOLERANCE = 5;
const WHITE_MIN = 250;
// --tarnix-clay
const ACCENT = [0x00, 0xb4, 0xd8];
const ACCENT_TOLERANCE = 12;
const CARD_WIDTH = 420;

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

const near = (data, i, colour, tolerance) =>
  Math.abs(data[i] - colour[0]) <= tolerance &&
  Math.abs(data[i + 1] - colour[1]) <= tolerance &&
  Math.abs(data[i + 2] - colour[2]) <= tolerance;

/** What the picture shows: the dimmed frame, the guide's white card in it, the accent colour on the card. */
function analyse({ width, height, data }) {
  const box = () => ({ x0: Infinity, y0: Infinity, x1: -1, y1: -1 });
  const grow = (b, x, y) => {
    if (x < b.x0) b.x0 = x;
    if (x > b.x1) b.x1 = x;
    if (y < b.y0) b.y0 = y;
    if (y > b.y1) b.y1 = y;
  };
  const page = box();
  let dimmed = 0;
  for (let y = 0, i = 0; y < height; y++) {
    for (let x = 0; x < width; x++, i += 3) {
      if (near(data, i, DIMMED, DIMMED_TOLERANCE)) {
        dimmed++;
        grow(page, x, y);
      }
    }
  }
  // White pixels inside the dimmed extent belong to the card.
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
  let accent = 0;
  for (let y = Math.max(card.y0, 0); y <= card.y1; y++) {
    for (let x = Math.max(card.x0, 0), i = (y * width + x) * 3; x <= card.x1; x++, i += 3) {
      if (near(data, i, ACCENT, ACCENT_TOLERANCE)) accent++;
    }
  }
  const result = {
    dimmedFraction: dimmed / (width * height),
    page,
    card: white ? { ...card, width: cardW, height: cardH, fill: white / (cardW * cardH) } : null,
    accent,
  };
  result.ok =
    result.dimmedFraction >= 0.4 &&
    result.card !== null &&
    Math.abs(cardW - CARD_WIDTH) <= 4 &&
    cardH >= 250 &&
    result.card.fill >= 0.6 &&
    // The card sits inside the dimmed frame, away from its edges.
    card.x0 > page.x0 + 20 &&
    card.x1 < page.x1 - 20 &&
    card.y0 > page.y0 + 20 &&
    card.y1 < page.y1 - 20 &&
    // The full-width button alone is some 370 by 40 pixels.
    accent >= 8000;
  return result;
}

test("the main window paints the frame: the dimmed page under the quick-start guide's white card", { timeout: 120000 }, async (t) => {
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
      `dimmed frame ${(seen.dimmedFraction * 100).toFixed(1)} % of the screen; ` +
        `white card ${width}x${height} at ${x0},${y0}, ${(seen.card.fill * 100).toFixed(1)} % white, ` +
        `${seen.accent} accent pixels`,
    );
  }
  const why = () =>
    `${JSON.stringify(seen)}\nscreenshot: ${SHOT}\n--- host stderr ---\n${desk.proc.stderr().slice(-4000)}`;
  assert.equal(exited, null, `the host ended early (${JSON.stringify(exited)})\n${why()}`);
  assert.ok(seen, `no screenshot was taken within ${READY_WITHIN_MS} ms`);
  assert.ok(seen.dimmedFraction >= 0.4, `the dimmed frame covers ${(seen.dimmedFraction * 100).toFixed(1)} % of the screen\n${why()}`);
  assert.ok(seen.card, `no white card on the frame\n${why()}`);
  assert.ok(seen.ok, `the picture is not the frame with the guide within ${READY_WITHIN_MS} ms\n${why()}`);
});
