import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, buttonNamed, cleanupRendered, click, renderForTest } from "../../testRender";

vi.mock("../../platform/bridge", async () => {
  const host = (await import("../../platform/memoryHost")).createMemoryHost();
  return {
    invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
      if (cmd === "allow_fs_path") return null;
      return host.invoke(cmd, args);
    },
  };
});

type Modules = {
  tab: typeof import("./SecurityTab");
  settings: typeof import("../../settings/settingsStore");
  permissions: typeof import("../../permissions/permissionStore");
  paths: typeof import("../../permissions/pathSafety");
  i18n: typeof import("../../i18n");
  platform: typeof import("../../platform");
};
let m: Modules;

/** One start of the interface on `platform` over the current web storage. */
async function start(platform = "macos"): Promise<void> {
  cleanupRendered();
  vi.resetModules();
  window.__TARNIX_INTERNALS__ = { transport: "desktop", label: "main", os: { platform } };
  m = {
    tab: await import("./SecurityTab"),
    settings: await import("../../settings/settingsStore"),
    permissions: await import("../../permissions/permissionStore"),
    paths: await import("../../permissions/pathSafety"),
    i18n: await import("../../i18n"),
    platform: await import("../../platform"),
  };
  await m.platform.initPlatform();
  m.i18n.setLocaleSetting("en-US");
}

beforeEach(async () => {
  localStorage.clear();
  await start();
});

afterEach(() => {
  cleanupRendered();
  delete window.__TARNIX_INTERNALS__;
});

const settings = () => m.settings.useSettingsStore.getState();
const card = (slot: string) => document.querySelector(`[data-card="${slot}"]`);
const switchOf = (slot: string) => card(slot)!.querySelector<HTMLButtonElement>("[role=switch]")!;
const confirmDialog = () => document.querySelector("[data-slot=confirm-dialog]");
const whitelistInput = () => document.querySelector<HTMLInputElement>("[data-slot=network-whitelist] input")!;
const whitelistError = () => document.querySelector("[data-slot=whitelist-error]")?.textContent ?? null;
const shownEntries = () => [...document.querySelectorAll("[data-whitelist-entry]")].map((e) => e.getAttribute("data-whitelist-entry"));

const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
function type(input: HTMLInputElement, text: string): void {
  act(() => {
    setValue.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}
function submit(input: HTMLInputElement): void {
  act(() => input.form!.requestSubmit());
}

function renderWithWhitelist(): void {
  act(() => settings().setNetworkIsolationEnabled(true));
  renderForTest(<m.tab.SecurityTab />);
}

describe("the security tab", () => {
  it("asks before turning the sandbox off, and hides what depends on it while keeping its settings", () => {
    act(() => settings().setNetworkWhitelist(["example.com"]));
    renderWithWhitelist();
    expect(card("sandbox")!.getAttribute("data-tone")).toBe("green");
    expect(card("network-isolation")).not.toBeNull();
    expect(shownEntries()).toEqual(["example.com"]);

    click(switchOf("sandbox"));
    expect(confirmDialog()!.textContent).toContain("Disabling the sandbox");
    click(buttonNamed("Cancel"));
    expect(settings().sandboxEnabled).toBe(true);

    click(switchOf("sandbox"));
    click(buttonNamed("Confirm"));
    expect(settings().sandboxEnabled).toBe(false);
    expect(card("network-isolation")).toBeNull();
    expect(document.querySelector("[data-slot=network-whitelist]")).toBeNull();
    expect(document.body.textContent).not.toContain("Authorized write directories");
    expect(settings()).toMatchObject({ networkIsolationEnabled: true, networkWhitelist: ["example.com"] });

    // Back on without a question.
    click(switchOf("sandbox"));
    expect(confirmDialog()).toBeNull();
    expect(settings().sandboxEnabled).toBe(true);
    expect(shownEntries()).toEqual(["example.com"]);
  });

  it("shows the whitelist panel as soon as network isolation is on", () => {
    renderForTest(<m.tab.SecurityTab />);
    expect(document.querySelector("[data-slot=network-whitelist]")).toBeNull();
    click(switchOf("network-isolation"));
    expect(settings().networkIsolationEnabled).toBe(true);
    expect(card("network-isolation")!.getAttribute("data-tone")).toBe("blue");
    expect(document.querySelector("[data-slot=network-whitelist]")!.textContent).toContain(
      "npm · PyPI · GitHub · GitLab · Anthropic · OpenAI · DeepSeek",
    );
  });

  it("adds a typed entry trimmed and lower-cased, once, and clears the field", () => {
    renderWithWhitelist();
    const add = buttonNamed("Add");
    type(whitelistInput(), "   ");
    expect(add.disabled).toBe(true);

    type(whitelistInput(), "  Example.COM ");
    expect(add.disabled).toBe(false);
    click(add);
    expect(settings().networkWhitelist).toEqual(["example.com"]);
    expect(whitelistInput().value).toBe("");

    type(whitelistInput(), "example.com");
    submit(whitelistInput());
    type(whitelistInput(), "10.1.2.3");
    submit(whitelistInput());
    expect(settings().networkWhitelist).toEqual(["example.com", "10.1.2.3/32"]);
    expect(shownEntries()).toEqual(["example.com", "10.1.2.3/32"]);
    expect(whitelistError()).toBeNull();

    click(buttonNamed("Remove example.com"));
    expect(settings().networkWhitelist).toEqual(["10.1.2.3/32"]);
  });

  it.each([
    ["en-US", "https://example.com/a", "Enter the host name only, without a scheme such as http:// or a path"],
    ["en-US", "example.com:8080", "Ports are not supported; enter the host name only"],
    ["en-US", "*foo.com", "A wildcard may only lead the entry, as in *.example.com"],
    ["zh-CN", "a..b", "不是有效的域名：由字母、数字和连字符组成的各段，以点分隔，连字符不能在段首或段尾"],
    ["zh-CN", "10.0.0.0/40", "地址段的前缀长度须在 0 到 32 之间"],
  ] as const)("in %s refuses %j with an error under the field and stores nothing", (locale, typed, message) => {
    m.i18n.setLocaleSetting(locale);
    renderWithWhitelist();
    type(whitelistInput(), typed);
    submit(whitelistInput());
    expect(whitelistError()).toBe(message);
    expect(whitelistInput().getAttribute("aria-invalid")).toBe("true");
    expect(whitelistInput().value).toBe(typed);
    expect(settings().networkWhitelist).toEqual([]);
    // Typing again takes the error away.
    type(whitelistInput(), "example.org");
    expect(whitelistError()).toBeNull();
  });

  it("sets the permission mode that is pressed and marks it", () => {
    renderForTest(<m.tab.SecurityTab />);
    const pressed = () =>
      [...document.querySelectorAll("[data-permission-mode][aria-pressed=true]")].map((b) => b.getAttribute("data-permission-mode"));
    expect([...document.querySelectorAll("[data-permission-mode]")].map((b) => b.getAttribute("data-permission-mode"))).toEqual([
      "default",
      "auto",
      "strict",
    ]);
    expect(pressed()).toEqual(["default"]);
    click(document.querySelector('[data-permission-mode="strict"]'));
    expect(settings().permissionMode).toBe("strict");
    expect(pressed()).toEqual(["strict"]);
  });

  it("asks before turning the content guard off, turns it on at once", () => {
    renderForTest(<m.tab.SecurityTab />);
    expect(card("content-guard")!.getAttribute("data-tone")).toBe("green");
    click(switchOf("content-guard"));
    expect(confirmDialog()!.textContent).toContain("Disable content safety scanner?");
    click(buttonNamed("Confirm"));
    expect(settings().safety.enableContentGuard).toBe(false);
    expect(card("content-guard")!.getAttribute("data-tone")).toBe("amber");
    click(switchOf("content-guard"));
    expect(confirmDialog()).toBeNull();
    expect(settings().safety.enableContentGuard).toBe(true);
  });

  it("lists the folders granted for writing and revokes one for good, across a restart", async () => {
    act(() => {
      m.permissions.usePermissionStore.getState().grantPermission("/Users/alice/work", ["read", "write"], "always");
      m.permissions.usePermissionStore.getState().grantPermission("/Users/alice/notes", ["read", "write"], "session");
    });
    renderForTest(<m.tab.SecurityTab />);
    const listed = () => [...document.querySelectorAll("[data-authorized-path]")].map((e) => e.getAttribute("data-authorized-path"));
    expect(listed()).toEqual(["/Users/alice/work", "/Users/alice/notes"]);

    click(document.querySelector('[data-authorized-path="/Users/alice/work"] button'));
    expect(listed()).toEqual(["/Users/alice/notes"]);
    expect(m.paths.listWritableGrantedPaths()).toEqual(["/Users/alice/notes"]);

    await start();
    expect(m.paths.listWritableGrantedPaths()).not.toContain("/Users/alice/work");
    renderForTest(<m.tab.SecurityTab />);
    expect(document.body.textContent).toContain("No authorized directories yet.");
  });

  it("elsewhere than macOS shows the notices instead of the cards, and the rest as on macOS", async () => {
    await start("windows");
    act(() => m.permissions.usePermissionStore.getState().grantPermission("C:/work", ["read", "write"], "session"));
    renderForTest(<m.tab.SecurityTab />);
    expect(card("sandbox")).toBeNull();
    expect(card("network-isolation")).toBeNull();
    const text = document.body.textContent!;
    expect(text).toContain("OS-level sandbox is not available on this platform.");
    expect(text).toContain("Application-layer protection is active");
    expect(document.querySelectorAll("[data-permission-mode]")).toHaveLength(3);
    expect(card("content-guard")).not.toBeNull();
    expect(document.querySelectorAll("[data-authorized-path]")).toHaveLength(1);
  });
});
