import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { buttonNamed, cleanupRendered, click, renderForTest } from "../../testRender";
import type { TimelineDetailBlock, TimelineStepData } from "../timeline";
import { useExecutionStore } from "../../execution/executionStore";
import type { ExecutionStep } from "../../execution/types";
import { setLocaleSetting } from "../../i18n";
import { DetailBlockView } from "./DetailBlockView";
import { ExecutionTimeline } from "./ExecutionTimeline";
import { TimelineStep } from "./TimelineStep";

vi.mock("../../platform/bridge", async () => (await import("../../platform/memoryHost")).createMemoryHost());

beforeAll(() => setLocaleSetting("en-US"));
afterEach(cleanupRendered);

const step = (id: string, over: Partial<TimelineStepData> = {}): TimelineStepData => ({
  id,
  type: "tool",
  label: `step ${id}`,
  status: "completed",
  ...over,
});
const five = (status: TimelineStepData["status"]) => ["1", "2", "3", "4", "5"].map((id) => step(id, { status }));

const rows = () => document.querySelectorAll("[data-execution-timeline] > div > [data-timeline-step]");
const footer = () => [...document.querySelectorAll("[data-timeline-footer]")].map((f) => f.getAttribute("data-timeline-footer"));
const header = () => document.querySelector<HTMLButtonElement>("[data-execution-timeline] > button")!;

describe("ExecutionTimeline", () => {
  it("starts a finished timeline collapsed and opens it whole", () => {
    renderForTest(<ExecutionTimeline executionSteps={five("completed")} isActive={false} />);
    expect(rows()).toHaveLength(0);
    expect(header().textContent).toBe("Called 5 tools");
    click(header());
    expect(rows()).toHaveLength(5);
    expect(footer()).toEqual(["done"]);
    expect(() => buttonNamed("Collapse")).not.toThrow();
  });

  it("previews three steps of a live run, offers the rest and says it runs", () => {
    renderForTest(<ExecutionTimeline steps={five("running")} isActive />);
    expect(rows()).toHaveLength(3);
    expect(footer()).toEqual(["running"]);
    expect(document.querySelector("[data-pulsing-dots]")).not.toBeNull();
    click(buttonNamed("Show more"));
    expect(rows()).toHaveLength(5);
  });

  it("prefers execution steps over legacy steps and shows nothing without steps", () => {
    const { container, rerender } = renderForTest(<ExecutionTimeline steps={[step("legacy")]} executionSteps={[step("live")]} isActive />);
    expect(container.querySelector("[data-timeline-step=live]")).not.toBeNull();
    expect(container.querySelector("[data-timeline-step=legacy]")).toBeNull();
    rerender(<ExecutionTimeline steps={[]} executionSteps={[]} isActive={false} />);
    expect(container.innerHTML).toBe("");
  });

  it("collapses when the run ends and then offers the retry of a failed run", () => {
    const onRetry = vi.fn();
    const failing = [step("1"), step("2", { status: "error" })];
    const { rerender } = renderForTest(<ExecutionTimeline steps={failing} isActive onRetry={onRetry} />);
    expect(footer()).toEqual(["running"]);
    rerender(<ExecutionTimeline steps={failing} isActive={false} onRetry={onRetry} />);
    expect(rows()).toHaveLength(0);
    click(header());
    expect(footer()).toEqual(["error"]);
    expect(document.querySelector("[data-timeline-footer=error]")!.textContent).toContain("Error occurred");
    click(buttonNamed("Retry"));
    expect(onRetry).toHaveBeenCalledTimes(1);
  });

  it("offers no retry button without a handler", () => {
    renderForTest(<ExecutionTimeline steps={[step("1", { status: "error" })]} isActive={false} />);
    click(header());
    expect(() => buttonNamed("Retry")).toThrow();
  });
});

describe("TimelineStep", () => {
  const render = (s: TimelineStepData) => renderForTest(<TimelineStep step={s} showConnector={false} />).container;

  it("shows the size of a long result", () => {
    const container = render(step("c", { type: "command", label: "执行 cat big", toolName: "run_command", toolInput: { command: "cat big" }, toolResult: "x".repeat(25_000) }));
    const badge = container.querySelector("[data-size-badge]")!;
    expect(badge.textContent).toBe("25K");
    expect(badge.getAttribute("title")).toBe("25K chars");
  });

  it("summarises the result and shows the input and result on demand", () => {
    const container = render(step("c", { type: "command", label: "执行 echo", toolName: "run_command", toolInput: { command: "echo hi" }, toolResult: "y".repeat(600) }));
    expect(container.querySelector("[data-result-line]")!.textContent).toBe("Command executed: echo hi successfully");
    click(buttonNamed("Script", container));
    expect(container.textContent).toContain("bash");
    expect(container.textContent).toContain("echo hi");
    click(buttonNamed("Result", container));
    expect(container.textContent).toContain(`${"y".repeat(500)}...`);
    expect(container.textContent).not.toContain("y".repeat(501));
  });

  it("prefers the completion message over the summary", () => {
    const container = render(step("c", { completionMessage: "All set", toolName: "read_file", toolInput: { path: "/a.txt" }, toolResult: "t" }));
    expect(container.querySelector("[data-result-line]")!.textContent).toBe("All set");
  });

  it("tells how long a finished thinking step thought and folds its text", () => {
    const container = render(step("t", { type: "thinking", label: "思考中...", detail: "pondering", duration: 3 }));
    expect(container.querySelector("[data-step-label]")!.textContent).toBe("Thought for 3 seconds");
    expect(container.textContent).not.toContain("pondering");
    click(buttonNamed("Thinking Process", container));
    expect(container.textContent).toContain("pondering");
  });

  it("keeps the thinking of a step that ran on screen open when it finishes", () => {
    const thinking = step("t", { type: "thinking", label: "思考中...", detail: "pondering", status: "running" });
    const { container, rerender } = renderForTest(<TimelineStep step={thinking} showConnector={false} />);
    expect(container.querySelector("[data-thinking-live]")!.textContent).toContain("pondering");
    rerender(<TimelineStep step={{ ...thinking, status: "completed", duration: 2 }} showConnector={false} />);
    expect(container.textContent).toContain("pondering");
  });

  it("shows a delegate's own steps below it", () => {
    const container = render(step("d", { type: "delegate", label: "委派", childSteps: [step("c1"), step("c2")] }));
    expect(container.querySelectorAll("[data-child-steps] [data-timeline-step]")).toHaveLength(2);
  });

  it("keeps the expansion of a live step's block in the trace store", () => {
    const store = useExecutionStore.getState();
    const execution = store.createExecution("conv", "loop");
    const block = { id: "b1", stepId: "s1", type: "result" as const, label: "Result", content: "out", isExpanded: false };
    const live: ExecutionStep = {
      id: "s1",
      executionId: execution.id,
      type: "tool",
      label: "调用 x",
      status: "completed",
      toolName: "x",
      toolInput: {},
      source: "agent",
      detailBlocks: [block],
    };
    store.addStep(execution.id, live);
    const container = render(live);
    click(buttonNamed("Result", container));
    expect(container.textContent).toContain("out");
    expect(useExecutionStore.getState().executions[execution.id]!.steps[0]!.detailBlocks[0]!.isExpanded).toBe(true);
  });
});

describe("DetailBlockView", () => {
  const block = (over: Partial<TimelineDetailBlock>): TimelineDetailBlock => ({ id: "b", type: "result", label: "Result", content: "", isExpanded: true, ...over });
  const render = (b: TimelineDetailBlock) => renderForTest(<DetailBlockView block={b} />).container;

  it("lists five items and counts the rest", () => {
    const items = Array.from({ length: 8 }, (_, i) => ({ title: `hit ${i}`, url: `https://e.org/${i}`, description: "" }));
    const container = render(block({ type: "list", label: "Results", parsedItems: items }));
    expect(container.querySelector("button")!.textContent).toBe("Results(8)");
    expect(container.querySelectorAll("a")).toHaveLength(5);
    expect(container.textContent).toContain("3 more items...");
  });

  it("links only addresses that pass the link rule", () => {
    const container = render(block({ type: "list", parsedItems: [{ title: "ok", url: "https://e.org" }, { title: "bad", url: "javascript:alert(1)" }] }));
    const links = [...container.querySelectorAll("a")];
    expect(links.map((a) => a.textContent)).toEqual(["ok"]);
    expect(links[0]!.getAttribute("rel")).toBe("noopener noreferrer");
  });

  it("shows ten rows of a table and counts the rest", () => {
    const rows = Array.from({ length: 12 }, (_, i) => [`r${i}`]);
    const container = render(block({ type: "table", tableData: { headers: ["name"], rows } }));
    expect(container.querySelectorAll("tbody tr")).toHaveLength(10);
    expect(container.textContent).toContain("2 more rows...");
  });

  it("pretty-prints JSON and leaves other text alone", () => {
    expect(render(block({ type: "json", content: '{"a":1}' })).querySelector("pre")!.textContent).toBe('{\n  "a": 1\n}');
    expect(render(block({ type: "json", content: "{broken" })).querySelector("pre")!.textContent).toBe("{broken");
  });

  it("marks a cut block with its full length while collapsed", () => {
    const container = render(block({ content: "abc", isTruncated: true, fullContentLength: 5000, isExpanded: false }));
    expect(container.querySelector("button")!.textContent).toBe("Result(5000 chars)");
    click(container.querySelector("button"));
    expect(container.querySelector("button")!.textContent).toBe("Result");
  });

  it("shows an image and its full-size view", () => {
    const container = render(block({ type: "image", content: "chart", imageData: { mediaType: "image/png", base64: "AAAA" } }));
    const picture = container.querySelector("img")!;
    expect(picture.getAttribute("src")).toBe("data:image/png;base64,AAAA");
    click(picture);
    expect(container.querySelector('img[alt="Image (full)"]')).not.toBeNull();
  });
});
