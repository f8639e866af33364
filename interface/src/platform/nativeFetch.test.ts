import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("./bridge", () => ({ invoke: vi.fn() }));

import { invoke } from "./bridge";

type NativeFetchModule = typeof import("./nativeFetch");
type HttpPluginModule = typeof import("./httpPlugin");

interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

interface HostScript {
  status?: number;
  statusText?: string;
  url?: string;
  headers?: [string, string][];
  /** The body bytes that come with the head, and whether they are the whole body (default: none; whole without reads). */
  first?: number[];
  firstEnds?: boolean;
  /** What each fetch_read_body answers, in order: bytes and flag, an error text, or a promise of either. */
  reads?: (number[] | Uint8Array | string | Promise<number[]>)[];
  /** Held until resolved: the answer of fetch_start. */
  startAnswer?: Promise<unknown>;
  startError?: string;
}

const BODY_ID = 8;

/** fetch_start's answer: head length (4 bytes, big-endian), head JSON, body bytes, end flag. */
function startReply(head: Record<string, unknown>, first: number[], ends: boolean): Uint8Array {
  const text = new TextEncoder().encode(JSON.stringify(head));
  const out = new Uint8Array(4 + text.length + first.length + 1);
  new DataView(out.buffer).setUint32(0, text.length);
  out.set(text, 4);
  out.set(first, 4 + text.length);
  out[out.length - 1] = ends ? 1 : 0;
  return out;
}

/** The host side of the plugin's commands, recording every call. */
function fakeHost(script: HostScript = {}): Call[] {
  const calls: Call[] = [];
  const reads = [...(script.reads ?? [[1]])];
  vi.mocked(invoke).mockImplementation(async (cmd: string, args?: Record<string, unknown>) => {
    calls.push({ cmd, args: args ?? {} });
    switch (cmd) {
      case "plugin:http|fetch_start": {
        if (script.startAnswer) await script.startAnswer;
        if (script.startError) throw script.startError;
        const head = {
          status: script.status ?? 200,
          statusText: script.statusText ?? "OK",
          url: script.url ?? "http://127.0.0.1:8080/final",
          headers: script.headers ?? [],
          rid: BODY_ID,
        };
        return startReply(head, script.first ?? [], script.firstEnds ?? script.reads === undefined) as never;
      }
      case "plugin:http|fetch_read_body": {
        const next = reads.shift() ?? [1];
        const value = await next;
        if (typeof value === "string") throw value;
        return Uint8Array.from(value) as never;
      }
      default:
        return null as never;
    }
  });
  return calls;
}

const commands = (calls: Call[]) => calls.map((c) => c.cmd.replace("plugin:http|", ""));

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

/** Fresh modules, as on a page load; the plugin module may be replaced. */
async function load(pluginModule?: () => HttpPluginModule | Promise<HttpPluginModule>) {
  vi.resetModules();
  vi.doUnmock("./httpPlugin");
  if (pluginModule) vi.doMock("./httpPlugin", pluginModule);
  return (await import("./nativeFetch")) as NativeFetchModule;
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

beforeEach(() => {
  vi.mocked(invoke).mockReset();
});
afterEach(() => {
  vi.doUnmock("./httpPlugin");
});

describe("routing inside getNativeFetch", () => {
  it.each([
    { url: "http://localhost:11434/api/chat", local: true },
    { url: "http://127.0.0.1:8080/v1/chat/completions", local: true },
    { url: "https://localhost/", local: true },
    { url: "HTTP://LocalHost:3000/x", local: true },
    { url: "http://localhost:11434", local: false },
    { url: "http://127.0.0.1", local: false },
    { url: "http://[::1]:8080/", local: false },
    { url: "http://localhost.example.com/", local: false },
    { url: "http://127.0.0.10/", local: false },
    { url: "ftp://localhost/", local: false },
    { url: "https://api.example.com/v1/messages", local: false },
  ])("$url → local: $local", async ({ url, local }) => {
    const pluginFetch = vi.fn(async () => new Response("from the plugin"));
    const calls = fakeHost();
    const { getNativeFetch } = await load(() => ({ pluginFetch }));
    const fetchFn = await getNativeFetch();

    await fetchFn(url);
    expect(pluginFetch).toHaveBeenCalledTimes(local ? 0 : 1);
    expect(commands(calls)[0]).toBe(local ? "fetch_start" : undefined);
  });

  it.each([
    { kind: "a URL object", input: () => new URL("http://127.0.0.1:9/x") },
    { kind: "a request object", input: () => new Request("http://127.0.0.1:9/x") },
  ])("takes the address of $kind", async ({ input }) => {
    const pluginFetch = vi.fn(async () => new Response(""));
    const calls = fakeHost();
    const { getNativeFetch } = await load(() => ({ pluginFetch }));
    await (await getNativeFetch())(input());
    expect(pluginFetch).not.toHaveBeenCalled();
    expect((calls[0]?.args.clientConfig as { url: string }).url).toBe("http://127.0.0.1:9/x");
  });

  it("hands a public address to the plugin's fetch with the caller's arguments untouched", async () => {
    const pluginFetch = vi.fn(async (_input: RequestInfo | URL, _init?: RequestInit) => new Response(""));
    fakeHost();
    const { getNativeFetch } = await load(() => ({ pluginFetch }));
    const init = { method: "POST", headers: { Origin: "https://x", Host: "h", "X-Api-Key": "k" }, body: "{}" };
    await (await getNativeFetch())("https://api.example.com/v1", init);
    expect(pluginFetch).toHaveBeenCalledWith("https://api.example.com/v1", init);
    expect(pluginFetch.mock.calls[0]?.[1]).toBe(init);
  });

  it("is made once: every call yields the same promise", async () => {
    const { getNativeFetch, nativeFetchNamespace } = await load(() => ({ pluginFetch: vi.fn() }));
    const first = getNativeFetch();
    expect(getNativeFetch()).toBe(first);
    expect(nativeFetchNamespace.getNativeFetch()).toBe(first);
  });

  it("falls back to the web view's fetch when the plugin module cannot be loaded, for good", async () => {
    const windowFetch = vi.fn(async () => new Response("from the web view"));
    vi.stubGlobal("fetch", windowFetch);
    const calls = fakeHost();
    const { getNativeFetch } = await load(() => {
      throw new Error("chunk failed to load");
    });
    const fetchFn = await getNativeFetch();
    const response = await fetchFn("http://127.0.0.1:8080/local");
    expect(await response.text()).toBe("from the web view");
    expect(windowFetch).toHaveBeenCalledWith("http://127.0.0.1:8080/local");
    expect(calls).toEqual([]);
    expect(await getNativeFetch()).toBe(fetchFn);
  });
});

describe("nativeFetch requests", () => {
  it("sends method, address, headers and body as the plugin takes them", async () => {
    const calls = fakeHost();
    const { nativeFetch } = await load();
    await nativeFetch("http://127.0.0.1:8080/v1/chat", {
      method: "patch",
      headers: { Origin: "http://127.0.0.1:5173", Host: "127.0.0.1", Referer: "x", "X-Api-Key": "k", "Content-Type": "application/json" },
      body: '{"q":"é"}',
    });
    expect(calls).toEqual([
      {
        cmd: "plugin:http|fetch_start",
        args: {
          clientConfig: {
            method: "patch",
            url: "http://127.0.0.1:8080/v1/chat",
            headers: [
              ["x-api-key", "k"],
              ["content-type", "application/json"],
            ],
            data: new Uint8Array([123, 34, 113, 34, 58, 34, 0xc3, 0xa9, 34, 125]),
          },
          key: expect.any(String),
        },
      },
    ]);
  });

  it.each([
    { kind: "a headers object", headers: () => new Headers({ ORIGIN: "o", "X-A": "1" }) },
    { kind: "a list of pairs", headers: () => [["Origin", "o"], ["X-A", "1"]] as [string, string][] },
    { kind: "a plain object", headers: () => ({ origin: "o", "X-A": 1 as unknown as string }) },
  ])("reads headers from $kind, lower-cased, as text", async ({ headers }) => {
    const calls = fakeHost();
    const { nativeFetch } = await load();
    await nativeFetch("http://localhost:1/x", { headers: headers() });
    expect((calls[0]?.args.clientConfig as { headers: unknown }).headers).toEqual([["x-a", "1"]]);
  });

  it.each([
    { kind: "no body", body: undefined, data: null },
    { kind: "a null body", body: null, data: null },
    { kind: "a text", body: "hé", data: [104, 0xc3, 0xa9] },
    { kind: "a byte array", body: new Uint8Array([0, 255, 7]), data: [0, 255, 7] },
    { kind: "a view into a larger buffer", body: new Uint8Array([9, 1, 2, 9]).subarray(1, 3), data: [1, 2] },
    { kind: "an array buffer", body: new Uint8Array([3, 4]).buffer, data: [3, 4] },
    { kind: "search parameters", body: new URLSearchParams({ a: "1 2" }), data: [...new TextEncoder().encode("a=1+2")] },
    { kind: "a blob", body: new Blob(["ab"]), data: [97, 98] },
  ])("encodes $kind", async ({ body, data }) => {
    const calls = fakeHost();
    const { nativeFetch } = await load();
    await nativeFetch("http://localhost:1/x", { method: "POST", body: body as BodyInit | null | undefined });
    const sent = (calls[0]?.args.clientConfig as { data: Uint8Array | null }).data;
    expect(sent === null ? null : Array.from(sent)).toEqual(data);
    if (sent !== null) expect(sent).toBeInstanceOf(Uint8Array);
  });

  it("sends the body's bytes as they are, not tied to the caller's buffer", async () => {
    const calls = fakeHost();
    const { nativeFetch } = await load();
    const all = Uint8Array.from({ length: 256 }, (_, i) => i);
    await nativeFetch("http://localhost:1/x", { method: "POST", body: all });
    all.fill(0);
    const sent = (calls[0]?.args.clientConfig as { data: Uint8Array }).data;
    expect(Array.from(sent)).toEqual(Array.from({ length: 256 }, (_, i) => i));
  });

  it("sends form data as multipart with its boundary", async () => {
    const calls = fakeHost();
    const { nativeFetch } = await load();
    const form = new FormData();
    form.append("field", "value");
    await nativeFetch("http://localhost:1/upload", { method: "POST", body: form });
    const config = calls[0]?.args.clientConfig as { headers: [string, string][]; data: Uint8Array };
    const contentType = config.headers.find(([name]) => name === "content-type")?.[1] ?? "";
    expect(contentType).toMatch(/^multipart\/form-data; boundary=/);
    const text = new TextDecoder().decode(Uint8Array.from(config.data));
    expect(text).toContain(contentType.split("boundary=")[1]);
    expect(text).toContain('name="field"');
    expect(text).toContain("value");
  });

  it("ignores a request object's own method, headers and body", async () => {
    const calls = fakeHost();
    const { nativeFetch } = await load();
    const request = new Request("http://localhost:1/x", { method: "PUT", headers: { "X-A": "1" }, body: "b" });
    await nativeFetch(request);
    expect(calls[0]?.args.clientConfig).toEqual({ method: "GET", url: "http://localhost:1/x", headers: [], data: null });
  });
});

describe("nativeFetch responses", () => {
  it("builds a standard response: status, status text, final address, headers, streamed body", async () => {
    fakeHost({
      status: 201,
      statusText: "Created",
      url: "http://127.0.0.1:8080/after-redirect",
      headers: [
        ["Content-Type", "text/event-stream"],
        ["X-Multi", "a"],
        ["X-Multi", "b"],
      ],
      reads: [[100, 97, 0], [116, 97, 0], [1]],
    });
    const { nativeFetch } = await load();
    const response = await nativeFetch("http://127.0.0.1:8080/start");
    expect(response.status).toBe(201);
    expect(response.ok).toBe(true);
    expect(response.statusText).toBe("Created");
    expect(response.url).toBe("http://127.0.0.1:8080/after-redirect");
    expect(response.headers.get("content-type")).toBe("text/event-stream");
    expect(response.headers.get("x-multi")).toBe("a, b");
    expect(await response.text()).toBe("data");
  });

  it("reads the next piece while the consumer holds one, and hands on the pieces in order", async () => {
    const second = deferred<number[]>();
    const calls = fakeHost({ first: [1, 2], reads: [second.promise, [4, 1]] });
    const { nativeFetch } = await load();
    const response = await nativeFetch("http://localhost:1/stream");
    await flush();
    // The piece that came with the head waits: nothing more is read yet.
    expect(commands(calls)).toEqual(["fetch_start"]);
    const reader = response.body!.getReader();
    expect(Array.from((await reader.read()).value!)).toEqual([1, 2]);
    await flush();
    // The consumer has a piece; the next one is on its way (only one).
    expect(commands(calls)).toEqual(["fetch_start", "fetch_read_body"]);
    second.resolve([3, 0]);
    await flush();
    expect(commands(calls)).toEqual(["fetch_start", "fetch_read_body"]);
    const pieces: number[][] = [];
    for (let r = await reader.read(); !r.done; r = await reader.read()) pieces.push(Array.from(r.value));
    expect(pieces).toEqual([[3], [4]]);
    expect(calls.slice(1).map((c) => c.args.rid)).toEqual([BODY_ID, BODY_ID]);
  });

  it("reads one piece ahead of the consumer and no more", async () => {
    const calls = fakeHost({ reads: Array.from({ length: 10 }, () => [7, 0]) });
    const { nativeFetch } = await load();
    const response = await nativeFetch("http://localhost:1/stream");
    for (let i = 0; i < 5; i++) await flush();
    const reads = () => commands(calls).filter((c) => c === "fetch_read_body").length;
    expect(reads()).toBe(1);
    const reader = response.body!.getReader();
    expect(await reader.read()).toEqual({ done: false, value: new Uint8Array([7]) });
    for (let i = 0; i < 5; i++) await flush();
    expect(reads()).toBe(2);
  });

  it("a small body that comes whole with the head needs no read", async () => {
    const calls = fakeHost({ first: [111, 107], firstEnds: true });
    const { nativeFetch } = await load();
    const response = await nativeFetch("http://localhost:1/x");
    expect(await response.text()).toBe("ok");
    expect(commands(calls)).toEqual(["fetch_start"]);
  });

  it("has an empty body when the first read is only the end flag", async () => {
    fakeHost({ reads: [[1]] });
    const { nativeFetch } = await load();
    const response = await nativeFetch("http://localhost:1/x");
    expect(response.body).not.toBeNull();
    expect(await response.text()).toBe("");
  });

  it("delivers the last bytes that come with the end flag", async () => {
    fakeHost({ reads: [[65, 0], [66, 67, 1]] });
    const { nativeFetch } = await load();
    expect(await (await nativeFetch("http://localhost:1/x")).text()).toBe("ABC");
  });

  it.each([101, 103, 204, 205, 304])("a %i response has a null body and the host's body is let go", async (status) => {
    const calls = fakeHost({ status, firstEnds: false });
    const { nativeFetch } = await load();
    const response = await nativeFetch("http://localhost:1/x");
    expect(response.status).toBe(status);
    expect(response.body).toBeNull();
    expect(calls.slice(1)).toEqual([{ cmd: "plugin:http|fetch_cancel_body", args: { rid: BODY_ID } }]);
  });

  it("passes HTTP error statuses as ordinary responses", async () => {
    fakeHost({ status: 500, statusText: "Internal Server Error", reads: [[111, 111, 112, 115, 0], [1]] });
    const { nativeFetch } = await load();
    const response = await nativeFetch("http://localhost:1/x");
    expect(response.ok).toBe(false);
    expect(await response.text()).toBe("oops");
  });
});

describe("nativeFetch failures and cancelling", () => {
  it("rejects an already aborted signal before any command", async () => {
    const calls = fakeHost();
    const { nativeFetch } = await load();
    const controller = new AbortController();
    controller.abort();
    await expect(nativeFetch("http://localhost:1/x", { signal: controller.signal })).rejects.toThrow(
      new Error("Request cancelled"),
    );
    expect(calls).toEqual([]);
  });

  it("an abort while waiting for the response head rejects at once and aborts the request by its key", async () => {
    const startAnswer = deferred<void>();
    const calls = fakeHost({ startAnswer: startAnswer.promise, reads: [] });
    const { nativeFetch } = await load();
    const controller = new AbortController();
    const result = nativeFetch("http://localhost:1/x", { signal: controller.signal });
    await flush();
    controller.abort();
    await expect(result).rejects.toThrow("Request cancelled");
    expect(commands(calls)).toEqual(["fetch_start", "fetch_abort"]);
    expect(calls[1]?.args).toEqual({ key: calls[0]?.args.key });
    // A head that crossed the abort has its body let go of.
    startAnswer.resolve();
    await flush();
    expect(calls.slice(2)).toEqual([{ cmd: "plugin:http|fetch_cancel_body", args: { rid: BODY_ID } }]);
  });

  it("gives every request its own key", async () => {
    const calls = fakeHost();
    const { nativeFetch } = await load();
    await Promise.all([nativeFetch("http://localhost:1/a"), nativeFetch("http://localhost:1/b")]);
    const keys = calls.map((c) => c.args.key);
    expect(new Set(keys).size).toBe(2);
  });

  it("an abort while the body streams errors the stream and cancels request and body", async () => {
    const pending = deferred<number[]>();
    const calls = fakeHost({ reads: [[104, 0], pending.promise] });
    const { nativeFetch } = await load();
    const controller = new AbortController();
    const response = await nativeFetch("http://localhost:1/x", { signal: controller.signal });
    const reader = response.body!.getReader();
    await reader.read();
    const next = reader.read();
    await flush();
    controller.abort();
    await expect(next).rejects.toThrow("Request cancelled");
    expect(calls.slice(2)).toEqual(
      expect.arrayContaining([
        { cmd: "plugin:http|fetch_abort", args: { key: calls[0]?.args.key } },
        { cmd: "plugin:http|fetch_cancel_body", args: { rid: BODY_ID } },
      ]),
    );
    pending.resolve([105, 0]); // a late answer changes nothing
    await flush();
  });

  it("an abort after the body has ended does nothing", async () => {
    const calls = fakeHost({ reads: [[104, 0], [1]] });
    const { nativeFetch } = await load();
    const controller = new AbortController();
    const response = await nativeFetch("http://localhost:1/x", { signal: controller.signal });
    expect(await response.text()).toBe("h");
    controller.abort();
    await flush();
    expect(commands(calls)).toEqual(["fetch_start", "fetch_read_body", "fetch_read_body"]);
  });

  it("a failed read errors the stream with the host's text and cancels the body", async () => {
    const calls = fakeHost({ reads: [[104, 0], "error sending request: Connection reset by peer"] });
    const { nativeFetch } = await load();
    const reader = (await nativeFetch("http://localhost:1/x")).body!.getReader();
    await reader.read();
    await expect(reader.read()).rejects.toBe("error sending request: Connection reset by peer");
    expect(calls.at(-1)).toEqual({ cmd: "plugin:http|fetch_cancel_body", args: { rid: BODY_ID } });
  });

  it("a consumer that cancels the stream cancels the body", async () => {
    const calls = fakeHost({ reads: [[104, 0]] });
    const { nativeFetch } = await load();
    const response = await nativeFetch("http://localhost:1/x");
    const reader = response.body!.getReader();
    await reader.read();
    await reader.cancel();
    expect(calls.at(-1)).toEqual({ cmd: "plugin:http|fetch_cancel_body", args: { rid: BODY_ID } });
  });

  it("a refused send rejects with the command's text", async () => {
    fakeHost({ startError: "url not allowed on the configured scope: http://localhost:1/x" });
    const { nativeFetch } = await load();
    await expect(nativeFetch("http://localhost:1/x")).rejects.toBe(
      "url not allowed on the configured scope: http://localhost:1/x",
    );
  });
});

describe("the plugin's own fetch", () => {
  it("sends the caller's headers as they are", async () => {
    const calls = fakeHost();
    await load();
    const { pluginFetch } = await import("./httpPlugin");
    await pluginFetch("https://api.example.com/v1", {
      method: "POST",
      headers: { Origin: "https://app", "X-Api-Key": "k" },
      body: "{}",
    });
    expect(calls[0]?.args.clientConfig).toEqual({
      method: "POST",
      url: "https://api.example.com/v1",
      headers: [
        ["Origin", "https://app"],
        ["X-Api-Key", "k"],
      ],
      data: new Uint8Array([123, 125]),
    });
  });

  it("takes method, headers and body from a request object", async () => {
    const calls = fakeHost({ reads: [[111, 107, 0], [1]] });
    await load();
    const { pluginFetch } = await import("./httpPlugin");
    const response = await pluginFetch(
      new Request("https://api.example.com/v1", { method: "PUT", headers: { "x-a": "1" }, body: "b" }),
    );
    const config = calls[0]?.args.clientConfig as { method: string; headers: [string, string][]; data: Uint8Array };
    expect(config.method).toBe("PUT");
    expect(config.headers).toContainEqual(["x-a", "1"]);
    expect(Array.from(config.data)).toEqual([98]);
    expect(await response.text()).toBe("ok");
  });
});

describe("the address policy", () => {
  const clientConfigOf = (calls: Call[]) => calls.find((c) => c.cmd === "plugin:http|fetch_start")?.args.clientConfig;

  it.each([
    { url: "http://127.0.0.1:8080/x", policy: { allowPrivateNetworks: false } },
    { url: "http://127.0.0.1:8080/x", policy: { allowPrivateNetworks: true } },
    { url: "https://example.com/page", policy: { allowPrivateNetworks: false } },
    { url: "https://example.com/page", policy: { allowPrivateNetworks: true } },
    { url: "http://127.0.0.1:8080/x", policy: undefined },
    { url: "https://example.com/page", policy: undefined },
  ])("reaches the host's client config: $url with $policy", async ({ url, policy }) => {
    const calls = fakeHost();
    const { getNativeFetch } = await load();
    const fetchFn = await getNativeFetch();
    await fetchFn(url, policy ? { addressPolicy: policy } : {});
    const config = clientConfigOf(calls) as Record<string, unknown>;
    expect(config.url).toBe(url);
    if (policy) expect(config.addressPolicy).toEqual(policy);
    else expect(config).not.toHaveProperty("addressPolicy");
  });

  it("takes only the policy's own setting into the client config", async () => {
    const calls = fakeHost();
    const { getNativeFetch } = await load();
    const policy = { allowPrivateNetworks: false, extra: "not sent" } as { allowPrivateNetworks: boolean };
    await (await getNativeFetch())("https://example.com/", { addressPolicy: policy });
    expect((clientConfigOf(calls) as Record<string, unknown>).addressPolicy).toEqual({ allowPrivateNetworks: false });
  });

  it.each(["http://127.0.0.1:8080/x", "https://example.com/page"])(
    "a refusal of %s rejects with an Error carrying the host's text",
    async (url) => {
      const refusal =
        "error sending request: the address policy refused a connection to 10.0.0.1: a private network address, " +
        "and this request does not allow private networks";
      fakeHost({ startError: refusal });
      const { getNativeFetch } = await load();
      const result = (await getNativeFetch())(url, { addressPolicy: { allowPrivateNetworks: false } });
      await expect(result).rejects.toBeInstanceOf(Error);
      await expect(result).rejects.toThrow(refusal);
    },
  );

  it("is refused, not sent unchecked, when only the web view's fetch is there", async () => {
    const windowFetch = vi.fn(async () => new Response("from the web view"));
    vi.stubGlobal("fetch", windowFetch);
    const calls = fakeHost();
    const { getNativeFetch } = await load(() => {
      throw new Error("chunk failed to load");
    });
    const fetchFn = await getNativeFetch();
    await expect(fetchFn("https://example.com/", { addressPolicy: { allowPrivateNetworks: true } })).rejects.toThrow(
      "the address policy cannot be enforced",
    );
    expect(windowFetch).not.toHaveBeenCalled();
    expect(calls).toEqual([]);
  });
});

describe("test hooks", () => {
  type BenchWindow = { __tarnixBench?: Record<string, unknown> };
  const page = () => window as unknown as BenchWindow;
  afterEach(() => {
    delete page().__tarnixBench;
    window.history.replaceState(null, "", "/");
  });

  async function loadHooks(search: string) {
    window.history.replaceState(null, "", `/index.html${search}`);
    vi.resetModules();
    await import("./testHooks");
    return (await import("./nativeFetch")).getNativeFetch;
  }

  it("with bench=1, getNativeFetch joins the hooks already there and survives a new object", async () => {
    const invokeHook = vi.fn();
    page().__tarnixBench = { invoke: invokeHook };
    const getNativeFetch = await loadHooks("?bench=1");
    expect(page().__tarnixBench).toEqual({ invoke: invokeHook, getNativeFetch });

    const later = vi.fn();
    page().__tarnixBench = { invoke: later };
    expect(page().__tarnixBench).toEqual({ invoke: later, getNativeFetch });
  });

  it("without bench=1 there are no hooks", async () => {
    await loadHooks("?other=1");
    expect(page().__tarnixBench).toBeUndefined();
  });
});

describe("the rest of a body on the serve transport", () => {
  const pageFetch = vi.fn<typeof fetch>();
  beforeEach(() => {
    window.__TARNIX_INTERNALS__ = { transport: "serve", label: "side" } as unknown as typeof window.__TARNIX_INTERNALS__;
    vi.stubGlobal("fetch", pageFetch);
    pageFetch.mockReset();
  });
  afterEach(() => {
    delete window.__TARNIX_INTERNALS__;
    vi.unstubAllGlobals();
  });

  it("comes as one streamed answer of the body's route, for this window, after the first bytes", async () => {
    const calls = fakeHost({ first: [1, 2], firstEnds: false, reads: [] });
    pageFetch.mockResolvedValue(new Response(new Uint8Array([3, 4, 5])));
    const { nativeFetch } = await load();
    const response = await nativeFetch("http://127.0.0.1:9/x");
    expect([...new Uint8Array(await response.arrayBuffer())]).toEqual([1, 2, 3, 4, 5]);
    expect(pageFetch).toHaveBeenCalledTimes(1);
    const [url, init] = pageFetch.mock.calls[0] ?? [];
    expect(url).toBe(`/ipc-body/${BODY_ID}`);
    expect(init?.headers).toEqual({ "Tarnix-Window": "side" });
    expect(commands(calls)).toEqual(["fetch_start"]);
  });

  it.each([
    { kind: "a refused answer", answer: () => new Response("not yours", { status: 404 }), error: "not yours" },
    { kind: "a cut-short answer", answer: () => new Response(new ReadableStream({ pull: (c) => c.error(new TypeError("network error")) })), error: "network error" },
  ])("errors the page's stream on $kind", async ({ answer, error }) => {
    fakeHost({ first: [1], firstEnds: false, reads: [] });
    pageFetch.mockResolvedValue(answer());
    const { nativeFetch } = await load();
    const response = await nativeFetch("http://127.0.0.1:9/x");
    const reader = (response.body as ReadableStream<Uint8Array>).getReader();
    expect([...((await reader.read()).value ?? [])]).toEqual([1]);
    await expect(reader.read()).rejects.toSatisfy((reason: unknown) => String(reason).includes(error));
  });

  it("is never asked for when the body came whole with the head", async () => {
    fakeHost({ first: [1, 2], firstEnds: true });
    const { nativeFetch } = await load();
    expect(await (await nativeFetch("http://127.0.0.1:9/x")).text()).toBe("\u0001\u0002");
    expect(pageFetch).not.toHaveBeenCalled();
  });
});
