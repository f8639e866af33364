// Mermaid itself needs a real layout engine (the browser test draws real
// diagrams); here a stand-in takes its place to hold what the block does
// around it: how it is set up, the render ids, what is swept from the page,
// the failure line and the full-screen page.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanupRendered, renderForTest } from "../../testRender";

vi.mock("../../platform/bridge", async () => (await import("../../platform/memoryHost")).createMemoryHost());

const fake = vi.hoisted(() => ({
  initialize: [] as unknown[],
  ids: [] as string[],
  /** Leaves Mermaid's kinds of scratch elements in the body, as it does on some diagrams. */
  litter(id: string) {
    document.body.insertAdjacentHTML(
      "beforeend",
      `<div id="${id}"></div><div id="d${id}"></div><p data-id="${id}"></p><div id="d-mermaid"></div>` +
        `<div class="error-icon"></div><div id="dmermaid-old"></div>`,
    );
  },
}));

vi.mock("mermaid", () => ({
  default: {
    initialize: (config: unknown) => fake.initialize.push(config),
    render: async (id: string, code: string) => {
      fake.ids.push(id);
      fake.litter(id);
      if (code.startsWith("bad")) throw new Error(`Parse error on ${code}`);
      return { svg: `<svg id="${id}"><text>${code}</text></svg>` };
    },
  },
}));

const { default: MermaidBlock, diagramPage } = await import("./MermaidBlock");
const { setLocaleSetting } = await import("../../i18n");

async function elapse(ms: number): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

/** Shows a block of `code` and waits out its debounce; returns its root element. */
async function draw(code: string): Promise<HTMLElement> {
  const { container } = renderForTest(<MermaidBlock code={code} />);
  await elapse(300);
  return container.querySelector<HTMLElement>('[data-renderable="mermaid"]')!;
}

beforeEach(() => {
  setLocaleSetting("en-US");
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  document.body.insertAdjacentHTML("beforeend", '<div id="page-content"></div>');
});

afterEach(() => {
  cleanupRendered();
  vi.useRealTimers();
  vi.restoreAllMocks();
  document.body.replaceChildren();
  setLocaleSetting("system");
});

describe("the mermaid block", () => {
  it("sets Mermaid up once, strict, leaving its secure keys alone, and draws the returned SVG", async () => {
    const first = await draw("graph TD; one");
    await draw("graph TD; two");
    expect(fake.initialize).toEqual([
      {
        startOnLoad: false,
        theme: "base",
        themeVariables: {
          primaryColor: "#faf0e6",
          primaryTextColor: "#29261b",
          primaryBorderColor: "#d97757",
          lineColor: "#888579",
          secondaryColor: "#f5f0ea",
          tertiaryColor: "#ebe6df",
          fontFamily: "system-ui, -apple-system, sans-serif",
        },
        securityLevel: "strict",
        fontFamily: "system-ui, -apple-system, sans-serif",
      },
    ]);
    expect(first.dataset.status).toBe("success");
    expect(first.querySelector("[data-renderable-body] > svg text")?.textContent).toBe("graph TD; one");
  });

  it("renders each diagram under a fresh id and sweeps Mermaid's scratch elements from the page, after success and failure", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    // Two renders in the same millisecond still get ids of their own: the time, then six random characters.
    const now = Date.UTC(2026, 11, 18);
    vi.spyOn(Date, "now").mockReturnValue(now);
    const drawn = await draw("graph LR; swept");
    const failed = await draw("bad graph");
    const [one, two] = fake.ids.slice(-2);
    for (const id of [one, two]) expect(id).toMatch(new RegExp(`^mermaid-${now.toString(36)}[0-9a-z]{6}$`));
    expect(one).not.toBe(two);
    // What is left in the body: the page's own element and the two blocks' containers.
    expect([...document.body.children].map((child) => child.id || child.tagName)).toEqual(["page-content", "DIV", "DIV"]);
    expect(drawn.querySelector("svg")?.id).toBe(one);

    expect(logged).toHaveBeenCalledWith("[MermaidBlock] render failed:", "Parse error on bad graph");
    await elapse(1000);
    expect(failed.dataset.status).toBe("error");
    expect(failed.textContent).toContain("Diagram render failed, showing source");
  });

  it("the full-screen page holds the drawn diagram of the code, centred on white; empty for a code it does not remember", async () => {
    await draw("graph TD; wide");
    const page = diagramPage("graph TD; wide");
    const doc = new DOMParser().parseFromString(page, "text/html");
    expect(doc.querySelector("meta[charset]")?.getAttribute("charset")?.toLowerCase()).toBe("utf-8");
    expect(doc.body.querySelector("svg text")?.textContent).toBe("graph TD; wide");
    const style = doc.querySelector("style")?.textContent ?? "";
    for (const rule of ["padding:40px", "background:#fff", "justify-content:center", "max-width:100%", "height:auto"]) {
      expect(style).toContain(rule);
    }
    expect(diagramPage("graph TD; never drawn")).toBe("");
  });

  it("remembers the 30 newest diagrams for full screen", async () => {
    for (let i = 0; i < 31; i++) await draw(`graph TD; n${i}`);
    expect(diagramPage("graph TD; n0")).toBe("");
    expect(diagramPage("graph TD; n1")).toContain("n1");
    expect(diagramPage("graph TD; n30")).toContain("n30");
  });
});
