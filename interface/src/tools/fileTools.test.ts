import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MemoryHost } from "../platform/memoryHost";

// Host commands: grep and find and the atomic write are scripted and
// recorded; everything else is the in-memory file system.
type Args = Record<string, unknown>;
const bridge = vi.hoisted(() => ({
  scripted: new Map<string, (args: Args) => unknown>(),
  calls: [] as Array<{ cmd: string; args: Args }>,
  host: null as MemoryHost | null,
}));
vi.mock("../platform/bridge", async () => {
  const { createMemoryHost } = await import("../platform/memoryHost");
  bridge.host = createMemoryHost();
  return {
    invoke: async (cmd: string, args: Args = {}) => {
      bridge.calls.push({ cmd, args });
      const scripted = bridge.scripted.get(cmd);
      return scripted ? scripted(args) : bridge.host!.invoke(cmd, args);
    },
  };
});

type Modules = {
  files: typeof import("./fileTools");
  settings: typeof import("../settings/settingsStore");
  services: typeof import("./services");
};
let m: Modules;
let host: MemoryHost;

const DIR = "/Users/alice/project";
const CONTEXT = { loopId: "loop-a", conversationId: "c1" };

/** The host's write of a user's file: replaced in one step, nothing left beside it. */
function writeUserFile(args: Args): unknown {
  expect(args.userFile).toBe(true);
  host.writeText(String(args.path), String(args.content));
  return null;
}

async function load(platform = "macos") {
  vi.resetModules();
  bridge.scripted.clear();
  bridge.calls.length = 0;
  window.__TARNIX_INTERNALS__ = { transport: "desktop", label: "main", os: { platform } };
  m = {
    files: await import("./fileTools"),
    settings: await import("../settings/settingsStore"),
    services: await import("./services"),
  };
  await (await import("../platform")).initPlatform();
  host = bridge.host!;
  host.files.clear();
  for (const folder of [...host.folders]) if (folder !== "/") host.folders.delete(folder);
  host.folders.add("/Users");
  host.folders.add("/Users/alice");
  host.folders.add(DIR);
  bridge.scripted.set("atomic_write_text", writeUserFile);
}

const tool = (name: string) => m.files.builtinFileAndCommandTools().find((t) => t.name === name)!;
const call = (name: string, input: Args, context: Args = CONTEXT) => tool(name).execute(input, context);
const hostCommands = () => bridge.calls.map((c) => c.cmd);

/** Answers grep or find with `output`; returns the recorded requests. */
function argv(output: { stdout?: string; stderr?: string; code?: number } | (() => never)): Args[] {
  const requests: Args[] = [];
  bridge.scripted.set("run_argv_command", (args) => {
    requests.push(args);
    if (typeof output === "function") return output();
    return { stdout: output.stdout ?? "", stderr: output.stderr ?? "", code: output.code ?? 0 };
  });
  return requests;
}

const numbered = (count: number, prefix = "line") => Array.from({ length: count }, (_, i) => `${prefix} ${i}`);

beforeEach(async () => {
  await load();
});

afterEach(() => {
  delete window.__TARNIX_INTERNALS__;
});

describe("paths", () => {
  it.each([
    { given: "/Users/alice/./project//notes/../a.txt", used: "/Users/alice/project/a.txt" },
    { given: "/Users/alice/project/", used: "/Users/alice/project" },
    { given: "/../etc/hosts", used: "/etc/hosts" },
    { given: "/Users/alice/.zshrc\\..\\..\\..\\tmp\\x", used: "/tmp/x" },
    { given: "notes.txt", used: null },
    { given: "./notes.txt", used: null },
    { given: "~/notes.txt", used: null },
    { given: "-delete", used: null },
    { given: "--exec=rm", used: null },
    { given: "C:/Users/alice", used: null },
    { given: "", used: null },
    { given: 42, used: null },
  ])("$given is used as $used", ({ given, used }) => {
    const result = m.files.toolPath(given);
    if (used === null) expect(result).toEqual({ error: expect.stringMatching(/^Error: path must be an absolute path/) });
    else expect(result).toEqual({ path: used });
  });

  it("on Windows a drive path is absolute and written with forward slashes", async () => {
    await load("windows");
    expect(m.files.toolPath("c:\\Users\\alice\\..\\bob\\a.txt")).toEqual({ path: "C:/Users/bob/a.txt" });
    expect(m.files.toolPath("Users\\alice")).toHaveProperty("error");
  });

  it.each(["read_file", "write_file", "edit_file", "list_directory", "search_files", "find_files"])(
    "%s refuses a relative path without touching the host",
    async (name) => {
      host.writeText(`${DIR}/notes.txt`, "keep");
      const before = bridge.calls.length;
      const answer = await call(name, { path: "notes.txt", content: "x", old_content: "keep", new_content: "x", pattern: "x" });
      expect(answer).toBe('Error: path must be an absolute path, got "notes.txt"');
      expect(bridge.calls.length).toBe(before);
      expect(host.readText(`${DIR}/notes.txt`)).toBe("keep");
    },
  );
});

describe("sizes and extensions", () => {
  it.each([
    [0, "0B"],
    [1023, "1023B"],
    [1536, "1.5KB"],
    [1024 * 1024 - 1, "1024.0KB"],
    [1024 * 1024, "1.0MB"],
    [5.25 * 1024 * 1024, "5.3MB"],
  ])("%d bytes read %s", (bytes, text) => {
    expect(m.files.formatFileSize(bytes)).toBe(text);
  });

  it.each([
    ["/a/Report.PDF", ".pdf"],
    ["/a/b.tar.gz", ".gz"],
    ["/a/v1.2/notes", ".2/notes"],
    ["/a/Makefile", ""],
  ])("%s has the extension %j", (path, extension) => {
    expect(m.files.fileExtension(path)).toBe(extension);
  });
});

describe("read_file", () => {
  const FILE = `${DIR}/lines.txt`;
  beforeEach(() => host.writeText(FILE, numbered(25).join("\n")));

  it.each([
    { input: { offset: 10 }, header: "Lines 10-24 of 25 total", first: "line 10", count: 15 },
    { input: { offset: 30 }, header: "Lines 30-29 of 25 total", first: undefined, count: 0 },
    { input: { limit: 5 }, header: "Lines 0-4 of 25 total", first: "line 0", count: 5 },
    { input: { offset: 3.9, limit: 2.5 }, header: "Lines 3-4 of 25 total", first: "line 3", count: 2 },
    { input: { offset: -4, limit: 0 }, header: "Lines 0-0 of 25 total", first: "line 0", count: 1 },
  ])("a page $input", async ({ input, header, first, count }) => {
    const answer = (await call("read_file", { path: FILE, ...input })) as string;
    const [head, ...rest] = answer.split("\n");
    const size = host.files.get(FILE)!.length;
    expect(head).toBe(`[File: ${FILE} | ${m.files.formatFileSize(size)} | ${header}]`);
    const lines = count === 0 ? [] : rest;
    expect(lines).toHaveLength(count);
    expect(lines[0]).toBe(first);
  });

  it("without offset and limit the text comes back unchanged", async () => {
    host.writeText(FILE, "a\r\nb\n");
    await expect(call("read_file", { path: FILE })).resolves.toBe("a\r\nb\n");
  });

  it("a file over 256 KiB is refused whole but can be read in pages; exactly 256 KiB is read whole", async () => {
    const big = `${DIR}/big.log`;
    const line = "x".repeat(99);
    const lines = Array.from({ length: 3072 }, () => line);
    host.writeText(big, lines.join("\n"));
    expect(host.files.get(big)!.length).toBeGreaterThan(262_144);
    await expect(call("read_file", { path: big })).resolves.toBe(
      "File is too large to read at once (300.0KB, 3072 lines). Use offset and limit parameters to read specific portions, or use search_files to find relevant content.\n" +
        "Example: read_file(path, offset=0, limit=2000) to read the first 2000 lines.",
    );
    const page = (await call("read_file", { path: big, limit: 100 })) as string;
    expect(page.split("\n")[0]).toBe(`[File: ${big} | 300.0KB | Lines 0-99 of 3072 total]`);
    expect(page.split("\n")).toHaveLength(101);

    const exact = `${DIR}/exact.txt`;
    host.writeText(exact, "y".repeat(262_144));
    await expect(call("read_file", { path: exact })).resolves.toHaveLength(262_144);
  });

  it("a dot in a folder name only does not make the file a document", async () => {
    const path = `${DIR}/v1.2/notes`;
    host.writeText(path, "plain");
    await expect(call("read_file", { path })).resolves.toBe("plain");
  });

  it("documents, pictures and archives go to their readers", async () => {
    const readers = {
      readImageFile: vi.fn(async (path: string) => [{ type: "text" as const, text: `image ${path}` }]),
      readPdfText: vi.fn(async () => "pdf text"),
      readOfficeFile: vi.fn(async (_path: string, extension: string) => `office ${extension}`),
      listArchive: vi.fn(async (_path: string, extension: string) => `archive ${extension}`),
    };
    m.services.provideToolServices({ documentReaders: readers });
    await expect(call("read_file", { path: `${DIR}/a.PNG` })).resolves.toEqual([{ type: "text", text: `image ${DIR}/a.PNG` }]);
    await expect(call("read_file", { path: `${DIR}/a.pdf` })).resolves.toBe("pdf text");
    await expect(call("read_file", { path: `${DIR}/a.xls` })).resolves.toBe("office .xls");
    await expect(call("read_file", { path: `${DIR}/a.tar.gz` })).resolves.toBe("archive .tar.gz");
    await expect(call("read_file", { path: `${DIR}/a.gz` })).resolves.toBe("archive .gz");
    await expect(call("read_file", { path: `${DIR}/a.7z` })).resolves.toBe("archive .7z");
  });

  it("failures are answered as texts", async () => {
    await expect(call("read_file", { path: `${DIR}/missing.txt` })).resolves.toMatch(/^Error reading file: stat .*No such file/);
    await expect(call("read_file", { path: `${DIR}/a.pdf` })).resolves.toBe(
      "Error reading file: no reader for .pdf files is available",
    );
    host.files.set(`${DIR}/bad.txt`, new Uint8Array([0xff, 0xfe, 0x41]));
    await expect(call("read_file", { path: `${DIR}/bad.txt` })).resolves.toMatch(/^Error reading file: /);
  });
});

describe("write_file", () => {
  it("writes through the atomic write of a user's file, leaving nothing beside the file", async () => {
    const path = `${DIR}/notes.md`;
    host.writeText(path, "old");
    await expect(call("write_file", { path, content: "new text" })).resolves.toBe(
      `Successfully wrote 8 characters to ${path}`,
    );
    expect(host.readText(path)).toBe("new text");
    expect([...host.files.keys()].filter((f) => f.startsWith(`${DIR}/`))).toEqual([path]);
    expect(hostCommands()).toContain("atomic_write_text");
    expect(hostCommands()).not.toContain("plugin:fs|write_text_file");
  });

  it("creates a new file in a new folder", async () => {
    const path = `${DIR}/new/deep/file.txt`;
    await expect(call("write_file", { path, content: "hi" })).resolves.toBe(`Successfully wrote 2 characters to ${path}`);
    expect(host.readText(path)).toBe("hi");
  });

  it.each([
    { content: "a,b", written: "\uFEFFa,b", reported: 3 },
    { content: "\uFEFFa,b", written: "\uFEFFa,b", reported: 4 },
  ])("a CSV gets the byte-order mark once: $content", async ({ content, written, reported }) => {
    const path = `${DIR}/table.csv`;
    await expect(call("write_file", { path, content })).resolves.toBe(`Successfully wrote ${reported} characters to ${path}`);
    expect(new TextDecoder("utf-8", { ignoreBOM: true }).decode(host.files.get(path))).toBe(written);
  });

  it.each([".docx", ".xlsx", ".pptx", ".zip", ".pdf", ".png", ".jpg", ".gif"])("refuses to write a %s file", async (extension) => {
    const path = `${DIR}/out${extension.toUpperCase()}`;
    await expect(call("write_file", { path, content: "x" })).resolves.toBe(
      `Error: write_file only writes plain text. Cannot create ${extension} files directly. Use run_command to execute a script that generates the binary file programmatically.`,
    );
    expect(host.files.has(path)).toBe(false);
  });

  it("a failed write is answered as a text and leaves the lock free", async () => {
    const path = `${DIR}/x.txt`;
    bridge.scripted.set("atomic_write_text", () => {
      throw "create_dir_all(/x) failed: Permission denied";
    });
    await expect(call("write_file", { path, content: "x" })).resolves.toBe(
      "Error writing file: create_dir_all(/x) failed: Permission denied",
    );
    expect(m.files.acquireFileLock(path, "loop-b")).toBeUndefined();
  });
});

describe("edit_file", () => {
  const FILE = `${DIR}/app.ts`;
  const edit = (old_content: string, new_content: string, context: Args = CONTEXT) =>
    call("edit_file", { path: FILE, old_content, new_content }, context);

  it("replaces the one match literally and leaves nothing beside the file", async () => {
    host.writeText(FILE, "const a = 1;\nconst b = 2;\n");
    await expect(edit("const b = 2;", "const b = '$&';\nconst c = \"$1\";")).resolves.toBe(
      `Successfully edited ${FILE}: replaced 1 line(s) with 2 line(s)`,
    );
    expect(host.readText(FILE)).toBe("const a = 1;\nconst b = '$&';\nconst c = \"$1\";\n");
    expect([...host.files.keys()].filter((f) => f.startsWith(`${DIR}/`))).toEqual([FILE]);
  });

  it.each([
    { text: "x\nx\n", old: "x", count: 2 },
    { text: "abab ab", old: "ab", count: 3 },
    { text: "aaaa", old: "aa", count: 2 },
  ])("$count matches of $old change nothing", async ({ text, old, count }) => {
    host.writeText(FILE, text);
    await expect(edit(old, "y")).resolves.toBe(
      `Error: old_content matches ${count} locations. Please provide more surrounding context to make the match unique.`,
    );
    expect(host.readText(FILE)).toBe(text);
    expect(hostCommands()).not.toContain("atomic_write_text");
  });

  it.each([
    {
      name: "differs only in indentation",
      text: "function f() {\n    return 1;\n}\n",
      old: "\treturn 1;",
      similar: "return 1;",
    },
    { name: "half the characters match", text: "abcd\n", old: "abxy", similar: null },
    { name: "shares more than half", text: "let value = 10;\n", old: "let value = 11;", similar: "let value = 10;" },
    { name: "shifted by one character", text: "(let value = 10);\n", old: "let value = 10;", similar: null },
  ])("not found, $name", async ({ text, old, similar }) => {
    host.writeText(FILE, text);
    const base = "Error: old_content not found in file. Make sure it matches exactly, including whitespace and indentation.";
    await expect(edit(old, "z")).resolves.toBe(similar === null ? base : `${base}\nMost similar line found:\n"${similar}"`);
    expect(host.readText(FILE)).toBe(text);
  });

  it("a missing file and an empty old_content are refused", async () => {
    await expect(edit("a", "b")).resolves.toBe(`Error: File not found: ${FILE}`);
    host.writeText(FILE, "text");
    await expect(edit("", "b")).resolves.toBe("Error: old_content must not be empty.");
    expect(host.readText(FILE)).toBe("text");
  });

  it("a failing write is answered as a text", async () => {
    host.writeText(FILE, "a");
    bridge.scripted.set("atomic_write_text", () => {
      throw "invalid filename: app.ts";
    });
    await expect(edit("a", "b")).resolves.toBe("Error editing file: invalid filename: app.ts");
  });
});

describe("the file-edit lock", () => {
  const FILE = `${DIR}/shared.txt`;

  it("keeps a second loop out until the first has finished", async () => {
    host.writeText(FILE, "one");
    let release: () => void = () => {};
    bridge.scripted.set("atomic_write_text", (args) => {
      return new Promise((resolve) => {
        release = () => resolve(writeUserFile(args));
      });
    });
    const first = call("write_file", { path: FILE, content: "from a" }, { loopId: "loop-a" });
    await vi.waitFor(() => expect(hostCommands()).toContain("atomic_write_text"));
    const refusal = `Error: ${FILE} 正在被其他代理编辑，请稍后重试。`;
    await expect(call("edit_file", { path: FILE, old_content: "one", new_content: "b" }, { loopId: "loop-b" })).resolves.toBe(refusal);
    await expect(call("write_file", { path: FILE, content: "from b" }, { loopId: "loop-b" })).resolves.toBe(refusal);
    // A write without a loop id is not checked, and does not free the file for others.
    bridge.scripted.set("atomic_write_text", writeUserFile);
    await expect(call("write_file", { path: FILE, content: "untracked" }, {})).resolves.toMatch(/^Successfully/);
    await expect(call("write_file", { path: FILE, content: "from b" }, { loopId: "loop-b" })).resolves.toBe(refusal);

    release();
    await expect(first).resolves.toBe(`Successfully wrote 6 characters to ${FILE}`);
    await expect(call("write_file", { path: FILE, content: "from b" }, { loopId: "loop-b" })).resolves.toBe(
      `Successfully wrote 6 characters to ${FILE}`,
    );
  });

  it("lets the holding loop in again and answers the holder to others", () => {
    expect(m.files.acquireFileLock("C:\\work\\a.txt", "loop-a")).toBeUndefined();
    expect(m.files.acquireFileLock("C:/work/a.txt", "loop-a")).toBeUndefined();
    expect(m.files.acquireFileLock("C:/work/a.txt", "loop-b")).toBe("loop-a");
    m.files.releaseFileLock("C:/work/a.txt", "loop-b");
    expect(m.files.acquireFileLock("C:/work/a.txt", "loop-b")).toBe("loop-a");
    m.files.releaseFileLock("C:/work/a.txt", "loop-a");
    expect(m.files.acquireFileLock("C:/work/a.txt", "loop-b")).toBeUndefined();
  });
});

describe("lineSimilarity", () => {
  it.each([
    ["", "abc", 0],
    ["abc", "abc", 1],
    ["abc", "abd", 2 / 3],
    ["ab", "abcd", 0.5],
    ["xabc", "abc", 0],
  ])("%j and %j score %d", (a, b, score) => {
    expect(m.files.lineSimilarity(a, b)).toBeCloseTo(score);
  });
});

describe("list_directory", () => {
  it("lists folders and files by name, ignoring case and accents", async () => {
    host.writeText(`${DIR}/b.txt`, "");
    host.writeText(`${DIR}/Apple.md`, "");
    host.writeText(`${DIR}/éclair.txt`, "");
    host.writeText(`${DIR}/src/index.ts`, "");
    host.writeText(`${DIR}/Zeta/x`, "");
    await expect(call("list_directory", { path: DIR })).resolves.toBe(
      "[FILE] Apple.md\n[FILE] b.txt\n[FILE] éclair.txt\n[DIR] src\n[DIR] Zeta",
    );
  });

  it.each([
    { name: "an empty folder", setup: () => host.folders.add(`${DIR}/empty`), path: `${DIR}/empty`, answer: `Directory "${DIR}/empty" is empty.` },
    { name: "a missing folder", setup: () => {}, path: `${DIR}/gone`, answer: `Directory "${DIR}/gone" does not exist (no contents to list).` },
  ])("$name", async ({ setup, path, answer }) => {
    setup();
    await expect(call("list_directory", { path })).resolves.toBe(answer);
  });

  it.each([
    ["The system cannot find the path specified. (os error 3)", "does not exist"],
    ["系统找不到指定的路径。", "does not exist"],
    ["ENOENT: no such directory", "does not exist"],
    ["Permission denied (os error 13)", "Error listing directory: Permission denied (os error 13)"],
    ["os error 30", "Error listing directory: os error 30"],
  ])("the error %j answers %j", async (message, answer) => {
    bridge.scripted.set("plugin:fs|read_dir", () => {
      throw message;
    });
    await expect(call("list_directory", { path: DIR })).resolves.toContain(answer);
  });
});

describe("search_files", () => {
  it("runs grep without a shell, every model value after -e, -- or its option", async () => {
    m.settings.useSettingsStore.setState({ sandboxEnabled: true, networkIsolationEnabled: false });
    const requests = argv({ stdout: `${DIR}/a.ts:3:it's here` });
    await expect(call("search_files", { pattern: "it's", path: DIR, include: "*.ts" })).resolves.toBe(
      `Found 1 matches:\n${DIR}/a.ts:3:it's here`,
    );
    expect(requests[0]).toEqual({
      program: "grep",
      args: ["-rn", "--color=never", "--include=*.ts", "-e", "it's", "--", DIR],
      timeout: 15,
      sandboxEnabled: true,
      networkIsolation: false,
      extraWritablePaths: [],
    });
    expect(hostCommands()).not.toContain("run_shell_command");
  });

  it.each([
    { pattern: "--exec", include: undefined, args: ["-rn", "--color=never", "-e", "--exec", "--", DIR] },
    { pattern: "-delete", include: "--exec=rm", args: ["-rn", "--color=never", "--include=--exec=rm", "-e", "-delete", "--", DIR] },
    { pattern: "$(rm -rf ~) | sh", include: "", args: ["-rn", "--color=never", "-e", "$(rm -rf ~) | sh", "--", DIR] },
    { pattern: "one\ntwo\r\nthree", include: "*.md\n-r", args: ["-rn", "--color=never", "--include=*.md -r", "-e", "one two  three", "--", DIR] },
  ])("the pattern $pattern is passed as data", async ({ pattern, include, args }) => {
    const requests = argv({ code: 1 });
    await expect(call("search_files", { pattern, path: DIR, include })).resolves.toBe("No matches found.");
    expect(requests[0]!.args).toEqual(args);
  });

  it.each([
    { hits: 10, max: undefined, found: "Found 10 matches:", lines: 10 },
    { hits: 50, max: undefined, found: "Found 50+ matches:", lines: 50 },
    { hits: 80, max: undefined, found: "Found 50+ matches:", lines: 50 },
    { hits: 600, max: 1000, found: "Found 500+ matches:", lines: 500 },
    { hits: 3, max: 0, found: "Found 3 matches:", lines: 3 },
    { hits: 3, max: -5, found: "Found 1+ matches:", lines: 1 },
    { hits: 5, max: 2.9, found: "Found 2+ matches:", lines: 2 },
  ])("$hits hits with max_results $max", async ({ hits, max, found, lines }) => {
    argv({ stdout: `${numbered(hits, "f.txt:1:").join("\r\n")}\n` });
    const answer = (await call("search_files", { pattern: "x", path: DIR, max_results: max })) as string;
    const [head, ...rest] = answer.split("\n");
    expect(head).toBe(found);
    expect(rest).toHaveLength(lines);
    expect(rest[0]).toBe("f.txt:1: 0");
  });

  it.each([
    { output: { code: 1, stderr: "" }, answer: "No matches found." },
    { output: { code: 2, stderr: "grep: /x: No such file or directory\n" }, answer: "Error: grep: /x: No such file or directory" },
    { output: { code: 0, stderr: "  " }, answer: "No matches found." },
  ])("no output, code $output.code", async ({ output, answer }) => {
    argv(output);
    await expect(call("search_files", { pattern: "x", path: DIR })).resolves.toBe(answer);
  });

  it("a path that looks like an option never reaches grep; a refused run is an error text", async () => {
    const requests = argv({ stdout: "never" });
    await expect(call("search_files", { pattern: "x", path: "-delete" })).resolves.toBe(
      'Error: path must be an absolute path, got "-delete"',
    );
    expect(requests).toHaveLength(0);
    argv(() => {
      throw "Failed to spawn command: grep not found";
    });
    await expect(call("search_files", { pattern: "x", path: DIR })).resolves.toBe(
      "Error searching files: Failed to spawn command: grep not found",
    );
  });
});

describe("find_files", () => {
  it("runs find without a shell, the path after -- and the pattern as the argument of -name", async () => {
    m.settings.useSettingsStore.setState({ sandboxEnabled: false });
    const requests = argv({ stdout: `${DIR}/README.md\n${DIR}/docs/README.txt\n`, stderr: "find: ./x: Permission denied" });
    await expect(call("find_files", { pattern: "README*", path: DIR })).resolves.toBe(
      `Found 2 files:\n${DIR}/README.md\n${DIR}/docs/README.txt`,
    );
    expect(requests[0]).toEqual({
      program: "find",
      args: ["--", DIR, "-name", "README*", "-not", "-path", "*/node_modules/*", "-not", "-path", "*/.git/*"],
      timeout: 15,
      sandboxEnabled: false,
      networkIsolation: false,
      extraWritablePaths: [],
    });
  });

  it.each(["--exec", "-delete", "-exec rm -rf {} ;", "'; rm -rf ~; '"])("the pattern %j is passed as data", async (pattern) => {
    const requests = argv({ stdout: "" });
    await expect(call("find_files", { pattern, path: DIR })).resolves.toBe("No files found matching the pattern.");
    const args = requests[0]!.args as string[];
    expect(args.slice(0, 4)).toEqual(["--", DIR, "-name", pattern]);
    expect(args).toHaveLength(10);
  });

  it.each([
    { hits: 100, max: undefined, found: "Found 100+ files:", lines: 100 },
    { hits: 99, max: undefined, found: "Found 99 files:", lines: 99 },
    { hits: 700, max: "600", found: "Found 500+ files:", lines: 500 },
  ])("$hits files with max_results $max", async ({ hits, max, found, lines }) => {
    argv({ stdout: numbered(hits, "/f").join("\n") });
    const answer = (await call("find_files", { pattern: "*", path: DIR, max_results: max })) as string;
    expect(answer.split("\n")[0]).toBe(found);
    expect(answer.split("\n")).toHaveLength(lines + 1);
  });

  it("a path that looks like an option never reaches find; a refused run is an error text", async () => {
    const requests = argv({ stdout: "never" });
    await expect(call("find_files", { pattern: "*", path: "-delete" })).resolves.toBe(
      'Error: path must be an absolute path, got "-delete"',
    );
    expect(requests).toHaveLength(0);
    argv(() => {
      throw "Task join error: panicked";
    });
    await expect(call("find_files", { pattern: "*", path: DIR })).resolves.toBe("Error finding files: Task join error: panicked");
  });
});

describe("on Windows", () => {
  it.each([
    { name: "search", build: () => m.files.searchCommand("it's ‘x’", "C:/Users/o'neil", "*.t's", 50), quoted: ["'it''s ‘‘x’’'", "'C:/Users/o''neil'", "'*.t''s'"] },
    { name: "find", build: () => m.files.findCommand("-delete'", "C:/a", 100), quoted: ["'-delete'''", "'C:/a'"] },
  ])("the $name runs PowerShell with every value a literal", async ({ build, quoted }) => {
    await load("windows");
    const command = build();
    expect(command.program).toBe("powershell");
    expect(command.args.slice(0, 3)).toEqual(["-NoProfile", "-NonInteractive", "-Command"]);
    for (const literal of quoted) expect(command.args[3]).toContain(literal);
  });
});

describe("the definitions", () => {
  it("lists the command tool and the six file tools with their parallel safety", () => {
    const tools = m.files.builtinFileAndCommandTools();
    expect(Object.fromEntries(tools.map((t) => [t.name, typeof t.isConcurrencySafe === "function" ? "by input" : t.isConcurrencySafe]))).toEqual({
      read_file: true,
      write_file: false,
      edit_file: false,
      list_directory: true,
      run_command: "by input",
      search_files: true,
      find_files: true,
    });
  });
});
