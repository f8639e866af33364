// @vitest-environment node
// The scripted model server of tests/support: what it puts on the wire and
// what it records, read with node's fetch.

import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";

import { anthropic, openai, useModelServer } from "./testing/modelServer";

const server = useModelServer({ beforeAll, afterEach, afterAll });

async function post(path: string, body: unknown, headers: Record<string, string> = {}) {
  return fetch(`${server().url}${path}`, {
    method: "POST",
    headers: { "content-type": "application/json", ...headers },
    body: JSON.stringify(body),
  });
}

/** Reads a body whole, keeping the pieces as they arrived. */
async function pieces(response: Response): Promise<Uint8Array[]> {
  const reader = response.body!.getReader();
  const out: Uint8Array[] = [];
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return out;
    out.push(value);
  }
}

const joined = (parts: Uint8Array[]) => Buffer.concat(parts).toString("utf8");

describe("wire formats", () => {
  it("an Anthropic message streams its events in the service's order and framing", async () => {
    server().enqueue(
      "/v1/messages",
      anthropic.stream(
        anthropic.message({
          blocks: [
            { type: "thinking", deltas: ["a", "b"], signature: "sig" },
            { type: "text", deltas: ["x"] },
            { type: "tool_use", id: "toolu_1", name: "t", partialJson: ['{"k"', ":1}"] },
          ],
          stopReason: "tool_use",
        }),
      ),
    );
    const response = await post("/v1/messages", {});
    expect(response.headers.get("content-type")).toBe("text/event-stream; charset=utf-8");
    expect(response.headers.get("request-id")).toMatch(/^req_/);
    const text = await response.text();
    const events = text.split("\n\n").filter(Boolean);
    for (const event of events) expect(event).toMatch(/^event: ([a-z_]+)\ndata: \{"type":"\1".*\}$/s);
    const kinds = events.map((event) => {
      const data = JSON.parse(event.slice(event.indexOf("data: ") + 6));
      return data.delta?.type ? `${data.type}:${data.delta.type}` : data.type;
    });
    expect(kinds).toEqual([
      "message_start",
      "content_block_start",
      "ping",
      "content_block_delta:thinking_delta",
      "content_block_delta:thinking_delta",
      "content_block_delta:signature_delta",
      "content_block_stop",
      "content_block_start",
      "content_block_delta:text_delta",
      "content_block_stop",
      "content_block_start",
      "content_block_delta:input_json_delta",
      "content_block_delta:input_json_delta",
      "content_block_stop",
      "message_delta",
      "message_stop",
    ]);
    expect(text.endsWith('event: message_stop\ndata: {"type":"message_stop"}\n\n')).toBe(true);
  });

  it("an OpenAI answer is data lines ending in [DONE]; the usage chunk has no choices", async () => {
    server().enqueue("/v1/chat/completions", openai.stream(openai.answer({ content: ["a", "b"], toolCalls: [{ id: "c", name: "t", arguments: ["{", "}"] }] })));
    const text = await (await post("/v1/chat/completions", {})).text();
    const lines = text.split("\n\n").filter(Boolean);
    expect(lines.every((line) => line.startsWith("data: "))).toBe(true);
    expect(lines.at(-1)).toBe("data: [DONE]");
    const chunks = lines.slice(0, -1).map((line) => JSON.parse(line.slice(6)));
    expect(chunks.map((c) => c.choices[0]?.finish_reason ?? null)).toEqual([null, null, null, null, null, null, "tool_calls", null]);
    expect(chunks.at(-1)).toMatchObject({ choices: [], usage: { prompt_tokens: 30, completion_tokens: 12, total_tokens: 42 } });
    expect(chunks[3].choices[0].delta.tool_calls[0]).toEqual({ index: 0, id: "c", type: "function", function: { name: "t", arguments: "" } });
  });

  it("error answers carry the service's body and the headers asked for", async () => {
    server().enqueue("/v1/messages", anthropic.error(429, "slow down", { headers: { "retry-after": "3" } }));
    const response = await post("/v1/messages", {});
    expect(response.status).toBe(429);
    expect(response.headers.get("retry-after")).toBe("3");
    expect(await response.json()).toMatchObject({ type: "error", error: { type: "rate_limit_error", message: "slow down" } });
  });
});

describe("delivery", () => {
  it("cuts exactly where asked, inside a character too, and sends every byte", async () => {
    const body = "data: ✓✓\n\n";
    server().enqueue("/x", { body, cutAt: [7, 8], gapMs: 30 });
    const parts = await pieces(await post("/x", {}));
    expect(joined(parts)).toBe(body);
    expect(parts.map((p) => p.length)).toEqual([7, 1, 6]);
  });

  it("afterBytes then disconnect: the client sees a broken body after the bytes sent", async () => {
    server().enqueue("/x", { body: "0123456789", afterBytes: 4, after: "disconnect" });
    const response = await post("/x", {});
    const reader = response.body!.getReader();
    let text = "";
    const failure = await (async () => {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) return null;
        text += Buffer.from(value).toString();
      }
    })().catch((error: unknown) => error);
    expect(text).toBe("0123");
    expect(failure).toBeInstanceOf(Error);
  });

  it("a stall keeps the connection open until the server is reset", async () => {
    server().enqueue("/x", { body: "first", after: "stall" });
    const response = await post("/x", {});
    const reader = response.body!.getReader();
    expect(Buffer.from((await reader.read()).value!).toString()).toBe("first");
    const next = reader.read().then(
      () => "ended",
      () => "broken",
    );
    const early = await Promise.race([next, new Promise((resolve) => setTimeout(() => resolve("open"), 200))]);
    expect(early).toBe("open");
    expect(server().requests[0]!.closed).toBe(false);
    server().reset();
    expect(await next).toBe("broken");
  });
});

describe("scripts and records", () => {
  it("answers a route's queue in order, method routes first, then the handler; records every request", async () => {
    server()
      .enqueue("/v1/a", { body: "any-1" }, { body: "any-2" })
      .enqueue("POST /v1/a", { body: "post-1" })
      .handle("/v1/a", (request) => ({ body: `handled ${request.body.n}` }));
    const answers = [];
    for (let n = 0; n < 4; n++) answers.push(await (await post("/v1/a?x=1", { n }, { "X-Api-Key": "k" })).text());
    expect(answers).toEqual(["post-1", "any-1", "any-2", "handled 3"]);
    const [first] = server().requests;
    expect(first).toMatchObject({ index: 0, method: "POST", path: "/v1/a", query: { x: "1" }, body: { n: 0 }, rawBody: '{"n":0}', unscripted: false });
    expect(first!.headers["x-api-key"]).toBe("k");
    expect(typeof first!.receivedAt).toBe("number");
  });

  it("a request nothing is scripted for gets 501 and is marked", async () => {
    const response = await post("/nowhere", {});
    expect(response.status).toBe(501);
    expect(await response.json()).toEqual({ error: { message: "model server: nothing scripted for POST /nowhere", type: "unscripted" } });
    expect(server().requests[0]!.unscripted).toBe(true);
  });

  it("waits are bounded and say what they waited for", async () => {
    await expect(server().waitForRequests(1, 50)).rejects.toThrow("model server: no 1 request(s) (have 0) within 50 ms");
  });
});
