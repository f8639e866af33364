import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLocaleSetting } from "../../i18n";
import { buttonNamed, cleanupRendered, click, pressKey, renderForTest } from "../../testRender";
import { Button } from "./Button";
import { ConfirmDialog } from "./ConfirmDialog";
import { Dialog } from "./Dialog";
import { IconButton } from "./IconButton";
import { ErrorBoundary } from "./ErrorBoundary";
import { FormField } from "./FormField";
import { MessageErrorBoundary } from "./MessageErrorBoundary";
import { NumberInput } from "./NumberInput";
import { Switch } from "./Switch";

beforeEach(() => setLocaleSetting("en-US"));
afterEach(cleanupRendered);

function typeInto(input: HTMLInputElement, text: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  setter.call(input, text);
  input.dispatchEvent(new Event("input", { bubbles: true }));
}

describe("Button", () => {
  it("with asChild renders its child with the button's classes and no button element", () => {
    const { container } = renderForTest(
      <Button asChild variant="outline" size="sm">
        <a href="https://example.invalid/">Docs</a>
      </Button>,
    );
    const link = container.querySelector("a")!;
    expect(container.querySelector("button")).toBeNull();
    expect(link.dataset).toMatchObject({ slot: "button", variant: "outline", size: "sm" });
    expect(link.className).toContain("border");
    expect(link.getAttribute("href")).toBe("https://example.invalid/");
  });
});

describe("ConfirmDialog", () => {
  it("renders into the body; Escape and a press on the layer cancel, a press on the card does not", () => {
    const calls: string[] = [];
    const props = {
      title: "Delete provider",
      message: "It goes for good.",
      confirmText: "Delete",
      cancelText: "Keep",
      onConfirm: () => calls.push("confirm"),
      onCancel: () => calls.push("cancel"),
      variant: "danger" as const,
    };
    const { container, rerender } = renderForTest(<ConfirmDialog open={false} {...props} />);
    expect(document.querySelector("[data-slot=confirm-dialog]")).toBeNull();
    rerender(<ConfirmDialog open {...props} />);
    const layer = document.querySelector("[data-slot=confirm-dialog]")!;
    expect(container.contains(layer)).toBe(false);
    expect(buttonNamed("Delete").className).toContain("bg-red-500");
    click(document.querySelector("[role=alertdialog]"));
    expect(calls).toEqual([]);
    click(layer);
    pressKey("Escape");
    click(buttonNamed("Delete"));
    expect(calls).toEqual(["cancel", "cancel", "confirm"]);
    rerender(<ConfirmDialog open={false} {...props} />);
    pressKey("Escape");
    expect(calls).toHaveLength(3);
  });
});

describe("Dialog", () => {
  const layer = () => document.querySelector<HTMLElement>('[data-slot="test-dialog"]')!;
  const mouseDown = (target: Element) => target.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));

  it.each([
    { portal: false, closeOnEscape: true, closedByEscape: true },
    { portal: true, closeOnEscape: true, closedByEscape: true },
    { portal: false, closeOnEscape: false, closedByEscape: false },
  ])("portal $portal, Escape on $closeOnEscape: a press inside keeps it, Escape closes: $closedByEscape", ({ portal, closeOnEscape, closedByEscape }) => {
    const onClose = vi.fn();
    const { container } = renderForTest(
      <Dialog slot="test-dialog" onClose={onClose} labelledBy="t" portal={portal} closeOnEscape={closeOnEscape} beside={<p data-beside="">over it</p>}>
        <h2 id="t">Title</h2>
        <input aria-label="field" />
      </Dialog>,
    );
    expect(container.contains(layer())).toBe(!portal);
    const dialog = layer().querySelector('[role="dialog"]')!;
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    expect(dialog.getAttribute("aria-labelledby")).toBe("t");
    expect(layer().querySelector("[data-beside]")!.parentElement).toBe(layer());
    mouseDown(dialog.querySelector("input")!);
    mouseDown(layer().querySelector("[data-beside]")!);
    expect(onClose).not.toHaveBeenCalled();
    pressKey("Escape");
    expect(onClose).toHaveBeenCalledTimes(closedByEscape ? 1 : 0);
    mouseDown(layer());
    expect(onClose).toHaveBeenCalledTimes(closedByEscape ? 2 : 1);
  });

  it("is named by its label when no title element names it", () => {
    renderForTest(
      <Dialog slot="test-dialog" onClose={() => {}} label="Export">
        <p>body</p>
      </Dialog>,
    );
    const dialog = layer().querySelector('[role="dialog"]')!;
    expect(dialog.getAttribute("aria-label")).toBe("Export");
    expect(dialog.hasAttribute("aria-labelledby")).toBe(false);
  });
});

describe("IconButton", () => {
  it("is a plain button named and titled by its label that passes clicks and state on", () => {
    const onClick = vi.fn();
    const { container } = renderForTest(
      <>
        <IconButton label="Close preview" onClick={onClick}>
          <svg aria-hidden="true" />
        </IconButton>
        <IconButton label="Clear" size="sm" disabled onClick={onClick}>
          <svg aria-hidden="true" />
        </IconButton>
      </>,
    );
    const [close, clear] = [...container.querySelectorAll("button")];
    expect(buttonNamed("Close preview")).toBe(close);
    expect([close!.type, close!.title, clear!.title]).toEqual(["button", "Close preview", "Clear"]);
    click(close);
    click(clear);
    expect(onClick).toHaveBeenCalledTimes(1);
  });
});

describe("Switch", () => {
  it("reports a click without propagating it, and a disabled one reports nothing", () => {
    const outer = vi.fn();
    const onChange = vi.fn();
    const { container, rerender } = renderForTest(
      <div onClick={outer}>
        <Switch checked size="lg" onChange={onChange} />
      </div>,
    );
    const button = container.querySelector("[role=switch]")!;
    expect(button.getAttribute("aria-checked")).toBe("true");
    expect(container.querySelector("[data-slot=switch-thumb]")!.className).toContain("left-4");
    click(button);
    expect(onChange).toHaveBeenCalledWith();
    expect(outer).not.toHaveBeenCalled();
    rerender(
      <div onClick={outer}>
        <Switch checked={false} disabled onChange={onChange} />
      </div>,
    );
    click(container.querySelector("[role=switch]"));
    expect(onChange).toHaveBeenCalledTimes(1);
  });
});

describe("NumberInput", () => {
  it.each([
    ["", 1],
    ["0", 1],
    ["abc", 1],
    ["7", 7],
    ["250", 250],
  ])("typing %j reports %d with min 1 and max 100", (typed, reported) => {
    const onChange = vi.fn();
    const { container } = renderForTest(<NumberInput value={5} onChange={onChange} min={1} max={100} />);
    typeInto(container.querySelector("input")!, typed);
    expect(onChange).toHaveBeenLastCalledWith(reported);
  });
});

describe("FormField", () => {
  it("the hint opens on its icon and closes on a press outside", () => {
    const { container } = renderForTest(
      <FormField label="Port" hint="The local port">
        <input />
      </FormField>,
    );
    expect(container.querySelector("[role=tooltip]")).toBeNull();
    click(buttonNamed("The local port"));
    expect(container.querySelector("[role=tooltip]")!.textContent).toBe("The local port");
    click(container.querySelector("input"));
    expect(container.querySelector("[role=tooltip]")).toBeNull();
  });
});

describe("error boundaries", () => {
  let fail = true;
  function Fragile({ message }: { message: string }) {
    if (fail) throw new Error(message);
    return <p>fine</p>;
  }

  beforeEach(() => {
    fail = true;
    vi.spyOn(console, "error").mockImplementation(() => {});
  });

  it("ErrorBoundary shows the first 100 characters of the message and renders again on retry", () => {
    const onError = vi.fn();
    const long = "x".repeat(150);
    const { container } = renderForTest(
      <ErrorBoundary onError={onError}>
        <Fragile message={long} />
      </ErrorBoundary>,
    );
    expect(container.textContent).toContain("Render Error");
    expect(container.textContent).toContain("x".repeat(100));
    expect(container.textContent).not.toContain("x".repeat(101));
    expect(onError).toHaveBeenCalledWith(expect.objectContaining({ message: long }), expect.anything());
    expect(console.error).toHaveBeenCalledWith("[ErrorBoundary] Caught render error:", expect.any(Error), expect.any(String));
    fail = false;
    click(buttonNamed("Retry"));
    expect(container.textContent).toBe("fine");
  });

  it("ErrorBoundary without a message says so; with a fallback shows it", () => {
    const { container } = renderForTest(
      <ErrorBoundary>
        <Fragile message="" />
      </ErrorBoundary>,
    );
    expect(container.textContent).toContain("Unknown error");
    const other = renderForTest(
      <ErrorBoundary fallback={<em>broken</em>}>
        <Fragile message="boom" />
      </ErrorBoundary>,
    );
    expect(other.container.innerHTML).toBe("<em>broken</em>");
  });

  it("MessageErrorBoundary keeps its neighbours on screen", () => {
    const { container } = renderForTest(
      <div>
        <p>before</p>
        <MessageErrorBoundary>
          <Fragile message="bad message" />
        </MessageErrorBoundary>
        <p>after</p>
      </div>,
    );
    expect(container.textContent).toBe("beforeFailed to render this messageRetryafter");
    expect(console.error).toHaveBeenCalledWith("[MessageErrorBoundary] Message render failed:", "bad message");
  });
});
