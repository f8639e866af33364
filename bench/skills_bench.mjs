#!/usr/bin/env node
// The pure parts of the skills code against the size of their input, in Node
// (loaded through the interface's own Vite, `runnerImport`, as the content
// guard bench does):
//   - findEditMatch over a SKILL.md-like text of --chars characters: an exact
//     match of a 5-line block near the end, the same block re-indented
//     (line_trimmed), with its runs of blanks changed (whitespace_normalized),
//     and a miss (all three strategies run); each again at a quarter of the
//     size: a time linear in the text grows about 4× from the quarter to the
//     whole, a quadratic one about 16×. closestMatchHint on the miss.
//   - validateSkillArchive and the central-directory read (listZipEntries)
//     over zips made by fflate's zipSync: 1,000 small files, one 10 MiB file;
//     and the refusal of a crafted zip whose entry declares 10 GB, with the
//     growth of process.memoryUsage() rss and arrayBuffers over the call.
//   - gunzipBounded and parseTar over a gzipped tar of --tar-mib MiB of files
//     (MiB/s of unpacked bytes), and the refusal of a gzip bomb of --bomb-gib
//     GiB of zeros at the bound the registry install uses, with its memory growth.
// archive.ts loads the file service and the settings store, which reach the
// host bridge and the page's record storage, so those two are replaced by
// stubs (no command answered, nothing kept); the bench fails if a measured
// call ever reached the bridge. Prints figures; it never judges them. Exits
// non-zero only when a measurement could not run.
//
//   node bench/skills_bench.mjs [--chars N] [--tar-mib N] [--bomb-gib N]

import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { parseArgs } from "node:util";
import v8 from "node:v8";
import vm from "node:vm";
import zlib from "node:zlib";

import { fail, positive } from "./cli.mjs";

const { values: opts } = parseArgs({
  options: {
    chars: { type: "string", default: "100000" },
    "tar-mib": { type: "string", default: "40" },
    "bomb-gib": { type: "string", default: "1" },
  },
});
const CHARS = positive(opts.chars, "--chars");
const TAR_MIB = positive(opts["tar-mib"], "--tar-mib");
const BOMB_GIB = positive(opts["bomb-gib"], "--bomb-gib");

const MiB = 1024 * 1024;
const interfaceDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../interface");

// A collector to call between measurements, so that memory growth is counted from a clean heap.
v8.setFlagsFromString("--expose-gc");
const gc = vm.runInNewContext("gc");

// ---------------------------------------------------------------- loading

const hostCalls = [];
globalThis.__skillsBenchHostCalls = hostCalls;

// Stand-ins for the two platform modules that reach the host or the page when
// used: the bridge refuses every command and notes it; the stores' record
// storage is empty, as in a page that has kept nothing, so the settings load
// their defaults (the content guard on).
const STUBS = new Map([
  [
    path.join(interfaceDir, "src/platform/bridge.ts"),
    `const note = (cmd) => globalThis.__skillsBenchHostCalls.push(cmd);
     export function invoke(cmd) { note(cmd); return Promise.reject("no host in the skills bench"); }
     export async function listen(event) { note("listen " + event); return () => {}; }
     export async function emit(event) { note("emit " + event); }
     export async function emitTo(label, event) { note("emitTo " + event); }`,
  ],
  [
    path.join(interfaceDir, "src/platform/recordStorage.ts"),
    `const records = new Map();
     export function recordStorage() {
       return {
         getItem: (name) => records.get(name) ?? null,
         setItem: (name, value) => void records.set(name, String(value)),
         removeItem: (name) => void records.delete(name),
       };
     }`,
  ],
]);
const STUB_PREFIX = "\0skills-bench-stub:";

function hostStubs() {
  return {
    name: "skills-bench-host-stubs",
    enforce: "pre",
    resolveId(source, importer) {
      if (importer === undefined || !source.startsWith(".")) return null;
      const target = path.resolve(path.dirname(importer), source);
      for (const real of STUBS.keys()) if (target === real || `${target}.ts` === real) return STUB_PREFIX + real;
      return null;
    },
    load(id) {
      return id.startsWith(STUB_PREFIX) ? STUBS.get(id.slice(STUB_PREFIX.length)) : null;
    },
  };
}

let vite;
try {
  vite = await import(pathToFileURL(createRequire(path.join(interfaceDir, "package.json")).resolve("vite")).href);
} catch (error) {
  fail(`cannot load vite from interface/node_modules (run npm ci in interface/): ${error.message}`);
}

async function load(relPath) {
  try {
    const { module } = await vite.runnerImport(path.join(interfaceDir, relPath), {
      configFile: false,
      root: interfaceDir,
      logLevel: "error",
      plugins: [hostStubs()],
    });
    return module;
  } catch (error) {
    fail(`cannot load ${relPath}: ${error.message}`);
  }
}

const editMatch = await load("src/skills/editMatch.ts");
const archive = await load("src/skills/archive.ts");
const zipEntries = await load("src/skills/zipEntries.ts");
const tar = await load("src/skills/tar.ts");
const fixtures = await load("src/skills/archiveTestFixtures.ts");
let fflate;
try {
  fflate = await import(pathToFileURL(createRequire(path.join(interfaceDir, "package.json")).resolve("fflate")).href);
} catch (error) {
  fail(`cannot load fflate from interface/node_modules: ${error.message}`);
}
const loadCalls = hostCalls.splice(0);

// ----------------------------------------------------------------- timing

/** Milliseconds per call: the best of a few rounds of at least `minMs` each. */
function perCall(fn, minMs = 20, rounds = 3) {
  let best = Infinity;
  for (let r = 0; r < rounds; r++) {
    let calls = 0;
    const start = performance.now();
    let elapsed;
    do {
      fn();
      calls++;
      elapsed = performance.now() - start;
    } while (elapsed < minMs);
    best = Math.min(best, elapsed / calls);
  }
  return best;
}

/** Milliseconds of the quickest of a few single calls (for calls of tens of ms and more). */
function bestOf(fn, runs = 3) {
  let best = Infinity;
  for (let r = 0; r < runs; r++) {
    gc();
    const start = performance.now();
    fn();
    best = Math.min(best, performance.now() - start);
  }
  return best;
}

/** One call from a collected heap: its time and how far rss and arrayBuffers grew over it. */
function oneCall(fn) {
  // More than one pass: the first frees objects whose buffers the next one releases.
  gc();
  gc();
  gc();
  const before = process.memoryUsage();
  const start = performance.now();
  let outcome;
  try {
    outcome = { value: fn() };
  } catch (error) {
    outcome = { error };
  }
  const ms = performance.now() - start;
  const after = process.memoryUsage();
  gc();
  return { ...outcome, ms, rssGrowth: after.rss - before.rss, arrayBuffersGrowth: after.arrayBuffers - before.arrayBuffers };
}

const ms = (x) => (x < 1 ? `${(x * 1000).toFixed(1)} µs` : `${x.toFixed(2)} ms`);
const mib = (bytes) => `${(bytes / MiB).toFixed(1)} MiB`;
const rate = (bytes, millis) => `${(bytes / MiB / (millis / 1000)).toFixed(0)} MiB/s`;
const pad = (s, n) => String(s).padEnd(n);

/** Pseudo-random numbers from a fixed seed, so every run builds the same inputs. */
function prng(seed) {
  let x = seed >>> 0 || 1;
  return () => {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    return (x >>> 0) / 0x1_0000_0000;
  };
}

const results = { chars: CHARS, tarMiB: TAR_MIB, bombGiB: BOMB_GIB };

// -------------------------------------------------------------- edit match

/** A SKILL.md of about n characters: numbered steps with prose, a list and an indented code block each. */
function skillText(n) {
  const parts = ["---\nname: weekly-report\ndescription: Summarise the week's notes into a short report.\n---\n\n# Weekly report\n\n"];
  let size = parts[0].length;
  for (let step = 1; size < n; step++) {
    const section = [
      `## Step ${step}`,
      "",
      `Read the notes of part ${step} and group them by topic; keep the tone plain and friendly.`,
      "",
      `- Collect the notes: \`ls notes/${step}/ && cat notes/${step}/*.md\``,
      "- Count the open items with `grep -c TODO notes/*.md`",
      "",
      "```python",
      `def summarise_${step}(items):`,
      "    topics = {}",
      "    for item in items:",
      "        topics.setdefault(item.topic, []).append(item.text)",
      "    return topics",
      "```",
      "",
      "",
    ].join("\n");
    parts.push(section);
    size += section.length;
  }
  return parts.join("").slice(0, n);
}

/** The 5-line block to replace: indented, with runs of blanks, found once near the end. */
const BLOCK = ["def publish_report(report):", "    target  =  report.folder", "    for page in report.pages:", "        target.write(page.title,   page.text)", "    return target"];

function editTexts(n) {
  const body = skillText(n - BLOCK.join("\n").length - 2);
  // Near the end: after the last whole section but the final one.
  const last = body.lastIndexOf("## Step", body.length - 400);
  const cut = last === -1 ? 0 : last;
  const content = `${body.slice(0, cut)}${BLOCK.join("\n")}\n\n${body.slice(cut)}`;
  return {
    content,
    cases: [
      { name: "exact", strategy: "exact", old: BLOCK.join("\n") },
      { name: "line_trimmed (re-indented)", strategy: "line_trimmed", old: BLOCK.map((line) => `\t${line.trimStart()}`).join("\n") },
      { name: "whitespace_normalized (blanks changed)", strategy: "whitespace_normalized", old: BLOCK.map((line) => line.replace(/ +/g, (run) => (run.length === 1 ? "  " : " "))).join("\n") },
      { name: "miss (all three run)", strategy: null, old: BLOCK.map((line) => line.replace("report", "invoice")).join("\n") },
    ],
  };
}

function benchEditMatch() {
  const whole = editTexts(CHARS);
  const quarter = editTexts(CHARS >> 2);
  console.log(`\nfindEditMatch over a SKILL.md of ${whole.content.length.toLocaleString("en-US")} characters (${whole.content.split("\n").length.toLocaleString("en-US")} lines), and at a quarter of it:`);
  console.log(`  ${pad("case", 40)} ${pad("whole", 10)} ${pad("quarter", 10)} growth ¼→1`);
  const rows = [];
  whole.cases.forEach((c, i) => {
    const q = quarter.cases[i];
    for (const [text, old] of [[whole.content, c.old], [quarter.content, q.old]]) {
      const result = editMatch.findEditMatch(text, old, "REPLACED");
      const found = result.matchCount === 1 ? result.strategy : null;
      if (found !== c.strategy) fail(`findEditMatch case "${c.name}" answered ${found ?? result.error}, not ${c.strategy ?? "a miss"}`);
    }
    const wholeMs = perCall(() => editMatch.findEditMatch(whole.content, c.old, "REPLACED"));
    const quarterMs = perCall(() => editMatch.findEditMatch(quarter.content, q.old, "REPLACED"));
    rows.push({ case: c.name, wholeMs, quarterMs, growth: wholeMs / quarterMs });
    console.log(`  ${pad(c.name, 40)} ${pad(ms(wholeMs), 10)} ${pad(ms(quarterMs), 10)} ${(wholeMs / quarterMs).toFixed(1)}×`);
  });
  const miss = whole.cases.at(-1).old;
  const missQuarter = quarter.cases.at(-1).old;
  if (editMatch.closestMatchHint(whole.content, miss).closest_match === undefined) fail("closestMatchHint found no closest line for the miss");
  const hintMs = perCall(() => editMatch.closestMatchHint(whole.content, miss));
  const hintQuarterMs = perCall(() => editMatch.closestMatchHint(quarter.content, missQuarter));
  rows.push({ case: "closestMatchHint on the miss", wholeMs: hintMs, quarterMs: hintQuarterMs, growth: hintMs / hintQuarterMs });
  console.log(`  ${pad("closestMatchHint on the miss", 40)} ${pad(ms(hintMs), 10)} ${pad(ms(hintQuarterMs), 10)} ${(hintMs / hintQuarterMs).toFixed(1)}×`);
  results.editMatch = rows;
}

// ----------------------------------------------------------------- archives

/** About `bytes` of text made of words in a pseudo-random order: it compresses about as prose does. */
function proseBytes(bytes, seed) {
  const words = ["the", "skill", "reads", "notes", "and", "writes", "a", "short", "report", "for", "each", "topic", "with", "three", "points", "plain", "tone", "folder", "file", "line", "check", "result", "user", "week", "step", "open", "items", "count", "title", "summary", "group", "list", "when", "asked"];
  const random = prng(seed);
  const out = new Uint8Array(bytes);
  const encoder = new TextEncoder();
  const encoded = words.map((w) => encoder.encode(w));
  let at = 0;
  let sinceBreak = 0;
  while (at < bytes) {
    const word = encoded[Math.floor(random() * encoded.length)];
    out.set(word.subarray(0, bytes - at), at);
    at += word.length;
    sinceBreak += word.length + 1;
    if (at < bytes) out[at++] = sinceBreak > 80 ? 0x0a : 0x20;
    if (sinceBreak > 80) sinceBreak = 0;
  }
  return out;
}

const MANIFEST = fflate.strToU8("---\nname: bench-skill\ndescription: A skill to measure the package checks.\n---\n\nSummarise the notes.\n");

function benchArchives() {
  console.log("\nskill packages (validateSkillArchive: every check, the inflation and the content guard on SKILL.md; the central directory alone, listZipEntries; and it with readZipEntry of every entry):");
  const pool = proseBytes(4 * MiB, 7);
  const small = { "SKILL.md": MANIFEST };
  const random = prng(11);
  for (let i = 1; i < 1000; i++) {
    const size = 200 + Math.floor(random() * 3800);
    const start = Math.floor(random() * (pool.length - size));
    small[`docs/note-${String(i).padStart(4, "0")}.md`] = pool.subarray(start, start + size);
  }
  const big = new Uint8Array(archive.MAX_FILE_BYTES);
  for (let at = 0; at < big.length; at += pool.length) big.set(pool.subarray(0, Math.min(pool.length, big.length - at)), at);
  const zips = [
    { name: "1,000 small files", zip: fflate.zipSync(small), unpacked: Object.values(small).reduce((sum, data) => sum + data.length, 0) },
    { name: "one 10 MiB file", zip: fflate.zipSync({ "SKILL.md": MANIFEST, "data/notes.txt": big }), unpacked: MANIFEST.length + big.length },
  ];
  const rows = [];
  console.log(`  ${pad("archive", 20)} ${pad("zip size", 10)} ${pad("validate", 12)} ${pad("rate", 12)} ${pad("directory", 12)} directory + every entry inflated`);
  for (const { name, zip, unpacked } of zips) {
    const answer = archive.validateSkillArchive(zip);
    if (answer !== null) fail(`validateSkillArchive refused "${name}": ${answer.code} ${answer.message}`);
    const validateMs = bestOf(() => archive.validateSkillArchive(zip), 5);
    const directoryMs = perCall(() => zipEntries.listZipEntries(zip));
    const readMs = bestOf(() => zipEntries.listZipEntries(zip).forEach((entry) => zipEntries.readZipEntry(zip, entry)), 5);
    rows.push({ archive: name, zipBytes: zip.length, unpackedBytes: unpacked, validateMs, directoryMs, readMs });
    console.log(`  ${pad(name, 20)} ${pad(mib(zip.length), 10)} ${pad(ms(validateMs), 12)} ${pad(rate(unpacked, validateMs), 12)} ${pad(ms(directoryMs), 12)} ${ms(readMs)}`);
  }

  // One tiny deflated entry whose directory declares 10 GB (zip64), as the tests craft it.
  const bomb = fixtures.buildZip(
    [
      { name: "SKILL.md", data: MANIFEST },
      { name: "big.bin", data: fflate.deflateSync(fflate.strToU8("x")), method: 8, declaredSize: 10_000_000_000 },
    ],
    { zip64: true },
  );
  const once = oneCall(() => archive.validateSkillArchive(bomb));
  if (once.error !== undefined || once.value?.code !== "FILE_TOO_LARGE") {
    fail(`the 10 GB entry was not refused from its directory: ${once.error?.message ?? JSON.stringify(once.value)}`);
  }
  const refuseMs = perCall(() => archive.validateSkillArchive(bomb));
  rows.push({ archive: "entry declaring 10 GB", zipBytes: bomb.length, refusedWith: once.value.code, refuseMs, rssGrowth: once.rssGrowth, arrayBuffersGrowth: once.arrayBuffersGrowth });
  console.log(`  entry declaring 10 GB (${bomb.length} bytes): refused with ${once.value.code} in ${ms(refuseMs)}; over one call rss grew ${mib(once.rssGrowth)}, arrayBuffers ${mib(once.arrayBuffersGrowth)}`);
  results.archives = rows;
}

// -------------------------------------------------------------------- tar

function tarball(totalBytes) {
  const pool = proseBytes(4 * MiB, 13);
  const random = prng(17);
  const entries = [fixtures.tarEntry("package/package.json", '{"name":"bench-skill","version":"1.0.0"}')];
  let files = 1;
  let size = 0;
  while (size < totalBytes) {
    // Sizes spread evenly on a log scale from 512 bytes to 512 KiB, as in a package with a few big files.
    const length = Math.min(totalBytes - size, Math.round(512 * 1024 ** random()));
    const start = Math.floor(random() * (pool.length - length));
    entries.push(fixtures.tarEntry(`package/lib/part-${String(files).padStart(5, "0")}.js`, pool.subarray(start, start + length)));
    files++;
    size += length;
  }
  const raw = fixtures.tarArchive(...entries);
  return { files, fileBytes: size, raw, gz: zlib.gzipSync(raw) };
}

function benchTar() {
  const limit = archive.MAX_UNPACKED_BYTES;
  console.log(`\nnpm tarballs (gunzipBounded at the install's bound of ${mib(limit)}, then parseTar):`);
  const { files, fileBytes, raw, gz } = tarball(TAR_MIB * MiB);
  const unpacked = tar.gunzipBounded(gz, limit);
  if (unpacked.length !== raw.length) fail(`gunzipBounded gave ${unpacked.length} bytes, not ${raw.length}`);
  const parsed = tar.parseTar(unpacked);
  if (parsed.length !== files) fail(`parseTar read ${parsed.length} files, not ${files}`);
  const gunzipMs = bestOf(() => tar.gunzipBounded(gz, limit));
  const parseMs = bestOf(() => tar.parseTar(unpacked));
  console.log(`  ${files} files, ${mib(fileBytes)} of data, tar ${mib(raw.length)}, gzipped ${mib(gz.length)}`);
  console.log(`  gunzipBounded ${ms(gunzipMs)} (${rate(raw.length, gunzipMs)} unpacked); parseTar ${ms(parseMs)} (${rate(raw.length, parseMs)})`);
  results.tar = { files, fileBytes, tarBytes: raw.length, gzBytes: gz.length, gunzipMs, parseMs };

  // Members of 1 MiB of zeros, one after another: a stream that unpacks to --bomb-gib GiB.
  const member = zlib.gzipSync(new Uint8Array(MiB));
  const bomb = new Uint8Array(member.length * 1024 * BOMB_GIB);
  for (let at = 0; at < bomb.length; at += member.length) bomb.set(member, at);
  const once = oneCall(() => tar.gunzipBounded(bomb, limit));
  if (once.error?.code !== "EXTRACT_FAILED") fail(`the gzip bomb was not refused: ${once.error?.message ?? `${once.value?.length} bytes unpacked`}`);
  console.log(`  gzip bomb, ${BOMB_GIB} GiB of zeros in ${mib(bomb.length)}: refused ("${once.error.message}") in ${ms(once.ms)}; rss grew ${mib(once.rssGrowth)}, arrayBuffers ${mib(once.arrayBuffersGrowth)}`);
  results.gzipBomb = { unpackedGiB: BOMB_GIB, gzBytes: bomb.length, limit, refuseMs: once.ms, rssGrowth: once.rssGrowth, arrayBuffersGrowth: once.arrayBuffersGrowth };
}

// ---------------------------------------------------------------- figures

console.log(`skills bench: edit match over ${CHARS.toLocaleString("en-US")} characters, tarball of ${TAR_MIB} MiB, gzip bomb of ${BOMB_GIB} GiB`);
if (loadCalls.length > 0) console.log(`(host commands asked for while the modules loaded, refused by the stub: ${loadCalls.join(", ")})`);
benchEditMatch();
benchArchives();
benchTar();
if (hostCalls.length > 0) fail(`a measured call reached the host bridge (${hostCalls.join(", ")}): its time is not the pure code's`);
console.log(`TARNIX_BENCH_RESULTS ${JSON.stringify(results)}`);
