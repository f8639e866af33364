// The diagnostics store over the in-memory host: which groups a run covers,
// what a re-run replaces, and what is kept in web storage.

import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../platform/bridge", async () => {
  const { createMemoryHost } = await import("../platform/memoryHost");
  const memory = createMemoryHost();
  memory.folders.add("/Users/alice/Library/Application Support/com.tarnix.app");
  return {
    invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
      if (cmd === "plugin:app|version") return "1.2.3";
      if (cmd.startsWith("plugin:log")) return null;
      return memory.invoke(cmd, args);
    },
  };
});

import { useSettingsStore } from "../settings/settingsStore";
import { DIAGNOSTIC_STORAGE_KEY, overallState, useDiagnosticsStore } from "./diagnosticsStore";

const categories = () => new Set(Object.values(useDiagnosticsStore.getState().results).map((r) => r.category));

beforeEach(() => {
  useSettingsStore.setState({ providers: [], updateInfo: null });
  useDiagnosticsStore.setState({ results: {}, lastCheckedAt: null, isChecking: false, reRunning: [] });
});

describe("the diagnostics store", () => {
  it("runs every group but the ones left out, then notes the time", async () => {
    await useDiagnosticsStore.getState().runAll({ except: ["ai-services"] });
    expect(categories()).toEqual(new Set(["permissions", "mcp", "skills", "network", "app"]));
    expect(useDiagnosticsStore.getState().lastCheckedAt).toEqual(expect.any(Number));
    expect(useDiagnosticsStore.getState().isChecking).toBe(false);
    await useDiagnosticsStore.getState().runAll();
    expect(categories().has("ai-services")).toBe(true);
    // No service enabled: one warning, so the whole state warns.
    expect(overallState(useDiagnosticsStore.getState())).toBe("has-warnings");
  });

  it("re-runs one result and replaces only it; a group's re-run replaces its group", async () => {
    await useDiagnosticsStore.getState().runAll();
    const before = useDiagnosticsStore.getState().results;
    useSettingsStore.setState({ updateInfo: { version: "9.9.9", releaseNotes: "", releaseUrl: "", publishedAt: "" } });
    await useDiagnosticsStore.getState().runItem("app:version");
    const after = useDiagnosticsStore.getState().results;
    expect(after["app:version"]!.status).toBe("warning");
    expect(after["mcp:none"]).toBe(before["mcp:none"]);
    expect(useDiagnosticsStore.getState().reRunning).toEqual([]);

    useDiagnosticsStore.setState((s) => ({ results: { ...s.results, "app:stale": { ...s.results["app:version"]!, id: "app:stale" } } }));
    await useDiagnosticsStore.getState().runCategory("app");
    expect(Object.keys(useDiagnosticsStore.getState().results).filter((id) => id.startsWith("app:"))).toEqual(["app:version"]);
  });

  it("keeps only the results, their time, the raw-text option and the last path", async () => {
    useDiagnosticsStore.getState().setIncludeRawText(true);
    useDiagnosticsStore.getState().setLastExportPath("/tmp/b.zip");
    await useDiagnosticsStore.getState().runCategory("mcp");
    const stored = JSON.parse(localStorage.getItem(DIAGNOSTIC_STORAGE_KEY)!);
    expect(stored.version).toBe(1);
    expect(Object.keys(stored.state).sort()).toEqual(["includeRawText", "lastCheckedAt", "lastExportPath", "results"]);
    expect(stored.state.results["mcp:none"].status).toBe("skipped");
  });
});
