import { describe, expect, it, vi } from "vitest";
import {
  agentCandidates,
  autoPick,
  composeInputText,
  imageMediaType,
  isImagePath,
  isRepeatedDrop,
  modelButtonLabel,
  modelCapabilities,
  pickerMode,
  pickerQuery,
  skillCandidates,
} from "./composerInput";
import type { ModelProvider } from "../settings/settingsStore";

vi.mock("../platform/bridge", async () => (await import("../platform/memoryHost")).createMemoryHost());

const file = (path: string) => ({ id: path, path, name: path.split("/").pop()! });

describe("the text the composer hands over", () => {
  it.each([
    { name: "trimmed text", input: { text: "  hello  " }, sent: "hello" },
    { name: "files before the text", input: { text: "look", files: ["/a/x.pdf", "/b/y.txt"] }, sent: "[Attachment: `/a/x.pdf`]\n[Attachment: `/b/y.txt`]\nlook" },
    { name: "files alone", input: { text: "  ", files: ["/a/x.pdf"] }, sent: "[Attachment: `/a/x.pdf`]" },
    { name: "an agent and a body", input: { text: "write it", agent: "writer" }, sent: "@writer write it" },
    { name: "a skill without a body", input: { text: "", skill: "report" }, sent: "/report" },
    { name: "a skill with a file", input: { text: "", skill: "report", files: ["/a/x.pdf"] }, sent: "/report [Attachment: `/a/x.pdf`]" },
  ])("$name", ({ input, sent }) => {
    const text = composeInputText({
      text: input.text,
      files: (input.files ?? []).map(file),
      skill: input.skill ? { name: input.skill, description: "" } : null,
      agent: input.agent ? { name: input.agent, description: "" } : null,
    });
    expect(text).toBe(sent);
  });
});

describe("the pickers", () => {
  const skills = [
    { name: "report", description: "Weekly summary", tags: ["docs"] },
    { name: "deploy", description: "Ships a release", tags: ["reporting"] },
    { name: "prepare", description: "Gets things ready" },
    { name: "hidden", description: "report internals", userInvocable: false },
    { name: "off", description: "a report nobody wants" },
  ];
  const agents = [
    { name: "tarnix", description: "the default agent" },
    { name: "writer", description: "Writes reports" },
    { name: "coder", description: "Writes code" },
    { name: "muted", description: "Writes poems" },
  ];

  it.each([
    { text: "/", hasSelection: false, mode: "skill", query: "" },
    { text: "  /REP more words", hasSelection: false, mode: "skill", query: "rep" },
    { text: "@wri", hasSelection: false, mode: "agent", query: "wri" },
    { text: "@wri", hasSelection: true, mode: null, query: "wri" },
    { text: "plain text /", hasSelection: false, mode: null, query: "lain" },
  ])("'$text' (selection: $hasSelection) → mode $mode, query '$query'", ({ text, hasSelection, mode, query }) => {
    expect(pickerMode(text, hasSelection)).toBe(mode);
    if (mode) expect(pickerQuery(text)).toBe(query);
  });

  it("a bare slash lists every user-invocable, enabled skill; a query narrows by name, description or tags", () => {
    expect(skillCandidates(skills, ["off"], "").map((s) => s.name)).toEqual(["report", "deploy", "prepare"]);
    expect(skillCandidates(skills, ["off"], "rep").map((s) => s.name)).toEqual(["report", "deploy", "prepare"]);
    expect(skillCandidates(skills, ["off"], "weekly").map((s) => s.name)).toEqual(["report"]);
    expect(skillCandidates(skills, ["off"], "reporting").map((s) => s.name)).toEqual(["deploy"]);
  });

  it("agents leave out the default agent and the disabled ones", () => {
    expect(agentCandidates(agents, ["muted"], "").map((a) => a.name)).toEqual(["writer", "coder"]);
    expect(agentCandidates(agents, ["muted"], "report").map((a) => a.name)).toEqual(["writer"]);
  });

  it.each([
    { text: "/report", candidates: ["report"], picked: { name: "report", rest: "" } },
    { text: "/report for last week please", candidates: ["report"], picked: { name: "report", rest: "for last week please" } },
    { text: "/report", candidates: ["report", "reporter"], picked: null },
    { text: "/rep", candidates: ["report"], picked: null },
    { text: "/Report", candidates: ["report"], picked: null },
  ])("'$text' with candidates $candidates picks $picked", ({ text, candidates, picked }) => {
    const found = autoPick(text, "skill", candidates.map((name) => ({ name, description: "" })));
    expect(found && { name: found.candidate.name, rest: found.rest }).toEqual(picked);
  });
});

describe("dropped and attached paths", () => {
  it.each([
    { path: "/a/shot.PNG", image: true, type: "image/png" },
    { path: "/a/photo.jpeg", image: true, type: "image/jpeg" },
    { path: "/a/scan.bmp", image: true, type: "image/bmp" },
    { path: "/a/logo.svg", image: false, type: "image/svg+xml" },
    { path: "/a/photo.heic", image: false, type: "image/jpeg" },
    { path: "/a.png/notes", image: false, type: "image/jpeg" },
  ])("$path: image $image, type $type", ({ path, image, type }) => {
    expect(isImagePath(path)).toBe(image);
    expect(imageMediaType(path)).toBe(type);
  });

  it.each([
    { previous: null, paths: ["/a", "/b"], now: 100, repeated: false },
    { previous: { key: "/a|/b", at: 100 }, paths: ["/a", "/b"], now: 399, repeated: true },
    { previous: { key: "/a|/b", at: 100 }, paths: ["/a", "/b"], now: 400, repeated: false },
    { previous: { key: "/a|/b", at: 100 }, paths: ["/b", "/a"], now: 150, repeated: false },
  ])("a drop of $paths at $now after $previous repeats it: $repeated", ({ previous, paths, now, repeated }) => {
    expect(isRepeatedDrop(previous, paths, now)).toBe(repeated);
  });
});

describe("the model button and capabilities", () => {
  const provider = (models: ModelProvider["models"], capabilities?: ModelProvider["capabilities"]): ModelProvider => ({
    id: "p",
    source: "builtin",
    name: "P",
    enabled: true,
    apiFormat: "openai-compatible",
    baseUrl: "",
    apiKey: "",
    models,
    status: "unchecked",
    sortOrder: 0,
    ...(capabilities ? { capabilities } : {}),
  });

  it.each([
    { modelId: "m1", label: "Model One" },
    { modelId: "vendor/claude-sonnet-4-6", label: "claude sonnet" },
    { modelId: "gpt4o", label: "gpt4o" },
    { modelId: "", label: "Claude" },
  ])("model '$modelId' is labelled '$label'", ({ modelId, label }) => {
    const state = { providers: [provider([{ id: "m1", label: "Model One" }])], activeModel: { providerId: "p", modelId } };
    expect(modelButtonLabel(state)).toBe(label);
  });

  it("a model shows its own capabilities, then its provider's web search and image generation, once each", () => {
    const model = { id: "m", label: "M", capabilities: ["thinking" as const, "vision" as const] };
    expect(modelCapabilities(model, provider([model], { webSearch: { type: "parameter", paramName: "x", paramValue: 1 }, imageGen: true }))).toEqual([
      "thinking",
      "vision",
      "web_search",
      "image_gen",
    ]);
    expect(modelCapabilities({ id: "m", label: "M" }, provider([]))).toEqual([]);
  });
});
