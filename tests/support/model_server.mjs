// A scripted model server for tests: HTTP on 127.0.0.1 that answers the way
// Anthropic's Messages API and OpenAI-style chat completions answer, byte for
// byte, from what each test scripts. Node's standard library only.
//
// Starting and stopping
//
//   import { startModelServer, anthropic, openai } from "../../tests/support/model_server.mjs";
//   const server = await startModelServer();        // 127.0.0.1, a free port
//   server.url                                      // "http://127.0.0.1:PORT"
//   ...
//   server.reset();                                 // between tests: queues, handlers, records, open answers (diversions stay)
//   await server.close();                           // ends every connection and stops listening
//
//   In Vitest, `useModelServer({ beforeAll, afterEach, afterAll })` does the
//   three steps and returns a function that gives the running server.
//
// Scripting
//
//   server.enqueue(route, ...responses)   answers the next requests of a route
//                                         in order, one response each
//   server.handle(route, handler)         answers every request of a route with
//                                         handler(request, { req, res }); the
//                                         handler returns a response (or a
//                                         promise of one), or undefined when it
//                                         has written the answer itself on res
//
//   server.divert(matches, response)     answers every request for which
//                                         matches(request) is true with
//                                         response (or response(request)),
//                                         before any queue or handler, and
//                                         keeps it in server.diverted instead
//                                         of server.requests: requests a test
//                                         is not about (a background call of
//                                         the client) leave its records alone
//
//   A route is a path ("/v1/messages", any method) or a method and a path
//   ("POST /v1/chat/completions"); the second wins. Queued responses come
//   before the handler; a queued response may also be a function of the
//   request record that returns one (or a promise of one). A request nothing is scripted for gets 501 with an
//   error body naming it, and its record has `unscripted: true`.
//
// Responses (plain objects; every member optional)
//
//   status      200
//   headers     { name: value }
//   body        text, bytes, or any other value (sent as JSON)
//   pieces      [text | bytes | { waitMs }]: the body as pieces written one
//               after the other (instead of `body`)
//   chunkBytes  cut the body into pieces of this many bytes (cuts fall inside
//               UTF-8 characters and inside event lines)
//   cutAt       [byte offsets]: cut the body at exactly these offsets
//   gapMs       pause between pieces (0: each piece is flushed to the socket
//               before the next one is written)
//   delayMs     pause before the status line
//   afterBytes  send only this many bytes of the body, then do `after`
//   after       "end" (default), "stall" (send nothing more, keep the
//               connection open until the client goes or the server is reset)
//               or "disconnect" (destroy the socket mid-answer)
//
//   Builders make these for both services:
//     anthropic.stream(events)          SSE answer of the Messages API
//     anthropic.message({ blocks, stopReason, usage, ... })   the event list
//                                       of one message (text, thinking with
//                                       signature, tool_use with argument
//                                       deltas, redacted_thinking, ping)
//     anthropic.json(...)               a whole (non-streamed) message
//     anthropic.error(status, message, { type, headers })   error answers
//     anthropic.streamError(type, message)   an `error` event mid-stream
//     openai.stream(chunks, { done })   SSE answer of chat completions
//     openai.answer({ content, reasoning, toolCalls, finishReason, usage })
//                                       the chunk list of one answer
//     openai.chunk(...), openai.completion(...), openai.error(...)
//   and `sse(text)` / `bytes(...)` helpers for hand-made streams.
//
// Records
//
//   server.diverted   the diverted requests, in arrival order (same shape)
//   server.requests   every other request in arrival order: { index, method, path,
//                     query, headers (lower-case names), rawBody, body (the
//                     parsed JSON, or null), receivedAt (ms since 1970, with
//                     fractions), closed, closedAt, unscripted }
//   server.waitForRequests(n, timeoutMs)   resolves with the first n records
//   server.waitForClose(index, timeoutMs)  resolves when the socket that
//                                          carried request `index` has closed
//
// Every wait here is bounded; a wait that runs out rejects with an error
// naming what was awaited.

import http from "node:http";
import { performance } from "node:perf_hooks";

// -------------------------------------------------------------- helpers

const now = () => performance.timeOrigin + performance.now();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Text, bytes or a JSON value as bytes. */
export function bytes(value) {
  if (Buffer.isBuffer(value)) return value;
  if (value instanceof Uint8Array) return Buffer.from(value.buffer, value.byteOffset, value.byteLength);
  if (typeof value === "string") return Buffer.from(value, "utf8");
  return Buffer.from(JSON.stringify(value), "utf8");
}

/** Server-sent-event text: [{ event?, data }] (data as text or JSON) or a ready text. */
export function sse(events) {
  if (typeof events === "string") return events;
  return events
    .map(({ event, data }) => {
      const payload = typeof data === "string" ? data : JSON.stringify(data);
      return `${event ? `event: ${event}\n` : ""}data: ${payload}\n\n`;
    })
    .join("");
}

function cutBytes(buffer, { chunkBytes, cutAt }) {
  if (cutAt && cutAt.length > 0) {
    const offsets = [...new Set(cutAt.filter((n) => n > 0 && n < buffer.length))].sort((a, b) => a - b);
    const pieces = [];
    let start = 0;
    for (const offset of offsets) {
      pieces.push(buffer.subarray(start, offset));
      start = offset;
    }
    pieces.push(buffer.subarray(start));
    return pieces;
  }
  if (chunkBytes && chunkBytes > 0) {
    const pieces = [];
    for (let i = 0; i < buffer.length; i += chunkBytes) pieces.push(buffer.subarray(i, i + chunkBytes));
    return pieces;
  }
  return [buffer];
}

function randomId(prefix, length = 24) {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  let id = prefix;
  for (let i = 0; i < length; i++) id += alphabet[Math.floor(Math.random() * alphabet.length)];
  return id;
}

/** Splits a text into `n` pieces of about the same length (at least one character each). */
export function splitText(text, n) {
  const count = Math.max(1, Math.min(n, text.length || 1));
  const size = Math.ceil(text.length / count);
  const pieces = [];
  for (let i = 0; i < text.length; i += size) pieces.push(text.slice(i, i + size));
  return pieces.length > 0 ? pieces : [""];
}

// -------------------------------------------------------------- Anthropic

const ANTHROPIC_ERROR_TYPES = {
  400: "invalid_request_error",
  401: "authentication_error",
  402: "billing_error",
  403: "permission_error",
  404: "not_found_error",
  413: "request_too_large",
  429: "rate_limit_error",
  500: "api_error",
  504: "timeout_error",
  529: "overloaded_error",
};

function anthropicHeaders(extra = {}) {
  return { "request-id": randomId("req_"), ...extra };
}

/** Anthropic's Messages API: answers as the service sends them. */
export const anthropic = {
  /** A streamed answer from a list of events ({ event, data } or a data object with `type`). */
  stream(events, options = {}) {
    const list = events.map((e) => (e.event !== undefined && e.data !== undefined ? e : { event: e.type, data: e }));
    return {
      status: 200,
      ...options,
      headers: anthropicHeaders({
        "content-type": "text/event-stream; charset=utf-8",
        "cache-control": "no-cache",
        ...(options.headers ?? {}),
      }),
      body: sse(list),
    };
  },

  /**
   * The events of one message, in the service's order.
   *   blocks: [{ type: "text", text } | { type: "text", deltas: [...] }
   *           | { type: "thinking", deltas: [...], signature }
   *           | { type: "tool_use", id, name, input } | { ..., partialJson: [...] }
   *           | { type: "redacted_thinking", data }]
   *   stopReason ("end_turn"), stopSequence (null)
   *   usage: { input_tokens, output_tokens, cache_creation_input_tokens, cache_read_input_tokens }
   *          as message_start reports it
   *   finalUsage: the usage of message_delta ({ output_tokens } by default)
   *   ping: a ping after the first block starts (true)
   *   messageStop: end with message_stop (true)
   */
  message({
    id = randomId("msg_"),
    model = "claude-sonnet-4-6",
    blocks = [{ type: "text", text: "Hello" }],
    stopReason = "end_turn",
    stopSequence = null,
    usage = {},
    finalUsage,
    ping = true,
    messageStop = true,
  } = {}) {
    const startUsage = {
      input_tokens: 25,
      cache_creation_input_tokens: 0,
      cache_read_input_tokens: 0,
      output_tokens: 1,
      ...usage,
    };
    const events = [
      {
        type: "message_start",
        message: {
          id,
          type: "message",
          role: "assistant",
          model,
          content: [],
          stop_reason: null,
          stop_sequence: null,
          usage: startUsage,
        },
      },
    ];
    blocks.forEach((block, index) => {
      if (block.type === "text") {
        events.push({ type: "content_block_start", index, content_block: { type: "text", text: "" } });
        if (index === 0 && ping) events.push({ type: "ping" });
        for (const text of block.deltas ?? [block.text ?? ""]) {
          events.push({ type: "content_block_delta", index, delta: { type: "text_delta", text } });
        }
      } else if (block.type === "thinking") {
        events.push({ type: "content_block_start", index, content_block: { type: "thinking", thinking: "", signature: "" } });
        if (index === 0 && ping) events.push({ type: "ping" });
        for (const thinking of block.deltas ?? [block.thinking ?? ""]) {
          events.push({ type: "content_block_delta", index, delta: { type: "thinking_delta", thinking } });
        }
        if (block.signature !== undefined) {
          events.push({ type: "content_block_delta", index, delta: { type: "signature_delta", signature: block.signature } });
        }
      } else if (block.type === "redacted_thinking") {
        events.push({ type: "content_block_start", index, content_block: { type: "redacted_thinking", data: block.data ?? "" } });
      } else if (block.type === "tool_use") {
        events.push({
          type: "content_block_start",
          index,
          content_block: { type: "tool_use", id: block.id ?? randomId("toolu_"), name: block.name, input: {} },
        });
        if (index === 0 && ping) events.push({ type: "ping" });
        const pieces = block.partialJson ?? [JSON.stringify(block.input ?? {})];
        for (const partial_json of pieces) {
          events.push({ type: "content_block_delta", index, delta: { type: "input_json_delta", partial_json } });
        }
      } else {
        throw new Error(`anthropic.message: unknown block type ${block.type}`);
      }
      events.push({ type: "content_block_stop", index });
    });
    events.push({
      type: "message_delta",
      delta: { stop_reason: stopReason, stop_sequence: stopSequence },
      usage: finalUsage ?? { output_tokens: 15 },
    });
    if (messageStop) events.push({ type: "message_stop" });
    return events;
  },

  /** A whole (non-streamed) message. */
  json({ id = randomId("msg_"), model = "claude-sonnet-4-6", content = [{ type: "text", text: "Hello" }], stopReason = "end_turn", usage = {} } = {}) {
    return {
      status: 200,
      headers: anthropicHeaders({ "content-type": "application/json" }),
      body: {
        id,
        type: "message",
        role: "assistant",
        model,
        content,
        stop_reason: stopReason,
        stop_sequence: null,
        usage: { input_tokens: 25, output_tokens: 15, ...usage },
      },
    };
  },

  /** An error answer: { type: "error", error: { type, message }, request_id }. */
  error(status, message, { type = ANTHROPIC_ERROR_TYPES[status] ?? "api_error", headers = {} } = {}) {
    const requestId = randomId("req_");
    return {
      status,
      headers: { "request-id": requestId, "content-type": "application/json", "x-should-retry": status >= 500 || status === 429 ? "true" : "false", ...headers },
      body: { type: "error", error: { type, message }, request_id: requestId },
    };
  },

  /** The `error` event a stream sends when the service fails mid-answer. */
  streamError(type = "overloaded_error", message = "Overloaded") {
    return { event: "error", data: { type: "error", error: { type, message } } };
  },
};

// -------------------------------------------------------------- OpenAI

/** OpenAI-style chat completions: answers as the service sends them. */
export const openai = {
  /** One chunk of a streamed answer. */
  chunk({ id = "chatcmpl-test", model = "gpt-4.1", created = 1700000000, delta = {}, finishReason = null, index = 0, usage, choices } = {}) {
    const chunk = {
      id,
      object: "chat.completion.chunk",
      created,
      model,
      system_fingerprint: "fp_test",
      choices: choices ?? [{ index, delta, logprobs: null, finish_reason: finishReason }],
    };
    if (usage !== undefined) chunk.usage = usage;
    return chunk;
  },

  /**
   * The chunks of one answer, in the service's order: the role, reasoning
   * pieces, content pieces, tool-call deltas (the first with id, type and
   * name, then argument pieces), the finish reason, then a usage chunk.
   *   content: text or [pieces]; reasoning: text or [pieces]
   *   toolCalls: [{ id, name, arguments (text or [pieces]), index }]
   *   finishReason: "stop" / "tool_calls" (default by toolCalls) / "length" / null (none)
   *   usage: { prompt_tokens, completion_tokens } or null (no usage chunk)
   */
  answer({ id = "chatcmpl-test", model = "gpt-4.1", content, reasoning, toolCalls = [], finishReason, usage = { prompt_tokens: 30, completion_tokens: 12 } } = {}) {
    const c = (fields) => openai.chunk({ id, model, ...fields });
    const chunks = [c({ delta: { role: "assistant", content: "" } })];
    const pieces = (value) => (value === undefined ? [] : Array.isArray(value) ? value : [value]);
    for (const text of pieces(reasoning)) chunks.push(c({ delta: { reasoning_content: text } }));
    for (const text of pieces(content)) chunks.push(c({ delta: { content: text } }));
    toolCalls.forEach((call, n) => {
      const index = call.index ?? n;
      const args = pieces(call.arguments ?? "{}");
      chunks.push(
        c({
          delta: {
            tool_calls: [{ index, id: call.id ?? randomId("call_"), type: "function", function: { name: call.name, arguments: "" } }],
          },
        }),
      );
      for (const piece of args) chunks.push(c({ delta: { tool_calls: [{ index, function: { arguments: piece } }] } }));
    });
    const reason = finishReason === undefined ? (toolCalls.length > 0 ? "tool_calls" : "stop") : finishReason;
    if (reason !== null) chunks.push(c({ delta: {}, finishReason: reason }));
    if (usage) {
      chunks.push(
        c({
          choices: [],
          usage: { ...usage, total_tokens: (usage.prompt_tokens ?? 0) + (usage.completion_tokens ?? 0) },
        }),
      );
    }
    return chunks;
  },

  /** A streamed answer: each chunk as "data: {json}", then "data: [DONE]" unless `done` is false. */
  stream(chunks, options = {}) {
    const { done = true, ...rest } = options;
    const text = chunks.map((chunk) => `data: ${typeof chunk === "string" ? chunk : JSON.stringify(chunk)}\n\n`).join("");
    return {
      status: 200,
      ...rest,
      headers: { "content-type": "text/event-stream", "cache-control": "no-cache", ...(rest.headers ?? {}) },
      body: done ? `${text}data: [DONE]\n\n` : text,
    };
  },

  /** A whole answer (no streaming). */
  completion({ id = "chatcmpl-test", model = "gpt-4.1", content = "Hello", toolCalls, finishReason, usage = { prompt_tokens: 30, completion_tokens: 12 } } = {}) {
    const message = { role: "assistant", content };
    if (toolCalls) {
      message.tool_calls = toolCalls.map((call) => ({
        ...(call.id !== undefined ? { id: call.id } : {}),
        type: "function",
        function: {
          name: call.name,
          arguments: typeof call.arguments === "string" ? call.arguments : JSON.stringify(call.arguments ?? {}),
        },
      }));
    }
    return {
      status: 200,
      headers: { "content-type": "application/json" },
      body: {
        id,
        object: "chat.completion",
        created: 1700000000,
        model,
        choices: [{ index: 0, message, logprobs: null, finish_reason: finishReason ?? (toolCalls ? "tool_calls" : "stop") }],
        usage: { ...usage, total_tokens: (usage.prompt_tokens ?? 0) + (usage.completion_tokens ?? 0) },
      },
    };
  },

  /** An error answer: { error: { message, type, param, code } }. */
  error(status, message, { type = status === 429 ? "rate_limit_error" : status === 401 ? "invalid_request_error" : "server_error", code = null, headers = {} } = {}) {
    return {
      status,
      headers: { "content-type": "application/json", ...headers },
      body: { error: { message, type, param: null, code } },
    };
  },
};

// -------------------------------------------------------------- server

function routeKeys(method, path) {
  return [`${method} ${path}`, path];
}

function parseJson(text) {
  if (text === "") return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

/**
 * Starts a scripted model server on 127.0.0.1 (port 0: a free one).
 * Resolves with the server object described at the top of this file.
 */
export async function startModelServer({ port = 0 } = {}) {
  const queues = new Map();
  const handlers = new Map();
  const requests = [];
  const diverted = [];
  const diversions = [];
  const sockets = new Set();
  const open = new Set(); // answers still being written or stalled
  const closeWaiters = new Map(); // request record -> [resolve]
  const requestWaiters = new Set();
  const socketRecords = new WeakMap(); // connection -> the records of the requests it carried
  let generation = 0;

  function takeScripted(record) {
    for (const key of routeKeys(record.method, record.path)) {
      const queue = queues.get(key);
      if (queue && queue.length > 0) return { response: queue.shift() };
    }
    for (const key of routeKeys(record.method, record.path)) {
      const handler = handlers.get(key);
      if (handler) return { handler };
    }
    return null;
  }

  async function send(res, response, gen) {
    const alive = () => gen === generation && !res.destroyed && !res.socket?.destroyed;
    if (response.delayMs) await sleep(response.delayMs);
    if (!alive()) return;
    const status = response.status ?? 200;
    const headers = { ...(response.headers ?? {}) };
    let pieces;
    if (response.pieces) {
      pieces = response.pieces.map((piece) =>
        typeof piece === "object" && piece !== null && !(piece instanceof Uint8Array) && "waitMs" in piece ? piece : bytes(piece),
      );
      if (response.chunkBytes || response.cutAt) {
        const joined = Buffer.concat(pieces.filter((p) => Buffer.isBuffer(p)));
        pieces = cutBytes(joined, response);
      }
    } else {
      const body = response.body === undefined ? Buffer.alloc(0) : bytes(response.body);
      const streamed = response.chunkBytes || response.cutAt || response.after || response.afterBytes !== undefined || response.gapMs;
      if (!streamed && !("transfer-encoding" in headers)) headers["content-length"] = String(body.length);
      pieces = cutBytes(body, response);
    }
    res.socket?.setNoDelay(true);
    res.writeHead(status, headers);
    res.flushHeaders();

    let sent = 0;
    const limit = response.afterBytes;
    for (const piece of pieces) {
      if (!alive()) return;
      if (!Buffer.isBuffer(piece)) {
        await sleep(piece.waitMs);
        continue;
      }
      let chunk = piece;
      if (limit !== undefined && sent + chunk.length > limit) chunk = chunk.subarray(0, Math.max(0, limit - sent));
      if (chunk.length > 0) {
        await new Promise((resolve) => res.write(chunk, () => resolve()));
        sent += chunk.length;
      }
      if (limit !== undefined && sent >= limit) break;
      if (response.gapMs) await sleep(response.gapMs);
    }
    if (!alive()) return;
    const after = response.after ?? "end";
    if (after === "stall") return; // nothing more; the connection stays
    if (after === "disconnect") {
      res.socket?.destroy();
      return;
    }
    res.end();
  }

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (chunk) => chunks.push(chunk));
    req.on("end", async () => {
      const url = new URL(req.url, "http://127.0.0.1");
      const rawBody = Buffer.concat(chunks).toString("utf8");
      const record = {
        index: 0,
        method: req.method,
        path: url.pathname,
        query: Object.fromEntries(url.searchParams),
        headers: { ...req.headers },
        rawBody,
        body: parseJson(rawBody),
        receivedAt: now(),
        closed: false,
        closedAt: null,
        unscripted: false,
      };
      const diversion = diversions.find((d) => d.matches(record));
      record.index = diversion ? diverted.length : requests.length;
      if (diversion) {
        diverted.push(record);
      } else {
        requests.push(record);
        for (const waiter of requestWaiters) waiter();
      }
      socketRecords.get(req.socket)?.push(record);

      const gen = generation;
      open.add(res);
      res.on("close", () => open.delete(res));
      try {
        const scripted = diversion ? { response: diversion.response } : takeScripted(record);
        let response;
        if (!scripted) {
          record.unscripted = true;
          response = {
            status: 501,
            headers: { "content-type": "application/json" },
            body: { error: { message: `model server: nothing scripted for ${record.method} ${record.path}`, type: "unscripted" } },
          };
        } else if (scripted.handler) {
          response = await scripted.handler(record, { req, res });
          if (response === undefined) return;
        } else {
          response = scripted.response;
        }
        await send(res, typeof response === "function" ? await response(record) : response, gen);
      } catch (error) {
        if (!res.headersSent) {
          res.writeHead(500, { "content-type": "text/plain" });
          res.end(`model server: the script failed: ${error?.stack ?? error}`);
        } else {
          res.destroy();
        }
      }
    });
  });
  server.keepAliveTimeout = 1000;
  server.on("connection", (socket) => {
    sockets.add(socket);
    // Every request a connection carried learns of its close (one listener per connection).
    const carried = [];
    socketRecords.set(socket, carried);
    socket.on("close", () => {
      sockets.delete(socket);
      const at = now();
      for (const record of carried) {
        record.closed = true;
        record.closedAt = at;
        for (const resolve of closeWaiters.get(record) ?? []) resolve();
        closeWaiters.delete(record);
      }
    });
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", () => {
      server.off("error", reject);
      resolve();
    });
  });
  const address = server.address();

  function bounded(promise, ms, what, cleanup) {
    let timer;
    return Promise.race([
      promise,
      new Promise((_, reject) => {
        timer = setTimeout(() => {
          cleanup?.();
          reject(new Error(`model server: no ${what} within ${ms} ms`));
        }, ms);
      }),
    ]).finally(() => clearTimeout(timer));
  }

  return {
    port: address.port,
    url: `http://127.0.0.1:${address.port}`,
    requests,
    diverted,

    divert(matches, response) {
      diversions.push({ matches, response });
    },

    enqueue(route, ...responses) {
      const queue = queues.get(route) ?? [];
      queue.push(...responses);
      queues.set(route, queue);
      return this;
    },

    handle(route, handler) {
      handlers.set(route, handler);
      return this;
    },

    /** How many queued responses of a route are still unused. */
    pending(route) {
      return queues.get(route)?.length ?? 0;
    },

    waitForRequests(n, timeoutMs = 10000) {
      if (requests.length >= n) return Promise.resolve(requests.slice(0, n));
      let waiter;
      const done = new Promise((resolve) => {
        waiter = () => {
          if (requests.length >= n) {
            requestWaiters.delete(waiter);
            resolve(requests.slice(0, n));
          }
        };
        requestWaiters.add(waiter);
      });
      return bounded(done, timeoutMs, `${n} request(s) (have ${requests.length})`, () => requestWaiters.delete(waiter));
    },

    waitForClose(index, timeoutMs = 10000) {
      const until = Date.now() + timeoutMs;
      return this.waitForRequests(index + 1, timeoutMs).then(() => {
        const record = requests[index];
        if (record.closed) return undefined;
        const done = new Promise((resolve) => {
          const list = closeWaiters.get(record) ?? [];
          list.push(resolve);
          closeWaiters.set(record, list);
        });
        return bounded(done, Math.max(0, until - Date.now()), `close of the connection of request ${index}`);
      });
    },

    /** Forgets scripts and records and ends every answer still open. */
    reset() {
      generation++;
      queues.clear();
      handlers.clear();
      requests.length = 0;
      diverted.length = 0;
      closeWaiters.clear();
      for (const res of open) res.destroy();
      open.clear();
    },

    async close() {
      generation++;
      for (const socket of sockets) socket.destroy();
      await new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

/** Vitest (or node:test) wiring: a server per file, reset after each test. */
export function useModelServer({ beforeAll, afterEach, afterAll }) {
  let server = null;
  beforeAll(async () => {
    server = await startModelServer();
  });
  afterEach(() => server?.reset());
  afterAll(async () => {
    await server?.close();
  });
  return () => {
    if (!server) throw new Error("model server: not started yet (use it inside a test)");
    return server;
  };
}
