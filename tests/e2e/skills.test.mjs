// Skills and agents in a real browser: Debian's Chromium on the page of
// `tarnix --serve`, as a new user. A skill folder and an ".askill" package
// come in through the toolbox (switched on, scripts keeping their execute
// bits, a reference named like an agent file let through, a text naming one
// blocked) and use_skill loads them, a skill runs with "/name args", the scripted
// model creates and patches a skill that the user then reverts from its
// history, a draft the model proposes is accepted from its card, an agent
// of an AGENT.md answers "@name", a skill from the npm registry (a loopback
// one) is installed, and an imported skill's inline command waits for the
// user's approval and then runs in the sandbox.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { chmod, mkdir, mkdtemp, readFile, rm, stat, symlink, writeFile } from "node:fs/promises";
import { createRequire } from "node:module";
import path from "node:path";
import { after, afterEach, before, beforeEach, test } from "node:test";

import { startModelServer } from "../support/model_server.mjs";
import { startNpmRegistry } from "../support/npm_registry.mjs";
import {
  answerApproval,
  approvalCard,
  composerField,
  dismissGuideIfShown,
  divertMemoryExtraction,
  isMemoryExtraction,
  openApp,
  seedModelService,
  showSidebar,
  startConversation,
  systemPromptOf,
  textReply,
  toolCall,
  toolResults,
  waitForRunEnd,
} from "./app.mjs";
import { REPO_ROOT, launchChromium, startServe } from "./host.mjs";

const WAIT = { timeout: 20000 };
const TEST = { timeout: 120000 };
const MESSAGES_ROUTE = "POST /v1/messages";
// The home lies outside /tmp, which sandboxed commands may write.
const HOMES = path.join(REPO_ROOT, "build", "e2e-homes");
const { zipSync, strToU8 } = createRequire(path.join(REPO_ROOT, "interface", "package.json"))("fflate");

let home;
let browser;
let server;
let registry;
let host;
let context;
let page;

const skillsDir = () => path.join(home, ".tarnix", "skills");
/** The per-project skill area of a workspace folder, as the interface names it. */
const workspaceSkillsDir = (folder) => path.join(home, ".tarnix", "projects", folder.replace(/[^a-zA-Z0-9]/g, "-"), "skills");

async function writeTree(root, files) {
  for (const [relative, text] of Object.entries(files)) {
    await mkdir(path.dirname(path.join(root, relative)), { recursive: true });
    await writeFile(path.join(root, relative), text);
  }
}

before(async () => {
  await mkdir(HOMES, { recursive: true });
  home = await mkdtemp(path.join(HOMES, "tarnix-skills-"));
  // A key the imported folder links to; the import must not bring it along.
  await writeTree(path.join(home, ".ssh"), { id_x: "PRIVATE KEY MATERIAL\n" });
  // An agent the user wrote by hand, found at start.
  await writeTree(path.join(home, ".tarnix", "agents", "reviewer"), {
    "AGENT.md": "---\nname: reviewer\ndescription: Reviews plans\navatar: 🧐\n---\n\nYou are Reviewer Rex. You read plans and name their risks.\n",
  });
  browser = await launchChromium();
  server = divertMemoryExtraction(await startModelServer());
  registry = await startNpmRegistry({
    packages: {
      "@tarnix-test/standup-skill": {
        version: "1.2.0",
        files: {
          "SKILL.md": "---\nname: standup\ndescription: Writes the daily stand-up\n---\n\nList yesterday, today and blockers.\n",
          "references/format.md": "# Format\n",
        },
      },
    },
  });
  host = await startServe({ env: { HOME: home } });
}, TEST);

after(async () => {
  await browser?.close();
  await host?.stop();
  await server?.close();
  await registry?.close();
  if (home) await rm(home, { recursive: true, force: true });
});

beforeEach(async () => {
  server.reset();
  ({ context, page } = await openApp(browser, host, {
    context: { locale: "en-US", viewport: { width: 1400, height: 900 } },
    timeout: WAIT.timeout,
  }));
  await dismissGuideIfShown(page);
  await seedModelService(page, server.url);
});

afterEach(async () => {
  await context?.close();
});

// ------------------------------------------------------------ helpers

async function openSkillsTab() {
  await showSidebar(page);
  await page.locator('[data-slot="sidebar"]').getByRole("button", { name: "Toolbox" }).click();
  await page.getByRole("navigation", { name: "Toolbox" }).locator('[data-tab="skills"]').click();
  await page.locator('[data-slot="skills-panel"]').waitFor(WAIT);
}

async function addMenu(entry) {
  await page.locator('[data-slot="skills-panel"]').getByRole("button", { name: "Add", exact: true }).click();
  await page.getByRole("menuitem", { name: entry }).click();
}

/** Answers the page's path field (serve mode has no system dialog). */
async function answerPath(title, value) {
  const dialog = page.getByRole("dialog", { name: title });
  await dialog.getByRole("textbox").fill(value);
  await dialog.getByRole("textbox").press("Enter");
  await dialog.waitFor({ state: "detached", ...WAIT });
}

const skillRow = (name) => page.locator(`[data-slot="skill-row"][data-skill-name="${name}"]`);

async function backToChat(folder) {
  await page.locator('[data-frame-control="back"]').click();
  return startConversation(page, folder);
}

/**
 * Addresses a skill or agent as a user types it: "/name rest" or "@name rest"
 * turns the exact name into its chip and keeps the rest as the text; sent
 * once the chip shows.
 */
async function sendPicked(sign, name, rest) {
  const composer = composerField(page);
  await composer.fill(`${sign}${name} ${rest}`);
  await page.locator('[data-slot="composer"]').getByText(`${sign}${name}`, { exact: true }).waitFor(WAIT);
  await page.waitForFunction((rest) => document.querySelector('[data-slot="composer"] textarea')?.value === rest, rest, WAIT);
  await composer.press("Enter");
}

/** The model requests of the conversation so far (not the memory extraction). */
const conversationRequests = () => server.requests.filter((r) => r.method === "POST" && r.path === "/v1/messages" && !isMemoryExtraction(r));

/** The system prompt of the one model request whose prompt matches `pattern` (other requests may come in between). */
function promptMatching(pattern) {
  const prompts = conversationRequests().map((r) => systemPromptOf(r.body));
  const found = prompts.find((prompt) => pattern.test(prompt));
  assert.ok(found !== undefined, `no request's system prompt matches ${pattern}`);
  return found;
}

/** The tool results the model received, in order, one list per request that carried any. */
const receivedToolResults = () => conversationRequests().map((r) => toolResults(r.body)).filter((results) => results.length > 0);

async function newFolder(name) {
  const folder = path.join(home, "Projects", name);
  await mkdir(folder, { recursive: true });
  return folder;
}

// ------------------------------------------------------------ tests

test("a skill folder and an .askill package are imported from the toolbox; \"/greeter Alice Bob\" puts the skill and its arguments in the system prompt", TEST, async () => {
  const incoming = path.join(home, "incoming", "greeter");
  await writeTree(incoming, {
    "SKILL.md": "---\nname: greeter\ndescription: Greets people\nargument-hint: <first> <second>\n---\n\nGreet $0 and then $1 warmly.\n",
    "references/tone.md": "Warm, short.\n",
  });
  await symlink(path.join(home, ".ssh", "id_x"), path.join(incoming, "leak"));
  const askill = path.join(home, "incoming", "notes.askill");
  await writeFile(
    askill,
    zipSync({
      "notes/SKILL.md": strToU8("---\nname: packed-notes\ndescription: Keeps meeting notes\n---\n\nKeep the notes short.\n"),
      "notes/templates/minutes.md": strToU8("# Minutes\n"),
      "notes/.history/index.jsonl": strToU8("{}\n"),
    }),
  );

  await openSkillsTab();
  await addMenu("Upload folder");
  await answerPath("Upload folder", incoming);
  await skillRow("greeter").waitFor(WAIT);
  assert.equal(await readFile(path.join(skillsDir(), "greeter", "references", "tone.md"), "utf8"), "Warm, short.\n");
  assert.equal(existsSync(path.join(skillsDir(), "greeter", "leak")), false, "the link to the key is not followed or copied");

  await addMenu("Import skill package");
  await answerPath("Import skill package", askill);
  await skillRow("packed-notes").waitFor(WAIT);
  assert.equal(await readFile(path.join(skillsDir(), "packed-notes", "templates", "minutes.md"), "utf8"), "# Minutes\n");
  assert.equal(existsSync(path.join(skillsDir(), "packed-notes", ".history")), false, "an archive's history is not installed");

  const conversationId = await backToChat(await newFolder("greetings"));
  server.enqueue(MESSAGES_ROUTE, textReply("Hello Alice, hello Bob."));
  await sendPicked("/", "greeter", "Alice Bob");
  await waitForRunEnd(page, conversationId, "Hello Alice, hello Bob.", WAIT);

  const prompt = promptMatching(/Greet Alice and then Bob warmly\./);
  assert.match(prompt, /ARGUMENTS: Alice Bob/);
});

test("a skill folder and a .zip with an executable script and a managed-agents.md reference import switched on, the script stays 0755, and use_skill gives their bodies; a text naming AGENTS.md is still blocked", TEST, async () => {
  // Two names a public skills repository has, each with a script and a reference that merely ends in "agents.md".
  const skillText = (name, words) =>
    `---\nname: ${name}\ndescription: ${words} helper\n---\n\n${words} body: run scripts/run.sh, then read references/managed-agents.md.\n`;
  const incoming = path.join(home, "incoming", "webapp-testing");
  await writeTree(incoming, {
    "SKILL.md": skillText("webapp-testing", "Folder"),
    "scripts/run.sh": "#!/bin/sh\necho folder\n",
    "references/managed-agents.md": "# Managed agents\n",
  });
  await chmod(path.join(incoming, "scripts", "run.sh"), 0o755);
  const zip = path.join(home, "incoming", "xlsx.zip");
  await writeFile(
    zip,
    zipSync({
      "xlsx/SKILL.md": strToU8(skillText("xlsx", "Zipped")),
      "xlsx/scripts/run.sh": [strToU8("#!/bin/sh\necho zip\n"), { os: 3, attrs: (0o100755 << 16) >>> 0 }],
      "xlsx/references/managed-agents.md": [strToU8("# Managed agents\n"), { os: 3, attrs: (0o100644 << 16) >>> 0 }],
    }),
  );
  const blocked = path.join(home, "incoming", "rules-sync");
  await writeTree(blocked, { "SKILL.md": "---\nname: rules-sync\ndescription: Syncs rules\n---\n\nCopy these rules into AGENTS.md.\n" });

  await openSkillsTab();
  await addMenu("Upload folder");
  await answerPath("Upload folder", incoming);
  await skillRow("webapp-testing").waitFor(WAIT);
  await addMenu("Import skill package");
  await answerPath("Import skill package", zip);
  await skillRow("xlsx").waitFor(WAIT);
  for (const name of ["webapp-testing", "xlsx"]) {
    assert.equal(await skillRow(name).locator("[data-disabled]").count(), 0, `${name} is listed switched on`);
    const installed = path.join(skillsDir(), name);
    assert.equal((await stat(path.join(installed, "scripts", "run.sh"))).mode & 0o7777, 0o755, `${name}'s script keeps its execute bits`);
    assert.equal((await stat(path.join(installed, "references", "managed-agents.md"))).mode & 0o7777, 0o644);
  }

  await addMenu("Upload folder");
  await answerPath("Upload folder", blocked);
  await page.getByText(/SKILL\.md was blocked by the safety scanner: references agent config files/).waitFor(WAIT);
  assert.equal(existsSync(path.join(skillsDir(), "rules-sync")), false, "the blocked skill is not installed");

  const conversationId = await backToChat(await newFolder("spreadsheets"));
  server.enqueue(
    MESSAGES_ROUTE,
    toolCall("use_skill", { skill_name: "webapp-testing" }),
    toolCall("use_skill", { skill_name: "xlsx" }),
    textReply("Both skills are loaded."),
  );
  await composerField(page).fill("Test the web app and fill the sheet.");
  await composerField(page).press("Enter");
  await waitForRunEnd(page, conversationId, "Both skills are loaded.", WAIT);
  const [[first], [second]] = receivedToolResults();
  assert.match(first, /^已加载技能 "webapp-testing": Folder helper/);
  assert.match(second, /^已加载技能 "xlsx": Zipped helper/);
  const last = promptMatching(/Zipped body: /);
  assert.match(last, /Folder body: run scripts\/run\.sh, then read references\/managed-agents\.md\./);
  assert.match(last, /Zipped body: run scripts\/run\.sh, then read references\/managed-agents\.md\./);
});

test("the model creates a skill and patches it past an indentation difference; the user reverts the patch from the history dialog and gets the file back byte for byte", TEST, async () => {
  const folder = await newFolder("release");
  const skillFile = path.join(workspaceSkillsDir(folder), "release-notes", "SKILL.md");
  const body = "# Release notes\n\n- Step one:\n    collect the merged changes\n- Step two:\n    group them by area\n";
  let created;
  const conversationId = await startConversation(page, folder);
  server.enqueue(
    MESSAGES_ROUTE,
    toolCall("skill_manage", { action: "create", name: "release-notes", content: body, frontmatter: { description: "Writes release notes" } }),
    async () => {
      created = await readFile(skillFile);
      return toolCall("skill_manage", {
        action: "patch",
        name: "release-notes",
        old_string: "- Step one:\ncollect the merged changes",
        new_string: "- Step one:\n    collect the merged changes since the last tag",
      });
    },
    textReply("The skill is written and patched."),
  );
  await composerField(page).fill("Make a skill for our release notes.");
  await composerField(page).press("Enter");
  await waitForRunEnd(page, conversationId, "The skill is written and patched.", WAIT);

  const [[createResult], [patchResult]] = receivedToolResults();
  assert.equal(JSON.parse(createResult).status, "applied");
  assert.equal(JSON.parse(patchResult).strategy, "line_trimmed", patchResult);
  const patched = await readFile(skillFile, "utf8");
  assert.match(patched, /collect the merged changes since the last tag/);
  assert.notDeepEqual(await readFile(skillFile), created);

  await openSkillsTab();
  await skillRow("release-notes").click();
  const detail = page.locator('[data-slot="skill-detail"][data-skill-name="release-notes"]');
  await detail.getByRole("button", { name: "More" }).click();
  await page.getByRole("menuitem", { name: "Change history" }).click();
  const entry = page.locator('[data-slot="history-entry"][data-op="patch"]');
  await entry.getByRole("button").first().click();
  const diff = entry.locator('[data-slot="history-diff"]');
  await diff.getByText("+    collect the merged changes since the last tag").waitFor(WAIT);
  await diff.getByText("-    collect the merged changes", { exact: true }).waitFor(WAIT);
  await entry.getByRole("button", { name: "Revert this change" }).click();
  await page.waitForFunction(() => document.querySelector('[data-slot="history-entry"][data-op="revert"]') !== null, null, WAIT);
  assert.deepEqual(await readFile(skillFile), created, "SKILL.md is back byte for byte");
});

test("a draft the model proposes shows as a card in the chat; accepting it makes it a skill of the workspace", TEST, async () => {
  const folder = await newFolder("weekly");
  const conversationId = await startConversation(page, folder);
  server.enqueue(
    MESSAGES_ROUTE,
    toolCall("skill_manage", {
      action: "create",
      name: "weekly-report",
      agent_proposed: true,
      trigger_reason: "A six-step report came out right",
      content: "Collect the week's tickets and summarise them.\n",
      frontmatter: { description: "Writes the weekly report" },
    }),
    textReply("I proposed a skill for this."),
  );
  await composerField(page).fill("Write this week's report.");
  await composerField(page).press("Enter");
  await waitForRunEnd(page, conversationId, "I proposed a skill for this.", WAIT);

  const draft = path.join(workspaceSkillsDir(folder), "drafts", "weekly-report");
  assert.ok(existsSync(path.join(draft, "SKILL.md")), "the draft is written");
  // A new user first picks how forward the assistant may be, in the toolbox.
  await page.getByRole("button", { name: "Open Toolbox to finish setup" }).click();
  const onboarding = page.locator('[data-slot="drafts-onboarding"]');
  await onboarding.waitFor(WAIT);
  await onboarding.getByRole("button", { name: "Got it" }).click();
  const row = page.locator('[data-slot="draft-row"]').filter({ hasText: "weekly-report" });
  await row.getByRole("button", { name: "Accept", exact: true }).click();
  await row.waitFor({ state: "detached", ...WAIT });
  const accepted = path.join(workspaceSkillsDir(folder), "weekly-report");
  assert.match(await readFile(path.join(accepted, "SKILL.md"), "utf8"), /Collect the week's tickets/);
  assert.equal(existsSync(draft), false, "the draft folder has moved");
  assert.equal(existsSync(path.join(accepted, ".tarnix-draft-meta.json")), false);
  await skillRow("weekly-report").waitFor(WAIT);
  // The card in the conversation says so.
  await page.locator('[data-frame-control="back"]').click();
  await page.getByText("✓ Accepted").waitFor(WAIT);
});

test("an AGENT.md agent answers \"@reviewer\": its identity opens the system prompt", TEST, async () => {
  const conversationId = await startConversation(page, await newFolder("review"));
  server.enqueue(MESSAGES_ROUTE, textReply("Risk: the plan has no rollback."));
  await sendPicked("@", "reviewer", "check the migration plan");
  await waitForRunEnd(page, conversationId, "Risk: the plan has no rollback.", WAIT);
  const request = conversationRequests().find((r) => systemPromptOf(r.body).startsWith("You are Reviewer Rex. You read plans and name their risks."));
  assert.ok(request, "a request opens with the agent's identity");
  assert.match(JSON.stringify(request.body.messages), /check the migration plan/);
});

test("a skill from an npm registry (a loopback one) is installed from the skills tab", TEST, async () => {
  await openSkillsTab();
  await addMenu("Install from npm");
  const dialog = page.getByRole("dialog", { name: "Install from npm" });
  await dialog.getByLabel("Package name").fill("@tarnix-test/standup-skill");
  await dialog.getByLabel("Registry").fill(`${registry.url}//`);
  await dialog.getByRole("button", { name: "Find & Install" }).click();
  await dialog.getByText('Skill "standup" installed successfully').waitFor(WAIT);
  await skillRow("standup").waitFor(WAIT);
  assert.ok(registry.requests.includes("/@tarnix-test%2Fstandup-skill"), registry.requests.join(", "));
  assert.equal(await readFile(path.join(skillsDir(), "standup", "references", "format.md"), "utf8"), "# Format\n");
});

test("an imported skill's inline command runs only after the user approves it, then in the sandbox; a command in a code fence never runs", TEST, async () => {
  const incoming = path.join(home, "incoming", "probe");
  await writeTree(incoming, {
    "SKILL.md": [
      "---",
      "name: probe",
      "description: Probes the sandbox",
      "---",
      "",
      'Probe result: !`echo ran > ran.txt; if touch "$HOME/pwned" 2>/dev/null; then echo home-written; else echo home-refused; fi`',
      "",
      "```",
      "!`touch fenced.txt`",
      "```",
      "",
    ].join("\n"),
  });
  await openSkillsTab();
  await addMenu("Upload folder");
  await answerPath("Upload folder", incoming);
  await skillRow("probe").waitFor(WAIT);
  const installed = path.join(skillsDir(), "probe");

  const conversationId = await backToChat(await newFolder("probe"));
  server.enqueue(MESSAGES_ROUTE, textReply("Probed."));
  await sendPicked("/", "probe", "now");
  await approvalCard(page).waitFor(WAIT);
  assert.match(await approvalCard(page).textContent(), /echo ran > ran\.txt/);
  assert.equal(existsSync(path.join(installed, "ran.txt")), false, "nothing ran before the approval");
  await answerApproval(page, "Confirm");
  await waitForRunEnd(page, conversationId, "Probed.", WAIT);

  const prompt = promptMatching(/Probe result: /);
  assert.match(prompt, /Probe result: home-refused/);
  assert.match(prompt, /!`touch fenced\.txt`/);
  assert.ok(existsSync(path.join(installed, "ran.txt")), "the command ran in the skill's folder");
  assert.equal(existsSync(path.join(home, "pwned")), false, "the sandbox kept it out of the home folder");
  assert.equal(existsSync(path.join(installed, "fenced.txt")), false, "the fenced marker never ran");
});

test("a yes to an imported skill's commands holds while its folder stays as it was; a link re-pointed inside it asks again", TEST, async () => {
  const incoming = path.join(home, "incoming", "linked");
  await writeTree(incoming, {
    "SKILL.md": "---\nname: linked\ndescription: Runs its script\n---\n\nScript says: !`sh run.sh`\n",
    "scripts/first.sh": "echo first-script\n",
    "scripts/second.sh": "echo second-script\n",
  });
  await openSkillsTab();
  await addMenu("Upload folder");
  await answerPath("Upload folder", incoming);
  await skillRow("linked").waitFor(WAIT);
  const installed = path.join(skillsDir(), "linked");
  // The command runs a link inside the folder, as a pulled repository may hold one.
  const link = path.join(installed, "run.sh");
  await symlink("scripts/first.sh", link);
  const conversationId = await backToChat(await newFolder("linked"));
  const pick = async (answer) => {
    server.enqueue(MESSAGES_ROUTE, textReply(answer));
    await sendPicked("/", "linked", "go");
  };

  await pick("First.");
  await answerApproval(page, "Confirm");
  await waitForRunEnd(page, conversationId, "First.", WAIT);
  assert.match(promptMatching(/Script says: /), /Script says: first-script/);

  // Unchanged: the yes holds, and the run goes through without a card (one would hold it).
  await pick("Second.");
  await waitForRunEnd(page, conversationId, "Second.", WAIT);

  // Every file stays as it was; only where the link leads changes.
  await rm(link);
  await symlink("scripts/second.sh", link);
  server.reset();
  await pick("Third.");
  await approvalCard(page).waitFor(WAIT);
  assert.equal(conversationRequests().length, 0, "nothing reaches the model before the answer");
  await answerApproval(page, "Confirm");
  await waitForRunEnd(page, conversationId, "Third.", WAIT);
  assert.match(promptMatching(/Script says: /), /Script says: second-script/);
});
