import { afterEach, describe, expect, it, vi } from "vitest";
import type { TarnixEvent } from "./bridge";
import type { DesktopRequest, TarnixInternals, Transport } from "./internals";

type Bridge = typeof import("./bridge");
type Envelope = { ok: true; value: unknown } | { ok: false; error: string };
type Answer = (cmd: string, args: Record<string, unknown>) => Envelope;
interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

/** Loads a fresh copy of the bridge, as a page load does, with these internals. */
async function loadBridge(internals?: Partial<TarnixInternals>): Promise<Bridge> {
  vi.resetModules();
  if (internals) {
    window.__TARNIX_INTERNALS__ = {
      transport: "desktop",
      label: "main",
      os: { platform: "macos" },
      ...internals,
    };
  }
  return import("./bridge");
}

type PostMessage = (request: DesktopRequest) => Promise<unknown>;
/** What WebKit offers a page when a message handler is registered in its world. */
type WindowWithWebKit = Window & { webkit?: { messageHandlers?: { tarnix?: { postMessage: PostMessage } } } };
const relays: ((event: Event) => void)[] = [];

/**
 * The desktop host's script world: its relay hears "tarnix:request" on the
 * window (the id, a line break, the request's JSON text), cancels it, and
 * answers with "tarnix:reply" (the id, a line break, then the text WebKit's
 * message handler, here `postMessage` of the parsed request, replied, or
 * {ok: false, error} with the text of its failure).
 */
function bridgeWorld(postMessage: PostMessage): void {
  const relay = (event: Event) => {
    const detail = (event as CustomEvent<unknown>).detail;
    if (typeof detail !== "string") return;
    const cut = detail.indexOf("\n");
    const id = detail.slice(0, cut);
    event.preventDefault();
    const answer = (text: string) =>
      window.dispatchEvent(new CustomEvent("tarnix:reply", { detail: `${id}\n${text}` }));
    postMessage(JSON.parse(detail.slice(cut + 1)) as DesktopRequest).then(
      (reply) => answer(typeof reply === "string" ? reply : JSON.stringify(reply)),
      (reason: unknown) =>
        answer(JSON.stringify({ ok: false, error: reason instanceof Error ? reason.message : String(reason) })),
    );
  };
  window.addEventListener("tarnix:request", relay);
  relays.push(relay);
}

/** The desktop host: WebKit's message handler, answering with JSON text. */
function desktopHost(answer: Answer) {
  const postMessage = vi.fn(async (request: DesktopRequest) =>
    JSON.stringify(answer(request.cmd, request.args)),
  );
  bridgeWorld(postMessage);
  return postMessage;
}

/** The serve host: POST /ipc/{cmd}, 200 with the JSON value or 500 with the error text. */
function serveHost(answer: Answer) {
  const fetchMock = vi.fn(async (url: string, init: RequestInit) => {
    const cmd = decodeURIComponent(url.slice("/ipc/".length));
    const reply = answer(cmd, JSON.parse(String(init.body)) as Record<string, unknown>);
    return reply.ok
      ? new Response(JSON.stringify(reply.value), { status: 200 })
      : new Response(reply.error, { status: 500 });
  });
  vi.stubGlobal("fetch", fetchMock);
  return fetchMock;
}

class FakeEventSource extends EventTarget {
  static opened: FakeEventSource[] = [];
  onmessage: ((message: MessageEvent<string>) => void) | null = null;
  constructor(readonly url: string) {
    super();
    FakeEventSource.opened.push(this);
    queueMicrotask(() => this.dispatchEvent(new Event("open")));
  }
  send(data: unknown): void {
    this.onmessage?.(new MessageEvent("message", { data: JSON.stringify(data) }));
  }
  close(): void {}
}

/** A host on either transport that records every command; event commands answer as the real one. */
function fakeHost(transport: Transport, answer?: (cmd: string) => Envelope | undefined) {
  const calls: Call[] = [];
  let nextListenerId = 7;
  const recordingAnswer: Answer = (cmd, args) => {
    calls.push({ cmd, args });
    const custom = answer?.(cmd);
    if (custom) return custom;
    if (cmd === "plugin:event|listen") return { ok: true, value: nextListenerId++ };
    return { ok: true, value: null };
  };
  if (transport === "desktop") desktopHost(recordingAnswer);
  else serveHost(recordingAnswer);
  FakeEventSource.opened = [];
  vi.stubGlobal("EventSource", FakeEventSource);
  const deliver = (event: string, payload: unknown) => {
    if (transport === "desktop") window.__TARNIX_INTERNALS__?.dispatch?.(event, payload);
    else for (const source of FakeEventSource.opened) source.send({ event, payload });
  };
  return { calls, deliver };
}

afterEach(() => {
  for (const relay of relays.splice(0)) window.removeEventListener("tarnix:request", relay);
  delete window.__TARNIX_INTERNALS__;
  delete (window as WindowWithWebKit).webkit;
  window.history.replaceState(null, "", "/");
});

describe("transport choice", () => {
  it.each([
    { why: "the host names desktop", internals: { transport: "desktop" }, webkit: true, used: "desktop" },
    { why: "the host names serve", internals: { transport: "serve" }, webkit: true, used: "serve" },
    { why: "no internals, even with a WebKit handler object", internals: undefined, webkit: true, used: "serve" },
    { why: "no internals, no WebKit handler", internals: undefined, webkit: false, used: "serve" },
  ] as const)("$why → $used", async ({ internals, webkit, used }) => {
    const postMessage = desktopHost(() => ({ ok: true, value: "from desktop" }));
    // A page outside the host tells the desktop by WebKit's handler object.
    if (webkit) (window as WindowWithWebKit).webkit = { messageHandlers: { tarnix: { postMessage } } };
    const fetchMock = serveHost(() => ({ ok: true, value: "from serve" }));
    const { invoke } = await loadBridge(internals);

    await expect(invoke<string>("greet", { name: "x" })).resolves.toBe(`from ${used}`);
    expect(postMessage).toHaveBeenCalledTimes(used === "desktop" ? 1 : 0);
    expect(fetchMock).toHaveBeenCalledTimes(used === "serve" ? 1 : 0);
  });
});

describe("desktop invoke", () => {
  it("hands {cmd, args} to the host's relay, args defaulting to {}", async () => {
    const postMessage = desktopHost(() => ({ ok: true, value: null }));
    const { invoke } = await loadBridge({ transport: "desktop" });

    await invoke("greet", { name: "Tarnix" });
    await invoke("app_version");

    expect(postMessage.mock.calls.map(([request]) => request)).toEqual([
      { cmd: "greet", args: { name: "Tarnix" } },
      { cmd: "app_version", args: {} },
    ]);
  });

  it("answers each of several calls in flight with its own reply", async () => {
    const answers: ((reply: string) => void)[] = [];
    bridgeWorld(() => new Promise((resolve) => answers.push(resolve)));
    const { invoke } = await loadBridge({ transport: "desktop" });
    const first = invoke("a");
    const second = invoke("b");
    await vi.waitFor(() => expect(answers).toHaveLength(2));
    answers[1]!('{"ok":true,"value":"second"}');
    answers[0]!('{"ok":true,"value":"first"}');
    await expect(Promise.all([first, second])).resolves.toEqual(["first", "second"]);
  });

  it("rejects when no relay hears the request", async () => {
    const { invoke } = await loadBridge({ transport: "desktop" });
    await expect(invoke("greet")).rejects.toBe("the Tarnix host bridge is not available in this page");
  });

  it.each([
    { reply: '{"ok":true,"value":{"items":[1,"two",null]}}', resolves: { items: [1, "two", null] } },
    { reply: '{"ok":true,"value":"Hello, Tarnix!"}', resolves: "Hello, Tarnix!" },
    { reply: '{"ok":true,"value":null}', resolves: null },
    { reply: '{"ok":false,"error":"path \\"/etc\\" is outside the allowed scope"}', rejects: 'path "/etc" is outside the allowed scope' },
    { reply: '{"ok":false,"error":"state not managed for field `secrets`"}', rejects: "state not managed for field `secrets`" },
    { reply: "<html>", rejects: "the host sent a reply that is not JSON: <html>" },
  ])("reply $reply", async ({ reply, resolves, rejects }) => {
    bridgeWorld(async () => reply);
    const { invoke } = await loadBridge({ transport: "desktop" });
    const result = invoke("cmd");
    if (rejects !== undefined) await expect(result).rejects.toBe(rejects);
    else await expect(result).resolves.toEqual(resolves);
  });

  it.each([
    { bytes: "BQD/AQ==", resolves: [5, 0, 255, 1] },
    { bytes: "", resolves: [] },
  ])("a reply {ok, bytes: $bytes} resolves with the decoded bytes", async ({ bytes, resolves }) => {
    bridgeWorld(async () => ({ ok: true, bytes }));
    const { invoke } = await loadBridge({ transport: "desktop" });
    const answer = await invoke<Uint8Array>("plugin:http|fetch_read_body", { rid: 2 });
    expect(answer).toBeInstanceOf(Uint8Array);
    expect([...answer]).toEqual(resolves);
  });

  it("bytes among the arguments go beside them as base64 text with their place", async () => {
    const postMessage = vi.fn(async (_request: DesktopRequest) => JSON.stringify({ ok: true, value: null }));
    bridgeWorld(postMessage);
    const { invoke } = await loadBridge({ transport: "desktop" });
    await invoke("plugin:http|fetch_start", { clientConfig: { url: "u", data: new Uint8Array([0, 128, 255]) }, key: "k" });
    const request = postMessage.mock.calls[0]![0];
    expect(request.args).toEqual({ clientConfig: { url: "u" }, key: "k" });
    expect(request.bytesAt).toEqual(["clientConfig", "data"]);
    expect(request.bytes).toBe("AID/");
  });

  it("a failing postMessage rejects with its message as text", async () => {
    bridgeWorld(() => Promise.reject(new Error("handler went away")));
    const { invoke } = await loadBridge({ transport: "desktop" });
    await expect(invoke("greet")).rejects.toBe("handler went away");
  });
});

describe("serve invoke", () => {
  it("POSTs the JSON arguments to /ipc/{cmd} with the window header", async () => {
    const fetchMock = serveHost(() => ({ ok: true, value: 3 }));
    const { invoke } = await loadBridge({ transport: "serve", label: "pet" });

    await expect(invoke("plugin:event|listen", { event: "a b" })).resolves.toBe(3);
    expect(fetchMock).toHaveBeenCalledWith("/ipc/plugin%3Aevent%7Clisten", {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/json", "Tarnix-Window": "pet" },
      body: '{"event":"a b"}',
    });
  });

  it.each([
    { status: 200, body: '{"greeting":"Hello"}', resolves: { greeting: "Hello" } },
    { status: 200, body: "null", resolves: null },
    { status: 500, body: "name must not be empty", rejects: "name must not be empty" },
    { status: 403, body: "forbidden", rejects: "forbidden" },
    { status: 404, body: 'unknown command "nope"', rejects: 'unknown command "nope"' },
  ])("status $status with $body", async ({ status, body, resolves, rejects }) => {
    vi.stubGlobal("fetch", async () => new Response(body, { status }));
    const { invoke } = await loadBridge({ transport: "serve" });
    const result = invoke("greet", { name: "" });
    if (rejects !== undefined) await expect(result).rejects.toBe(rejects);
    else await expect(result).resolves.toEqual(resolves);
  });

  it("an application/octet-stream answer resolves with its bytes", async () => {
    const bytes = new Uint8Array([0, 1, 127, 128, 255, 0]);
    vi.stubGlobal(
      "fetch",
      async () =>
        new Response(bytes, { status: 200, headers: { "Content-Type": "application/octet-stream" } }),
    );
    const { invoke } = await loadBridge({ transport: "serve" });
    const answer = await invoke<Uint8Array>("plugin:http|fetch_read_body", { rid: 2 });
    expect(answer).toBeInstanceOf(Uint8Array);
    expect([...answer]).toEqual([...bytes]);
  });

  const all256 = () => Uint8Array.from({ length: 256 }, (_, i) => i);

  it.each([
    { kind: "an argument", args: () => ({ path: "/a", data: all256() }), at: ["data"], rest: { path: "/a" } },
    {
      kind: "a nested member",
      args: () => ({ clientConfig: { url: "u", data: all256(), headers: [["a", "b"]] }, key: "k" }),
      at: ["clientConfig", "data"],
      rest: { clientConfig: { url: "u", headers: [["a", "b"]] }, key: "k" },
    },
  ])("bytes in $kind travel as the byte body after the argument text", async ({ args, at, rest }) => {
    const fetchMock = vi.fn(async (_url: string, _init: RequestInit) => new Response("null", { status: 200 }));
    vi.stubGlobal("fetch", fetchMock);
    const { invoke } = await loadBridge({ transport: "serve" });
    const given = args();
    await invoke("plugin:fs|write_file", given);

    const init = fetchMock.mock.calls[0]![1];
    const headers = init.headers as Record<string, string>;
    expect(headers["Content-Type"]).toBe("application/octet-stream");
    expect(JSON.parse(decodeURIComponent(headers["Tarnix-Bytes-At"]!))).toEqual(at);
    const body = new Uint8Array(await new Response(init.body).arrayBuffer());
    const length = Number(headers["Tarnix-Args-Length"]);
    expect(JSON.parse(new TextDecoder().decode(body.subarray(0, length)))).toEqual(rest);
    expect([...body.subarray(length)]).toEqual([...all256()]);
    // the caller's arguments keep their bytes
    expect(JSON.stringify(given)).toContain('"255":255');
  });

  it("a network failure rejects with its message as text", async () => {
    vi.stubGlobal("fetch", () => Promise.reject(new TypeError("Failed to fetch")));
    const { invoke } = await loadBridge({ transport: "serve" });
    await expect(invoke("greet")).rejects.toBe("Failed to fetch");
  });

  it("removes ?token= from the address and keeps the rest", async () => {
    window.history.replaceState(null, "", "/index.html?token=abc123&bench=1#top");
    await loadBridge({ transport: "serve" });
    expect(window.location.pathname + window.location.search + window.location.hash).toBe(
      "/index.html?bench=1#top",
    );
  });
});

describe.each(["desktop", "serve"] as const)("events over %s", (transport) => {
  it("listen → dispatch → handler; unlisten stops delivery and tells the host", async () => {
    const host = fakeHost(transport);
    const { listen } = await loadBridge({ transport, label: "cu-overlay" });
    const first: TarnixEvent<unknown>[] = [];
    const second: TarnixEvent<unknown>[] = [];

    const unlistenFirst = await listen("chat:delta", (e) => first.push(e));
    const unlistenSecond = await listen("chat:delta", (e) => second.push(e));
    expect(host.calls).toEqual([
      { cmd: "plugin:event|listen", args: { event: "chat:delta" } },
      { cmd: "plugin:event|listen", args: { event: "chat:delta" } },
    ]);

    host.deliver("chat:delta", { text: "Hel" });
    host.deliver("other-event", 1);
    unlistenFirst();
    unlistenFirst(); // a second call does nothing
    host.deliver("chat:delta", { text: "lo" });

    expect(first).toEqual([{ event: "chat:delta", payload: { text: "Hel" } }]);
    expect(second).toEqual([
      { event: "chat:delta", payload: { text: "Hel" } },
      { event: "chat:delta", payload: { text: "lo" } },
    ]);
    await vi.waitFor(() =>
      expect(host.calls.slice(2)).toEqual([
        { cmd: "plugin:event|unlisten", args: { event: "chat:delta", eventId: 7 } },
      ]),
    );
    unlistenSecond();
    host.deliver("chat:delta", { text: "!" });
    expect(second).toHaveLength(2);
    if (transport === "serve") {
      expect(FakeEventSource.opened.map((source) => source.url)).toEqual(["/events?label=cu-overlay"]);
    }
  });

  it("a refused listen rejects with the host's text and registers nothing", async () => {
    const host = fakeHost(transport, (cmd) =>
      cmd === "plugin:event|listen" ? { ok: false, error: "event name is not allowed" } : undefined,
    );
    const { listen } = await loadBridge({ transport });
    const handler = vi.fn();

    await expect(listen("bad name", handler)).rejects.toBe("event name is not allowed");
    host.deliver("bad name", 1);
    expect(handler).not.toHaveBeenCalled();
  });

  it.each([
    { call: (b: Bridge) => b.emit("settings-changed", { theme: "dark" }), sent: { cmd: "plugin:event|emit", args: { event: "settings-changed", payload: { theme: "dark" } } } },
    { call: (b: Bridge) => b.emit("ping"), sent: { cmd: "plugin:event|emit", args: { event: "ping", payload: null } } },
    { call: (b: Bridge) => b.emitTo("pet", "pet:mood", "happy"), sent: { cmd: "plugin:event|emit_to", args: { target: "pet", event: "pet:mood", payload: "happy" } } },
  ])("$sent.cmd $sent.args.event", async ({ call, sent }) => {
    const host = fakeHost(transport);
    const bridge = await loadBridge({ transport });
    await call(bridge);
    expect(host.calls).toEqual([sent]);
  });
});
