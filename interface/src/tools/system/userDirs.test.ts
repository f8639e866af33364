import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MemoryHost } from "../../platform/memoryHost";

// The user folders made and the built-ins mirrored over the in-memory host's
// files; the path plugin answers the home, the resource folder and the
// current folder as the host does.
const bridge = vi.hoisted(() => ({
  host: null as MemoryHost | null,
  home: "/Users/alice" as string | Error,
  resources: "/Applications/Tarnix.app/Contents/Resources",
  cwd: "/src/tarnix/interface",
}));
vi.mock("../../platform/bridge", async () => {
  const { createMemoryHost } = await import("../../platform/memoryHost");
  bridge.host = createMemoryHost();
  return {
    invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
      if (cmd === "plugin:path|resolve_directory" && args.directory === "home") {
        if (bridge.home instanceof Error) throw bridge.home.message;
        return bridge.home;
      }
      if (cmd === "plugin:path|resolve_directory" && args.directory === "resource") return `${bridge.resources}/${String(args.path)}`;
      if (cmd === "plugin:path|resolve") {
        const parts = `${bridge.cwd}/${(args.paths as string[]).join("/")}`.split("/");
        const out: string[] = [];
        for (const part of parts) part === ".." ? out.pop() : part !== "" && part !== "." && out.push(part);
        return `/${out.join("/")}`;
      }
      return bridge.host!.invoke(cmd, args);
    },
  };
});

const { ensureUserDirs } = await import("./userDirs");

const HOME = "/Users/alice";
const SKILLS = `${HOME}/.tarnix/skills`;
const AGENTS = `${HOME}/.tarnix/agents`;
const BUNDLE = "/Applications/Tarnix.app/Contents/Resources";

let warnings: unknown[][];
let infos: unknown[][];

beforeEach(() => {
  const host = bridge.host!;
  host.files.clear();
  host.folders.clear();
  host.folders.add("/");
  host.folders.add(HOME);
  bridge.home = HOME;
  warnings = [];
  infos = [];
  vi.spyOn(console, "warn").mockImplementation((...args: unknown[]) => void warnings.push(args));
  vi.spyOn(console, "info").mockImplementation((...args: unknown[]) => void infos.push(args));
});

afterEach(() => {
  vi.restoreAllMocks();
});

const put = (path: string, text: string) => bridge.host!.writeText(path, text);
const text = (path: string) => bridge.host!.readText(path);
const logged = (lines: unknown[][]) => lines.filter(([tag]) => tag === "[ensureUserDirs]").map(([, message, data]) => [message, data]);

describe("ensureUserDirs", () => {
  it("makes both folders and copies every built-in folder, nested files byte for byte; plain files stay behind", async () => {
    put(`${BUNDLE}/builtin-skills/pdf/SKILL.md`, "---\nname: pdf\n---\n");
    put(`${BUNDLE}/builtin-skills/pdf/scripts/fill.py`, "print('fill')\n");
    bridge.host!.files.set(`${BUNDLE}/builtin-skills/pdf/icon.bin`, new Uint8Array([0, 255, 128, 10]));
    put(`${BUNDLE}/builtin-skills/README.md`, "not a skill");
    put(`${BUNDLE}/builtin-agents/writer/AGENT.md`, "writer");

    await ensureUserDirs();

    expect(text(`${SKILLS}/pdf/SKILL.md`)).toBe("---\nname: pdf\n---\n");
    expect(text(`${SKILLS}/pdf/scripts/fill.py`)).toBe("print('fill')\n");
    expect(bridge.host!.files.get(`${SKILLS}/pdf/icon.bin`)).toEqual(new Uint8Array([0, 255, 128, 10]));
    expect(bridge.host!.files.has(`${SKILLS}/README.md`)).toBe(false);
    expect(text(`${AGENTS}/writer/AGENT.md`)).toBe("writer");
    expect(logged(infos)).toEqual([
      ["bundle mirror complete", { bundleSubdir: "builtin-skills", installed: 1, skipped: 0, failed: 0 }],
      ["bundle mirror complete", { bundleSubdir: "builtin-agents", installed: 1, skipped: 0, failed: 0 }],
    ]);
    expect(logged(warnings)).toEqual([]);
  });

  it("leaves a built-in the user already has untouched, even when the bundle holds a newer one", async () => {
    put(`${BUNDLE}/builtin-skills/pdf/SKILL.md`, "version 2");
    put(`${BUNDLE}/builtin-skills/pdf/new-file.md`, "added in version 2");
    put(`${BUNDLE}/builtin-skills/docx/SKILL.md`, "docx");
    put(`${SKILLS}/pdf/SKILL.md`, "version 1, edited by the user");
    bridge.host!.folders.add(`${BUNDLE}/builtin-agents`);

    await ensureUserDirs();

    expect(text(`${SKILLS}/pdf/SKILL.md`)).toBe("version 1, edited by the user");
    expect(bridge.host!.files.has(`${SKILLS}/pdf/new-file.md`)).toBe(false);
    expect(text(`${SKILLS}/docx/SKILL.md`)).toBe("docx");
    expect(logged(infos)[0]).toEqual([
      "bundle mirror complete",
      { bundleSubdir: "builtin-skills", installed: 1, skipped: 1, failed: 0 },
    ]);
  });

  it("without the bundle folders makes the user folders and says so once, at info", async () => {
    await ensureUserDirs();
    expect(bridge.host!.folders.has(SKILLS)).toBe(true);
    expect(bridge.host!.folders.has(AGENTS)).toBe(true);
    expect(logged(warnings)).toEqual([]);
    expect(logged(infos)).toEqual([
      ["bundle dir not found; no built-ins to mirror", { bundleSubdirs: ["builtin-skills", "builtin-agents"] }],
    ]);
  });

  it("while developing finds the bundle one folder up from the current folder, else in it", async () => {
    put("/src/tarnix/builtin-skills/one-up/SKILL.md", "one up");
    put("/src/tarnix/interface/builtin-skills/here/SKILL.md", "here");
    put("/src/tarnix/interface/builtin-agents/here/AGENT.md", "here");
    await ensureUserDirs();
    expect(text(`${SKILLS}/one-up/SKILL.md`)).toBe("one up");
    expect(bridge.host!.files.has(`${SKILLS}/here/SKILL.md`)).toBe(false);
    expect(text(`${AGENTS}/here/AGENT.md`)).toBe("here");
  });

  it("counts an entry that fails to copy and goes on with the others", async () => {
    put(`${BUNDLE}/builtin-skills/broken/SKILL.md`, "broken");
    put(`${BUNDLE}/builtin-skills/good/SKILL.md`, "good");
    bridge.host!.fail("plugin:fs|read_file", (p) => p === `${BUNDLE}/builtin-skills/broken/SKILL.md`);
    bridge.host!.folders.add(`${BUNDLE}/builtin-agents`);

    await ensureUserDirs();

    expect(text(`${SKILLS}/good/SKILL.md`)).toBe("good");
    expect(logged(warnings)).toEqual([
      [
        "copy failed for bundled entry",
        {
          bundleSubdir: "builtin-skills",
          entry: "broken",
          err: `plugin:fs|read_file ${BUNDLE}/builtin-skills/broken/SKILL.md: Input/output error (os error 5)`,
        },
      ],
    ]);
    expect(logged(infos)[0]).toEqual([
      "bundle mirror complete",
      { bundleSubdir: "builtin-skills", installed: 1, skipped: 0, failed: 1 },
    ]);
  });

  it("when a user folder cannot be made, warns and goes on with the next", async () => {
    put(`${BUNDLE}/builtin-agents/writer/AGENT.md`, "writer");
    bridge.host!.fail("plugin:fs|mkdir", (p) => p === SKILLS);
    await ensureUserDirs();
    expect(logged(warnings)).toEqual([
      ["mkdir failed for user dir", { path: SKILLS, err: `plugin:fs|mkdir ${SKILLS}: Input/output error (os error 5)` }],
    ]);
    expect(text(`${AGENTS}/writer/AGENT.md`)).toBe("writer");
  });

  it("without a home folder does nothing and says so", async () => {
    bridge.home = new Error("no home folder");
    put(`${BUNDLE}/builtin-skills/pdf/SKILL.md`, "pdf");
    await expect(ensureUserDirs()).resolves.toBeUndefined();
    expect(logged(warnings)).toEqual([["homeDir() failed; skipping user-dir bootstrap", { err: "no home folder" }]]);
    expect([...bridge.host!.folders].filter((f) => f.includes(".tarnix"))).toEqual([]);
  });
});
