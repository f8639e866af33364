// @vitest-environment node
//
// The in-memory host keeps the real host's file rules: one table of file
// operations runs once against it and once against the real host
// (`tarnix-test --serve` in a fresh home folder, through its HTTP bridge), and
// every answer and error text has to be the same.

import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { APP_DATA, createMemoryHost } from "./memoryHost";

const HOST_BIN =
  process.env.TARNIX_TEST_BIN ??
  path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../build/tarnix-test");
// Where the suite runs after a build the host is there; only a bare unit test
// run on a checkout without a build may go without it.
const HOST_REQUIRED = Boolean(process.env.CI || process.env.TARNIX_TEST_BIN);
const SERVE_LINE = /^TARNIX_SERVE url=http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9A-Za-z]+)$/;

type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

/** One side of the comparison: its commands, its folder, and a way to put raw bytes into a file. */
interface Side {
  invoke: Invoke;
  root: string;
  /** The application-data folder, written "@" in the steps. */
  appData: string;
  putBytes(relative: string, bytes: Uint8Array): void;
  /** Makes a symbolic link at the path (absolute) to the target. */
  putLink(path: string, target: string): void;
}

/** What a step came to, with the side's own folder written as <root>. */
type Outcome = { value: unknown } | { error: string };

const NOT_UTF8 = new Uint8Array([0x61, 0xff, 0xfe, 0x62]);

/**
 * The steps run in order on one fresh folder, `$`, in the product folder under
 * the home folder (the only place where the host lets the pages remove files).
 */
const STEPS: Array<[string, string, Record<string, unknown>]> = [
  ["exists on nothing", "plugin:fs|exists", { path: "$/a.txt" }],
  ["stat on nothing", "plugin:fs|stat", { path: "$/a.txt" }],
  ["read_text_file on nothing", "plugin:fs|read_text_file", { path: "$/a.txt" }],
  ["read_file on nothing", "plugin:fs|read_file", { path: "$/a.txt" }],
  ["read_dir on nothing", "plugin:fs|read_dir", { path: "$/nope" }],
  ["remove on nothing", "plugin:fs|remove", { path: "$/nope" }],
  ["write_text_file", "plugin:fs|write_text_file", { path: "$/a.txt", data: "hello" }],
  ["write_text_file appending", "plugin:fs|write_text_file", { path: "$/a.txt", data: " wörld", options: { append: true } }],
  ["read_text_file", "plugin:fs|read_text_file", { path: "$/a.txt" }],
  ["read_file", "plugin:fs|read_file", { path: "$/a.txt" }],
  ["exists on a file", "plugin:fs|exists", { path: "$/a.txt" }],
  ["stat on a file", "plugin:fs|stat", { path: "$/a.txt" }],
  ["write_text_file replacing", "plugin:fs|write_text_file", { path: "$/a.txt", data: "new" }],
  ["read_text_file after replacing", "plugin:fs|read_text_file", { path: "$/a.txt" }],
  ["write_text_file without its folder", "plugin:fs|write_text_file", { path: "$/missing/b.txt", data: "x" }],
  ["write_text_file with create off", "plugin:fs|write_text_file", { path: "$/b.txt", data: "x", options: { create: false } }],
  ["exists after create off", "plugin:fs|exists", { path: "$/b.txt" }],
  ["atomic_write_text makes its folders", "atomic_write_text", { path: "$/deep/er/c.txt", content: "çà" }],
  ["read_text_file of the atomic write", "plugin:fs|read_text_file", { path: "$/deep/er/c.txt" }],
  ["atomic_write_text replacing", "atomic_write_text", { path: "$/deep/er/c.txt", content: "second" }],
  ["read_text_file of the replaced file", "plugin:fs|read_text_file", { path: "$/deep/er/c.txt" }],
  ["exists on a folder", "plugin:fs|exists", { path: "$/deep" }],
  ["exists below a file", "plugin:fs|exists", { path: "$/a.txt/x" }],
  ["stat on a folder", "plugin:fs|stat", { path: "$/deep" }],
  ["atomic_write_text below a file", "atomic_write_text", { path: "$/a.txt/z.txt", content: "x" }],
  ["atomic_write_text onto a folder", "atomic_write_text", { path: "$/deep", content: "x" }],
  ["write_text_file onto a folder", "plugin:fs|write_text_file", { path: "$/deep", data: "x" }],
  ["mkdir recursive over a file", "plugin:fs|mkdir", { path: "$/a.txt", options: { recursive: true } }],
  ["mkdir recursive below a file", "plugin:fs|mkdir", { path: "$/a.txt/q", options: { recursive: true } }],
  ["read_text_file after the refused writes", "plugin:fs|read_text_file", { path: "$/a.txt" }],
  ["read_dir", "plugin:fs|read_dir", { path: "$" }],
  ["read_dir of a file", "plugin:fs|read_dir", { path: "$/a.txt" }],
  ["read_text_file of a folder", "plugin:fs|read_text_file", { path: "$/deep" }],
  ["read_text_file below a file", "plugin:fs|read_text_file", { path: "$/a.txt/x" }],
  ["read_text_file of bytes that are not UTF-8", "plugin:fs|read_text_file", { path: "$/bytes.bin" }],
  ["read_file of bytes that are not UTF-8", "plugin:fs|read_file", { path: "$/bytes.bin" }],
  ["mkdir", "plugin:fs|mkdir", { path: "$/new" }],
  ["mkdir of a folder that exists", "plugin:fs|mkdir", { path: "$/new" }],
  ["mkdir without its parent", "plugin:fs|mkdir", { path: "$/x/y" }],
  ["mkdir recursive", "plugin:fs|mkdir", { path: "$/x/y", options: { recursive: true } }],
  ["mkdir recursive of a folder that exists", "plugin:fs|mkdir", { path: "$/x/y", options: { recursive: true } }],
  ["read_dir of an empty folder", "plugin:fs|read_dir", { path: "$/x/y" }],
  ["remove of a folder with content", "plugin:fs|remove", { path: "$/deep" }],
  ["remove recursive", "plugin:fs|remove", { path: "$/deep", options: { recursive: true } }],
  ["exists after remove", "plugin:fs|exists", { path: "$/deep/er/c.txt" }],
  ["remove of an empty folder", "plugin:fs|remove", { path: "$/new" }],
  ["remove of a file", "plugin:fs|remove", { path: "$/a.txt" }],
  ["read_dir after removing", "plugin:fs|read_dir", { path: "$" }],
  // A folder's sub-folders with the named files in each, in one call.
  ["read_dir_files on nothing", "plugin:fs|read_dir_files", { path: "$/nope", names: ["SKILL.md"], maxBytes: 64 }],
  ["atomic_write_text of a definition", "atomic_write_text", { path: "$/defs/one/SKILL.md", content: "---\nname: one\n---\n" }],
  ["atomic_write_text of a lower-case definition", "atomic_write_text", { path: "$/defs/two/skill.md", content: "two" }],
  ["atomic_write_text of a large definition", "atomic_write_text", { path: "$/defs/big/SKILL.md", content: "x".repeat(65) }],
  ["atomic_write_text of a file beside the folders", "atomic_write_text", { path: "$/defs/notes.md", content: "n" }],
  ["mkdir of a folder whose definition is a folder", "plugin:fs|mkdir", { path: "$/defs/odd/SKILL.md", options: { recursive: true } }],
  ["read_dir_files", "plugin:fs|read_dir_files", { path: "$/defs", names: ["SKILL.md", "skill.md"], maxBytes: 64 }],
  ["read_dir_files of a file", "plugin:fs|read_dir_files", { path: "$/defs/notes.md", names: ["SKILL.md"], maxBytes: 64 }],
  ["read_dir_files of a name that climbs", "plugin:fs|read_dir_files", { path: "$/defs", names: [".."], maxBytes: 64 }],
  ["read_dir_files of a name with a slash", "plugin:fs|read_dir_files", { path: "$/defs", names: ["one/SKILL.md"], maxBytes: 64 }],
  ["read_dir_files of no names", "plugin:fs|read_dir_files", { path: "$/defs", names: [], maxBytes: 64 }],
  ["read_dir_files of no bytes", "plugin:fs|read_dir_files", { path: "$/defs", names: ["SKILL.md"], maxBytes: 0 }],
  ["read_dir_files without a bound", "plugin:fs|read_dir_files", { path: "$/defs", names: ["SKILL.md"] }],
  ["make a link to a folder", "make_link", { path: "$/lx", target: "$/x" }],
  ["make a relative link", "make_link", { path: "$/rel", target: "x/y" }],
  ["make a link loop", "make_link", { path: "$/loop", target: "$/loop" }],
  ["real_path through a linked folder", "plugin:fs|real_path", { path: "$/lx/y/z.txt" }],
  ["real_path through a relative link", "plugin:fs|real_path", { path: "$/rel/new/file.txt" }],
  ["real_path keeps a last link", "plugin:fs|real_path", { path: "$/lx" }],
  ["real_path in normal form", "plugin:fs|real_path", { path: "$/./lx/y/" }],
  ["real_path of a link loop", "plugin:fs|real_path", { path: "$/loop/a" }],
  ["real_path with a parent component", "plugin:fs|real_path", { path: "$/x/../x" }],
  ["real_path of a relative path", "plugin:fs|real_path", { path: "x/y" }],
  ["lstat of a link", "plugin:fs|lstat", { path: "$/lx" }],
  ["lstat through a linked folder", "plugin:fs|lstat", { path: "$/lx/y" }],
  ["lstat of nothing", "plugin:fs|lstat", { path: "$/lx/none" }],
  // The confined removals of conversation files, in the application-data folder.
  ["atomic_write_text of a message log", "atomic_write_text", { path: "@/conversations/abc1/messages.jsonl", content: "{}\n" }],
  ["atomic_write_text of a result", "atomic_write_text", { path: "@/conversations/abc1/results/r.txt", content: "long" }],
  ["atomic_write_text of a session file", "atomic_write_text", { path: "@/sessions/abc1/s.json", content: "{}" }],
  ["atomic_write_text of a checkpoint", "atomic_write_text", { path: "@/conversations/abc2/checkpoint.json", content: "{}" }],
  ["atomic_write_text inside a folder named checkpoint.json", "atomic_write_text", { path: "@/conversations/abc3/checkpoint.json/x", content: "x" }],
  ["atomic_write_text of an index copy", "atomic_write_text", { path: "@/backups/index.2026-01-02.json", content: "{}" }],
  ["remove_checkpoint", "remove_checkpoint", { conversationId: "abc2" }],
  ["exists after remove_checkpoint", "plugin:fs|exists", { path: "@/conversations/abc2/checkpoint.json" }],
  ["remove_checkpoint of a missing one", "remove_checkpoint", { conversationId: "abc2" }],
  ["remove_checkpoint of a folder", "remove_checkpoint", { conversationId: "abc3" }],
  ["remove_checkpoint of an id that climbs", "remove_checkpoint", { conversationId: "../abc2" }],
  ["delete_conversation_files", "delete_conversation_files", { conversationId: "abc1" }],
  ["exists of the deleted folder", "plugin:fs|exists", { path: "@/conversations/abc1" }],
  ["exists of the deleted session folder", "plugin:fs|exists", { path: "@/sessions/abc1" }],
  ["delete_conversation_files of a missing one", "delete_conversation_files", { conversationId: "abc9" }],
  ["delete_conversation_files of an empty id", "delete_conversation_files", { conversationId: "" }],
  ["delete_conversation_files without an id", "delete_conversation_files", {}],
  ["make a link in place of a conversation's folder", "make_link", { path: "@/conversations/lnk1", target: "$/x" }],
  ["remove_checkpoint through a linked folder", "remove_checkpoint", { conversationId: "lnk1" }],
  ["delete_conversation_files of a linked folder", "delete_conversation_files", { conversationId: "lnk1" }],
  ["lstat after the link went", "plugin:fs|exists", { path: "@/conversations/lnk1" }],
  ["make a link in place of another conversation's folder", "make_link", { path: "@/conversations/lnk2", target: "$/x" }],
  ["exists of the link's target", "plugin:fs|exists", { path: "$/x/y" }],
  // The move of a conversation's folders to a new id.
  ["atomic_write_text of a result to move", "atomic_write_text", { path: "@/conversations/mv1/results/r.txt", content: "long" }],
  ["atomic_write_text of an image to move", "atomic_write_text", { path: "@/conversations/mv1/outputs/images/a.png", content: "png" }],
  ["atomic_write_text of a session file to move", "atomic_write_text", { path: "@/sessions/mv1/s.json", content: "{}" }],
  ["atomic_write_text of another conversation", "atomic_write_text", { path: "@/conversations/mv3/messages.jsonl", content: "{}\n" }],
  ["move_conversation_files", "move_conversation_files", { fromId: "mv1", toId: "mv2" }],
  ["read_text_file of the moved result", "plugin:fs|read_text_file", { path: "@/conversations/mv2/results/r.txt" }],
  ["read_text_file of the moved image", "plugin:fs|read_text_file", { path: "@/conversations/mv2/outputs/images/a.png" }],
  ["read_text_file of the moved session file", "plugin:fs|read_text_file", { path: "@/sessions/mv2/s.json" }],
  ["exists of the moved-from folder", "plugin:fs|exists", { path: "@/conversations/mv1" }],
  ["move_conversation_files of a missing one", "move_conversation_files", { fromId: "mv1", toId: "mv4" }],
  ["move_conversation_files onto an existing one", "move_conversation_files", { fromId: "mv2", toId: "mv3" }],
  ["move_conversation_files to itself", "move_conversation_files", { fromId: "mv2", toId: "mv2" }],
  ["move_conversation_files to a path that climbs", "move_conversation_files", { fromId: "mv2", toId: "../x" }],
  ["move_conversation_files without a target", "move_conversation_files", { fromId: "mv2" }],
  ["move_conversation_files of a linked folder", "move_conversation_files", { fromId: "lnk2", toId: "mv5" }],
  ["remove_index_backup", "remove_index_backup", { name: "index.2026-01-02.json" }],
  ["exists after remove_index_backup", "plugin:fs|exists", { path: "@/backups/index.2026-01-02.json" }],
  ["remove_index_backup of another name", "remove_index_backup", { name: "notes.txt" }],
  // A conversation's message log changed in place: appends, replacements and removals by message id.
  ["atomic_write_text of a log with a torn last line", "atomic_write_text", { path: "@/conversations/lg1/messages.jsonl", content: '{"id":"m1","role":"user"}\n{"id":"m2","ro' }],
  ["append_message_lines after a torn line", "append_message_lines", { conversationId: "lg1", lines: ['{"id":"m3"}', '{"id":"m4"}'] }],
  ["read_text_file of the log after the append", "plugin:fs|read_text_file", { path: "@/conversations/lg1/messages.jsonl" }],
  ["append_message_lines to an ended log", "append_message_lines", { conversationId: "lg1", lines: ['{"id":"m3","copy":2}'] }],
  ["append_message_lines to a new log", "append_message_lines", { conversationId: "lg2", lines: ['{"id":"a1"}'] }],
  ["read_text_file of the new log", "plugin:fs|read_text_file", { path: "@/conversations/lg2/messages.jsonl" }],
  ["append_message_lines of no lines", "append_message_lines", { conversationId: "lg3", lines: [] }],
  ["exists of the log of no lines", "plugin:fs|exists", { path: "@/conversations/lg3/messages.jsonl" }],
  ["replace_message_line of the first line of an id", "replace_message_line", { conversationId: "lg1", messageId: "m3", line: '{"id":"m3","v":1}' }],
  ["replace_message_line of the last line of an id", "replace_message_line", { conversationId: "lg1", messageId: "m3", line: '{"id":"m3","v":2}', last: true }],
  ["replace_message_line of an id not in the log", "replace_message_line", { conversationId: "lg1", messageId: "m9", line: '{"id":"m9"}' }],
  ["replace_message_line without a log", "replace_message_line", { conversationId: "lg5", messageId: "z1", line: '{"id":"z1"}' }],
  ["read_text_file of the log it started", "plugin:fs|read_text_file", { path: "@/conversations/lg5/messages.jsonl" }],
  ["remove_message_lines", "remove_message_lines", { conversationId: "lg1", messageIds: ["m4", "m9"] }],
  ["remove_message_lines of ids not there", "remove_message_lines", { conversationId: "lg1", messageIds: ["nope"] }],
  ["read_text_file after the rewrites", "plugin:fs|read_text_file", { path: "@/conversations/lg1/messages.jsonl" }],
  ["remove_message_lines without a log", "remove_message_lines", { conversationId: "lg9", messageIds: ["m1"] }],
  ["append_message_lines with an id that climbs", "append_message_lines", { conversationId: "../lg1", lines: ["{}"] }],
  ["append_message_lines with an id that is a path", "append_message_lines", { conversationId: "/tmp/x", lines: ["{}"] }],
  ["append_message_lines of a line with a line break", "append_message_lines", { conversationId: "lg1", lines: ["{}\n{}"] }],
  ["append_message_lines of a line with a NUL", "append_message_lines", { conversationId: "lg1", lines: ['{"a":"\u0000"}'] }],
  ["append_message_lines of an empty line", "append_message_lines", { conversationId: "lg1", lines: [""] }],
  ["append_message_lines without lines", "append_message_lines", { conversationId: "lg1" }],
  ["replace_message_line without a line", "replace_message_line", { conversationId: "lg1", messageId: "m1" }],
  ["replace_message_line of an empty id", "replace_message_line", { conversationId: "lg1", messageId: "", line: "{}" }],
  ["atomic_write_text beside a log", "atomic_write_text", { path: "@/conversations/lg4/other.txt", content: "x" }],
  ["make a link in place of a log", "make_link", { path: "@/conversations/lg4/messages.jsonl", target: "$/x/linked.jsonl" }],
  ["append_message_lines through a link at the log", "append_message_lines", { conversationId: "lg4", lines: ['{"id":"l1"}'] }],
  ["remove_message_lines through a link at the log", "remove_message_lines", { conversationId: "lg4", messageIds: ["l1"] }],
  ["replace_message_line through a link at the log", "replace_message_line", { conversationId: "lg4", messageId: "l1", line: '{"id":"l1"}' }],
  ["exists of the link's target", "plugin:fs|exists", { path: "$/x/linked.jsonl" }],
  ["append_message_lines through a linked folder", "append_message_lines", { conversationId: "lnk2", lines: ['{"id":"l1"}'] }],
  ["exists of a log in the linked folder's target", "plugin:fs|exists", { path: "$/x/messages.jsonl" }],
  // The removal of the diagnostics page's probe files, wherever they were written.
  ["write_text_file of a probe", "plugin:fs|write_text_file", { path: "$/tarnix-diag-1700000000000.tmp", data: "tarnix-diag-test" }],
  ["write_file of a probe", "plugin:fs|write_file", { path: "@/tarnix-diag-1700000000000.tmp", data: [116, 100] }],
  // A binary write with a mode, as an import writes a script.
  ["write_file of a script with its mode", "plugin:fs|write_file", { path: "$/run.sh", data: [35, 33], mode: 0o755 }],
  ["stat of the script", "plugin:fs|stat", { path: "$/run.sh" }],
  ["write_file without a mode over the script", "plugin:fs|write_file", { path: "$/run.sh", data: [35, 33, 10] }],
  ["lstat of the script written again", "plugin:fs|lstat", { path: "$/run.sh" }],
  ["write_file with a set-id mode", "plugin:fs|write_file", { path: "$/run.sh", data: [1], mode: 0o4755 }],
  ["write_file with a group-writable mode", "plugin:fs|write_file", { path: "$/new.sh", data: [1], mode: 0o775 }],
  ["write_file with a mode as text", "plugin:fs|write_file", { path: "$/new.sh", data: [1], mode: "0755" }],
  ["exists after the refused modes", "plugin:fs|exists", { path: "$/new.sh" }],
  ["read_file after the refused modes", "plugin:fs|read_file", { path: "$/run.sh" }],
  ["copy_file of the script", "plugin:fs|copy_file", { fromPath: "$/run.sh", toPath: "$/copy.sh" }],
  ["stat of the copy", "plugin:fs|stat", { path: "$/copy.sh" }],
  ["write_file of a plain mode", "plugin:fs|write_file", { path: "$/run.sh", data: [35], mode: 0o644 }],
  ["stat of the plain file", "plugin:fs|stat", { path: "$/run.sh" }],
  ["remove of the copy", "plugin:fs|remove", { path: "$/copy.sh" }],
  ["write_text_file where the copy was", "plugin:fs|write_text_file", { path: "$/copy.sh", data: "x" }],
  ["stat of the new file", "plugin:fs|stat", { path: "$/copy.sh" }],
  ["remove_diagnostic_probe", "remove_diagnostic_probe", { path: "$/tarnix-diag-1700000000000.tmp" }],
  ["exists after remove_diagnostic_probe", "plugin:fs|exists", { path: "$/tarnix-diag-1700000000000.tmp" }],
  ["remove_diagnostic_probe in the data folder", "remove_diagnostic_probe", { path: "@/tarnix-diag-1700000000000.tmp" }],
  ["exists of the data folder's probe", "plugin:fs|exists", { path: "@/tarnix-diag-1700000000000.tmp" }],
  ["remove_diagnostic_probe of a missing one", "remove_diagnostic_probe", { path: "$/tarnix-diag-1.tmp" }],
  ["remove_diagnostic_probe of another name", "remove_diagnostic_probe", { path: "$/a.txt" }],
  ["remove_diagnostic_probe of a path that climbs", "remove_diagnostic_probe", { path: "$/x/../tarnix-diag-1.tmp" }],
  ["an unknown command", "no_such_command", { path: "$/a.txt" }],
  ["an unknown command of a plugin", "plugin:fs|no_such_command", { path: "$/a.txt" }],
];

function withRoot(value: unknown, side: Side): unknown {
  if (typeof value === "string") return value.startsWith("@/") ? side.appData + value.slice(1) : value.replace("$", side.root);
  if (Array.isArray(value)) return value.map((v) => withRoot(v, side));
  if (value && typeof value === "object") {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, withRoot(v, side)]));
  }
  return value;
}

function outcomeOf(value: unknown, root: string): Outcome {
  if (value instanceof Uint8Array) return { value: { bytes: [...value] } };
  if (Array.isArray(value)) {
    // A folder's entries come in the order the file system keeps.
    const names = (e: unknown) => String((e as { name?: unknown }).name);
    return { value: [...value].sort((a, b) => names(a).localeCompare(names(b))) };
  }
  if (value && typeof value === "object" && "entries" in value && "next" in value) {
    // read_dir_files: its sub-folders, too, come in the file system's order.
    const { entries, next } = value as { entries: Array<{ name: string }>; next: unknown };
    const sorted = [...entries].sort((a, b) => a.name.localeCompare(b.name));
    return { value: JSON.parse(JSON.stringify({ entries: sorted, next }).replaceAll(root, "<root>")) as unknown };
  }
  if (value && typeof value === "object" && "isFile" in value) {
    // Times and folder sizes are the file system's own (a birth time may be
    // missing); the rest is the contract.
    const { mtime, atime, birthtime, size, ...rest } = value as Record<string, unknown>;
    return {
      value: {
        ...rest,
        ...(rest.isFile ? { size } : {}),
        times: [typeof mtime, typeof atime, birthtime === null || typeof birthtime === "number"],
      },
    };
  }
  return { value: typeof value === "string" ? value.replaceAll(root, "<root>") : value };
}

function errorOf(reason: unknown, root: string): Outcome {
  const text = typeof reason === "string" ? reason : `not a string: ${String(reason)}`;
  return { error: text.replaceAll(root, "<root>") };
}

async function runSteps(side: Side): Promise<Array<[string, Outcome]>> {
  await side.invoke("plugin:fs|mkdir", { path: side.root, options: { recursive: true } });
  side.putBytes("bytes.bin", NOT_UTF8);
  const outcomes: Array<[string, Outcome]> = [];
  for (const [what, cmd, args] of STEPS) {
    let outcome: Outcome;
    try {
      const given = withRoot(args, side) as Record<string, unknown>;
      if (cmd === "make_link") side.putLink(given.path as string, given.target as string);
      outcome = outcomeOf(cmd === "make_link" ? null : await side.invoke(cmd, given), side.root);
    } catch (reason) {
      outcome = errorOf(reason, side.root);
    }
    outcomes.push([what, outcome]);
  }
  return outcomes;
}

// ------------------------------------------------------------------ the sides

function memorySide(): Side {
  const host = createMemoryHost();
  // The home folder its application data folder lies in.
  const root = `${APP_DATA.slice(0, APP_DATA.indexOf("/Library/"))}/.tarnix/contract`;
  return {
    invoke: (cmd, args) => host.invoke(cmd, args),
    root,
    appData: APP_DATA,
    putBytes: (relative, bytes) => host.files.set(`${root}/${relative}`, bytes),
    putLink: (path, target) => host.links.set(path, target),
  };
}

/** A client of the host's HTTP bridge that answers as the interface's bridge does. */
function bridgeClient(port: number, token: string): Invoke {
  return async (cmd, args = {}) => {
    const response = await fetch(`http://127.0.0.1:${port}/ipc/${encodeURIComponent(cmd)}`, {
      method: "POST",
      headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json", "Tarnix-Window": "main" },
      body: JSON.stringify(args),
    });
    const type = response.headers.get("Content-Type")?.split(";")[0]?.trim().toLowerCase();
    if (response.status === 200 && type === "application/octet-stream") {
      return new Uint8Array(await response.arrayBuffer());
    }
    const text = await response.text();
    if (response.status !== 200) throw text;
    return text === "" ? undefined : JSON.parse(text);
  };
}

let host: ChildProcess | undefined;
let home: string | undefined;

async function realSide(): Promise<Side> {
  home = mkdtempSync(path.join(tmpdir(), "tarnix-contract-"));
  // A fixed umask, so the modes of new files are the host's own.
  const child = spawn("sh", ["-c", 'umask 022 && exec "$0" "$@"', HOST_BIN, "--serve", "--port", "0"], {
    env: { ...process.env, HOME: home },
    stdio: ["ignore", "pipe", "pipe"],
  });
  host = child;
  const errors: string[] = [];
  child.stderr?.on("data", (chunk: Buffer) => errors.push(chunk.toString()));
  const [port, token] = await new Promise<[number, string]>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no TARNIX_SERVE line within 20 s: ${errors.join("")}`)), 20000);
    child.once("exit", (code) => reject(new Error(`the host exited (${code}) before serving: ${errors.join("")}`)));
    createInterface({ input: child.stdout! }).on("line", (line) => {
      const m = SERVE_LINE.exec(line);
      if (!m) return;
      clearTimeout(timer);
      resolve([Number(m[1]), m[2] ?? ""]);
    });
  });
  const root = path.join(home, ".tarnix", "contract");
  return {
    invoke: bridgeClient(port, token),
    root,
    appData: path.join(home, "Library", "Application Support", "com.tarnix.app"),
    putBytes: (relative, bytes) => writeFileSync(path.join(root, relative), bytes),
    putLink: (at, target) => symlinkSync(target, at),
  };
}

// ------------------------------------------------------------------ the test

const hostThere = existsSync(HOST_BIN);

describe.skipIf(!hostThere && !HOST_REQUIRED)("the in-memory host against the real host", () => {
  let memory: Array<[string, Outcome]>;
  let real: Array<[string, Outcome]>;

  beforeAll(async () => {
    if (!hostThere) throw new Error(`the host binary ${HOST_BIN} does not exist: build first`);
    memory = await runSteps(memorySide());
    real = await runSteps(await realSide());
  }, 60000);

  afterAll(async () => {
    if (host && host.exitCode === null) {
      const exited = new Promise((resolve) => host!.once("exit", resolve));
      host.kill("SIGTERM");
      await exited;
    }
    if (home) rmSync(home, { recursive: true, force: true });
  });

  it.each(STEPS.map(([what], i) => [what, i] as const))("%s", (_what, i) => {
    expect(memory[i]).toEqual(real[i]);
  });
});
