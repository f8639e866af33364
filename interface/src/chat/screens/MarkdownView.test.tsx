import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { lazy } from "react";
import type { MemoryHost } from "../../platform/memoryHost";
import { act, asTransport, buttonNamed, cleanupRendered, click, confirmPathField, pathFieldInput, renderForTest } from "../../testRender";

vi.mock("../../platform/bridge", async () => (await import("../../platform/memoryHost")).createMemoryHost());

const opened = vi.hoisted(() => ({ urls: [] as string[] }));
vi.mock("../../platform/opener", () => ({
  openUrl: async (url: string) => {
    opened.urls.push(url);
  },
  openPath: async () => {},
  revealItemInDir: async () => {},
}));

const dialog = vi.hoisted(() => ({ asked: [] as unknown[], answer: null as string | null, allowed: [] as unknown[] }));
vi.mock("../../platform/dialog", () => ({
  saveFileDialog: async (options: unknown) => {
    dialog.asked.push(options);
    return dialog.answer;
  },
  allowChosenPath: async (path: string, directory: boolean) => {
    dialog.allowed.push([path, directory]);
  },
}));

const { MarkdownView, loadMarkdownView } = await import("./MarkdownView");
// The renderer loads on first use; loaded here so that a view shows it at once.
await loadMarkdownView();
const { CodeBlock } = await import("./CodeBlock");
const { registerRenderableLanguage } = await import("../renderableLanguages");
const { setLocaleSetting } = await import("../../i18n");
const host = (await import("../../platform/bridge")) as unknown as MemoryHost;
// The highlighter loads on first use; loaded here so that a block can swap to it at once.
await import("./codeHighlighter");

/** Lets the lazily loaded highlighter and pending promises settle. */
async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) {
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
  }
}

function render(content: string, props: Partial<Parameters<typeof MarkdownView>[0]> = {}) {
  return renderForTest(<MarkdownView content={content} {...props} />).container;
}

beforeEach(() => {
  setLocaleSetting("en-US");
  opened.urls = [];
  dialog.asked = [];
  dialog.answer = null;
  dialog.allowed = [];
});

afterEach(() => {
  cleanupRendered();
  setLocaleSetting("system");
});

describe("untrusted text never becomes markup", () => {
  // Each case: what the model wrote, and the text that must be visible instead.
  const cases: Array<[string, string, string | null]> = [
    ["script element", "<script>window.__ran = true</script>", "<script>"],
    ["image with a handler", "look <img src=x onerror=\"window.__ran = true\"> here", "<img src=x"],
    ["inline element", "a <b onclick=\"window.__ran = true\">bold</b>", "<b onclick"],
    ["HTML comment", "before <!-- hidden --> after", "<!-- hidden -->"],
    ["iframe", "<iframe src=\"https://evil.example\"></iframe>", "<iframe"],
  ];

  it.each(cases)("%s is shown as text", (_name, source, visible) => {
    const container = render(source);
    for (const tag of ["script", "img", "iframe", "b[onclick]"]) expect(container.querySelector(tag)).toBeNull();
    expect(container.querySelector("[onerror],[onclick]")).toBeNull();
    if (visible) expect(container.textContent).toContain(visible);
    expect((window as { __ran?: boolean }).__ran).toBeUndefined();
  });

  const links: Array<[string, string, string | null]> = [
    ["script address", "[click](javascript:window.__ran=true)", null],
    ["upper-case script address", "[click](JAVASCRIPT:alert(1))", null],
    ["data address", "[click](data:text/html,<script>alert(1)</script>)", null],
    ["local path", "[click](/Users/alice/secret.txt)", null],
    ["file address", "[click](file:///etc/passwd)", null],
    ["script autolink", "<javascript:alert(1)>", null],
    ["web address", "[click](https://example.org/a)", "https://example.org/a"],
    ["plain web address", "[click](http://example.org)", "http://example.org"],
    ["mail address", "[click](mailto:bob@example.org)", "mailto:bob@example.org"],
    ["telephone", "[click](tel:+123)", "tel:+123"],
    ["anchor", "[click](#part)", "#part"],
    ["GFM autolink", "see www.example.org now", "http://www.example.org"],
  ];

  it.each(links)("a link to a %s keeps only a safe target", (_name, source, target) => {
    const container = render(source);
    const anchor = container.querySelector("a");
    if (target === null) {
      expect(anchor).toBeNull();
      expect(container.textContent).not.toBe("");
      return;
    }
    expect(anchor?.getAttribute("href")).toBe(target);
    expect(anchor?.getAttribute("target")).toBe("_blank");
    expect(anchor?.getAttribute("rel")).toBe("noopener noreferrer");
  });

  const clicks: Array<[string, string, string[]]> = [
    ["https", "[a](https://example.org/x)", ["https://example.org/x"]],
    ["http", "[a](http://example.org)", ["http://example.org"]],
    ["mailto", "[a](mailto:bob@example.org)", ["mailto:bob@example.org"]],
    ["tel", "[a](tel:+123)", []],
    ["anchor", "[a](#x)", []],
  ];

  it.each(clicks)("clicking a %s link opens %j through the system opener and never navigates", (_name, source, expected) => {
    const container = render(source);
    const anchor = container.querySelector("a")!;
    const event = new MouseEvent("click", { bubbles: true, cancelable: true });
    act(() => {
      anchor.dispatchEvent(event);
    });
    expect(event.defaultPrevented).toBe(true);
    expect(opened.urls).toEqual(expected);
  });

  it("images in the text are not drawn", () => {
    const container = render("![chart](https://example.org/c.png) and ![x](data:image/png;base64,AAAA)");
    expect(container.querySelector("img")).toBeNull();
  });
});

describe("Markdown features", () => {
  it("renders GFM tables inside a scrolling frame, task lists and strike-through", () => {
    const container = render("| a | b |\n|---|---|\n| 1 | 2 |\n\n- [x] done\n\n~~gone~~");
    expect(container.querySelector("div.overflow-x-auto > table td")?.textContent).toBe("1");
    expect(container.querySelector("input[type=checkbox]")).not.toBeNull();
    expect(container.querySelector("del")?.textContent).toBe("gone");
  });

  it("turns every single line break of a paragraph into a visible break", () => {
    expect(render("one\ntwo\nthree").querySelectorAll("p br")).toHaveLength(2);
  });

  it("closes a fence that is still streaming", () => {
    const container = render("Here:\n```python\nprint(1)");
    expect(container.querySelector("[data-code-block]")?.textContent).toContain("print(1)");
    expect(container.textContent).not.toContain("```");
  });

  const swatches: Array<[string, string | null]> = [
    ["#ff8800", "#ff8800"],
    ["#F80", "#F80"],
    [" #abcdef ", "#abcdef"],
    ["#ff", null],
    ["#ff88zz", null],
    ["#ff88001", null],
  ];
  it.each(swatches)("inline code %j gets swatch %j", (code, colour) => {
    const container = render(`colour \`${code}\``);
    expect(container.querySelector("[data-swatch]")?.getAttribute("data-swatch") ?? null).toBe(colour);
  });

  it("turns cited numbers within the sources into badges and keeps the others as text", () => {
    const sources = ["Alpha", "Beta", "Gamma"].map((title) => ({ title, url: `https://${title}.example`, snippet: "", source: "" }));
    const cited: number[] = [];
    const outer = vi.fn();
    const container = renderForTest(
      <div onClick={outer}>
        <MarkdownView content={"See [2] and [5], not [0].\n\n- item [3]\n\n**bold [1]**"} searchResults={sources} onCitationClick={(n) => cited.push(n)} />
      </div>,
    ).container;
    const badges = [...container.querySelectorAll("[data-citation]")];
    expect(badges.map((b) => b.textContent)).toEqual(["2", "3"]);
    expect(badges[0]?.getAttribute("title")).toBe("Beta");
    expect(container.textContent).toContain("[5]");
    expect(container.textContent).toContain("[0]");
    expect(container.textContent).toContain("bold [1]");
    click(badges[0]);
    expect(cited).toEqual([2]);
    expect(outer).not.toHaveBeenCalled();
  });

  it("leaves numbers as text without sources", () => {
    expect(render("See [1].").querySelector("[data-citation]")).toBeNull();
  });

  it("shows inline code for a one-line fence without a language and a code block for several lines", () => {
    const one = render("```\nonly line\n```");
    expect(one.querySelector("[data-code-block]")).toBeNull();
    expect(one.querySelector("code")?.textContent).toBe("only line");
    const two = render("```\nfirst\nsecond\n```");
    expect(two.querySelector("[data-code-block]")?.textContent).toContain("first\nsecond");
  });

  it("shows the loading mark while a registered widget language loads", () => {
    registerRenderableLanguage("diagramtest", lazy(() => new Promise<never>(() => {})));
    const container = render("```diagramtest\ngraph TD\n```");
    expect(container.textContent).toBe("…");
    expect(container.querySelector("[data-code-block]")).toBeNull();
  });

  it("shows languages without a widget as plain code", () => {
    const container = render("```dot\ndigraph { A -> B }\n```");
    expect(container.querySelector("[data-code-block]")?.textContent).toContain("digraph { A -> B }");
  });

  it("a mermaid fence is a widget from the start: the loading mark shows while the diagram block loads", () => {
    const container = render("```mermaid\ngraph TD; A-->B\n```");
    expect(container.textContent).toBe("…");
    expect(container.querySelector("[data-code-block]")).toBeNull();
  });
});

describe("CodeBlock", () => {
  const lines = (n: number) => Array.from({ length: n }, (_, i) => `line ${i + 1}`).join("\n");

  it("starts a block of more than 15 lines collapsed and expands it", () => {
    const { container } = renderForTest(<CodeBlock codeString={lines(16)} language="python" />);
    expect(container.querySelector("[data-collapsed]")?.getAttribute("data-collapsed")).toBe("true");
    click(buttonNamed("Expand all (16 lines)", container));
    expect(container.querySelector("[data-collapsed]")?.getAttribute("data-collapsed")).toBe("false");
    click(buttonNamed("Collapse", container));
    expect(container.querySelector("[data-collapsed]")?.getAttribute("data-collapsed")).toBe("true");
  });

  it("shows a block of 15 lines whole, without expand or collapse", () => {
    const { container } = renderForTest(<CodeBlock codeString={lines(15)} language="python" />);
    expect(container.querySelector("[data-collapsed]")?.getAttribute("data-collapsed")).toBe("false");
    expect(container.textContent).not.toContain("Expand all");
    expect(container.textContent).not.toContain("Collapse");
  });

  it("highlights code as text: markup and scripts in it stay characters", async () => {
    const code = '<script>window.__ran = true</script>\n<img src=x onerror="window.__ran = true">';
    for (const language of ["tsx", "markdown", "bash", "text", undefined]) {
      const { container, unmount } = renderForTest(<CodeBlock codeString={code} language={language} />);
      await settle();
      expect(container.querySelector("[data-code-plain]")).toBeNull();
      expect(container.querySelector("pre")?.textContent).toBe(code);
      expect(container.querySelector("script, img")).toBeNull();
      unmount();
    }
    expect((window as { __ran?: boolean }).__ran).toBeUndefined();
  });

  it("tokenises a known language", async () => {
    const { container } = renderForTest(<CodeBlock codeString={"const a = 1;"} language="typescript" />);
    await settle();
    expect(container.querySelectorAll("pre span.token").length).toBeGreaterThan(0);
  });

  const saves: Array<[string | undefined, string, string]> = [
    ["kotlin", "code.kt", "kt"],
    ["c", "code.c", "c"],
    ["shell", "code.sh", "sh"],
    ["brainfuck", "code.txt", "txt"],
    [undefined, "code.txt", "txt"],
  ];
  it.each(saves)("saving a %s block proposes %s", async (language, name, extension) => {
    asTransport("desktop");
    const { container } = renderForTest(<CodeBlock codeString="x" language={language} />);
    click(buttonNamed("Save as", container));
    await settle();
    expect(dialog.asked).toEqual([{ defaultPath: name, filters: [{ name: "Code File", extensions: [extension] }] }]);
  });

  it("a c++ fence is named by its first word characters and saved as code.c", async () => {
    asTransport("desktop");
    const container = render("```c++\nint main() {}\nreturn 0;\n```");
    click(buttonNamed("Save as", container));
    await settle();
    expect(dialog.asked).toEqual([{ defaultPath: "code.c", filters: [{ name: "Code File", extensions: ["c"] }] }]);
  });

  it("writes the code to the chosen path and does nothing when the dialog is closed", async () => {
    asTransport("desktop");
    host.writeText("/tmp/keep", "");
    dialog.answer = "/tmp/out.py";
    const { container } = renderForTest(<CodeBlock codeString={"print('hi')"} language="python" />);
    click(buttonNamed("Save as", container));
    await settle();
    expect(host.readText("/tmp/out.py")).toBe("print('hi')");

    dialog.answer = null;
    const writes = host.calls.filter((c) => c.cmd === "plugin:fs|write_text_file").length;
    click(buttonNamed("Save as", container));
    await settle();
    expect(host.calls.filter((c) => c.cmd === "plugin:fs|write_text_file")).toHaveLength(writes);
  });

  it("in serve mode saving asks for the path in the page, proposing the name; the code is written to the typed path", async () => {
    asTransport("serve");
    host.writeText("/home/ann/keep", "");
    const { container } = renderForTest(<CodeBlock codeString={"print('hi')"} language="python" />);
    click(buttonNamed("Save as", container));
    await settle();
    expect(pathFieldInput()?.value).toBe("code.py");
    confirmPathField("/home/ann/hello.py");
    await settle();
    expect(host.readText("/home/ann/hello.py")).toBe("print('hi')");
    expect(dialog.allowed).toEqual([["/home/ann/hello.py", false]]);
    expect(dialog.asked).toEqual([]);
  });

  it("copies the code and shows the check", async () => {
    const writeText = vi.fn(async () => {});
    vi.stubGlobal("navigator", { ...navigator, clipboard: { writeText } });
    const { container } = renderForTest(<CodeBlock codeString="echo 1" language="bash" />);
    click(buttonNamed("Copy", container));
    await settle();
    expect(writeText).toHaveBeenCalledWith("echo 1");
    expect(buttonNamed("✓", container)).toBeTruthy();
  });
});
