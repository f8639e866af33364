// The in-page path field that stands in for the system's file dialogs in
// serve mode: what it accepts, what it refuses with which message, and how
// it closes.

import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useState } from "react";
import { act, buttonNamed, cleanupRendered, click, pressKey, renderForTest } from "../../testRender";
import { setLocaleSetting } from "../../i18n";
import { usePathField, type PathFieldRequest } from "./PathFieldDialog";
import { useEscapeKey } from "./useEscapeKey";

const inputSetter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
const field = () => document.querySelector<HTMLInputElement>("[data-slot=path-field-dialog] input");
const error = () => document.querySelector("[data-slot=path-field-error]")?.textContent ?? null;

function typePath(text: string): void {
  act(() => {
    inputSetter.call(field(), text);
    field()!.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

/** A component that asks through the field and records the answers; a card under it answers Escape too. */
function renderAsker() {
  const answers: Array<string | null> = [];
  const cardEscapes: string[] = [];
  let ask!: (request: PathFieldRequest) => Promise<string | null>;
  function Asker() {
    const pathField = usePathField();
    const [shown] = useState(true);
    useEscapeKey(shown, () => cardEscapes.push("escape"));
    ask = pathField.ask;
    return <div>{pathField.field}</div>;
  }
  const rendered = renderForTest(<Asker />);
  const question = (request: PathFieldRequest = { title: "Select Workspace Folder" }) => {
    act(() => {
      void ask(request).then((answer) => answers.push(answer));
    });
  };
  return { rendered, answers, cardEscapes, question };
}

const settle = () =>
  act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });

beforeEach(() => setLocaleSetting("en-US"));
afterEach(() => cleanupRendered());

describe("the path field", () => {
  it.each([
    { what: "nothing", typed: "", message: "Enter a path." },
    { what: "only blanks", typed: "   ", message: "Enter a path." },
    { what: "a relative path", typed: "Projects/demo", message: "Enter an absolute path, starting with /." },
    { what: "a path from the home folder's tilde", typed: "~/Projects", message: "Enter an absolute path, starting with /." },
    { what: "a NUL byte", typed: "/home/ann/a\0b", message: "A path cannot contain a NUL character." },
  ])("refuses $what with a message beside the field and answers nothing yet", async ({ typed, message }) => {
    const { answers, question } = renderAsker();
    question();
    typePath(typed);
    click(buttonNamed("Confirm"));
    await settle();
    expect(error()).toBe(message);
    expect(document.querySelector("[role=alert]")?.textContent).toBe(message);
    expect(field()).not.toBeNull();
    expect(answers).toEqual([]);

    // Typing again takes the message away; a usable path is the answer.
    typePath("/home/ann/Projects");
    expect(error()).toBeNull();
    click(buttonNamed("Confirm"));
    await settle();
    expect(answers).toEqual(["/home/ann/Projects"]);
    expect(field()).toBeNull();
  });

  it("asks the request's check before answering: its text stays beside the field, a pass answers", async () => {
    const { answers, question } = renderAsker();
    const checked: string[] = [];
    question({
      title: "Select Workspace Folder",
      check: async (path) => {
        checked.push(path);
        if (path.endsWith("notes.txt")) return `Not a folder: ${path}`;
        if (path.endsWith("broken")) throw new Error("the host could not look");
        return null;
      },
    });
    for (const [typed, message] of [
      ["/home/ann/notes.txt", "Not a folder: /home/ann/notes.txt"],
      ["/home/ann/broken", "the host could not look"],
    ]) {
      typePath(` ${typed} `);
      click(buttonNamed("Confirm"));
      await settle();
      expect(error()).toBe(message);
      expect(field()!.value).toBe(` ${typed} `);
      expect(answers).toEqual([]);
    }
    // A path the field itself refuses never reaches the check.
    typePath("relative");
    click(buttonNamed("Confirm"));
    await settle();
    expect(checked).toEqual(["/home/ann/notes.txt", "/home/ann/broken"]);

    typePath("/home/ann/Projects");
    click(buttonNamed("Confirm"));
    await settle();
    expect(answers).toEqual(["/home/ann/Projects"]);
  });

  it("answers the typed path without its surrounding blanks, starting from the proposed one", async () => {
    const { answers, question } = renderAsker();
    question({ title: "Save as", defaultPath: "code.py" });
    expect(document.querySelector("[role=dialog]")?.getAttribute("aria-label")).toBe("Save as");
    expect(field()?.value).toBe("code.py");
    typePath("  /home/ann/out dir/code.py ");
    act(() => field()!.form!.requestSubmit());
    await settle();
    expect(answers).toEqual(["/home/ann/out dir/code.py"]);
  });

  it.each([
    { how: "Cancel", close: () => click(buttonNamed("Cancel")) },
    { how: "a press on the backdrop", close: () => act(() => document.querySelector("[data-slot=path-field-dialog]")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }))) },
    { how: "Escape in the field", close: () => pressKey("Escape", field()!) },
    { how: "Escape elsewhere on the page", close: () => pressKey("Escape", window) },
  ])("$how closes it and answers null", async ({ close }) => {
    const { answers, question } = renderAsker();
    question();
    typePath("/home/ann");
    close();
    await settle();
    expect(field()).toBeNull();
    expect(answers).toEqual([null]);
  });

  it("Escape in the field is its own: the card underneath does not see it", async () => {
    const { answers, cardEscapes, question } = renderAsker();
    question();
    pressKey("Escape", field()!);
    await settle();
    expect(answers).toEqual([null]);
    expect(cardEscapes).toEqual([]);
  });

  it("a new question or the asker going away answers the open one with null", async () => {
    const { rendered, answers, question } = renderAsker();
    question({ title: "first" });
    typePath("/typed/for/first");
    question({ title: "second" });
    await settle();
    expect(answers).toEqual([null]);
    expect(document.querySelector("[role=dialog]")?.getAttribute("aria-label")).toBe("second");
    expect(field()?.value).toBe("");
    rendered.unmount();
    await settle();
    expect(answers).toEqual([null, null]);
  });
});

describe("its texts", () => {
  it("come from the locale's table", () => {
    setLocaleSetting("zh-CN");
    const { question } = renderAsker();
    question();
    typePath("relative");
    click(buttonNamed("确认"));
    expect(error()).toBe("请输入以 / 开头的绝对路径。");
    expect(buttonNamed("取消")).toBeTruthy();
  });
});
