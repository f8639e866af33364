import { describe, expect, it } from "vitest";
import { perMessage } from "./perMessage";
import {
  extractMarkdownImages,
  groupMessagesByLoop,
  groupSkillPatches,
  mergeAnnouncedPaths,
  regroupMessages,
  messageText,
  pickPreviewDeliverable,
  splitAttachmentMarkers,
  splitTurnSegments,
} from "./turns";
import type { Message, ToolCall } from "./store/types";

let seq = 0;
function msg(role: Message["role"], loopId?: string, extra: Partial<Message> = {}): Message {
  seq++;
  return { id: `m${seq}`, role, content: extra.content ?? `text ${seq}`, timestamp: seq, ...(loopId ? { loopId } : {}), ...extra };
}
function call(name: string, extra: Partial<ToolCall> = {}): ToolCall {
  seq++;
  return { id: `c${seq}`, name, input: {}, isExecuting: false, startTime: 0, ...extra };
}
const step = (type: string, id: string) => ({ type, id });

describe("groupMessagesByLoop", () => {
  const cases: Array<[string, Array<string | undefined>, number[]]> = [
    ["one run", ["a", "a", "a"], [3]],
    ["two messages without a run id", [undefined, undefined], [1, 1]],
    ["a run interrupted by another run", ["a", "b", "a"], [1, 1, 1]],
    ["two runs in a row", ["a", "a", "b", "b", "b"], [2, 3]],
    ["a message without a run id between runs", ["a", undefined, "a"], [1, 1, 1]],
    ["a run after a message without one", [undefined, "a", "a"], [1, 2]],
    ["nothing", [], []],
  ];
  it.each(cases)("%s", (_name, loops, sizes) => {
    const messages = loops.map((loop, i) => msg(i % 2 === 0 ? "user" : "assistant", loop));
    const groups = groupMessagesByLoop(messages);
    expect(groups.map((g) => g.length)).toEqual(sizes);
    expect(groups.flat()).toEqual(messages);
  });
});

describe("regroupMessages", () => {
  const history = () => [msg("user", "a"), msg("assistant", "a"), msg("user"), msg("user", "b"), msg("assistant", "b")];

  it("groups as groupMessagesByLoop does, without the injected messages", () => {
    const messages = history();
    messages.splice(2, 0, msg("user", "a", { isSystem: true }));
    const groups = regroupMessages(messages, []);
    expect(groups).toEqual(groupMessagesByLoop(messages.filter((m) => !m.isSystem)));
  });

  type Change = (messages: Message[]) => Message[];
  const cases: Array<[string, Change, boolean[]]> = [
    ["a message appended to the last run", (m) => [...m, msg("assistant", "b")], [true, true, false]],
    ["a new run appended", (m) => [...m, msg("user", "c")], [true, true, true, false]],
    ["the last message changed (a streamed delta)", (m) => [...m.slice(0, -1), { ...m.at(-1)!, content: "more" }], [true, true, false]],
    ["a message in the middle changed", (m) => m.map((x, i) => (i === 1 ? { ...x, content: "edited" } : x)), [false, true, true]],
    ["the first run's answer removed", (m) => m.filter((_, i) => i !== 1), [false, true, true]],
    ["the first message of the last run removed", (m) => [...m.slice(0, 3), ...m.slice(4)], [true, true, false]],
  ];
  it.each(cases)("keeps the untouched groups when %s", (_name, change, kept) => {
    const before = history();
    const first = regroupMessages(before, []);
    const after = change(before);
    const groups = regroupMessages(after, first);
    expect(groups).toEqual(groupMessagesByLoop(after));
    expect(groups.map((g) => first.includes(g))).toEqual(kept);
  });
});

describe("perMessage", () => {
  // Each answer yields its calls' names; some yield none, some two.
  const names = (m: Message, into: string[]) => {
    for (const c of m.toolCalls ?? []) into.push(c.name);
  };
  const run = () => [
    msg("assistant", "a", { toolCalls: [call("read")] }),
    msg("assistant", "a"),
    msg("assistant", "a", { toolCalls: [call("write"), call("list")] }),
    msg("assistant", "a", { toolCalls: [call("grep")] }),
  ];

  type Change = (messages: Message[]) => Message[];
  const cases: Array<[string, Change]> = [
    ["nothing changed", (m) => m],
    ["a message appended", (m) => [...m, msg("assistant", "a", { toolCalls: [call("edit")] })]],
    ["the last message got a second call", (m) => [...m.slice(0, -1), { ...m.at(-1)!, toolCalls: [call("grep"), call("find")] }]],
    ["a message in the middle lost its calls", (m) => m.map((x, i) => (i === 2 ? { ...x, toolCalls: [] } : x))],
    ["the first message replaced", (m) => [msg("assistant", "a", { toolCalls: [call("open")] }), ...m.slice(1)]],
    ["the last two removed", (m) => m.slice(0, 2)],
    ["every message removed", () => []],
  ];
  it.each(cases)("yields what a fresh reading yields when %s", (_name, change) => {
    const before = run();
    const first = perMessage(null, before, names);
    const after = change(before);
    const again = perMessage(first, after, names);
    expect(again.out).toEqual(perMessage(null, after, names).out);
    expect(again.ends).toEqual(perMessage(null, after, names).ends);
    // What the list handed out before stays as it was.
    expect(first.out).toEqual(["read", "write", "list", "grep"]);
  });
});

describe("splitTurnSegments", () => {
  /** The segments as short words: "text:<id>" or "steps:<live ids>|<legacy ids>". */
  const shape = (segments: ReturnType<typeof splitTurnSegments<{ type: string; id: string }, { type: string; id: string }>>) =>
    segments.map((s) =>
      s.kind === "text"
        ? `text:${s.message.id}${s.isLastTurn ? "!" : ""}`
        : `steps:${s.executionSteps.map((x) => x.id).join(",")}|${s.legacySteps.map((x) => x.id).join(",")}${s.isLastGroup ? "!" : ""}`,
    );

  it("puts an answer's text before the steps of the calls it made, then the next text", () => {
    seq = 0;
    const first = msg("assistant", "L", { content: "Let me look.", toolCalls: [call("read_file"), call("run_command")] });
    const second = msg("assistant", "L", { content: "Done." });
    const live = [step("file-read", "s1"), step("command", "s2")];
    const legacy = [step("file-read", "g1"), step("command", "g2")];
    expect(shape(splitTurnSegments([first, second], live, legacy))).toEqual([
      `text:${first.id}`,
      "steps:s1,s2|g1,g2!",
      `text:${second.id}!`,
    ]);
  });

  const cases: Array<[string, () => { messages: Message[]; live: Array<{ type: string; id: string }>; legacy: Array<{ type: string; id: string }> }, (ids: string[]) => string[]]> = [
    [
      "thinking opens the turn before the first text",
      () => ({
        messages: [msg("assistant", "L", { content: "Answer" })],
        live: [step("thinking", "t")],
        legacy: [step("thinking", "tg")],
      }),
      (ids) => ["steps:t|tg!", `text:${ids[0]}!`],
    ],
    [
      "a message without text adds its steps to the pending ones",
      () => ({
        messages: [
          msg("assistant", "L", { content: "", toolCalls: [call("read_file")] }),
          msg("assistant", "L", { content: [], toolCalls: [call("write_file")] }),
          msg("assistant", "L", { content: "All written." }),
        ],
        live: [step("file-read", "s1"), step("file-write", "s2")],
        legacy: [],
      }),
      (ids) => ["steps:s1,s2|!", `text:${ids[2]}!`],
    ],
    [
      "texts between runs of tool-only messages keep each run's steps to itself",
      () => ({
        messages: [
          msg("assistant", "L", { content: "", toolCalls: [call("read_file")] }),
          msg("assistant", "L", { content: "Reading more.", toolCalls: [call("read_file")] }),
          msg("assistant", "L", { content: "", toolCalls: [call("run_command"), call("run_command")] }),
          msg("assistant", "L", { content: "Now writing.", toolCalls: [call("write_file")] }),
          msg("assistant", "L", { content: [], toolCalls: [call("write_file")] }),
        ],
        live: [step("thinking", "t"), step("file-read", "s1"), step("file-read", "s2"), step("command", "s3"), step("command", "s4"), step("file-write", "s5"), step("file-write", "s6")],
        legacy: [step("thinking", "tg"), step("file-read", "g1"), step("file-read", "g2"), step("command", "g3"), step("command", "g4"), step("file-write", "g5"), step("file-write", "g6")],
      }),
      (ids) => ["steps:t,s1|tg,g1", `text:${ids[1]}`, "steps:s2,s3,s4|g2,g3,g4", `text:${ids[3]}`, "steps:s5,s6|g5,g6!"],
    ],
    [
      "steps left at the end close the turn",
      () => ({
        messages: [msg("assistant", "L", { content: "Working.", toolCalls: [call("run_command")] })],
        live: [],
        legacy: [step("command", "g1")],
      }),
      (ids) => [`text:${ids[0]}!`, "steps:|g1!"],
    ],
    [
      "hidden calls own no step",
      () => ({
        messages: [
          msg("assistant", "L", { content: "One.", toolCalls: [call("report_plan", { hidden: true }), call("read_file")] }),
          msg("assistant", "L", { content: "Two." }),
        ],
        live: [step("file-read", "s1")],
        legacy: [],
      }),
      (ids) => [`text:${ids[0]}`, "steps:s1|!", `text:${ids[1]}!`],
    ],
    [
      "only legacy thinking left at the end makes no segment",
      () => ({
        messages: [msg("assistant", "L", { content: "" })],
        live: [],
        legacy: [step("thinking", "tg")],
      }),
      () => [],
    ],
    [
      "an answer with nothing yet",
      () => ({ messages: [msg("assistant", "L", { content: "", isStreaming: true })], live: [], legacy: [] }),
      () => [],
    ],
  ];
  it.each(cases)("%s", (_name, make, expected) => {
    const { messages, live, legacy } = make();
    expect(shape(splitTurnSegments(messages, live, legacy))).toEqual(expected(messages.map((m) => m.id)));
  });
});

describe("texts of a message", () => {
  it("takes the first text block of block content", () => {
    expect(
      messageText({
        content: [
          { type: "image", source: { type: "base64", media_type: "image/png", data: "" } },
          { type: "text", text: "first" },
          { type: "text", text: "second" },
        ],
      }),
    ).toBe("first");
    expect(messageText({ content: [] })).toBe("");
  });

  const markers: Array<[string, string, string, string[]]> = [
    ["an attachment line and a text", "[Attachment: `/tmp/a.pdf`]\nSummarise", "Summarise", ["/tmp/a.pdf"]],
    ["two attachments in order", "[Attachment: `/x/b.csv`]\n[Attachment: `/x/a.csv`]\nMerge", "Merge", ["/x/b.csv", "/x/a.csv"]],
    ["a marker without a blank", "see [Attachment:`C:\\d\\r.docx`] now", "see  now", ["C:\\d\\r.docx"]],
    ["an empty path is no marker", "[Attachment: ``] text", "[Attachment: ``] text", []],
    ["only attachments", "[Attachment: `/a.png`]\n", "", ["/a.png"]],
  ];
  it.each(markers)("%s", (_name, text, clean, paths) => {
    expect(splitAttachmentMarkers(text)).toEqual({ cleanText: clean, attachmentPaths: paths });
  });

  it("takes picture references out of a text with the line break after each", () => {
    expect(extractMarkdownImages("Chart:\n![sales](/x/chart.png)\nand ![](https://e.org/a.png) done")).toEqual({
      images: [
        { alt: "sales", src: "/x/chart.png" },
        { alt: "", src: "https://e.org/a.png" },
      ],
      text: "Chart:\nand  done",
    });
  });
});

describe("deliverables of a turn", () => {
  it("adds the paths an answer names, cleaned, after the files of the tool calls", () => {
    expect(
      mergeAnnouncedPaths(
        [{ path: "/x/report.docx", operation: "write" }],
        ["/x/report.docx", "**/x/chart.png**", "C:\\out\\data.csv。"],
      ),
    ).toEqual([
      { path: "/x/report.docx", operation: "write" },
      { path: "/x/chart.png", operation: "create" },
      { path: "C:/out/data.csv", operation: "create" },
    ]);
  });

  const picks: Array<[string[], string | undefined]> = [
    [["/x/chart.png", "/x/report.docx"], "/x/report.docx"],
    [["/x/report.docx", "/x/chart.png"], "/x/report.docx"],
    [["/x/a.png", "/x/b.JPG"], "/x/b.JPG"],
    [[], undefined],
  ];
  it.each(picks)("of %j the preview opens %j", (paths, expected) => {
    expect(pickPreviewDeliverable(paths.map((path) => ({ path, operation: "create" as const })))?.path).toBe(expected);
  });

  it("groups skill patches and edits by name in first-seen order", () => {
    const calls = [
      call("skill_manage", { input: { action: "patch", name: "b" } }),
      call("skill_manage", { input: { action: "create", name: "a" } }),
      call("skill_manage", { input: { action: "edit" } }),
      call("skill_manage", { input: { action: "edit", name: "b" } }),
      call("read_file", { input: { action: "patch", name: "b" } }),
    ];
    expect(groupSkillPatches(calls).map((g) => [g.skillName, g.calls.length])).toEqual([
      ["b", 2],
      ["?", 1],
    ]);
  });
});
