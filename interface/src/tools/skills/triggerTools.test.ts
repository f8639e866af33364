// @vitest-environment node
// The trigger tools against a scripted model service over real sockets (the
// OpenAI-compatible adapter the active provider picks, node's fetch in place
// of the host's): what each query sends, how the model's pick is read, the
// cap on queries, and the improved description.

import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { RuntimeHost } from "./runtimeTestHost";

const world = vi.hoisted(() => ({ host: null as RuntimeHost | null }));
vi.mock("../../platform/nativeFetch", () => ({ getNativeFetch: async () => globalThis.fetch }));
vi.mock("../../platform/bridge", async () => {
  const { createRuntimeHost } = await import("./runtimeTestHost");
  world.host = createRuntimeHost();
  return { invoke: (cmd: string, args?: Record<string, unknown>) => world.host!.invokeAll(cmd, args), listen: async () => () => {} };
});

import { openai, startModelServer, type ModelServer, type RecordedRequest } from "../../llm/testing/modelServer";
import { useSettingsStore } from "../../settings/settingsStore";
import type { ModelProvider } from "../../settings/types";
import { skillLoader } from "../../skills/skillLoader";
import { USER_SKILLS, WS } from "./runtimeTestHost";
import { runOneShotModelCall } from "./oneShot";
import { buildTriggerTestSkillList, improveSkillDescriptionTool, testSkillTriggerTool } from "./triggerTools";

const ROUTE = "POST /v1/chat/completions";
const KEY = "sk-test-trigger-0123456789";
let server: ModelServer;

beforeAll(async () => {
  server = await startModelServer();
});
afterAll(() => server.close());
afterEach(() => server.reset());

beforeEach(async () => {
  useSettingsStore.setState((s) => {
    const active: ModelProvider = {
      ...(s.providers[0] as ModelProvider),
      id: "test-provider",
      apiFormat: "openai-compatible",
      baseUrl: `${server.url}/v1`,
      apiKey: KEY,
    };
    return { providers: [active], activeModel: { providerId: "test-provider", modelId: "test-model" } };
  });
  world.host!.files.clear();
  world.host!.writeSkill(USER_SKILLS, "docx", "description: Old words");
  world.host!.writeSkill(USER_SKILLS, "pdf", 'description: ""');
  await skillLoader.discoverSkills(WS);
});

const lastUserText = (request: RecordedRequest) => request.body.messages.at(-1).content as string;
const say = (text: string) => openai.stream(openai.answer({ content: text }));

/**
 * Answers each query from a table: the skill the model picks, plain text, or
 * a failing service. With tools, a local service is asked without streaming.
 */
function scriptModel(table: Record<string, string | null | "fail">): void {
  server.handle(ROUTE, (request) => {
    const picked = table[lastUserText(request)];
    if (picked === "fail") return openai.error(400, "bad request");
    const toolCalls = picked ? [{ id: "call_1", name: "use_skill", arguments: JSON.stringify({ skill_name: picked }) }] : [];
    return openai.completion({ content: picked ? null : "just an answer", toolCalls, finishReason: picked ? "tool_calls" : "stop" });
  });
}

const trigger = (input: Record<string, unknown>) => testSkillTriggerTool.execute(input, {}) as Promise<string>;
const improve = (input: Record<string, unknown>) => improveSkillDescriptionTool.execute(input, {}) as Promise<string>;

describe("runOneShotModelCall", () => {
  it("calls the active provider's model with its key, 4096 output tokens when not told, and hands back text and tool calls", async () => {
    server.handle(ROUTE, () =>
      openai.stream(openai.answer({ content: ["Hel", "lo"], toolCalls: [{ id: "c", name: "x", arguments: '{"a":1}' }] })),
    );
    expect(await runOneShotModelCall({ messages: [{ role: "user", content: "Hi" }] })).toEqual({
      text: "Hello",
      toolCalls: [{ name: "x", input: { a: 1 } }],
    });
    const [request] = server.requests;
    expect(request!.headers.authorization).toBe(`Bearer ${KEY}`);
    expect(request!.body).toMatchObject({ model: "test-model", max_tokens: 4096 });
  });

  it("passes the adapter's failure on", async () => {
    server.handle(ROUTE, () => openai.error(401, "no such key"));
    await expect(runOneShotModelCall({ messages: [{ role: "user", content: "Hi" }] })).rejects.toThrow();
  });
});

describe("test_skill_trigger", () => {
  it("lists every skill, the tested one with the given description, and appends an unknown one", () => {
    expect(buildTriggerTestSkillList("docx", "New words")).toBe("- **docx**: New words\n- **pdf**: (no description)");
    expect(buildTriggerTestSkillList("fresh", "")).toBe("- **docx**: Old words\n- **pdf**: (no description)\n- **fresh**: (no description)");
  });

  it("asks once per query, in order, and reads a pick of exactly the tested skill as a trigger", async () => {
    scriptModel({ "write a word doc": "docx", "convert to docx": "pdf", "what time is it": "docx", hello: null });
    const answer = await trigger({
      skill_name: "docx",
      skill_description: "New words",
      queries: [
        { query: "write a word doc", should_trigger: true },
        { query: "convert to docx", should_trigger: "true" },
        { query: "what time is it", should_trigger: "yes" },
        { query: "hello", should_trigger: "false" },
      ],
    });
    const rows = [
      { query: "write a word doc", should_trigger: true, did_trigger: true, pass: true },
      { query: "convert to docx", should_trigger: true, did_trigger: false, pass: false },
      { query: "what time is it", should_trigger: false, did_trigger: true, pass: false },
      { query: "hello", should_trigger: false, did_trigger: false, pass: true },
    ];
    const json = JSON.stringify(
      { skill_name: "docx", description: "New words", summary: { total: 4, passed: 2, failed: 2, pass_rate: "50%" }, results: rows },
      null,
      2,
    );
    expect(answer).toBe(
      [
        json,
        "概览: 2/4 通过 (50%)",
        [
          '✅ PASS | should trigger | triggered | "write a word doc"',
          '❌ FAIL | should trigger | not triggered | "convert to docx"',
          '❌ FAIL | should NOT trigger | triggered | "what time is it"',
          '✅ PASS | should NOT trigger | not triggered | "hello"',
        ].join("\n"),
      ].join("\n\n"),
    );
    expect(server.requests.map(lastUserText)).toEqual(["write a word doc", "convert to docx", "what time is it", "hello"]);
    const body = server.requests[0]!.body;
    expect(body.max_tokens).toBe(256);
    expect(body.tools.map((t: { function: { name: string } }) => t.function.name)).toEqual(["use_skill"]);
    expect(body.messages[0].content).toContain("你有以下可用技能：\n\n- **docx**: New words\n- **pdf**: (no description)\n\n");
  });

  it("counts a failed call as not triggered and failed, and goes on", async () => {
    scriptModel({ broken: "fail", fine: null });
    const answer = await trigger({
      skill_name: "docx",
      skill_description: "d",
      queries: [{ query: "broken", should_trigger: "false" }, { query: "fine", should_trigger: "false" }],
    });
    expect(JSON.parse(answer.split("\n\n概览")[0]!).results).toEqual([
      { query: "broken", should_trigger: false, did_trigger: false, pass: false },
      { query: "fine", should_trigger: false, did_trigger: false, pass: true },
    ]);
  });

  it("tests only the first 20 queries and says so", async () => {
    scriptModel({});
    const queries = Array.from({ length: 23 }, (_, i) => ({ query: `q${i}`, should_trigger: "false" }));
    const answer = await trigger({ skill_name: "docx", skill_description: "d", queries });
    expect(server.requests.map(lastUserText)).toEqual(queries.slice(0, 20).map((q) => q.query));
    expect(answer).toContain("概览: 20/20 通过 (100%)");
    expect(answer.endsWith("\n\n仅测试了前 20 条查询（上限 20）")).toBe(true);
  });

  it("needs at least one query", async () => {
    expect(await trigger({ skill_name: "docx", skill_description: "d", queries: [] })).toBe("Error: 至少需要一条测试查询。");
  });
});

describe("improve_skill_description", () => {
  const results = JSON.stringify({
    results: [
      { query: "make a report", should_trigger: true, did_trigger: false, pass: false },
      { query: "say hi", should_trigger: false, did_trigger: true, pass: false },
      { query: "ok one", should_trigger: true, did_trigger: true, pass: true },
    ],
  });
  const input = { skill_name: "docx", current_description: "Old words", eval_results: results };

  it.each([
    ["in double quotes", '"Use this skill when writing Word files."', "Use this skill when writing Word files.", false],
    ["in single quotes and blanks", "  'Quoted once'  ", "Quoted once", false],
    ["of 1024 characters", "x".repeat(1024), "x".repeat(1024), false],
    ["of 1025 characters", "x".repeat(1025), "x".repeat(1025), true],
  ])("answers a description %s without quotes, with its length and whether it is over 1024", async (_name, modelAnswer, improved, over) => {
    server.handle(ROUTE, () => say(modelAnswer));
    expect(JSON.parse(await improve(input))).toEqual({
      original_description: "Old words",
      improved_description: improved,
      char_count: improved.length,
      over_limit: over,
    });
  });

  it("sends one user message with the failures and the start of the skill's content", async () => {
    server.handle(ROUTE, () => say("better"));
    await improve({ ...input, skill_content: `${"c".repeat(1999)}😀tail` });
    const [request] = server.requests;
    expect(request!.body.max_tokens).toBe(1024);
    expect(request!.body.messages).toHaveLength(1);
    const text = lastUserText(request!);
    expect(text).toContain('"docx"');
    expect(text).toContain('"Old words"');
    expect(text).toContain('未触发（应该触发但没触发）：\n  - "make a report"\n\n误触发（不应该触发但触发了）：\n  - "say hi"\n\n');
    expect(text).toContain(`技能内容（供参考）：\n${"c".repeat(1999)}😀\n`);
    expect(text).not.toContain("tail");
  });

  it.each([
    ["passing results", JSON.stringify({ results: [{ query: "a", should_trigger: true, did_trigger: true, pass: true }] }), "当前描述已经 100% 通过测试，无需优化。\n\n当前描述：Old words"],
    ["results that are not JSON", "概览: 1/1", "Error: eval_results 不是有效的 JSON。请传入 test_skill_trigger 的返回结果。"],
  ])("asks no model for %s", async (_name, evalResults, expected) => {
    expect(await improve({ ...input, eval_results: evalResults })).toBe(expected);
    expect(server.requests).toEqual([]);
  });

  it("reports a failed model call", async () => {
    server.handle(ROUTE, () => openai.error(400, "bad request"));
    expect(await improve(input)).toMatch(/^Error: LLM 调用失败 — /);
  });
});
