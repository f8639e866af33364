import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanupRendered, renderForTest } from "../../testRender";
import { useStickToBottom, type StickToBottom } from "./useStickToBottom";

/** A scrolling element with the sizes the test sets. */
interface FakeList {
  element: HTMLDivElement;
  content: number;
  top: number;
}

let list: FakeList;
let hook: StickToBottom;
const VIEW = 500;

function Harness({ following }: { following: boolean }) {
  hook = useStickToBottom(following);
  return (
    <div
      ref={(el) => {
        if (el && el !== list?.element) {
          list = { element: el, content: 1000, top: 0 };
          Object.defineProperty(el, "scrollHeight", { configurable: true, get: () => list.content });
          Object.defineProperty(el, "clientHeight", { configurable: true, get: () => VIEW });
          Object.defineProperty(el, "scrollTop", {
            configurable: true,
            get: () => list.top,
            set: (v: number) => {
              list.top = Math.max(0, Math.min(v, list.content - VIEW));
            },
          });
        }
        hook.containerRef(el);
      }}
    >
      <p>message</p>
    </div>
  );
}

const frame = () => act(() => void vi.advanceTimersToNextFrame());
/** The user drags the list to `top`; a drag raises a series of scroll events. */
const userScroll = (top: number) =>
  act(() => {
    list.top = top;
    for (let i = 0; i < 3; i++) list.element.dispatchEvent(new Event("scroll"));
  });
const grow = (by: number) => {
  list.content += by;
};
const max = () => list.content - VIEW;
const settle = () => act(() => void vi.advanceTimersByTime(1000));

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame", "setTimeout", "clearTimeout", "Date"] });
});
afterEach(() => {
  cleanupRendered();
  vi.useRealTimers();
});

describe("while following a run", () => {
  it("stays at the end as the content grows", () => {
    renderForTest(<Harness following />);
    grow(400);
    frame();
    expect(list.top).toBe(max());
    grow(300);
    frame();
    expect(list.top).toBe(max());
    expect(hook.isAtBottom).toBe(true);
  });

  it("stops when the user scrolls up by more than 10 px and resumes within 10 px of the end", () => {
    renderForTest(<Harness following />);
    grow(400);
    frame();
    userScroll(max() - 11);
    frame();
    expect(hook.isAtBottom).toBe(false);

    const kept = list.top;
    grow(500);
    frame();
    expect(list.top).toBe(kept);

    userScroll(max() - 10);
    frame();
    expect(hook.isAtBottom).toBe(true);
    grow(200);
    frame();
    expect(list.top).toBe(max());
  });

  it("pulls a scroll of 10 px or less back to the end", () => {
    renderForTest(<Harness following />);
    frame();
    userScroll(max() - 10);
    frame();
    expect(hook.isAtBottom).toBe(true);
    expect(list.top).toBe(max());
  });
});

describe("without a run", () => {
  it("follows growth only while at the end", async () => {
    renderForTest(<Harness following={false} />);
    act(() => hook.scrollToBottom());
    expect(list.top).toBe(max());
    settle();

    // Growth while at the end keeps the end in view.
    grow(300);
    act(() => list.element.append(document.createElement("p")));
    await act(async () => {
      await Promise.resolve();
    });
    frame();
    expect(list.top).toBe(max());
    frame();

    userScroll(max() - 300);
    expect(hook.isAtBottom).toBe(false);
    const kept = list.top;
    grow(300);
    act(() => list.element.append(document.createElement("p")));
    await act(async () => {
      await Promise.resolve();
    });
    frame();
    expect(list.top).toBe(kept);

    userScroll(max() - 50);
    expect(hook.isAtBottom).toBe(true);
  });

  it("jumps to the end and counts as at the end when asked", () => {
    renderForTest(<Harness following={false} />);
    act(() => hook.scrollToBottom());
    settle();
    userScroll(0);
    expect(hook.isAtBottom).toBe(false);
    act(() => hook.scrollToBottom());
    expect(list.top).toBe(max());
    expect(hook.isAtBottom).toBe(true);
  });

  it("ignores scroll events while the jump settles", () => {
    renderForTest(<Harness following={false} />);
    act(() => hook.scrollToBottom());
    userScroll(0);
    expect(hook.isAtBottom).toBe(true);
  });
});
