// Workflows in a real browser: Debian's Chromium on the page of
// `tarnix --serve` (?bench=1), a new user, the agent loop calling
// `list_workflows` and `run_workflow` against the scripted model server. The
// workflows come from a folder of this test's own, named through the test
// build's settings. Every node is a sub-agent whose requests reach the same
// server; a request tells whose it is by the task in its first message.

import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, afterEach, before, beforeEach, describe, test } from "node:test";

import { anthropic, startModelServer } from "../support/model_server.mjs";
import { divertMemoryExtraction, openApp, seedModelService, startConversation, textReply, toolResults } from "./app.mjs";
import { launchChromium, startServe } from "./host.mjs";

const WAIT = { timeout: 15000 };
const TEST = { timeout: 60000 };
const ROUTE = "POST /v1/messages";
const USER_TEXT = "Run the workflow.";

let host;
let browser;
let server;
let context;
let page;
let root;
let folder;

const node = (id, agent, task, deps) =>
  `  - id: ${id}\n    agent: ${agent}\n    task: ${JSON.stringify(task)}\n${deps ? `    depends_on: [${deps.join(", ")}]\n` : ""}`;
const workflowText = (name, description, nodes) => `name: ${name}\n${description ? `description: ${description}\n` : ""}nodes:\n${nodes.join("")}`;

before(async () => {
  root = mkdtempSync(path.join(tmpdir(), "tarnix-workflows-"));
  folder = path.join(root, "graphs");
  mkdirSync(path.join(folder, "abs"), { recursive: true });
  mkdirSync(path.join(folder, "a"), { recursive: true });
  const files = {
    "graphs/two-step.yaml": workflowText("two-step", "Two nodes in a row", [
      node("first", "tarnix", "[first] Say hi."),
      node("second", "zorv", "[second] Improve: {{first.output}}", ["first"]),
    ]),
    "graphs/diamond.yml": workflowText("diamond", "", [
      node("a", "tarnix", "[a] Gather."),
      node("b", "tarnix", "[b] Fetch."),
      node("c", "岚朵奇", "[c] Join {{a.output}} and {{b.output}}.", ["a", "b"]),
      node("d", "tarnix", "[d] Polish {{c}}.", ["c"]),
    ]),
    "graphs/stalls.yaml": workflowText("stalls", "", [node("slow", "tarnix", "[slow] Take your time."), node("after", "tarnix", "[after] Then this.", ["slow"])]),
    "graphs/rights.yaml": workflowText("rights", "", [node("act", "zorv", "[act] Write and run.")]),
    "graphs/broken.yaml": "name: broken\nnodes:\n" + node("x", "tarnix", "[x] loop", ["x"]),
    // Valid workflows that only a name reaching out of the folder, or into a sub-folder, would find.
    "up.yaml": workflowText("up", "", [node("escape", "tarnix", "[escape] Ran from outside.")]),
    "graphs/abs/x.yaml": workflowText("abs", "", [node("escape", "tarnix", "[escape] Ran from a sub-folder.")]),
    "graphs/a/b.yaml": workflowText("ab", "", [node("escape", "tarnix", "[escape] Ran from a sub-folder.")]),
  };
  for (const [name, text] of Object.entries(files)) writeFileSync(path.join(root, name), text);

  host = await startServe();
  browser = await launchChromium();
  server = divertMemoryExtraction(await startModelServer());
}, TEST);
after(async () => {
  await browser?.close();
  await server?.close();
  await host?.stop();
  if (root) rmSync(root, { recursive: true, force: true });
});
beforeEach(async () => {
  server.reset();
  ({ context, page } = await openApp(browser, host, {
    setup: (c) =>
      c.addInitScript((workflowsFolder) => {
        window.__TARNIX_TEST_BUILD_SETTINGS__ = { updateServer: "http://127.0.0.1:9", workflowsFolder };
      }, folder),
    ready: () => typeof window.__tarnixBench?.agent?.runAgentLoop === "function",
  }));
  await page.waitForFunction(() => window.__tarnixBench.agent.toolRegistry.get("run_workflow") !== undefined, null, WAIT);
  await seedModelService(page, server.url);
});
afterEach(async () => {
  await context?.close();
  server.reset();
});

// ------------------------------------------------------------ helpers

const textOf = (content) => (typeof content === "string" ? content : content.filter((b) => b.type === "text").map((b) => b.text).join(""));

/** Whose request this is: a node's task marker ("first"), or "main" for the conversation's own loop. */
function ownerOf(record) {
  const first = textOf(record.body.messages[0].content);
  const marker = /^\[([A-Za-z0-9_-]+)\]/.exec(first);
  return marker ? marker[1] : "main";
}

const requestsOf = (owner) => server.requests.filter((r) => ownerOf(r) === owner);

/** A model reply calling each of `calls` ([name, input]) in one turn. */
function toolCalls(...calls) {
  return anthropic.stream(
    anthropic.message({
      blocks: calls.map(([name, input], i) => ({ type: "tool_use", id: `toolu_wf_${i}_${Math.random().toString(36).slice(2, 8)}`, name, input })),
      stopReason: "tool_use",
    }),
  );
}

/**
 * Answers the main loop with `calls` first and "All done." once it has the
 * results; each node's request with `nodes[owner]` (a reply, or a function of
 * the request giving one).
 */
function script(calls, nodes) {
  server.handle(ROUTE, (record) => {
    const owner = ownerOf(record);
    if (owner === "main") return toolResults(record.body).length > 0 ? textReply("All done.") : toolCalls(...calls);
    const answer = nodes[owner];
    if (answer === undefined) return textReply(`unscripted node ${owner}`);
    return typeof answer === "function" ? answer(record) : answer;
  });
}

/** Runs the conversation's loop on USER_TEXT, in the page, with `options`; resolves with its result. */
async function startRun(options = {}) {
  const id = await startConversation(page, null);
  await page.evaluate(
    ({ id, text, options }) => {
      window.__runResult = undefined;
      const refuse = () => Promise.resolve(false);
      const { refusing, ...rest } = options;
      const loopOptions = refusing ? { ...rest, commandConfirmCallback: refuse, filePermissionCallback: refuse } : rest;
      window.__tarnixBench.agent.runAgentLoop(id, text, loopOptions).then(
        (result) => (window.__runResult = result),
        (error) => (window.__runResult = { thrown: String(error?.stack ?? error) }),
      );
    },
    { id, text: USER_TEXT, options },
  );
  return id;
}

async function runResult() {
  await page.waitForFunction(() => window.__runResult !== undefined, null, WAIT);
  return page.evaluate(() => window.__runResult);
}

/** The tool results the main loop's last request carried back to the model. */
function mainResults() {
  const last = requestsOf("main").at(-1);
  return toolResults(last.body);
}

/** A report with its seconds blanked, for comparing whole. */
const blankSeconds = (report) => report.replace(/ · \d+\.\ds/g, " · Ns");

// ------------------------------------------------------------ runs

describe("run_workflow", () => {
  test("two nodes: the second gets the first's output, the report has marks, seconds and the final output", TEST, async () => {
    script([["run_workflow", { name: "two-step" }]], {
      first: textReply("hello there"),
      second: textReply("HELLO THERE, polished"),
    });
    await startRun();
    assert.deepEqual(await runResult(), { reason: "completed" });

    assert.equal(textOf(requestsOf("second")[0].body.messages[0].content), "[second] Improve: hello there");
    const [report] = mainResults();
    assert.match(report, /✓ \[first\] completed · \d+\.\ds\n/);
    assert.equal(
      blankSeconds(report),
      [
        "## 工作流：two-step",
        "Two nodes in a row",
        "节点数：2，开始执行...",
        "",
        "▶ [first] 开始",
        "✓ [first] completed · Ns",
        "▶ [second] 开始",
        "✓ [second] completed · Ns",
        "",
        "---",
        "## 最终产出",
        "HELLO THERE, polished",
      ].join("\n"),
    );
  });

  test("a diamond whose branch answers an error: the branch fails, its dependants are skipped and listed", TEST, async () => {
    script([["run_workflow", { name: "diamond.yml" }]], {
      a: textReply("gathered"),
      b: textReply("Error: the source is gone"),
    });
    await startRun();
    assert.deepEqual(await runResult(), { reason: "completed" });

    assert.equal(requestsOf("c").length + requestsOf("d").length, 0, "the skipped nodes asked no model");
    const report = blankSeconds(mainResults()[0]);
    const lines = report.split("\n");
    // a and b start together, before either ends.
    assert.deepEqual(lines.slice(4, 6), ["▶ [a] 开始", "▶ [b] 开始"]);
    assert.ok(lines.includes("✗ [b] failed · Ns · the source is gone"));
    assert.ok(lines.includes("⊘ [c] skipped · Ns · Upstream dep `b` did not complete"));
    assert.ok(lines.includes("⊘ [d] skipped · Ns · Upstream dep `c` did not complete"));
    assert.ok(lines.includes("✓ [a] completed · Ns"));
    assert.equal(
      report.slice(report.indexOf("\n---\n## 最终产出")),
      [
        "",
        "---",
        "## 最终产出",
        "（无最终输出）",
        "",
        "---",
        "## 失败/跳过节点 (3)",
        "- b: failed — the source is gone",
        "- c: skipped — Upstream dep `b` did not complete",
        "- d: skipped — Upstream dep `c` did not complete",
      ].join("\n"),
    );
  });

  test("names that leave the folder or name a sub-folder are not found, and nothing there runs", TEST, async () => {
    const names = ["../up", "/abs/x", "a/b", "a\\b", "..", "...yaml", "abs/../two-step", "  ../up.yaml  "];
    script(names.map((name) => ["run_workflow", { name }]), {});
    await startRun();
    assert.deepEqual(await runResult(), { reason: "completed" });

    assert.deepEqual(
      mainResults(),
      names.map((name) => `Error: 没有找到工作流 "${name.trim()}"。先调 list_workflows 看可用列表。`),
    );
    assert.equal(requestsOf("escape").length, 0, "no workflow outside the folder ran");
  });

  test("a stop during a workflow: the run ends aborted and no further request reaches the server", TEST, async () => {
    // The first node calls a tool that holds until the test lets it go, whatever the stop.
    await page.evaluate(() => {
      window.__tarnixBench.agent.toolRegistry.register({
        name: "hold",
        description: "test tool hold",
        inputSchema: { type: "object", properties: {} },
        execute: async () => {
          window.__holding = true;
          while (!window.__release) await new Promise((r) => setTimeout(r, 10));
          return "held";
        },
      });
    });
    script([["run_workflow", { name: "stalls" }]], {
      slow: (record) => (toolResults(record.body).length > 0 ? textReply("slow done") : toolCalls(["hold", {}])),
      after: textReply("after done"),
    });
    const id = await startRun();
    await page.waitForFunction(() => window.__holding === true, null, WAIT);
    await page.evaluate((id) => window.__tarnixBench.agent.useChatStore.getState().cancelStreaming(id), id);
    assert.deepEqual(await runResult(), { reason: "aborted" });

    // The held tool ends after the stop: a node that missed the stop would ask the model again, and the next node would follow.
    await page.evaluate(() => (window.__release = true));
    await assert.rejects(server.waitForRequests(3, 1500), "no request after the stop");
    assert.deepEqual(server.requests.map(ownerOf), ["main", "slow"]);
  });
});

describe("list_workflows", () => {
  test("lists each file of the folder, a broken one with its fault, and how to call run_workflow", TEST, async () => {
    script([["list_workflows", {}]], {});
    await startRun();
    assert.deepEqual(await runResult(), { reason: "completed" });

    // Both tools as the registry offers them to the model (here behind tool_search, like every tool outside the first set).
    const offered = await page.evaluate(() =>
      Object.fromEntries(
        ["list_workflows", "run_workflow"].map((name) => {
          const { description, inputSchema } = window.__tarnixBench.agent.toolRegistry.get(name);
          return [name, { description, input_schema: inputSchema }];
        }),
      ),
    );
    assert.equal(
      offered.list_workflows.description,
      "列出所有可用的多 agent 工作流（builtin-graphs 中的 YAML 图）。每个工作流包含名字、描述、需要的输入字段，可直接用 run_workflow 触发。",
    );
    assert.equal(
      offered.run_workflow.description,
      "运行一个预定义的多 agent 工作流（YAML 图）。图按 DAG 调度，独立节点并行，依赖节点等上游产出。先用 list_workflows 看可选项。注意：调用此工具会启动多个子 agent，每个节点都消耗 token，复杂图可能跑 1-5 分钟。",
    );
    assert.deepEqual(offered.run_workflow.input_schema.required, ["name"]);
    assert.equal(offered.run_workflow.input_schema.properties.name.description, '工作流名称（builtin-graphs 下 YAML 文件名，不带后缀）。例如 "weekly-report"、"red-blue"。');

    const [listing] = mainResults();
    const [head, ...rest] = listing.split("\n### ");
    assert.equal(head, "找到 5 个工作流：\n");
    const sections = rest.map((s) => `### ${s}`);
    const usage = '调用方式：`run_workflow({ name: "weekly-report", inputs: { range: "本周" } })`';
    assert.ok(sections.at(-1).endsWith(`\n\n${usage}`));
    sections[sections.length - 1] = sections.at(-1).slice(0, -usage.length - 1);
    assert.deepEqual(sections.sort(), [
      "### broken.yaml ⚠️ 解析失败：Graph node `x`: cannot depend on itself\n",
      "### diamond\n- 名称：diamond\n- 节点数：4\n- 涉及代理：tarnix / 岚朵奇\n",
      "### rights\n- 名称：rights\n- 节点数：1\n- 涉及代理：zorv\n",
      "### stalls\n- 名称：stalls\n- 节点数：2\n- 涉及代理：tarnix\n",
      "### two-step\n- 名称：two-step\n- 描述：Two nodes in a row\n- 节点数：2\n- 涉及代理：tarnix / zorv\n",
    ]);
  });
});

// ------------------------------------------------------------ rights

describe("a workflow's node acts with its caller's rights", () => {
  test("an IM run that refuses everything: the node's ungranted write and its confirmed command are refused", TEST, async () => {
    const imWorkspace = mkdtempSync(path.join(root, "im-"));
    writeFileSync(path.join(imWorkspace, "notes.txt"), "notes of the IM workspace");
    // A folder beside /tmp at the root, granted to no one (the temporary folders are).
    const outsideFolder = `/tmpevil-wf-${process.pid}-${Date.now().toString(36)}`;
    const outside = path.join(outsideFolder, "written.txt");
    script([["run_workflow", { name: "rights" }]], {
      act: (record) =>
        toolResults(record.body).length > 0
          ? textReply("acted")
          : toolCalls(
              ["write_file", { path: outside, content: "should not land" }],
              ["run_command", { command: `rm -rf ${path.join(root, "graphs")}` }],
              ["run_command", { command: "cat notes.txt" }],
            ),
    });
    await startRun({
      imContext: { platform: "feishu", workspacePath: imWorkspace, capability: "chat_only" },
      blockedTools: ["request_workspace"],
      refusing: true,
    });
    assert.deepEqual(await runResult(), { reason: "completed" });

    const acts = requestsOf("act");
    assert.equal(acts.length, 2);
    assert.ok(acts.every((r) => !r.body.tools?.some((t) => t.name === "request_workspace")), "request_workspace is never offered to the node");
    const [write, command, read] = toolResults(acts[1].body);
    assert.equal(write, `[User denied access to ${outside}]`);
    assert.equal(command, "[User cancelled this operation]");
    assert.ok(read.includes("notes of the IM workspace"), `relative paths resolve in the IM workspace: ${read}`);
    assert.equal(existsSync(outsideFolder), false, "nothing was written");
    assert.equal(existsSync(path.join(root, "graphs", "rights.yaml")), true, "the command did not run");
  });
});
