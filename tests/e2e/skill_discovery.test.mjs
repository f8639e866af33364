// Skill and agent discovery against the real host and real files: a home
// folder whose skill and agent folders hold every kind of entry discovery
// meets (a SKILL.md missing, not a skill, too big, not text, a pipe or a
// device; links to folders and files inside the home, into a hidden folder,
// out of the file scope, dangling or looping; plain files; names with
// blanks, line breaks and bytes that are not UTF-8; the same names in
// several sources) gives exactly the skills and agents listed here, in this
// order, with these files.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdir, mkdtemp, rm, symlink, truncate, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "node:test";

import { REPO_ROOT, launchChromium, startServe } from "./host.mjs";

const WAIT = { timeout: 30000 };
const TEST = { timeout: 120000 };
const HOMES = path.join(REPO_ROOT, "build", "e2e-homes");
const MIB = 1024 * 1024;

const skill = (name, extra = "") => `---\nname: ${name}\n${extra}---\n\nBody of ${name}\n`;
const agent = (name, extra = "") => `---\nname: ${name}\ndescription: ${extra || name}\n---\n\nPrompt of ${name}\n`;
const padded = (text, size) => text + "x".repeat(size - Buffer.byteLength(text));

let base;
let outside;
let home;
let host;
let browser;
let page;

async function put(file, content) {
  await mkdir(path.dirname(file), { recursive: true });
  await writeFile(file, content);
}

before(async () => {
  await mkdir(HOMES, { recursive: true });
  base = await mkdtemp(path.join(HOMES, "tarnix-discovery-"));
  home = path.join(base, "home");
  // Outside every file scope (the build folder holds the host, so it is in the resource folder's).
  outside = await mkdtemp("/var/tmp/tarnix-discovery-outside-");
  const skills = path.join(home, ".tarnix", "skills");
  const shared = path.join(home, ".agents", "skills");
  const agents = path.join(home, ".tarnix", "agents");

  await put(path.join(skills, "plain", "SKILL.md"), skill("plain", "description: a plain skill\n"));
  await put(path.join(skills, "plain", "references", "guide.md"), "a supporting file");
  await put(path.join(skills, "lower", "skill.md"), skill("lower"));
  await put(path.join(skills, "both", "SKILL.md"), "# no front matter\n");
  await put(path.join(skills, "both", "skill.md"), skill("from-lower"));
  await put(path.join(skills, "first", "SKILL.md"), skill("first"));
  await put(path.join(skills, "first", "skill.md"), skill("never-tried"));
  await put(path.join(skills, "unfinished", "SKILL.md"), "---\nname: unfinished\n---");
  await mkdir(path.join(skills, "empty"), { recursive: true });
  await put(path.join(skills, "exact", "SKILL.md"), padded(skill("exact"), MIB));
  await put(path.join(skills, "over", "SKILL.md"), padded(skill("over"), MIB + 1));
  await put(path.join(skills, "huge", "SKILL.md"), "");
  await truncate(path.join(skills, "huge", "SKILL.md"), 5 * 1024 * MIB); // sparse
  await put(path.join(skills, "bytes", "SKILL.md"), Buffer.concat([Buffer.from(skill("bytes")), Buffer.from([0xff, 0xfe])]));
  await put(path.join(skills, "a-file.md"), skill("a-file"));
  await mkdir(path.join(skills, "pipe"), { recursive: true });
  execFileSync("mkfifo", [path.join(skills, "pipe", "SKILL.md")]);
  await mkdir(path.join(skills, "device"), { recursive: true });
  await symlink("/dev/zero", path.join(skills, "device", "SKILL.md"));
  await put(path.join(skills, "spaces, ünïcode and a\nline break", "SKILL.md"), skill("odd-but-valid"));
  // A folder name with a byte that is not UTF-8: the page can only name it with U+FFFD in its place.
  const oddName = Buffer.concat([Buffer.from(`${skills}/bytes-`), Buffer.from([0xff]), Buffer.from("-name")]);
  await mkdir(oddName);
  await writeFile(Buffer.concat([oddName, Buffer.from("/SKILL.md")]), skill("never-reachable"));
  await put(path.join(skills, "user-shared", "SKILL.md"), skill("shared", "description: from the user folder\n"));
  await put(path.join(home, "mine", "own", "SKILL.md"), skill("own"));
  await symlink(path.join(home, "mine", "own"), path.join(skills, "linked"));
  await put(path.join(home, "notes", "linked-skill.md"), skill("via-file-link"));
  await mkdir(path.join(skills, "file-link"), { recursive: true });
  await symlink(path.join(home, "notes", "linked-skill.md"), path.join(skills, "file-link", "SKILL.md"));
  await put(path.join(home, ".ssh", "SKILL.md"), skill("hidden"));
  await put(path.join(home, ".ssh", "keys", "SKILL.md"), skill("hidden-folder"));
  await symlink(path.join(home, ".ssh", "keys"), path.join(skills, "to-hidden"));
  await mkdir(path.join(skills, "hidden-file-link"), { recursive: true });
  await symlink(path.join(home, ".ssh", "SKILL.md"), path.join(skills, "hidden-file-link", "SKILL.md"));
  await put(path.join(outside, "o", "SKILL.md"), skill("outside"));
  await symlink(path.join(outside, "o"), path.join(skills, "to-outside"));
  await symlink(path.join(home, "notes", "linked-skill.md"), path.join(skills, "to-a-file"));
  await symlink("/nowhere", path.join(skills, "dangling"));
  await symlink("loop", path.join(skills, "loop"));

  await put(path.join(shared, "shared", "SKILL.md"), skill("shared", "description: from the shared folder\n"));
  await put(path.join(shared, "standard-only", "SKILL.md"), skill("standard-only"));

  await put(path.join(agents, "scout", "AGENT.md"), agent("scout"));
  await put(path.join(agents, "commander", "AGENT.md"), agent("岚朵奇", "the user's commander"));
  await put(path.join(agents, "over", "AGENT.md"), padded(agent("over"), MIB + 1));
  await put(path.join(agents, "lower", "agent.md"), agent("lower-agent"));
  await put(path.join(home, "mine", "helper", "AGENT.md"), agent("helper"));
  await symlink(path.join(home, "mine", "helper"), path.join(agents, "linked"));
  await put(path.join(outside, "a", "AGENT.md"), agent("outside-agent"));
  await symlink(path.join(outside, "a"), path.join(agents, "to-outside"));

  host = await startServe({ env: { HOME: home } });
  browser = await launchChromium();
  page = await (await browser.newContext()).newPage();
  await page.goto(`${host.url}&bench=1`, { waitUntil: "load", ...WAIT });
  await page.waitForFunction(() => window.__tarnixBench?.skills !== undefined, null, WAIT);
}, TEST);

after(async () => {
  await browser?.close();
  await host?.stop?.();
  if (base) await rm(base, { recursive: true, force: true });
  if (outside) await rm(outside, { recursive: true, force: true });
});

test("discovery finds exactly the skills it should, in scan order, from the files it should", TEST, async () => {
  const found = await page.evaluate(async () => {
    const { skillLoader } = window.__tarnixBench.skills;
    const summaries = await skillLoader.discoverSkills(null);
    return summaries.map((s) => {
      const def = skillLoader.getSkill(s.name);
      return { name: s.name, source: s.source, description: s.description, file: def.filePath, content: def.content.length };
    });
  });
  const skills = path.join(home, ".tarnix", "skills");
  const byName = new Map(found.map((s) => [s.name, s]));
  // The user folder's own order is the file system's; the sources come in scan order.
  assert.deepEqual(
    found.map((s) => `${s.name}:${s.source}`).sort(),
    [
      "exact:user",
      "first:user",
      "from-lower:user",
      "lower:user",
      "odd-but-valid:user",
      "own:user",
      "plain:user",
      "shared:user",
      "standard-only:standard",
      "via-file-link:user",
    ],
  );
  assert.equal(found.at(-1).name, "standard-only");
  assert.equal(byName.get("shared").description, "from the user folder");
  assert.equal(byName.get("from-lower").file, path.join(skills, "both", "skill.md"));
  assert.equal(byName.get("first").file, path.join(skills, "first", "SKILL.md"));
  assert.equal(byName.get("own").file, path.join(skills, "linked", "SKILL.md"));
  assert.equal(byName.get("via-file-link").file, path.join(skills, "file-link", "SKILL.md"));
  assert.equal(byName.get("odd-but-valid").file, path.join(skills, "spaces, ünïcode and a\nline break", "SKILL.md"));
  assert.equal(byName.get("exact").content, MIB - Buffer.byteLength("---\nname: exact\n---\n\n"));
});

test("discovery finds exactly the agents it should, a later one replacing an earlier one", TEST, async () => {
  const found = await page.evaluate(async () => {
    const { agentLoader } = window.__tarnixBench.skills;
    const summaries = await agentLoader.discoverAgents();
    return summaries.map((a) => ({ name: a.name, description: a.description, file: agentLoader.getAgent(a.name).filePath }));
  });
  const agents = path.join(home, ".tarnix", "agents");
  const byName = new Map(found.map((a) => [a.name, a]));
  assert.deepEqual(found.slice(0, 3).map((a) => a.name), ["岚朵奇", "zorv", "tarnix"]);
  assert.deepEqual(found.slice(3).map((a) => a.name).sort(), ["helper", "scout"]);
  assert.equal(byName.get("岚朵奇").description, "the user's commander");
  assert.equal(byName.get("岚朵奇").file, path.join(agents, "commander", "AGENT.md"));
  assert.equal(byName.get("helper").file, path.join(agents, "linked", "AGENT.md"));
});
