#!/usr/bin/env node
// Skill and agent discovery against the number of folders, in the served page
// against the real host (serve mode, Debian's Chromium, HOME in a fresh
// temporary folder): for each size of --sizes, that many skill folders in
// ~/.tarnix/skills (a SKILL.md of about 1.5 KB and a supporting file each)
// and as many agent folders in ~/.tarnix/agents (an AGENT.md each), then
//   - skills: `skillLoader.discoverSkills(null)` in the page, the whole
//     discovery a start-up or a workspace change runs without a workspace;
//   - agents: `agentLoader.discoverAgents()` in the page;
// each beside its reference, a scan in this Node process of the same source
// folders (list, stat of what a link leads to, stat and read of SKILL.md,
// else skill.md, or of AGENT.md, with the same 1 MiB bound; no YAML), in
// --pairs interleaved pairs (which of the two runs first alternates). The
// medians and their ratio are printed, with the load average beside them.
// Prints figures; it never judges them. Exits non-zero only when a
// measurement could not run.
//
//   node bench/skill_discovery_bench.mjs [--sizes 10,100,1000] [--pairs 5]

import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { loadavg } from "node:os";
import path from "node:path";
import { parseArgs } from "node:util";

import { launchChromium, makeHome, startServe } from "../tests/e2e/host.mjs";
import { positive } from "./cli.mjs";

const { values: opts } = parseArgs({
  options: {
    sizes: { type: "string", default: "10,100,1000" },
    pairs: { type: "string", default: "5" },
  },
});
const SIZES = opts.sizes.split(",").map((s) => positive(s.trim(), "--sizes"));
const PAIRS = positive(opts.pairs, "--pairs");
const WITHIN_MS = 600000;
const MAX_DEFINITION_BYTES = 1024 * 1024;

const ms = (v) => (v >= 100 ? v.toFixed(0) : v >= 10 ? v.toFixed(1) : v.toFixed(2));
const load = () => loadavg().map((v) => v.toFixed(2)).join(" ");
const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  return s.length % 2 ? s[s.length >> 1] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// ------------------------------------------------------------------ folders

const PREFIX = "bench-";
const BODY = [
  "Use this skill when the user asks for a change that touches several files.",
  "",
  "## Steps",
  ...Array.from({ length: 12 }, (_, i) => `${i + 1}. Read the relevant files, note what step ${i + 1} needs, and say what you found before changing anything.`),
  "",
  "## Checks",
  "- Run the tests of the files you changed.",
  "- Keep the change small and say what you left alone.",
].join("\n");

const skillText = (i) =>
  [
    "---",
    `name: ${PREFIX}skill-${i}`,
    `description: Bench skill number ${i}, for changes that touch several files`,
    `tags: [bench, refactor, files-${i % 7}]`,
    "allowed-tools: read_file write_file run_command(npm test:*)",
    `trigger: when asked to refactor area ${i}`,
    "---",
    "",
    BODY,
    "",
  ].join("\n");

const agentText = (i) =>
  ["---", `name: ${PREFIX}agent-${i}`, `description: Bench agent number ${i}`, "avatar: 🧪", "tools: [read_file]", "---", "", BODY, ""].join("\n");

/** Replaces the bench's folders in `folder` by `n` new ones. */
function fill(folder, n, kind) {
  mkdirSync(folder, { recursive: true });
  for (const entry of readdirSync(folder)) if (entry.startsWith(PREFIX)) rmSync(path.join(folder, entry), { recursive: true, force: true });
  for (let i = 0; i < n; i++) {
    const dir = path.join(folder, `${PREFIX}${kind}-${i}`);
    mkdirSync(dir);
    if (kind === "skill") {
      writeFileSync(path.join(dir, "SKILL.md"), skillText(i));
      mkdirSync(path.join(dir, "references"));
      writeFileSync(path.join(dir, "references", "guide.md"), "A supporting file.\n");
    } else {
      writeFileSync(path.join(dir, "AGENT.md"), agentText(i));
    }
  }
}

// ---------------------------------------------------------------- reference

const utf8 = new TextDecoder("utf-8", { fatal: true });

/** The text of a regular file of at most the bound, or undefined. */
function boundedText(file) {
  try {
    const info = statSync(file);
    if (!info.isFile() || info.size > MAX_DEFINITION_BYTES) return undefined;
    return utf8.decode(readFileSync(file));
  } catch {
    return undefined;
  }
}

/** Every sub-folder's first readable file of `names`, folder after folder: how many were found. */
function nativeScan(folders, names) {
  let found = 0;
  for (const folder of folders) {
    if (!existsSync(folder)) continue;
    let entries;
    try {
      entries = readdirSync(folder, { withFileTypes: true });
    } catch {
      continue;
    }
    for (const entry of entries) {
      const dir = path.join(folder, entry.name);
      if (!entry.isDirectory()) {
        if (!entry.isSymbolicLink()) continue;
        try {
          if (!statSync(dir).isDirectory()) continue;
        } catch {
          continue;
        }
      }
      for (const name of names) {
        const text = boundedText(path.join(dir, name));
        if (text !== undefined && text.startsWith("---")) {
          found++;
          break;
        }
      }
    }
  }
  return found;
}

// -------------------------------------------------------------------- run

const home = await makeHome("tarnix-skill-discovery-bench-");
const skillsDir = path.join(home, ".tarnix", "skills");
const agentsDir = path.join(home, ".tarnix", "agents");
let host;
let browser;
try {
  host = await startServe({ env: { HOME: home } });
  browser = await launchChromium();
  const page = await (await browser.newContext()).newPage();
  page.setDefaultTimeout(WITHIN_MS);
  await page.goto(`${host.url}&bench=1`, { waitUntil: "load", timeout: 60000 });
  await page.waitForFunction(() => window.__tarnixBench?.skills !== undefined && window.__tarnixBench?.invoke !== undefined, null, {
    timeout: 60000,
  });

  // The folders the two discoveries scan without a workspace, as the page resolves them.
  const resolved = await page.evaluate(async () => {
    const invoke = window.__tarnixBench.invoke;
    const resource = async (p) => {
      try {
        return await invoke("plugin:path|resolve_directory", { directory: "resource", path: p });
      } catch {
        return null;
      }
    };
    const cwd = async (p) => invoke("plugin:path|resolve", { paths: [p] });
    return {
      builtinSkills: [await resource("builtin-skills"), await cwd("../builtin-skills"), await cwd("builtin-skills")],
      builtinAgents: await resource("builtin-agents"),
      cwdAgents: await cwd(".tarnix/agents"),
    };
  });
  // The first shipped skills folder that exists is the only one scanned.
  const builtinSkills = resolved.builtinSkills.find((p) => p !== null && existsSync(p));
  const skillFolders = [skillsDir, path.join(home, ".agents", "skills"), ...(builtinSkills ? [builtinSkills] : [])];
  const agentFolders = [agentsDir, resolved.cwdAgents, ...(resolved.builtinAgents ? [resolved.builtinAgents] : [])];

  // What the start-up's own discovery and the mirror of the shipped folders left there.
  fill(skillsDir, 0, "skill");
  fill(agentsDir, 0, "agent");
  const base = await page.evaluate(async () => {
    const { skillLoader, agentLoader } = window.__tarnixBench.skills;
    return { skills: (await skillLoader.discoverSkills(null)).length, agents: (await agentLoader.discoverAgents()).length };
  });
  const baseNative = { skills: nativeScan(skillFolders, ["SKILL.md", "skill.md"]), agents: nativeScan(agentFolders, ["AGENT.md"]) };

  const timePage = (what) =>
    page.evaluate(async (w) => {
      const { skillLoader, agentLoader } = window.__tarnixBench.skills;
      const s = performance.now();
      const found = w === "skills" ? await skillLoader.discoverSkills(null) : await agentLoader.discoverAgents();
      return { ms: performance.now() - s, found: found.length };
    }, what);
  const timeNative = (folders, names) => {
    const s = performance.now();
    const found = nativeScan(folders, names);
    return { ms: performance.now() - s, found };
  };

  const rows = [];
  for (const size of SIZES) {
    fill(skillsDir, size, "skill");
    fill(agentsDir, size, "agent");
    for (const [what, folders, names] of [
      ["skills", skillFolders, ["SKILL.md", "skill.md"]],
      ["agents", agentFolders, ["AGENT.md"]],
    ]) {
      const loadBefore = load();
      // One of each first, not counted: the page's code warms up, the files come into the cache.
      await timePage(what);
      timeNative(folders, names);
      const pageMs = [];
      const nativeMs = [];
      for (let pair = 0; pair < PAIRS; pair++) {
        const order = pair % 2 === 0 ? ["native", "page"] : ["page", "native"];
        for (const side of order) {
          if (side === "native") {
            const r = timeNative(folders, names);
            if (r.found !== baseNative[what] + size) throw new Error(`the reference found ${r.found} ${what}, not ${baseNative[what] + size}`);
            nativeMs.push(r.ms);
          } else {
            const r = await timePage(what);
            if (r.found !== base[what] + size) throw new Error(`the page found ${r.found} ${what}, not ${base[what] + size}`);
            pageMs.push(r.ms);
          }
        }
      }
      const row = {
        what,
        folders: size,
        pageMs: median(pageMs),
        nativeMs: median(nativeMs),
        ratio: median(pageMs) / Math.max(median(nativeMs), 1e-3),
        pairRatios: pageMs.map((p, i) => p / Math.max(nativeMs[i], 1e-3)),
        loadBefore,
        loadAfter: load(),
      };
      rows.push(row);
      console.log(
        `[bench] ${what.padEnd(6)} ${String(size).padStart(5)} folders: page ${ms(row.pageMs)} ms, native scan ${ms(row.nativeMs)} ms, ` +
          `ratio ${row.ratio.toFixed(0)}× (median of ${PAIRS} pairs; load ${loadBefore} → ${row.loadAfter})`,
      );
    }
  }
  console.log(`TARNIX_BENCH_RESULTS ${JSON.stringify({ pairs: PAIRS, sizes: SIZES, base, rows })}`);
} finally {
  await browser?.close();
  await host?.stop?.();
  rmSync(home, { recursive: true, force: true });
}
