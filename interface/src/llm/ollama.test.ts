// @vitest-environment node
// Finding a local Ollama, against a scripted peer on 127.0.0.1 reached
// through the host's client (node's fetch here).

import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";

vi.mock("../platform/nativeFetch", () => ({ getNativeFetch: async () => globalThis.fetch }));

import { checkOllamaHealth, formatOllamaModelLabel, listOllamaModels, withTimeout } from "./ollama";
import { useModelServer } from "./testing/modelServer";

const server = useModelServer({ beforeAll, afterEach, afterAll });

describe("formatOllamaModelLabel", () => {
  it.each([
    [{ name: "llama3.2" }, "llama3.2"],
    [{ name: "qwen3:8b", details: { parameter_size: "8.2B", quantization_level: "Q4_K_M" } }, "qwen3:8b (8.2B, Q4_K_M)"],
    [{ name: "phi4", details: { quantization_level: "Q8_0" } }, "phi4 (Q8_0)"],
    [{ name: "gemma3", details: { parameter_size: "", quantization_level: "" } }, "gemma3"],
  ])("%j → %s", (model, label) => {
    expect(formatOllamaModelLabel(model)).toBe(label);
  });
});

describe("the local service", () => {
  it("answers the health check and lists its pulled models, skipping entries without a name", async () => {
    server().handle("GET /", () => ({ body: "Ollama is running" }));
    server().handle("GET /api/tags", () => ({
      body: { models: [{ name: "llama3.2", details: { parameter_size: "3.2B" } }, { size: 1 }, null, { name: 7 }] },
    }));
    expect(await checkOllamaHealth(`${server().url}/`)).toBe(true);
    expect(await listOllamaModels(`${server().url}/`)).toEqual([{ name: "llama3.2", details: { parameter_size: "3.2B" } }]);
  });

  it("counts an answer that is not a success as down, and a failed listing fails with its status", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    server().handle("GET /", () => ({ status: 502, body: "bad gateway" }));
    server().handle("GET /api/tags", () => ({ status: 500, body: "no" }));
    expect(await checkOllamaHealth(server().url)).toBe(false);
    await expect(listOllamaModels(server().url)).rejects.toThrow("Ollama /api/tags returned 500");
    expect(warn).not.toHaveBeenCalled();
  });

  it("a listing without models is empty", async () => {
    server().handle("GET /api/tags", () => ({ body: {} }));
    expect(await listOllamaModels(server().url)).toEqual([]);
  });
});

describe("withTimeout", () => {
  it("fails with the time limit when the work does not settle, and settles like the work otherwise", async () => {
    await expect(withTimeout(new Promise(() => {}), 20)).rejects.toThrow("Timeout after 20ms");
    await expect(withTimeout(Promise.resolve(5), 1000)).resolves.toBe(5);
    await expect(withTimeout(Promise.reject(new Error("refused")), 1000)).rejects.toThrow("refused");
  });
});
