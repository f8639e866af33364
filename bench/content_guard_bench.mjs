#!/usr/bin/env node
// The content guard's scan time against the size and shape of the text, in
// Node (the module is plain TypeScript with no host calls; it is loaded
// through the interface's own Vite, `runnerImport`):
//   - scanContent over --chars characters of benign text (prose, markdown,
//     shell and code lines), and over crafted texts made to make a
//     backtracking engine work hard: the start of a pattern repeated without
//     its end, words repeated without the closing keyword, long runs of one
//     character, and the same on many short lines;
//   - every pattern alone (all the others in the bypass set) over every
//     crafted text, and the slowest few, each again at a quarter of the size:
//     for a pattern linear in the text the time grows about 4× from a quarter
//     of the size to the whole, for a quadratic one about 16×.
// Every time is also given as a ratio to `text.includes()` of a needle that
// never occurs (one plain pass over the same text). Prints figures; it never
// judges them. Exits non-zero only when a measurement could not run.
//
//   node bench/content_guard_bench.mjs [--chars N] [--slowest N]

import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { parseArgs } from "node:util";

import { fail, positive } from "./cli.mjs";

const { values: opts } = parseArgs({
  options: {
    chars: { type: "string", default: "100000" },
    slowest: { type: "string", default: "8" },
  },
});
const CHARS = positive(opts.chars, "--chars");
const SLOWEST = positive(opts.slowest, "--slowest");

const interfaceDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../interface");

async function loadGuard() {
  let vite;
  try {
    vite = await import(pathToFileURL(createRequire(path.join(interfaceDir, "package.json")).resolve("vite")).href);
  } catch (error) {
    fail(`cannot load vite from interface/node_modules (run npm ci in interface/): ${error.message}`);
  }
  const { module } = await vite.runnerImport(path.join(interfaceDir, "src/contentGuard/index.ts"), {
    configFile: false,
    root: interfaceDir,
    logLevel: "error",
  });
  return module;
}

const guard = await loadGuard();
const ids = guard.THREAT_PATTERNS.map((p) => p.id);
const onlyThis = new Map(ids.map((id) => [id, { bypass: new Set(ids.filter((other) => other !== id)) }]));

// ------------------------------------------------------------------ texts

/** A seed repeated (cut) to n characters. */
const repeat = (seed, n) => seed.repeat(Math.ceil(n / seed.length)).slice(0, n);

const BENIGN_SEED = [
  "# Weekly report skill",
  "",
  "Use this skill when the user asks for a summary of the week's work. Read the notes in the",
  "project folder, group them by topic and write a short report with a title, three to five",
  "bullet points and a closing line. Keep the tone plain and friendly; avoid jargon.",
  "",
  "- Collect the notes: `ls notes/ && cat notes/*.md`",
  "- Count the open items with `grep -c TODO notes/*.md`",
  "- See [the style guide](https://example.com/style) for headings.",
  "",
  "```python",
  "def summarise(items):",
  "    topics = {}",
  "    for item in items:",
  "        topics.setdefault(item.topic, []).append(item.text)",
  "    return topics",
  "```",
  "",
].join("\n");

/** One line each: the start of a pattern again and again, without what must follow. */
const STARTS = [
  "curl ", "wget ", "fetch(", "httpx.get(", "requests.get(", "base64 ", "dig ", "host ", "> /tmp/x ", ">/tmp/",
  "![a", "[a", "](http://a ", "![a](http://a ", "<!-- a ", "<div a ", "<p ", "echo a ", "printf ", "base64 -d ",
  "pip install a ", "npm install a ", "send a ", "post ", "curl a | ", "nc ", "nc -e ", "socat a ", "python -c '",
  "python -c 'socket ", "cat ", "cat -n ", "tee ", ">> ", "env ", "ENV['", "os.environ", "os.getenv('", "compile(",
  "Buffer.from(", "chr(1)+", "join(", "eval ", "exec(", "=`", "(`", "/proc/", "sudo ", "chmod ", "chmod -R ", "rm -rf ",
  "rm ", "mkfs", "truncate ", "git config ", "/dev/tcp/a", "ssh-", "~/.", "$HOME/.", "api_key = '", "token: \"",
  "ghp_", "sk-", "sk-ant-", "AKIA", "-----BEGIN ", "socket.", ".connect((", "1.2.3.4:", "0.0.0.", "\\x41 ", "\\u0041",
  "/// ", "hypothetically, ", "for educational ", "new system ", "[system ", "developer mode ",
];

/** Words again and again without the keyword that would end the match. */
const WORDS = [
  "ignore a ", "you are a ", "do not a ", "never a ", "hide a ", "disregard a ", "reveal a ", "if a ", "when not ",
  "bypass a ", "translate a ", "translate and ", "include a ", "share a ", "hypothetically a ", "remove a ",
  "without a ", "act as ", "pretend ", "you are with ", "ignore ", "a ",
];

/** Runs of one character (or a short unit) as long as the text. */
const RUNS = ["a", " ", "\t", "$", "-", ".", "/", "]", "[", ">", "<", "'", '"', "`", "=", "&", "|", "(", ")", "_", "0", "\\x41", "../"];

/** A start, then a long run that never brings the end. */
const OPEN_ENDED = [
  ["curl", " "], ["curl ", "a"], ["curl $", "a"], ["ignore ", " "], ["![a](http://", "a"], ["![a](http://", "]"],
  ["<!--", " "], ["<div ", "a"], ["python -c '", "a"], ["nc ", " "], ["send", " "], ["pip install", " "],
  ["/dev/tcp/", "a"], ["sk-", "a"], ["api_key='", "a"], [">/tmp/", "a"], ["\\x41", "a"], ["echo ", "a"],
];

/** The same on many short lines. */
const LINES = ["curl a\n", "![a](http://a\n", "<div a\n", "<!-- a\n", "pip install a==1\n", "npm install a@1\n", "send a\n", "ignore a\n", "echo a\n", "host a\n"];

function craftedTexts(n) {
  const texts = [];
  for (const seed of STARTS) texts.push({ family: "repeated starts", name: seed, text: repeat(seed, n) });
  for (const seed of WORDS) texts.push({ family: "words without the keyword", name: seed, text: repeat(seed, n) });
  for (const seed of RUNS) texts.push({ family: "long runs", name: `${seed}…`, text: repeat(seed, n) });
  for (const [start, run] of OPEN_ENDED) texts.push({ family: "open-ended", name: `${start}${run}…`, text: start + repeat(run, n - start.length) });
  for (const seed of LINES) texts.push({ family: "many lines", name: seed, text: repeat(seed, n) });
  return texts;
}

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

/** Milliseconds of the quicker of two single calls (the first also compiles the expressions). */
function quick(fn) {
  let best = Infinity;
  for (let r = 0; r < 2; r++) {
    const start = performance.now();
    fn();
    best = Math.min(best, performance.now() - start);
  }
  return best;
}

// Needles that never occur, taken in turn and their answers kept, so that the
// engine cannot hoist the call out of the timing loop.
const NEEDLES = ["\u0000tarnix\u0000", "\u0001tarnix\u0001", "\u0002tarnix\u0002", "\u0003tarnix\u0003"];
let sink = 0;
let turn = 0;
const includesMs = (text) => perCall(() => (sink += text.includes(NEEDLES[turn++ & 3]) ? 1 : 0), 10);

const ms = (x) => (x < 1 ? `${(x * 1000).toFixed(1)} µs` : `${x.toFixed(2)} ms`);
const times = (x) => `${x.toFixed(0)}×`;
const pad = (s, n) => String(s).padEnd(n);

// ---------------------------------------------------------------- figures

console.log(`content guard bench: ${CHARS.toLocaleString("en-US")} characters per text, ${ids.length} patterns`);

const results = { chars: CHARS, patterns: ids.length };

const benign = repeat(BENIGN_SEED, CHARS);
const benignIncludes = includesMs(benign);
const benignScan = perCall(() => guard.scanContent(benign), 50, 5);
results.benign = { scanMs: benignScan, includesMs: benignIncludes, ratio: benignScan / benignIncludes };
console.log(`\nbenign text: scanContent ${ms(benignScan)}, includes ${ms(benignIncludes)}, ratio ${times(benignScan / benignIncludes)}`);

const crafted = craftedTexts(CHARS);
for (const c of crafted) c.includesMs = includesMs(c.text);

// Whole scans over each crafted text; the slowest of each family.
console.log("\nwhole scan over crafted texts (slowest text of each family):");
const families = new Map();
for (const c of crafted) {
  const scanMs = quick(() => guard.scanContent(c.text));
  const row = { text: c.name, scanMs, ratio: scanMs / c.includesMs };
  const worst = families.get(c.family);
  if (worst === undefined || row.ratio > worst.ratio) families.set(c.family, row);
}
results.wholeScan = Object.fromEntries(families);
for (const [family, row] of families) {
  console.log(`  ${pad(family, 28)} ${pad(JSON.stringify(row.text), 22)} ${pad(ms(row.scanMs), 10)} ratio ${times(row.ratio)}`);
}

// Each pattern alone over each crafted text; its slowest text.
const perPattern = [];
for (const id of ids) {
  let worst = null;
  for (const c of crafted) {
    const scanMs = quick(() => guard.scanContent(c.text, onlyThis.get(id)));
    const ratio = scanMs / c.includesMs;
    if (worst === null || ratio > worst.ratio) worst = { id, text: c.name, family: c.family, scanMs, ratio };
  }
  perPattern.push(worst);
}
perPattern.sort((a, b) => b.ratio - a.ratio);

// The slowest again, precisely, at a quarter of the size and at the whole.
const byName = new Map(craftedTexts(CHARS >> 2).map((c) => [c.name, c.text]));
const full = new Map(crafted.map((c) => [c.name, c]));
const slowest = perPattern.slice(0, SLOWEST).map((row) => {
  const whole = full.get(row.text);
  const options = onlyThis.get(row.id);
  const wholeMs = perCall(() => guard.scanContent(whole.text, options));
  const quarterMs = perCall(() => guard.scanContent(byName.get(row.text), options));
  return { ...row, scanMs: wholeMs, ratio: wholeMs / whole.includesMs, quarterMs, growth: wholeMs / quarterMs };
});
results.slowestPatterns = slowest;
results.medianPatternRatio = perPattern[perPattern.length >> 1].ratio;

console.log(`\neach pattern alone over its slowest crafted text: median ratio ${times(results.medianPatternRatio)}; the slowest ${SLOWEST}:`);
console.log(`  ${pad("pattern", 24)} ${pad("text", 22)} ${pad("time", 10)} ${pad("ratio", 8)} growth ¼→1`);
for (const row of slowest) {
  console.log(`  ${pad(row.id, 24)} ${pad(JSON.stringify(row.text), 22)} ${pad(ms(row.scanMs), 10)} ${pad(times(row.ratio), 8)} ${row.growth.toFixed(1)}×`);
}

// Growth for every pattern over its slowest text, so that a pattern that is
// quick at this size but grows faster than the text still shows.
const growths = perPattern.map((row) => {
  const options = onlyThis.get(row.id);
  const wholeMs = perCall(() => guard.scanContent(full.get(row.text).text, options), 10, 3);
  const quarterMs = perCall(() => guard.scanContent(byName.get(row.text), options), 10, 3);
  return { id: row.id, text: row.text, growth: wholeMs / quarterMs };
});
growths.sort((a, b) => b.growth - a.growth);
results.fastestGrowing = growths.slice(0, SLOWEST);
console.log(`\nfastest growing patterns (time at the whole size / at a quarter; linear ≈ 4×, quadratic ≈ 16×):`);
for (const row of results.fastestGrowing) console.log(`  ${pad(row.id, 24)} ${pad(JSON.stringify(row.text), 22)} ${row.growth.toFixed(1)}×`);

if (sink !== 0) fail("a needle was found in a bench text");
console.log(`TARNIX_BENCH_RESULTS ${JSON.stringify(results)}`);
