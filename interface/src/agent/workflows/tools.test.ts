// The workflow tools over the in-memory host: where the folder is found,
// what list_workflows says of each file, and which names run_workflow finds.
// Nodes name an agent no registry knows, so a found workflow shows in its
// report without a model being asked.

import { beforeEach, describe, expect, it, vi } from "vitest";
import type { DiscoveryHost } from "../../skills/discoveryTestHost";

const bridge = vi.hoisted(() => ({ host: null as DiscoveryHost | null }));
vi.mock("../../platform/bridge", async () => {
  const { createDiscoveryHost } = await import("../../skills/discoveryTestHost");
  bridge.host = createDiscoveryHost();
  return {
    invoke: (cmd: string, args?: Record<string, unknown>) => bridge.host!.bridgeInvoke(cmd, args),
    listen: async () => () => {},
  };
});

import { createDiscoveryHost, CWD, RESOURCES } from "../../skills/discoveryTestHost";
import { findWorkflowsFolder, listWorkflows, runWorkflowTool } from "./index";

const SHIPPED = `${RESOURCES}/builtin-graphs`;
const host = () => bridge.host!;
const write = (path: string, text: string) => host().writeText(path, text);
const workflow = (name: string, extra = "") => `name: ${name}\n${extra}nodes:\n  - id: n\n    agent: nobody\n    task: t\n`;
const notFound = (name: string) => `Error: 没有找到工作流 "${name}"。先调 list_workflows 看可用列表。`;

beforeEach(() => {
  bridge.host = createDiscoveryHost();
});

describe("findWorkflowsFolder", () => {
  it.each([
    ["the resource folder first", [SHIPPED, "/dev/tarnix/builtin-graphs", `${CWD}/builtin-graphs`], SHIPPED],
    ["then ../builtin-graphs of the current folder", ["/dev/tarnix/builtin-graphs", `${CWD}/builtin-graphs`], "/dev/tarnix/builtin-graphs"],
    ["then builtin-graphs of the current folder", [`${CWD}/builtin-graphs`], `${CWD}/builtin-graphs`],
    ["else none", [], null],
  ])("takes %s", async (_, folders, found) => {
    for (const folder of folders) write(`${folder}/notes.txt`, "");
    expect(await findWorkflowsFolder()).toBe(found);
  });
});

describe("list_workflows", () => {
  it("says where it looked when there is no folder, and when the folder holds no workflow", async () => {
    expect(await listWorkflows()).toMatch(/^未找到 builtin-graphs 目录。.*\.\.\/builtin-graphs.*资源目录/);
    write(`${SHIPPED}/notes.txt`, "not a workflow");
    expect(await listWorkflows()).toBe("builtin-graphs 目录为空。");
  });

  it("describes each workflow, and a file that fails, too large or malformed, with its fault", async () => {
    write(`${SHIPPED}/weekly.YAML`, workflow("周报", 'description: 每周\ninputs:\n  range: 本周\n  depth: 2\n  tags: [a, "b"]\n'));
    write(`${SHIPPED}/huge.yml`, `name: huge\n#${"x".repeat(1024 * 1024)}`);
    write(`${SHIPPED}/bad.yaml`, "name: [bad");
    const listing = await listWorkflows();
    // Sections begin with "### "; the last one ends before the closing line. A YAML message may run over lines.
    const body = listing.slice(0, listing.lastIndexOf("\n\n"));
    const sections = body.split(/\n\n(?=### )/).slice(1).sort();
    expect(listing.startsWith("找到 3 个工作流：\n\n")).toBe(true);
    expect(listing.endsWith('\n\n调用方式：`run_workflow({ name: "weekly-report", inputs: { range: "本周" } })`')).toBe(true);
    expect(sections).toEqual([
      expect.stringMatching(/^### bad\.yaml ⚠️ 解析失败：Graph YAML parse error: Flow sequence in block collection [^]*\^\n$/),
      expect.stringMatching(/^### huge\.yml ⚠️ 解析失败：.*huge\.yml is larger than 1048576 bytes$/),
      '### weekly\n- 名称：周报\n- 描述：每周\n- 节点数：1\n- 输入参数（默认值）：range="本周", depth=2, tags=["a","b"]\n- 涉及代理：nobody',
    ]);
  });
});

describe("run_workflow", () => {
  beforeEach(() => {
    write(`${SHIPPED}/weekly-report.yaml`, workflow("weekly"));
    write(`${SHIPPED}/only-yml.yml`, workflow("from yml"));
    write(`${SHIPPED}/both.yaml`, "name: broken\nnodes: []\n");
    write(`${SHIPPED}/both.yml`, workflow("the valid one"));
    write(`${SHIPPED}/huge.yaml`, `${workflow("huge")}#${"x".repeat(1024 * 1024)}`);
    // Valid workflows only a name reaching out of the folder or into a sub-folder would find.
    write(`${RESOURCES}/up.yaml`, workflow("up"));
    write(`${SHIPPED}/sub/x.yaml`, workflow("sub"));
  });

  const run = (name: unknown) => runWorkflowTool({ name }, {});

  it.each([
    ["weekly-report", "weekly"],
    ["  weekly-report.yaml ", "weekly"],
    ["weekly-report.YML", "weekly"],
    ["only-yml", "from yml"],
    ["both", "the valid one"],
  ])("finds %j as the workflow %j", async (name, title) => {
    const report = await run(name);
    expect(report.split("\n").slice(0, 4)).toEqual([`## 工作流：${title}`, "", "节点数：1，开始执行...", ""]);
    expect(report).toContain("✗ [n] failed · 0.0s · Agent not found in registry: `nobody`");
    expect(report.endsWith("## 失败/跳过节点 (1)\n- n: failed — Agent not found in registry: `nobody`")).toBe(true);
  });

  it.each(["../up", "/sub/x", "sub/x", "sub\\x", ".", "..", "..yaml", "...yml", "huge", "missing"])("does not find %j", async (name) => {
    expect(await run(name)).toBe(notFound(name));
  });

  it.each([undefined, "", "   ", 42])("asks for a name when given %j", async (name) => {
    expect(await run(name)).toBe("Error: 必须提供 name 参数（工作流名）");
  });
});
