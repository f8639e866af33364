/**
 * A fetch-compatible function whose requests leave through the host's HTTP
 * plugin, and whose response bodies stream chunk by chunk as the host
 * receives them (model replies arrive as server-sent events through it).
 *
 * `getNativeFetch` yields a routing function: local addresses
 * (http(s)://localhost or 127.0.0.1, an optional port, then a slash) go to
 * `nativeFetch`, everything else to the plugin module's own fetch, loaded on
 * the first request. When that module cannot be loaded, the web view's own
 * fetch is the answer instead.
 *
 * The plugin's commands as used here: "plugin:http|fetch_start"
 * {clientConfig, key} sends the request and answers, in one round trip, with
 * bytes: the length of the head's JSON text (4 bytes, big-endian), the head
 * {status, statusText, url, headers, rid}, the body bytes that came with it
 * and a flag byte (1: that was the whole body). "plugin:http|fetch_abort"
 * {key} drops the request before its head is in. "plugin:http|fetch_read_body"
 * {rid} → the next bytes and a flag byte (1: the body ends with them);
 * "plugin:http|fetch_cancel_body" {rid} lets go of a body. The request body
 * travels as bytes (the bridge's byte body), not as a list of numbers.
 *
 * The host reads the response ahead of the page into a bounded buffer (4 MiB)
 * and hands over all it holds per read; the page reads one piece ahead of its
 * consumer, so the next piece is on its way while one is consumed. On the
 * serve transport the rest of the body comes instead as one streamed answer
 * of GET /ipc-body/{rid} (chunked, written as the transfer's bytes arrive; the
 * socket's back-pressure pauses the transfer); an upstream error cuts that
 * answer short, which errors the stream, and a cancelled stream closes its
 * connection, which cancels the body in the host. The desktop transport keeps
 * the piece reads.
 *
 * A request may carry an address policy (`init.addressPolicy`). The host then
 * checks every address the request connects to, after name resolution and
 * on every redirect: cloud metadata addresses (169.254.169.254,
 * 100.100.100.200, fd00:ec2::254) are refused always; unless
 * `allowPrivateNetworks` is set, so are loopback, link-local, private,
 * shared (100.64.0.0/10) and unspecified addresses, in every spelling. Such
 * a request goes direct (no proxy) and, when refused, rejects with an Error
 * that names the address and why; nothing is sent to that address. Without
 * a policy a request connects wherever its address leads.
 */

import { plugins } from "./generated/hostCommands";
import { currentLabel, internals } from "./internals";

/** Which addresses a request may connect to (checked by the host). */
export interface AddressPolicy {
  allowPrivateNetworks: boolean;
}

export type NativeFetchInit = RequestInit & { addressPolicy?: AddressPolicy };

export type FetchFunction = (input: RequestInfo | URL, init?: NativeFetchInit) => Promise<Response>;

/** A local address: scheme, localhost or 127.0.0.1, optional port, and a slash. */
const LOCAL_URL = /^https?:\/\/(?:localhost|127\.0\.0\.1)(?::\d+)?\//i;

/** Statuses whose responses carry no body. */
const NULL_BODY_STATUSES = new Set([101, 103, 204, 205, 304]);

/** Headers a local request never sends. */
const DROPPED_LOCAL_HEADERS = new Set(["origin", "referer", "host"]);

const END_OF_BODY = 1;


let fetchFunction: Promise<FetchFunction> | null = null;

/** The fetch function of the page, made once and kept for its life. */
export function getNativeFetch(): Promise<FetchFunction> {
  fetchFunction ??= makeFetchFunction();
  return fetchFunction;
}

/** For modules that load this one lazily. */
export const nativeFetchNamespace = { getNativeFetch };

async function makeFetchFunction(): Promise<FetchFunction> {
  try {
    const plugin = await import("./httpPlugin");
    return (input, init) =>
      LOCAL_URL.test(requestUrl(input)) ? nativeFetch(input, init) : plugin.pluginFetch(input, init);
  } catch {
    // Requests then leave through the web view (and its content-security
    // policy), which cannot check addresses: a request with an address
    // policy is refused rather than sent unchecked.
    const webViewFetch = window.fetch.bind(window);
    return (...args: Parameters<FetchFunction>) => {
      if (args[1]?.addressPolicy) {
        return Promise.reject(
          new Error("the address policy cannot be enforced: the host's HTTP client is not available"),
        );
      }
      return webViewFetch(...args);
    };
  }
}

/**
 * The request function for local addresses. Only the init counts: a request
 * object given as input contributes its address and nothing else.
 */
export async function nativeFetch(input: RequestInfo | URL, init?: NativeFetchInit): Promise<Response> {
  const url = requestUrl(input);
  const method = init?.method ?? "GET";
  const signal = init?.signal ?? null;
  if (signal?.aborted) throw cancelled();
  const headers = headerPairs(init?.headers)
    .map(([name, value]): [string, string] => [name.toLowerCase(), value])
    .filter(([name]) => !DROPPED_LOCAL_HEADERS.has(name));
  const body = await encodeBody(init?.body);
  if (body.contentType !== null && !headers.some(([name]) => name === "content-type")) {
    headers.push(["content-type", body.contentType]);
  }
  return sendThroughHost({ url, method, headers, data: body.data, signal, addressPolicy: init?.addressPolicy });
}

// ------------------------------------------------ shared with ./httpPlugin

export interface HostRequest {
  url: string;
  method: string;
  headers: [string, string][];
  data: Uint8Array | null;
  signal: AbortSignal | null;
  addressPolicy?: AddressPolicy;
}

interface ResponseHead {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  rid: number;
}

export function cancelled(): Error {
  return new Error("Request cancelled");
}

/** The address of a fetch input: the text, the URL's text or the request's address. */
export function requestUrl(input: RequestInfo | URL): string {
  if (typeof input === "string") return input;
  if (input instanceof URL) return input.href;
  return input.url;
}

/** Headers given as a headers object, a list of pairs or a plain object, values as text. */
export function headerPairs(headers: HeadersInit | undefined | null): [string, string][] {
  if (headers === undefined || headers === null) return [];
  if (Array.isArray(headers)) return headers.map((pair) => [String(pair[0]), String(pair[1])]);
  if (headers instanceof Headers) {
    const pairs: [string, string][] = [];
    headers.forEach((value, name) => pairs.push([name, value]));
    return pairs;
  }
  return Object.entries(headers as Record<string, unknown>).map(([name, value]) => [name, String(value)]);
}

const utf8 = new TextEncoder();

/**
 * A request body as the bytes the plugin takes: text as UTF-8,
 * an array buffer or byte view as its bytes, a blob, form data or stream as
 * fetch itself would serialise it (with fetch's content type when it has
 * one), anything else as its text.
 */
export async function encodeBody(
  body: BodyInit | null | undefined,
): Promise<{ data: Uint8Array | null; contentType: string | null }> {
  if (body === null || body === undefined) return { data: null, contentType: null };
  if (typeof body === "string") return { data: utf8.encode(body), contentType: null };
  if (body instanceof ArrayBuffer) return { data: new Uint8Array(body.slice(0)), contentType: null };
  if (ArrayBuffer.isView(body)) {
    return { data: new Uint8Array(body.buffer, body.byteOffset, body.byteLength).slice(), contentType: null };
  }
  if (body instanceof Blob || body instanceof FormData || body instanceof ReadableStream) {
    const serialised = new Response(body);
    const bytes = new Uint8Array(await serialised.arrayBuffer());
    return { data: bytes, contentType: serialised.headers.get("content-type") };
  }
  return { data: utf8.encode(String(body)), contentType: null };
}

/** Sends a request through the plugin's commands; the response body is a pull stream. */
export async function sendThroughHost(request: HostRequest): Promise<Response> {
  const { url, method, headers, data, signal, addressPolicy } = request;
  if (signal?.aborted) throw cancelled();
  if (addressPolicy) {
    // Callers that ask for a policy read its refusals as fetch errors: Errors.
    const policy = { allowPrivateNetworks: addressPolicy.allowPrivateNetworks };
    return sendHostRequest(request, { method, url, headers, data, addressPolicy: policy }).catch((reason: unknown) => {
      throw reason instanceof Error ? reason : new Error(String(reason));
    });
  }
  return sendHostRequest(request, { method, url, headers, data });
}

type ClientConfig = Parameters<typeof plugins.http.fetchStart>[0]["clientConfig"];

async function sendHostRequest(request: HostRequest, clientConfig: ClientConfig): Promise<Response> {
  const { signal } = request;
  const key = requestKey();
  const abortRequest = () => {
    plugins.http.fetchAbort({ key }).catch(ignore);
  };
  signal?.addEventListener("abort", abortRequest, { once: true });
  const stopWatching = () => signal?.removeEventListener("abort", abortRequest);

  const answer = plugins.http.fetchStart({ clientConfig, key });
  let start: StartAnswer;
  try {
    start = readStartAnswer(await untilAborted(answer, signal));
  } catch (reason) {
    stopWatching();
    if (!signal?.aborted) throw reason;
    // The head may still come (the abort crossed it): its body is not wanted.
    answer.then((late) => letGoOf(readStartAnswer(late)), ignore);
    throw cancelled();
  }

  const { head } = start;
  let body: ReadableStream<Uint8Array> | null = null;
  if (NULL_BODY_STATUSES.has(head.status)) {
    stopWatching();
    // Nothing will be read: the host may let go of the body at once.
    letGoOf(start);
  } else {
    body = bodyStream(start, signal, stopWatching);
  }
  return makeResponse(head, body);
}

// ------------------------------------------------------------- internals

interface StartAnswer {
  head: ResponseHead;
  /** The body bytes that came with the head. */
  first: Uint8Array;
  /** Those were the whole body; the host holds nothing more. */
  ended: boolean;
}

let lastKey = 0;
const pageKey = Math.random().toString(36).slice(2, 10);

/** Names a request to the host until its head is in (for an abort before then). */
function requestKey(): string {
  return `${pageKey}-${++lastKey}`;
}

const headText = new TextDecoder();

/** The answer of fetch_start: head length (4 bytes, big-endian), head JSON, body bytes, end flag. */
function readStartAnswer(reply: unknown): StartAnswer {
  const bytes = asBytes(reply);
  if (bytes === null || bytes.length < 5) throw "the host sent a response head that is cut short";
  const length = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength).getUint32(0);
  if (4 + length + 1 > bytes.length) throw "the host sent a response head that is cut short";
  let head: ResponseHead;
  try {
    head = JSON.parse(headText.decode(bytes.subarray(4, 4 + length))) as ResponseHead;
  } catch {
    throw "the host sent a response head that is not JSON";
  }
  return { head, first: bytes.subarray(4 + length, bytes.length - 1), ended: bytes[bytes.length - 1] === END_OF_BODY };
}

function letGoOf(start: StartAnswer): void {
  if (!start.ended) plugins.http.fetchCancelBody({ rid: start.head.rid }).catch(ignore);
}

function ignore(): void {
  // a cancel that comes too late finds nothing to cancel; that is fine
}

/** Rejects with "Request cancelled" as soon as the signal aborts. */
function untilAborted<T>(promise: Promise<T>, signal: AbortSignal | null): Promise<T> {
  if (!signal) return promise;
  return new Promise<T>((resolve, reject) => {
    const onAbort = () => reject(cancelled());
    signal.addEventListener("abort", onAbort, { once: true });
    promise.then(
      (value) => {
        signal.removeEventListener("abort", onAbort);
        resolve(value);
      },
      (reason: unknown) => {
        signal.removeEventListener("abort", onAbort);
        reject(reason);
      },
    );
  });
}

/**
 * A body the page never reads (nor cancels) would keep its transfer open in
 * the host; once the stream is collected, the host is told to let it go.
 */
const abandonedBodies = new FinalizationRegistry<number>((rid) => {
  plugins.http.fetchCancelBody({ rid }).catch(ignore);
});

function asBytes(reply: unknown): Uint8Array | null {
  if (reply instanceof Uint8Array) return reply;
  if (Array.isArray(reply)) return Uint8Array.from(reply as number[]);
  return null;
}

function bodyStream(
  start: StartAnswer,
  signal: AbortSignal | null,
  stopWatchingRequest: () => void,
): ReadableStream<Uint8Array> {
  const rid = start.head.rid;
  let finished = false;
  const token = {};
  const finish = () => {
    finished = true;
    stopWatchingRequest();
    signal?.removeEventListener("abort", onAbort);
    abandonedBodies.unregister(token);
  };
  const cancelBody = () => {
    if (finished) return;
    finish();
    plugins.http.fetchCancelBody({ rid }).catch(ignore);
  };
  let streamController: ReadableStreamDefaultController<Uint8Array> | null = null;
  const onAbort = () => {
    if (finished) return;
    streamController?.error(cancelled());
    streamed?.abort.abort();
    cancelBody();
  };

  const source: UnderlyingDefaultSource<Uint8Array> = {
    start(controller) {
      streamController = controller;
      if (start.first.length > 0) controller.enqueue(start.first);
      if (start.ended) {
        finish();
        controller.close();
      }
    },
    async pull(controller) {
      if (finished) return;
      if (streamed) return pullStreamed(controller);
      let reply: unknown;
      try {
        reply = await plugins.http.fetchReadBody({ rid });
      } catch (reason) {
        if (finished) return;
        controller.error(reason);
        cancelBody();
        return;
      }
      if (finished) return;
      const bytes = asBytes(reply);
      if (bytes === null || bytes.length === 0) {
        controller.error("the host sent a body chunk without its end flag");
        cancelBody();
        return;
      }
      if (bytes.length > 1) controller.enqueue(bytes.subarray(0, bytes.length - 1));
      if (bytes[bytes.length - 1] === END_OF_BODY) {
        finish();
        controller.close();
      }
    },
    cancel() {
      if (streamed?.reader && !finished) {
        // Closing the streamed answer's connection is the host's cue to let go.
        finish();
        streamed.abort.abort();
        return;
      }
      cancelBody();
    },
  };

  // Serve: the rest of the body as one answer, asked for on the first pull
  // (a stream that is never read opens nothing and can be collected).
  const streamed = internals()?.transport === "serve" && !start.ended
    ? { abort: new AbortController(), reader: null as ReadableStreamDefaultReader<Uint8Array> | null }
    : null;
  const pullStreamed = async (controller: ReadableStreamDefaultController<Uint8Array>) => {
    if (!streamed) return;
    let result: ReadableStreamReadResult<Uint8Array>;
    try {
      streamed.reader ??= await openStreamedBody(rid, streamed.abort.signal);
      result = await streamed.reader.read();
    } catch (reason) {
      if (finished) return;
      controller.error(reason);
      cancelBody();
      return;
    }
    if (finished) return;
    if (result.done) {
      finish();
      controller.close();
    } else {
      controller.enqueue(result.value);
    }
  };
  // One piece ahead: a read is on its way while the consumer works, and none
  // once a piece waits (a stream nobody reads then holds no read open and can
  // be collected).
  const stream = new ReadableStream<Uint8Array>(source, { highWaterMark: 1 });
  if (!start.ended) {
    signal?.addEventListener("abort", onAbort, { once: true });
    // The source lives exactly as long as the stream that calls it (the
    // stream's own script object may be dropped and made anew by the engine).
    abandonedBodies.register(source, rid, token);
  }
  return stream;
}

/** The reader of GET /ipc-body/{rid}: the body's remaining bytes as the host receives them. */
async function openStreamedBody(rid: number, signal: AbortSignal): Promise<ReadableStreamDefaultReader<Uint8Array>> {
  const response = await fetch(`/ipc-body/${rid}`, {
    credentials: "same-origin",
    headers: { "Tarnix-Window": currentLabel() },
    signal,
  });
  if (response.status !== 200 || !response.body) throw await response.text();
  return response.body.getReader();
}

function makeResponse(head: ResponseHead, body: ReadableStream<Uint8Array> | null): Response {
  const headers = new Headers();
  for (const [name, value] of head.headers) {
    try {
      headers.append(name, value);
    } catch {
      // a header the Headers class refuses is left out
    }
  }
  // The Response class only takes 200 to 599; other statuses are set afterwards.
  const inRange = head.status >= 200 && head.status <= 599;
  const init: ResponseInit = { status: inRange ? head.status : 200, headers };
  let response: Response;
  try {
    response = new Response(body, { ...init, statusText: head.statusText });
  } catch {
    response = new Response(body, init);
  }
  Object.defineProperty(response, "url", { value: head.url });
  if (!inRange) {
    Object.defineProperty(response, "status", { value: head.status });
    Object.defineProperty(response, "ok", { value: false });
  }
  return response;
}

/**
 * A response's body as text, refused once it grows past `limit` bytes (the
 * rest of the body is not read): for answers of outside servers that a page
 * reads whole. The error names `what`.
 */
export async function readBoundedText(response: Response, limit: number, what: string): Promise<string> {
  return new TextDecoder().decode(await readBoundedBytes(response, limit, what));
}

/** The body's bytes, read chunk by chunk; more than `limit` bytes cancels the read and throws a RangeError naming `what`. */
export async function readBoundedBytes(response: Response, limit: number, what: string): Promise<Uint8Array> {
  const reader = response.body?.getReader();
  if (!reader) return new Uint8Array(0);
  const chunks: Uint8Array[] = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    total += value.byteLength;
    if (total > limit) {
      reader.cancel().catch(() => {});
      throw new RangeError(`${what} is larger than ${limit} bytes`);
    }
    chunks.push(value);
  }
  const joined = new Uint8Array(total);
  let offset = 0;
  for (const chunk of chunks) {
    joined.set(chunk, offset);
    offset += chunk.byteLength;
  }
  return joined;
}
