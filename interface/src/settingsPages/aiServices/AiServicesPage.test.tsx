import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, buttonNamed, cleanupRendered, click, renderForTest } from "../../testRender";

// The host's secret store, keeping what it is given and every call.
const host = vi.hoisted(() => ({
  secrets: new Map<string, string>(),
  calls: [] as Array<{ cmd: string; args: Record<string, unknown> }>,
}));
vi.mock("../../platform/bridge", () => ({
  invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
    host.calls.push({ cmd, args });
    switch (cmd) {
      case "secret_set":
        host.secrets.set(args.key as string, args.value as string);
        return null;
      case "secret_delete":
        host.secrets.delete(args.key as string);
        return null;
      case "secret_clear_all":
        host.secrets.clear();
        return null;
      case "secret_get":
        return host.secrets.get(args.key as string) ?? null;
      case "secret_failed_keys":
        return [];
      default:
        throw `Command ${cmd} not found`;
    }
  },
}));

type Modules = {
  page: typeof import("./AiServicesPage");
  settings: typeof import("../../settings/settingsStore");
  i18n: typeof import("../../i18n");
};
let m: Modules;

async function start(): Promise<Modules> {
  cleanupRendered();
  vi.resetModules();
  m = {
    page: await import("./AiServicesPage"),
    settings: await import("../../settings/settingsStore"),
    i18n: await import("../../i18n"),
  };
  m.i18n.setLocaleSetting("en-US");
  return m;
}

const store = () => m.settings.useSettingsStore.getState();
const texts = () => m.i18n.STRING_TABLES["en-US"].settings;
const settle = () => act(async () => await new Promise((resolve) => setTimeout(resolve, 0)));
const secretWrites = (key: string) => host.calls.filter((c) => c.cmd === "secret_set" && c.args.key === key);

const inputValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
function type(input: HTMLInputElement, text: string, { keystrokes = false } = {}) {
  const steps = keystrokes ? [...text].map((_, i) => text.slice(0, i + 1)) : [text];
  for (const value of steps) {
    act(() => {
      inputValue.call(input, value);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
  }
}
const blur = (input: HTMLInputElement) => act(() => void input.dispatchEvent(new FocusEvent("focusout", { bubbles: true })));
const enter = (input: HTMLInputElement) =>
  act(() => void input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
const field = (label: string, within: ParentNode = document) => {
  const found = within.querySelector<HTMLInputElement>(`input[aria-label="${label}"]`);
  if (!found) throw new Error(`no field "${label}"`);
  return found;
};

beforeEach(async () => {
  localStorage.clear();
  host.secrets.clear();
  host.calls = [];
  await start();
});
afterEach(cleanupRendered);

describe("auxiliary key fields", () => {
  it.each([
    ["it loses focus", (input: HTMLInputElement) => blur(input)],
    ["Enter is pressed", (input: HTMLInputElement) => enter(input)],
    ["the page goes away", (_input: HTMLInputElement, unmount: () => void) => unmount()],
  ])("store the typed search key once, when %s", async (_how, commit) => {
    const view = renderForTest(<m.page.AiServicesPage />);
    click(document.querySelector("[data-auxiliary=web-search] button[aria-expanded]"));
    const key = field(texts().webSearchApiKey);
    type(key, "tvly-secret", { keystrokes: true });
    await settle();
    expect(secretWrites("aux:webSearch")).toEqual([]);
    commit(key, view.unmount);
    await settle();
    expect(secretWrites("aux:webSearch").map((c) => c.args.value)).toEqual(["tvly-secret"]);
    expect(store().auxiliaryServices.webSearch).toMatchObject({ provider: "baidu", apiKey: "tvly-secret" });
  });

  it("store the image-generation key on commit, keeping the model chosen meanwhile", async () => {
    renderForTest(<m.page.AiServicesPage />);
    click(document.querySelector("[data-auxiliary=image-gen] button[aria-expanded]"));
    const key = field(texts().imageGenApiKey);
    type(key, "sk-img", { keystrokes: true });
    const model = document.querySelector<HTMLSelectElement>(`select[aria-label="${texts().imageGenModel}"]`)!;
    act(() => {
      model.value = "dall-e-2";
      model.dispatchEvent(new Event("change", { bubbles: true }));
    });
    blur(key);
    await settle();
    expect(secretWrites("aux:imageGen").map((c) => c.args.value).filter(Boolean)).toEqual(["sk-img"]);
    expect(store().auxiliaryServices.imageGen).toMatchObject({ apiKey: "sk-img", model: "dall-e-2" });
  });
});

describe("clear all keys", () => {
  const clearButton = () => [...document.querySelectorAll("button")].find((b) => b.textContent === texts().clearAllKeys);

  it.each([
    ["no key anywhere", false, () => {}],
    ["a provider key", true, () => store().updateProvider("openai", { apiKey: "sk-open" })],
    ["only a web-search key", true, () => store().setAuxiliaryWebSearch({ provider: "tavily", apiKey: "tv", baseUrl: "" })],
    ["only an image key", true, () => store().setAuxiliaryImageGen({ apiKey: "ig", baseUrl: "", model: "dall-e-3" })],
  ])("with %s the button shows: %s", async (_case, shown, arrange) => {
    arrange();
    renderForTest(<m.page.AiServicesPage />);
    expect(clearButton() !== undefined).toBe(shown);
  });

  it("clears an auxiliary-only key after confirmation", async () => {
    store().setAuxiliaryWebSearch({ provider: "tavily", apiKey: "tv", baseUrl: "" });
    await settle();
    renderForTest(<m.page.AiServicesPage />);
    click(clearButton());
    click(buttonNamed(m.i18n.STRING_TABLES["en-US"].common.confirm, document.querySelector("[role=alertdialog]")!));
    await settle();
    expect(store().auxiliaryServices.webSearch?.apiKey).toBe("");
    expect(host.secrets.has("aux:webSearch")).toBe(false);
    expect(clearButton()).toBeUndefined();
  });
});

describe("the add-service dialog", () => {
  const openDialog = () => {
    click(buttonNamed(texts().addService));
    return document.querySelector<HTMLElement>("[data-add-service-dialog]")!;
  };
  const pick = (dialog: HTMLElement, id: string) => {
    click(dialog.querySelector("[data-provider-select]"));
    click(dialog.querySelector(`[data-option="${id}"]`));
  };
  const saveButton = (dialog: HTMLElement) => buttonNamed(texts().save, dialog);

  it("counts a renamed built-in service as added, so its key cannot be overwritten by a second save", async () => {
    store().updateProvider("anthropic", { enabled: true, apiKey: "sk-ant-first", name: "My Claude", userAdded: true });
    renderForTest(<m.page.AiServicesPage />);
    const dialog = openDialog();
    click(dialog.querySelector("[data-provider-select]"));
    const option = dialog.querySelector<HTMLButtonElement>('[data-option="anthropic"]')!;
    expect(option.disabled).toBe(true);
    expect(option.textContent).toContain(texts().alreadyAdded);
    expect(dialog.querySelector<HTMLButtonElement>('[data-option="openai"]')!.disabled).toBe(false);
    click(option);
    expect(dialog.querySelector("[data-provider-select]")!.textContent).toBe(texts().selectProviderType);
    expect(store().providers.find((p) => p.id === "anthropic")!.apiKey).toBe("sk-ant-first");
  });

  it("opened again after Save, starts clean: no option, address, models, key, test result or enabled Save", async () => {
    renderForTest(<m.page.AiServicesPage />);
    let dialog = openDialog();
    pick(dialog, "__custom_openai__");
    type(field(texts().apiKey, dialog), "sk-typed-key");
    type(field(texts().apiUrl, dialog), "http://127.0.0.1:9/v1");
    type(field(texts().addModelPlaceholder, dialog), "model-a");
    click(buttonNamed(texts().addModel, dialog));
    click(saveButton(dialog));
    await settle();
    const added = store().providers.find((p) => p.source === "custom")!;
    expect(added).toMatchObject({ name: texts().customApiOpenai, apiKey: "sk-typed-key", baseUrl: "http://127.0.0.1:9/v1", userAdded: true });
    expect(host.secrets.get(`provider:${added.id}`)).toBe("sk-typed-key");
    expect(document.querySelector("[data-add-service-dialog]")).toBeNull();

    dialog = openDialog();
    expect(dialog.querySelector("[data-provider-select]")!.textContent).toBe(texts().selectProviderType);
    expect(field(texts().serviceName, dialog).value).toBe("");
    expect(dialog.querySelector(`input[aria-label="${texts().apiUrl}"]`)).toBeNull();
    expect(dialog.querySelector("[data-model-chip]")).toBeNull();
    expect(dialog.querySelector("[data-validation]")).toBeNull();
    expect(saveButton(dialog).disabled).toBe(true);
    // Picking the same kind again offers empty fields, not the saved service's.
    pick(dialog, "__custom_openai__");
    expect(field(texts().apiUrl, dialog).value).toBe("");
    expect(field(texts().apiKey, dialog).value).toBe("");
    expect(saveButton(dialog).disabled).toBe(true);
    expect(document.body.innerHTML).not.toContain("sk-typed-key");
  });

  it("saving a built-in service with a blank key leaves the key it has stored alone", async () => {
    // The key is in the secret store; the settings have not read it back yet.
    host.secrets.set("provider:openai", "sk-stored");
    renderForTest(<m.page.AiServicesPage />);
    const dialog = openDialog();
    pick(dialog, "openai");
    type(field(texts().addModelPlaceholder, dialog), "gpt-x");
    click(buttonNamed(texts().addModel, dialog));
    click(saveButton(dialog));
    await settle();
    expect(store().providers.find((p) => p.id === "openai")).toMatchObject({ enabled: true, models: [{ id: "gpt-x", label: "gpt-x" }] });
    expect(host.secrets.get("provider:openai")).toBe("sk-stored");
    expect(host.calls.filter((c) => c.args.key === "provider:openai" && c.cmd !== "secret_get")).toEqual([]);
  });

  it("warns before a key goes to a plain-http address on another machine and waits for consent", async () => {
    renderForTest(<m.page.AiServicesPage />);
    const dialog = openDialog();
    pick(dialog, "__custom_openai__");
    const warning = () => dialog.querySelector("[data-insecure-key-warning]");
    const address = field(texts().apiUrl, dialog);
    type(address, "http://10.255.255.1:9");
    type(field(texts().addModelPlaceholder, dialog), "m");
    click(buttonNamed(texts().addModel, dialog));
    // No key, nothing to protect.
    expect(warning()).toBeNull();
    expect(saveButton(dialog).disabled).toBe(false);

    type(field(texts().apiKey, dialog), "sk-secret");
    expect(warning()?.textContent).toContain(texts().insecureKeyWarning);
    const gated = () => [saveButton(dialog), buttonNamed(texts().validateConnection, dialog), buttonNamed(texts().fetchModels, dialog)];
    expect(gated().map((b) => b.disabled)).toEqual([true, true, true]);

    click(warning()!.querySelector("input[type=checkbox]"));
    expect(gated().map((b) => b.disabled)).toEqual([false, false, false]);

    // Another address asks again; a secure or local one needs nothing.
    type(address, "http://10.255.255.2:9");
    expect(gated().map((b) => b.disabled)).toEqual([true, true, true]);
    for (const safe of ["https://10.255.255.1:9", "http://localhost:8080"]) {
      type(address, safe);
      expect(warning()).toBeNull();
      expect(saveButton(dialog).disabled).toBe(false);
    }
  });

  it("shows the warning in Chinese too", async () => {
    m.i18n.setLocaleSetting("zh-CN");
    renderForTest(<m.page.AiServicesPage />);
    const zh = m.i18n.STRING_TABLES["zh-CN"].settings;
    click(buttonNamed(zh.addService));
    const dialog = document.querySelector<HTMLElement>("[data-add-service-dialog]")!;
    pick(dialog, "__custom_anthropic__");
    type(field(zh.apiUrl, dialog), "http://models.example.com");
    type(field(zh.apiKey, dialog), "sk-secret");
    expect(dialog.querySelector("[data-insecure-key-warning]")?.textContent).toContain(zh.insecureKeyWarning);
    expect(zh.insecureKeyWarning).not.toBe(texts().insecureKeyWarning);
  });
});

describe("provider cards", () => {
  it("deleting a built-in provider resets it and moves the active model to the next enabled provider", async () => {
    store().updateProvider("openai", { enabled: true, apiKey: "sk-open", userAdded: true });
    store().selectModel("openai", "gpt-4.1");
    renderForTest(<m.page.AiServicesPage />);
    const card = document.querySelector<HTMLElement>('[data-provider-card="openai"]')!;
    click(buttonNamed(texts().deleteProvider, card));
    click(buttonNamed(m.i18n.STRING_TABLES["en-US"].common.confirm, document.querySelector("[role=alertdialog]")!));
    await settle();
    expect(store().providers.find((p) => p.id === "openai")).toMatchObject({ enabled: false, apiKey: "", userAdded: false });
    expect(store().activeModel).toEqual({ providerId: "qelvor", modelId: "qwen3.6-plus" });
    expect(document.querySelector('[data-provider-card="openai"]')).toBeNull();
    expect(host.secrets.has("provider:openai")).toBe(false);
  });

  it.each([
    ["http://127.0.0.1:11434", false],
    ["http://localhost:11434/", false],
    ["http://10.0.0.5:11434", true],
    ["https://models.example.com/v1", true],
  ])("the edit view of a custom service at %s shows the key field and the fetch button: %s", async (baseUrl, keyed) => {
    store().addProvider({ source: "custom", name: "Mine", enabled: true, apiFormat: "openai-compatible", baseUrl, apiKey: "", models: [], userAdded: true });
    renderForTest(<m.page.AiServicesPage />);
    const card = [...document.querySelectorAll<HTMLElement>("[data-provider-card]")].find((c) => c.textContent?.includes("Mine"))!;
    click(buttonNamed(texts().editProvider, card));
    expect(card.querySelector(`input[aria-label="${texts().apiKey}"]`) !== null).toBe(keyed);
    expect([...card.querySelectorAll("button")].some((b) => b.textContent === texts().fetchModels)).toBe(keyed);
    expect(card.textContent?.includes("↳ POST")).toBe(keyed);
  });
});
