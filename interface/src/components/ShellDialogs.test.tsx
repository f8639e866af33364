import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, buttonNamed, cleanupRendered, click, pressKey, renderForTest } from "../testRender";
// The settings pages the guide links to are in the build.
vi.mock("../base/unbuilt", async (importOriginal) => {
  const real = await importOriginal<typeof import("../base/unbuilt")>();
  return { ...real, isUnbuilt: (name: string) => name !== "settingsPages" && real.isUnbuilt(name) };
});

vi.mock("../platform/bridge", async () => (await import("../platform/memoryHost")).createMemoryHost());

type Modules = {
  dialogs: typeof import("./ShellDialogs");
  settings: typeof import("../settings/settingsStore");
  i18n: typeof import("../i18n");
  image: typeof import("./avatarImage");
  logo: typeof import("./avatarLogo");
};
let m: Modules;

/** One start of the interface over the current web storage. */
async function start(): Promise<Modules> {
  cleanupRendered();
  vi.resetModules();
  m = {
    dialogs: await import("./ShellDialogs"),
    settings: await import("../settings/settingsStore"),
    i18n: await import("../i18n"),
    image: await import("./avatarImage"),
    logo: await import("./avatarLogo"),
  };
  m.i18n.setLocaleSetting("en-US");
  return m;
}

let dialogs: import("./ShellDialogs").ShellDialogsState;
function Host() {
  dialogs = m.dialogs.useShellDialogs();
  return <m.dialogs.ShellDialogs dialogs={dialogs} />;
}

const guide = () => document.querySelector("[data-slot=quick-start-guide]");
const profile = () => document.querySelector("[data-slot=profile-dialog]");
const settings = () => m.settings.useSettingsStore.getState();
const storedSettings = () => JSON.parse(localStorage.getItem("tarnix-settings") ?? "{}").state ?? {};

beforeEach(() => localStorage.clear());
afterEach(cleanupRendered);

describe("the quick-start guide", () => {
  it("opens by itself at the first start and not at the next one", async () => {
    await start();
    renderForTest(<Host />);
    expect(guide()!.textContent).toContain("Quick Start");
    expect(document.querySelectorAll("[data-slot=quick-start-guide] li")).toHaveLength(4);
    click(buttonNamed("Got it"));
    expect(guide()).toBeNull();
    expect(storedSettings().guideShown).toBe(true);

    await start();
    renderForTest(<Host />);
    expect(settings().guideShown).toBe(true);
    expect(guide()).toBeNull();
  });

  it.each([
    { how: "Escape", close: () => pressKey("Escape") },
    { how: "a press on the dark layer", close: () => click(guide()) },
    { how: "the settings link", close: () => click(buttonNamed("Go to AI Service Settings")) },
  ])("closed by $how, it counts as shown", async ({ how, close }) => {
    await start();
    renderForTest(<Host />);
    close();
    expect(guide()).toBeNull();
    expect(settings().guideShown).toBe(true);
    if (how === "the settings link") {
      expect(settings()).toMatchObject({ viewMode: "settings", activeSystemTab: "ai-services" });
    }
  });

  it("opens by itself once per start only; asked for, it opens even after it was shown", async () => {
    await start();
    renderForTest(<Host />);
    click(buttonNamed("Got it"));
    cleanupRendered();
    settings().setGuideShown(false);
    renderForTest(<Host />);
    expect(guide()).toBeNull();
    settings().setGuideShown(true);
    act(() => dialogs.openGuide());
    expect(guide()).not.toBeNull();
  });
});

// ------------------------------------------------------------ profile

/** Pictures decode to the given natural size; the canvas reports its own size in its output. */
function fakePictures(natural: { width: number; height: number } | "undecodable") {
  const drawn: number[][] = [];
  vi.stubGlobal("URL", Object.assign(URL, { createObjectURL: () => "blob:picture", revokeObjectURL: () => {} }));
  vi.spyOn(HTMLImageElement.prototype, "decode").mockImplementation(function () {
    return natural === "undecodable" ? Promise.reject(new Error("EncodingError")) : Promise.resolve();
  });
  if (natural !== "undecodable") {
    vi.spyOn(HTMLImageElement.prototype, "naturalWidth", "get").mockReturnValue(natural.width);
    vi.spyOn(HTMLImageElement.prototype, "naturalHeight", "get").mockReturnValue(natural.height);
  }
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(function () {
    return { drawImage: (_image: unknown, ...box: number[]) => drawn.push(box) } as unknown as CanvasRenderingContext2D;
  });
  vi.spyOn(HTMLCanvasElement.prototype, "toDataURL").mockImplementation(function (this: HTMLCanvasElement) {
    return `data:image/png;base64,${btoa(`${this.width}x${this.height}`)}`;
  });
  return drawn;
}

/** Picks the file in the dialog's file field; resolves once the picture has been read. */
async function choose(file: File) {
  const input = document.querySelector<HTMLInputElement>("[data-slot=profile-dialog] input[type=file]")!;
  expect(input.accept).toBe("image/*");
  Object.defineProperty(input, "files", { configurable: true, value: [file] });
  await act(async () => {
    input.dispatchEvent(new Event("change", { bubbles: true }));
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
}

const avatarShown = () => document.querySelector<HTMLImageElement>("[data-slot=profile-dialog] img")!.getAttribute("src");
const nicknameField = () => document.querySelector<HTMLInputElement>("[data-slot=profile-dialog] input[type=text]")!;
const errorShown = () => document.querySelector("[data-slot=profile-dialog] [role=alert]")?.textContent ?? null;

function typeNickname(text: string) {
  const field = nicknameField();
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  act(() => {
    setter.call(field, text);
    field.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function openProfile() {
  await start();
  settings().setGuideShown(true);
  renderForTest(<Host />);
  act(() => dialogs.openProfile());
  expect(profile()).not.toBeNull();
}

describe("the profile dialog", () => {
  it("a large picture is stored scaled down to at most 128 pixels a side", async () => {
    const drawn = fakePictures({ width: 4000, height: 2000 });
    await openProfile();
    expect(avatarShown()).toBe(m.logo.AVATAR_LOGO_DATA_URL);
    await choose(new File([new Uint8Array(3 * 1024 * 1024)], "holiday.png", { type: "image/png" }));
    expect(avatarShown()).toMatch(/^data:image\/png;base64,/);
    expect(settings().userAvatar).toBe("");
    click(buttonNamed("Save"));
    const stored = settings().userAvatar;
    expect(atob(stored.split(",")[1]!)).toBe("128x64");
    expect(drawn).toEqual([[0, 0, 128, 64]]);
    expect(stored.length).toBeLessThan(200_000);
    expect(profile()).toBeNull();
  });

  it("a small picture keeps its size", () => {
    expect(m.image.fitWithin(100, 40, 128)).toEqual({ width: 100, height: 40 });
    expect(m.image.fitWithin(300, 900, 128)).toEqual({ width: 43, height: 128 });
  });

  it.each([
    {
      what: "an oversized file",
      file: () => {
        const file = new File([new Uint8Array(8)], "huge.png", { type: "image/png" });
        Object.defineProperty(file, "size", { value: 25 * 1024 * 1024 });
        return file;
      },
      natural: { width: 10, height: 10 } as const,
      error: "The picture is too large; choose one of at most 20 MB",
    },
    {
      what: "a file that is not a picture",
      file: () => new File(["hello"], "notes.txt", { type: "text/plain" }),
      natural: { width: 10, height: 10 } as const,
      error: "This file cannot be read as a picture; choose a PNG, JPEG, GIF or WebP image",
    },
    {
      what: "a picture that does not decode",
      file: () => new File(["not really"], "broken.png", { type: "image/png" }),
      natural: "undecodable" as const,
      error: "This file cannot be read as a picture; choose a PNG, JPEG, GIF or WebP image",
    },
  ])("$what gets a clear error and changes nothing", async ({ file, natural, error }) => {
    fakePictures(natural);
    await openProfile();
    act(() => settings().setUserAvatar("data:image/png;base64,b2xk"));
    await choose(file());
    expect(errorShown()).toBe(error);
    expect(avatarShown()).toBe("data:image/png;base64,b2xk");
    click(buttonNamed("Save"));
    expect(settings().userAvatar).toBe("data:image/png;base64,b2xk");
  });

  it("saves the trimmed nickname; blanks become the empty name; at most 20 characters", async () => {
    await openProfile();
    expect(nicknameField().maxLength).toBe(20);
    typeNickname("   ");
    click(buttonNamed("Save"));
    expect(settings().userNickname).toBe("");
    act(() => dialogs.openProfile());
    typeNickname("  Ada  ");
    act(() => {
      nicknameField().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    });
    expect(settings().userNickname).toBe("Ada");
    expect(profile()).toBeNull();
  });

  it("reset and cancel keep what was stored; reset and save clear both", async () => {
    await openProfile();
    act(() => {
      settings().setUserNickname("Ada");
      settings().setUserAvatar("data:image/png;base64,b2xk");
    });
    expect(nicknameField().value).toBe("Ada");
    click(buttonNamed("Reset to Default"));
    expect(nicknameField().value).toBe("");
    click(buttonNamed("Cancel"));
    expect(settings()).toMatchObject({ userNickname: "Ada", userAvatar: "data:image/png;base64,b2xk" });

    act(() => dialogs.openProfile());
    expect(nicknameField().value).toBe("Ada");
    click(buttonNamed("Reset to Default"));
    pressKey("Escape");
    expect(settings().userNickname).toBe("Ada");

    act(() => dialogs.openProfile());
    click(buttonNamed("Reset to Default"));
    click(buttonNamed("Save"));
    expect(settings()).toMatchObject({ userNickname: "", userAvatar: "" });
  });
});
