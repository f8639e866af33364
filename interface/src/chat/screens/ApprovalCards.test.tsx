// The approval cards over the real approval queues: what each card shows,
// how its answers reach the agent, and that the conversation on screen sees
// its own requests though another conversation's request is ahead in line.

import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { act, asTransport, buttonNamed, cleanupRendered, click, confirmPathField, pathFieldInput, pressKey, renderForTest } from "../../testRender";

const host = vi.hoisted(() => ({ dialogAnswers: [] as unknown[], dialogCalls: [] as unknown[], allowed: [] as unknown[] }));
vi.mock("../../platform/bridge", async () => {
  const { createMemoryHost } = await import("../../platform/memoryHost");
  const memory = createMemoryHost();
  return {
    invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
      if (cmd === "plugin:dialog|open") {
        host.dialogCalls.push(args.options);
        const answer = host.dialogAnswers.shift();
        if (answer instanceof Error) throw answer.message;
        return answer ?? null;
      }
      if (cmd === "allow_fs_path") {
        host.allowed.push(args);
        return null;
      }
      return memory.invoke(cmd, args);
    },
    listen: async () => () => {},
  };
});
vi.mock("../../permissions/approvals", async (importOriginal) => {
  const original = await importOriginal<typeof import("../../permissions/approvals")>();
  return { ...original, answerFileAccessRequest: vi.fn(original.answerFileAccessRequest) };
});

import * as approvals from "../../permissions/approvals";
import { registerAgentRun, unregisterAgentRun } from "../../permissions/agentRuns";
import { provideChatServices, useChatStore, whenIndexMerged } from "../store/chatStore";
import { initConversationStorage } from "../store/conversationStorage";
import { setLocaleSetting } from "../../i18n";
import { useWorkspaceStore } from "../../workspace/workspaceStore";
import { ApprovalCards } from "./ApprovalCards";
import { mkdir } from "../../platform/fs";

const answerFile = vi.mocked(approvals.answerFileAccessRequest);

/** Settles what is already settled, then tells whether each promise has an answer yet. */
async function answers<T>(...promises: Array<Promise<T>>): Promise<Array<T | "pending">> {
  const seen = promises.map(() => "pending" as T | "pending");
  promises.forEach((p, i) => p.then((v) => (seen[i] = v)));
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
  return seen;
}

const command = (text: string, level: "safe" | "warn" | "danger" | "block" = "warn") => ({ command: text, level, reason: `because ${text}` });
const askCommand = (text: string, loopId: string, level?: "safe" | "warn" | "danger" | "block") => {
  let answer!: Promise<boolean>;
  act(() => {
    answer = approvals.requestCommandApproval(command(text, level), loopId);
  });
  return answer;
};
const askFile = (path: string, capability: "read" | "write", loopId: string) => {
  let answer!: Promise<boolean>;
  act(() => {
    answer = approvals.requestFileAccess({ path, capability, toolName: "write_file" }, loopId);
  });
  return answer;
};
const askWorkspace = (conversationId: string, suggested?: string) => {
  let answer!: Promise<string | null>;
  act(() => {
    answer = approvals.requestWorkspaceChoice("pick a folder", conversationId, suggested);
  });
  return answer;
};

const commandCard = () => document.querySelector("[data-slot=command-confirm-card]");
const permissionCards = () => [...document.querySelectorAll("[data-slot=permission-request-card]")];
const durationChoice = (label: string) => [...document.querySelectorAll("[role=radio]")].find((b) => b.textContent === label)!;

let A = "";
let B = "";

beforeAll(async () => {
  vi.spyOn(console, "info").mockImplementation(() => {});
  await whenIndexMerged();
  await initConversationStorage();
  provideChatServices({ useWorkspaceStore });
  A = useChatStore.getState().createConversation(null);
  B = useChatStore.getState().createConversation(null);
});

beforeEach(() => {
  setLocaleSetting("en-US");
  registerAgentRun("loop-a", { loopId: "loop-a", conversationId: A });
  registerAgentRun("loop-b", { loopId: "loop-b", conversationId: B });
  answerFile.mockClear();
  host.dialogAnswers.length = 0;
  host.dialogCalls.length = 0;
  host.allowed.length = 0;
});

afterEach(() => {
  cleanupRendered();
  act(() => {
    approvals.rejectAllCommandApprovals();
    approvals.rejectAllFileAccessRequests();
    approvals.cancelWorkspaceRequest();
  });
  unregisterAgentRun("loop-a");
  unregisterAgentRun("loop-b");
});

describe("the conversation on screen", () => {
  it("sees its own command request though a background conversation's request is on show in the queue", async () => {
    const background = askCommand("rm -rf build", "loop-b");
    const own = askCommand("rm notes.txt", "loop-a");
    expect(approvals.getPendingCommandApproval()?.conversationId).toBe(B);

    renderForTest(<ApprovalCards conversationId={A} />);
    expect(commandCard()?.textContent).toContain("rm notes.txt");
    click(buttonNamed("Confirm"));
    expect(await answers(own, background)).toEqual([true, "pending"]);
    expect(commandCard()).toBeNull();
    expect(approvals.getPendingCommandApproval()?.info.command).toBe("rm -rf build");
  });

  it("sees its own file-access request behind a background one; answering it leaves the other waiting", async () => {
    const background = askFile("/b/data", "write", "loop-b");
    const own = askFile("/a/data", "read", "loop-a");
    renderForTest(<ApprovalCards conversationId={A} />);
    expect(permissionCards()).toHaveLength(1);
    expect(permissionCards()[0]!.textContent).toContain("/a/data");
    click(buttonNamed("Allow for Session"));
    expect(await answers(own, background)).toEqual([true, "pending"]);
    expect(approvals.getPendingFileAccessRequest()?.path).toBe("/b/data");
  });

  it("shows a request that arrives while another conversation's request is on show", async () => {
    askCommand("ls", "loop-b");
    renderForTest(<ApprovalCards conversationId={A} />);
    expect(commandCard()).toBeNull();
    const own = askCommand("rm a.txt", "loop-a");
    expect(commandCard()?.textContent).toContain("rm a.txt");
    click(buttonNamed("Cancel"));
    expect(await answers(own)).toEqual([false]);
  });

  it("does not see a background conversation's requests", () => {
    askCommand("rm x", "loop-b");
    askFile("/b/data", "write", "loop-b");
    askWorkspace(B);
    renderForTest(<ApprovalCards conversationId={A} />);
    expect([commandCard(), ...permissionCards()]).toEqual([null]);
  });
});

describe("the command card", () => {
  it.each([
    { level: "safe", title: "Confirm Action", confirm: true },
    { level: "warn", title: "Confirm Action", confirm: true },
    { level: "danger", title: "Dangerous Action", confirm: true },
    { level: "block", title: "Action Blocked", confirm: false },
  ] as const)("level $level: title '$title', confirm button $confirm", ({ level, title, confirm }) => {
    askCommand("rm -rf /tmp/x", "loop-a", level);
    renderForTest(<ApprovalCards conversationId={A} />);
    const card = commandCard()!;
    expect(card.querySelector("h2")?.textContent).toBe(title);
    expect(card.querySelector("[data-slot=command-text]")?.textContent).toBe("rm -rf /tmp/x");
    expect(card.textContent).toContain("because rm -rf /tmp/x");
    expect([...card.querySelectorAll("button")].some((b) => b.textContent === "Confirm")).toBe(confirm);
  });

  it("a tool call shows its server, its tool and its arguments; declining answers no", async () => {
    const args = JSON.stringify({ path: "/outside/x.txt", content: "hi" }, null, 2);
    let asked!: Promise<boolean>;
    act(() => {
      asked = approvals.requestCommandApproval(
        { command: "files__write_file", level: "warn", reason: "Strict mode asks before every tool call.", tool: { server: "files", name: "write_file", arguments: args } },
        "loop-a",
      );
    });
    renderForTest(<ApprovalCards conversationId={A} />);
    const card = commandCard()!;
    expect(card.textContent).toContain("The following tool call needs your confirmation:");
    expect(card.querySelector("[data-slot=tool-server]")?.textContent).toBe("files");
    expect(card.querySelector("[data-slot=tool-name]")?.textContent).toBe("write_file");
    expect(card.querySelector("[data-slot=tool-arguments]")?.textContent).toBe(args);
    expect(card.querySelector("[data-slot=command-text]")).toBeNull();
    expect([...card.querySelectorAll("dt")].map((d) => d.textContent)).toEqual(["Server", "Tool"]);
    click(buttonNamed("Cancel"));
    expect(await answers(asked)).toEqual([false]);
  });

  it("a built-in tool's call names no server", () => {
    act(() => {
      void approvals.requestCommandApproval(
        { command: "http_fetch", level: "warn", reason: "", tool: { name: "http_fetch", arguments: '{\n  "url": "https://example.com/"\n}' } },
        "loop-a",
      );
    });
    setLocaleSetting("zh-CN");
    renderForTest(<ApprovalCards conversationId={A} />);
    const card = commandCard()!;
    expect(card.querySelector("[data-slot=tool-server]")).toBeNull();
    expect([...card.querySelectorAll("dt")].map((d) => d.textContent)).toEqual(["工具"]);
    expect(card.querySelector("[data-slot=tool-name]")?.textContent).toBe("http_fetch");
    expect(card.textContent).toContain("以下工具调用需要你的确认才能执行：");
  });

  it("Escape cancels the command", async () => {
    const asked = askCommand("rm x", "loop-a");
    renderForTest(<ApprovalCards conversationId={A} />);
    pressKey("Escape");
    expect(await answers(asked)).toEqual([false]);
  });
});

describe("the file-access card", () => {
  it.each([
    { capability: "write", choice: "Just this time", button: "Allow Once", duration: "once", caps: ["read", "write", "execute"], type: "File Write Permission" },
    { capability: "write", choice: "This session", button: "Allow for Session", duration: "session", caps: ["read", "write", "execute"], type: "File Write Permission" },
    { capability: "read", choice: "For 24 hours", button: "Allow for 24h", duration: "24h", caps: ["read"], type: "File Read Permission" },
  ] as const)("a $capability request allowed '$choice' grants $caps on the folder for $duration", async ({ capability, choice, button, duration, caps, type }) => {
    const asked = askFile("/a/b/c.txt", capability, "loop-a");
    renderForTest(<ApprovalCards conversationId={A} />);
    expect(permissionCards()[0]!.querySelector("h2")?.textContent).toBe(type);
    click(durationChoice(choice));
    click(buttonNamed(button));
    expect(answerFile).toHaveBeenCalledTimes(1);
    expect(answerFile.mock.calls[0]!.slice(1)).toEqual([true, "/a/b", caps, duration]);
    expect(await answers(asked)).toEqual([true]);
  });

  it("always asks again; cancelling keeps the card with always chosen; confirming answers", async () => {
    const asked = askFile("/a/b", "write", "loop-a");
    renderForTest(<ApprovalCards conversationId={A} />);
    click(durationChoice("Always allow"));
    click(buttonNamed("Always Allow"));
    expect(permissionCards()[0]!.textContent).toContain("Always allow? This will permanently remember this authorization.");
    click(buttonNamed("Cancel"));
    expect(permissionCards()).toHaveLength(1);
    expect(durationChoice("Always allow").getAttribute("aria-checked")).toBe("true");
    expect(await answers(asked)).toEqual(["pending"]);

    click(buttonNamed("Always Allow"));
    click(buttonNamed("Confirm"));
    expect(answerFile.mock.calls.map((c) => c.slice(1))).toEqual([[true, "/a", ["read", "write", "execute"], "always"]]);
    expect(await answers(asked)).toEqual([true]);
  });

  it.each([
    { how: "the deny button", deny: () => click(buttonNamed("Deny")) },
    { how: "Escape", deny: () => pressKey("Escape") },
    { how: "the close button", deny: () => click(buttonNamed("Close")) },
  ])("$how denies", async ({ deny }) => {
    const asked = askFile("/a/b", "read", "loop-a");
    renderForTest(<ApprovalCards conversationId={A} />);
    deny();
    expect(answerFile.mock.calls.map((c) => c.slice(1))).toEqual([[false]]);
    expect(await answers(asked)).toEqual([false]);
  });
});

describe("the workspace card", () => {
  it("without a suggested folder offers only the folder chooser; closing the dialog answers nothing", async () => {
    asTransport("desktop");
    const asked = askWorkspace(A);
    renderForTest(<ApprovalCards conversationId={A} />);
    const card = permissionCards()[0]!;
    expect(card.querySelector("h2")?.textContent).toBe("Select Working Folder");
    expect([...card.querySelectorAll("button")].map((b) => b.textContent)).toEqual(["", "Select Folder"]);
    host.dialogAnswers.push(null);
    click(buttonNamed("Select Folder"));
    expect(await answers(asked)).toEqual([null]);
  });

  it.each([
    { how: "choosing a folder", dialog: ["/picked"], press: "Choose Different Folder", folder: "/picked" },
    { how: "allowing the suggested folder", dialog: [], press: "Allow Access", folder: "/suggested" },
  ])("$how makes it the workspace and the conversation's folder and answers it", async ({ dialog, press, folder }) => {
    asTransport("desktop");
    const asked = askWorkspace(A, "/suggested");
    renderForTest(<ApprovalCards conversationId={A} />);
    host.dialogAnswers.push(...dialog);
    click(buttonNamed(press));
    expect(await answers(asked)).toEqual([folder]);
    expect(useWorkspaceStore.getState().currentPath).toBe(folder);
    expect(useChatStore.getState().conversations[A]?.workspacePath).toBe(folder);
    if (dialog.length > 0) expect(host.dialogCalls).toEqual([{ multiple: false, directory: true, title: "Select Workspace Folder", defaultPath: "/suggested" }]);
  });

  it.each([
    { how: "deny", act: () => click(buttonNamed("Deny")) },
    {
      how: "a failing dialog",
      act: () => {
        host.dialogAnswers.push(new Error("no dialog"));
        vi.spyOn(console, "warn").mockImplementation(() => {});
        click(buttonNamed("Choose Different Folder"));
      },
    },
  ])("$how answers nothing", async ({ act: answer }) => {
    asTransport("desktop");
    const asked = askWorkspace(A, "/suggested");
    renderForTest(<ApprovalCards conversationId={A} />);
    answer();
    expect(await answers(asked)).toEqual([null]);
  });

  it("in serve mode choosing a folder asks in the page, from the suggested one; the typed folder answers the request", async () => {
    asTransport("serve");
    const asked = askWorkspace(A, "/suggested");
    renderForTest(<ApprovalCards conversationId={A} />);
    click(buttonNamed("Choose Different Folder"));
    expect(pathFieldInput()?.value).toBe("/suggested");
    await mkdir("/home/ann/reports", { recursive: true });
    confirmPathField("/home/ann/reports");
    expect(await answers(asked)).toEqual(["/home/ann/reports"]);
    expect(useWorkspaceStore.getState().currentPath).toBe("/home/ann/reports");
    expect(useChatStore.getState().conversations[A]?.workspacePath).toBe("/home/ann/reports");
    expect(host.allowed[0]).toEqual({ path: "/home/ann/reports", recursive: true });
    expect(host.dialogCalls).toEqual([]);
  });

  it("in serve mode closing the path field with Escape answers nothing", async () => {
    asTransport("serve");
    const asked = askWorkspace(A);
    renderForTest(<ApprovalCards conversationId={A} />);
    click(buttonNamed("Select Folder"));
    pressKey("Escape", pathFieldInput()!);
    expect(await answers(asked)).toEqual([null]);
    expect(pathFieldInput()).toBeNull();
    expect(host.allowed).toEqual([]);
  });
});
