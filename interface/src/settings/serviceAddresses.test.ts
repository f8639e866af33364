import { afterEach, describe, expect, it, vi } from "vitest";

afterEach(() => {
  vi.unstubAllEnvs();
  vi.resetModules();
});

async function loadWith(env: Record<string, string>) {
  vi.resetModules();
  for (const [name, value] of Object.entries(env)) vi.stubEnv(name, value);
  return await import("./providers");
}

describe("service addresses of the build", () => {
  it("take a build variable per service, which the catalogue and the fresh providers use", async () => {
    const { SERVICE_ADDRESSES, PROVIDER_CONFIGS, buildDefaultProviders } = await loadWith({
      TARNIX_SERVICE_URL_OPENAI: " http://127.0.0.1:4010/proxy ",
      TARNIX_SERVICE_URL_OLLAMA: "http://127.0.0.1:4011",
      TARNIX_GATEWAY_BASE_URL: "https://gateway.test/v1",
    });
    expect(SERVICE_ADDRESSES.openai).toBe("http://127.0.0.1:4010/proxy");
    expect(PROVIDER_CONFIGS.openai.baseUrl).toBe("http://127.0.0.1:4010/proxy");
    expect(buildDefaultProviders().find((p) => p.id === "ollama")?.baseUrl).toBe("http://127.0.0.1:4011");
    expect(SERVICE_ADDRESSES.qelvor).toBe("https://gateway.test/v1");
    expect(SERVICE_ADDRESSES.anthropic).toBe("https://api.anthropic.com");
  });

  it("keep the public address when the variable is blank", async () => {
    const { SERVICE_ADDRESSES } = await loadWith({ TARNIX_SERVICE_URL_DEEPSEEK: "   " });
    expect(SERVICE_ADDRESSES.deepseek).toBe("https://api.deepseek.com");
  });
});
