// A new user of serve mode picks a workspace that holds a skill of its own
// (.tarnix/skills in the folder) and sends at once: Debian's Chromium on the
// page of `tarnix --serve`, the folder typed into the page's path field, the
// scripted model server (Anthropic's wire format) recording what it is sent.
// The very first request's system prompt already lists the project's skill.
// The user's own skills folder holds many skills, so that scanning takes the
// while it takes for a user who has imported a repository of them.

import assert from "node:assert/strict";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "node:test";

import { startModelServer } from "../support/model_server.mjs";
import {
  dismissGuide,
  divertMemoryExtraction,
  isMemoryExtraction,
  openApp,
  seedModelService,
  sendMessage,
  systemPromptOf,
  textReply,
  waitForReply,
} from "./app.mjs";
import { REPO_ROOT, launchChromium, startServe } from "./host.mjs";

const WAIT = { timeout: 20000 };
const TEST = { timeout: 90000 };
const MESSAGES_ROUTE = "POST /v1/messages";
// Outside /tmp, which every path check treats as shared scratch space.
const HOMES = path.join(REPO_ROOT, "build", "e2e-homes");
const USER_SKILLS = 120;

let home;
let browser;
let server;
let host;

async function writeSkill(folder, name, description) {
  await mkdir(folder, { recursive: true });
  await writeFile(path.join(folder, "SKILL.md"), `---\nname: ${name}\ndescription: ${description}\n---\n\nDo what ${name} does.\n`);
}

before(async () => {
  await mkdir(HOMES, { recursive: true });
  home = await mkdtemp(path.join(HOMES, "tarnix-workspace-skills-"));
  for (let i = 0; i < USER_SKILLS; i++) {
    await writeSkill(path.join(home, ".tarnix", "skills", `notes-${i}`), `notes-${i}`, `Keeps notes of kind ${i}`);
  }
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

test("a workspace picked with a skill of its own: the first request the model receives lists that skill", TEST, async () => {
  const folder = path.join(home, "Projects", "atlas");
  await writeSkill(path.join(folder, ".tarnix", "skills", "atlas-deploy"), "atlas-deploy", "Deploys the atlas site");
  const { context, page } = await openApp(browser, host, {
    context: { locale: "en-US", viewport: { width: 1280, height: 860 } },
    timeout: WAIT.timeout,
  });
  try {
    await dismissGuide(page);
    await seedModelService(page, server.url);

    const selector = page.locator('[data-slot="workspace-selector"]');
    await selector.getByRole("button", { name: "Add Workspace" }).click();
    const field = page.getByRole("dialog", { name: "Select Workspace Folder" });
    await field.getByRole("textbox").fill(folder);
    await field.getByRole("textbox").press("Enter");
    await field.waitFor({ state: "detached", ...WAIT });
    const card = page.locator('[data-slot="permission-request-card"]');
    await card.getByRole("button", { name: "Allow for Session" }).click();
    await selector.getByText("atlas").waitFor(WAIT);

    server.enqueue(MESSAGES_ROUTE, textReply("Ready to deploy."));
    await sendMessage(page, "Deploy the site.");
    await waitForReply(page, "Ready to deploy.", WAIT);

    const first = server.requests.find((r) => r.method === "POST" && r.path === "/v1/messages" && !isMemoryExtraction(r));
    assert.ok(first, "the model received a request");
    const prompt = systemPromptOf(first.body);
    assert.match(prompt, /atlas-deploy/, "the project's skill is in the first prompt");
    assert.match(prompt, /notes-119/, "the user's skills are there too");
  } finally {
    await context.close();
  }
});
