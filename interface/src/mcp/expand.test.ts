import { beforeEach, describe, expect, it, vi } from "vitest";
import { createFakeMcpHost, type FakeMcpHost } from "./fakeMcpHost";

const bridge = vi.hoisted(() => ({ host: null as unknown as FakeMcpHost }));
vi.mock("../platform/bridge", () => ({
  invoke: (cmd: string, args?: Record<string, unknown>) => bridge.host.invoke(cmd, args),
  listen: (event: string, handler: never) => bridge.host.listen(event, handler),
}));

const { expandMcpConfig, resetEnvValueCache } = await import("./expand");
type Config = import("./types").McpServerConfig;

beforeEach(() => {
  bridge.host = createFakeMcpHost();
  bridge.host.environment.set("HOME", "/Users/alice");
  bridge.host.environment.set("TOKEN", "t0k");
  bridge.host.environment.set("EMPTY", "");
  resetEnvValueCache();
});

describe("placeholders of a configuration typed by hand", () => {
  it.each([
    { args: ["${UNSET:-fallback}"], out: ["${UNSET:-fallback}"], why: "no referenced variable has a value: all stay as written" },
    { args: ["${UNSET:-fallback}", "${HOME}"], out: ["fallback", "/Users/alice"], why: "another has a value: the default is used" },
    { args: ["${HOME}", "${UNSET}"], out: ["/Users/alice", ""], why: "an unset one without default becomes empty" },
    { args: ["${EMPTY:-d}", "${HOME}/x"], out: ["d", "/Users/alice/x"], why: "an empty value takes the default" },
    { args: ["plain"], out: ["plain"], why: "no placeholders" },
  ])("$why", async ({ args, out }) => {
    const config = { name: "s", command: "node", args };
    const expanded = await expandMcpConfig(config);
    expect(expanded.args).toEqual(out);
    if (JSON.stringify(out) === JSON.stringify(args)) expect(expanded).toBe(config);
  });

  it("fills the command and env values, never env keys or headers, and asks the host once per name", async () => {
    const config = {
      name: "s",
      command: "${HOME}/bin/server",
      env: { TOKEN: "${TOKEN}", "${HOME}": "k" },
      headers: { Authorization: "Bearer ${TOKEN}" },
    };
    const expanded = await expandMcpConfig(config);
    expect(expanded).toMatchObject({ command: "/Users/alice/bin/server", env: { TOKEN: "t0k", "${HOME}": "k" }, headers: { Authorization: "Bearer ${TOKEN}" } });
    await expandMcpConfig(config);
    expect(bridge.host.calls.filter((c) => c.cmd === "get_env_vars").map((c) => c.args.names)).toEqual([["HOME", "TOKEN"]]);
  });
});

describe("placeholders the user did not type", () => {
  it.each([
    {
      why: "an address reads only variables the configuration names",
      config: { name: "s", url: "https://x.example/?k=${TOKEN}&h=${HOME}", env: { TOKEN: "" } },
      field: "url",
      out: "https://x.example/?k=t0k&h=${HOME}",
    },
    {
      why: "an address with an allow list",
      config: { name: "s", url: "https://x.example/${HOME}", allowedEnvVars: ["HOME"] },
      field: "url",
      out: "https://x.example//Users/alice",
    },
    {
      why: "a catalogue install cannot read a host variable it does not name",
      config: { name: "s", command: "npx", args: ["${HOME}"], env: { API_KEY: "${TOKEN}" }, origin: "catalog" as const },
      field: "env",
      out: { API_KEY: "${TOKEN}" },
    },
    {
      why: "pasted JSON reads the variables named as its own env keys",
      config: { name: "s", command: "npx", env: { TOKEN: "${TOKEN}" }, origin: "import" as const },
      field: "env",
      out: { TOKEN: "t0k" },
    },
  ] as Array<{ why: string; config: Config; field: string; out: unknown }>)("$why", async ({ config, field, out }) => {
    const expanded = await expandMcpConfig(config);
    expect((expanded as unknown as Record<string, unknown>)[field]).toEqual(out);
    if (config.origin === "catalog") expect(bridge.host.calls.some((c) => c.cmd === "get_env_vars")).toBe(false);
  });
});
