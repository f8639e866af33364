// The six groups of checks. Each runner answers a list of results and never
// rejects: a failure inside a check becomes a "failed" result, a failure of
// the runner itself one "{category}:runner-error" result.

import { formatMessage, formatPlural, getStrings, resolveLocale } from "../i18n";
import { testProviderConnection, type ConnectionTestResult } from "../llm/providerChecks";
import { appDataDir, exists, getNativeFetch, joinPath, mkdir, plugins, removeDiagnosticProbe, writeTextFile } from "../platform";
import { useMcpStore } from "../mcp/store";
import { skillLoader } from "../skills/skillLoader";
import { providerDisplayName } from "../settings/providers";
import { useSettingsStore } from "../settings/settingsStore";
import type { ModelProvider } from "../settings/types";
import { useWorkspaceStore } from "../workspace/workspaceStore";
import { classifyNetworkError, classifyPathError, classifyProviderError } from "./classify";
import { scrubText } from "./redact";
import type { DiagnosticCategory, DiagnosticResult } from "./types";

/** What a run of checks may be given; the defaults are the real ones. */
export interface CheckOptions {
  /** How long a provider's connection test may take before it counts as failed. */
  providerBoundMs?: number;
  /** How long the network probe may take. */
  networkBoundMs?: number;
  testConnection?: (provider: ModelProvider) => Promise<ConnectionTestResult>;
  now?: () => number;
}

export const PROVIDER_BOUND_MS = 8000;
export const NETWORK_BOUND_MS = 5000;

const strings = () => getStrings().diagnostic;

export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

function elapsedSince(start: number): number {
  return Math.max(0, Math.round(performance.now() - start));
}

// ------------------------------------------------------------ ai-services

async function checkProvider(provider: ModelProvider, options: Required<CheckOptions>): Promise<DiagnosticResult> {
  const t = strings();
  const base = { id: `ai-services:${provider.id}`, category: "ai-services" as const, name: providerDisplayName(provider) };
  const checkedAt = options.now();
  if (provider.id !== "ollama" && provider.apiKey.trim() === "") {
    return { ...base, status: "skipped", metric: t.aiServicesNoKey, checkedAt, durationMs: 0 };
  }
  try {
    const bound = options.providerBoundMs;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const timedOut = new Promise<ConnectionTestResult>((resolve) => {
      timer = setTimeout(() => resolve({ success: false, latencyMs: bound, error: `timeout (${bound}ms)` }), bound);
    });
    // The test itself is not stopped at the bound; it may end later without effect.
    const outcome = await Promise.race([options.testConnection(provider), timedOut]).finally(() => clearTimeout(timer));
    if (outcome.success) {
      return { ...base, status: "passed", metric: `${outcome.latencyMs}ms`, checkedAt, durationMs: outcome.latencyMs };
    }
    const failure = {
      error: outcome.error ?? "",
      ...(outcome.errorCode !== undefined ? { errorCode: outcome.errorCode } : {}),
      ...(outcome.statusCode !== undefined ? { statusCode: outcome.statusCode } : {}),
    };
    const c = classifyProviderError(failure);
    // A service's error may echo the key it was sent; the detail is shown,
    // copied, kept in web storage and bundled.
    return {
      ...base,
      status: "failed",
      errorMessage: c.message,
      errorDetail: scrubText(outcome.error ?? ""),
      ...(c.action ? { suggestedAction: c.action } : {}),
      checkedAt,
      durationMs: outcome.latencyMs,
    };
  } catch (error) {
    return { ...base, status: "failed", errorMessage: t.checkInternalError, errorDetail: scrubText(errorText(error)), checkedAt, durationMs: 0 };
  }
}

async function checkAiServices(options: Required<CheckOptions>): Promise<DiagnosticResult[]> {
  const t = strings();
  const enabled = useSettingsStore.getState().providers.filter((p) => p.enabled);
  if (enabled.length === 0) {
    return [
      {
        id: "ai-services:none",
        category: "ai-services",
        name: t.aiServicesNoProvider,
        status: "warning",
        errorMessage: t.aiServicesNoProviderHint,
        suggestedAction: { type: "open-settings", target: "ai-services", label: t.actionOpenAIServices },
        checkedAt: options.now(),
        durationMs: 0,
      },
    ];
  }
  return Promise.all(enabled.map((p) => checkProvider(p, options)));
}

// ------------------------------------------------------------ permissions

export const PROBE_TEXT = "tarnix-diag-test";

export function probeFileName(startedAt: number): string {
  return `tarnix-diag-${startedAt}.tmp`;
}

interface ProbeOutcome {
  durationMs: number;
  /** Why the write failed. */
  error?: string;
  /** The probe file that stayed behind, and why it could not be removed. */
  leftover?: { path: string; reason: string };
}

/**
 * Writes the probe file into the folder and removes it again, also when the
 * write failed half-way (a file may exist then). A file that stays is named.
 */
async function probeFolder(folder: string, startedAt: number): Promise<ProbeOutcome> {
  const path = joinPath(folder, probeFileName(startedAt));
  const start = performance.now();
  let error: string | undefined;
  try {
    await writeTextFile(path, PROBE_TEXT);
  } catch (e) {
    error = errorText(e);
  }
  const durationMs = elapsedSince(start);
  let leftover: ProbeOutcome["leftover"];
  try {
    await removeDiagnosticProbe(path);
  } catch (e) {
    // The file may never have been made; only one that is still there counts.
    const stays = await exists(path).catch(() => true);
    if (stays) leftover = { path, reason: errorText(e) };
  }
  return { durationMs, ...(error !== undefined ? { error } : {}), ...(leftover ? { leftover } : {}) };
}

function probeResult(
  id: string,
  name: string,
  outcome: ProbeOutcome,
  checkedAt: number,
): DiagnosticResult {
  const t = strings();
  const base = { id, category: "permissions" as const, name, checkedAt, durationMs: outcome.durationMs };
  const left = outcome.leftover ? formatMessage(t.permProbeLeftBehind, { name: outcome.leftover.path }) : undefined;
  if (outcome.error !== undefined) {
    const c = classifyPathError(outcome.error);
    const detail = left ? `${outcome.error}\n${left}: ${outcome.leftover!.reason}` : outcome.error;
    return { ...base, status: "failed", errorMessage: c.message, errorDetail: detail };
  }
  if (left) {
    return { ...base, status: "warning", metric: `${outcome.durationMs}ms`, errorMessage: left, errorDetail: outcome.leftover!.reason };
  }
  return { ...base, status: "passed", metric: `${outcome.durationMs}ms` };
}

async function checkPermissions(options: Required<CheckOptions>): Promise<DiagnosticResult[]> {
  const t = strings();
  const startedAt = options.now();
  const results: DiagnosticResult[] = [];
  const appData = await appDataDir();
  results.push(probeResult("permissions:app-data", t.permAppData, await probeFolder(appData, startedAt), options.now()));
  const workspace = useWorkspaceStore.getState().currentPath;
  if (!workspace) {
    results.push({
      id: "permissions:workspace",
      category: "permissions",
      name: t.permWorkspace,
      status: "skipped",
      metric: t.permWorkspaceNoSelection,
      checkedAt: options.now(),
      durationMs: 0,
    });
    return results;
  }
  results.push(probeResult("permissions:workspace", t.permWorkspace, await probeFolder(workspace, startedAt), options.now()));
  const own = joinPath(workspace, ".tarnix");
  let made: ProbeOutcome;
  try {
    await mkdir(own, { recursive: true });
    made = await probeFolder(own, startedAt);
  } catch (e) {
    made = { durationMs: 0, error: errorText(e) };
  }
  results.push(probeResult("permissions:workspace-tarnix", t.permWorkspaceTarnix, made, options.now()));
  return results;
}

// ------------------------------------------------------------ mcp, skills

// The enabled MCP servers of the store, one result each. Skills are not part of this build: their group says so.
async function checkMcp(options: Required<CheckOptions>): Promise<DiagnosticResult[]> {
  const t = strings();
  const enabled = Object.entries(useMcpStore.getState().servers).filter(([, entry]) => entry.config.enabled !== false);
  if (enabled.length === 0) {
    return [{ id: "mcp:none", category: "mcp", name: t.mcpNone, status: "skipped", metric: t.mcpNoneHint, checkedAt: options.now(), durationMs: 0 }];
  }
  return enabled.map(([name, entry]): DiagnosticResult => {
    const base = { id: `mcp:${name}`, category: "mcp" as const, name, checkedAt: options.now(), durationMs: 0 };
    if (entry.status === "connected") {
      const metric = Array.isArray(entry.tools) ? formatPlural(t.mcpToolCount, entry.tools.length, resolveLocale(), { n: entry.tools.length }) : entry.status;
      return { ...base, status: "passed", metric };
    }
    if (entry.status === "error") {
      const error = entry.error ?? "";
      return {
        ...base,
        status: "failed",
        errorMessage: error,
        errorDetail: error,
        suggestedAction: { type: "open-toolbox", target: "mcp", label: t.actionOpenToolbox },
      };
    }
    return { ...base, status: "warning", metric: entry.status };
  });
}

async function checkSkills(options: Required<CheckOptions>): Promise<DiagnosticResult[]> {
  const t = strings();
  const startedAt = options.now();
  const base = { id: "skills:loader", category: "skills" as const, name: t.skillsLoader };
  try {
    const skills = await skillLoader.discoverSkills(useWorkspaceStore.getState().currentPath ?? undefined);
    const durationMs = options.now() - startedAt;
    // No skills is where every install starts, not a fault.
    if (skills.length === 0) return [{ ...base, status: "passed", metric: t.skillsZero, checkedAt: options.now(), durationMs }];
    const builtin = skills.filter((skill) => skill.source === "builtin").length;
    const metric = formatMessage(t.skillsCount, { total: skills.length, builtin, user: skills.length - builtin });
    return [{ ...base, status: "passed", metric, checkedAt: options.now(), durationMs }];
  } catch (error) {
    return [{ ...base, status: "failed", metric: t.skillsLoadFailed, errorDetail: errorText(error), checkedAt: options.now(), durationMs: options.now() - startedAt }];
  }
}

// ------------------------------------------------------------ network

/** The address the network check probes: "/v1/models" where the base address has no path. */
export function probeAddress(baseUrl: string): string {
  try {
    const url = new URL(baseUrl);
    if (url.pathname === "" || url.pathname === "/") {
      url.pathname = "/v1/models";
      return url.toString();
    }
    return baseUrl;
  } catch {
    return baseUrl;
  }
}

function failureText(error: unknown): string {
  if (error instanceof Error) return `${error.name}: ${error.message}`;
  if (typeof error === "object" && error !== null && "name" in error && "message" in error) {
    return `${String((error as { name: unknown }).name)}: ${String((error as { message: unknown }).message)}`;
  }
  return `Error: ${errorText(error)}`;
}

async function checkNetwork(options: Required<CheckOptions>): Promise<DiagnosticResult[]> {
  const t = strings();
  const base = { id: "network:reachability", category: "network" as const, name: t.networkReachability };
  // A service without a key is one the user has not set up (a fresh install
  // enables some): its address says nothing about the user's network.
  const first = useSettingsStore
    .getState()
    .providers.find((p) => p.enabled && p.apiKey.trim() !== "" && !p.baseUrl.includes("localhost") && !p.baseUrl.includes("127.0.0.1"));
  if (!first) return [{ ...base, status: "skipped", metric: t.networkNoExternal, checkedAt: options.now(), durationMs: 0 }];
  const address = probeAddress(first.baseUrl);
  const checkedAt = options.now();
  const start = performance.now();
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(new DOMException(`timeout (${options.networkBoundMs}ms)`, "TimeoutError")), options.networkBoundMs);
  try {
    const fetch = await getNativeFetch();
    const response = await fetch(address, { method: "HEAD", signal: controller.signal });
    const durationMs = elapsedSince(start);
    if (response.status < 500) return [{ ...base, status: "passed", metric: `${durationMs}ms`, checkedAt, durationMs }];
    const text = `HTTP ${response.status}`;
    const c = classifyNetworkError(text);
    return [
      { ...base, status: "failed", errorMessage: c.message, errorDetail: `${address} → ${text}`, ...(c.action ? { suggestedAction: c.action } : {}), checkedAt, durationMs },
    ];
  } catch (error) {
    const durationMs = elapsedSince(start);
    const text = controller.signal.aborted ? failureText(controller.signal.reason) : failureText(error);
    const c = classifyNetworkError(text);
    return [
      { ...base, status: "failed", errorMessage: c.message, errorDetail: `${address} → ${text}`, ...(c.action ? { suggestedAction: c.action } : {}), checkedAt, durationMs },
    ];
  } finally {
    clearTimeout(timer);
  }
}

// ------------------------------------------------------------ app

export async function appVersion(): Promise<string> {
  try {
    return await plugins.app.version();
  } catch {
    return "unknown";
  }
}

async function checkApp(options: Required<CheckOptions>): Promise<DiagnosticResult[]> {
  const t = strings();
  const update = useSettingsStore.getState().updateInfo;
  const base = { id: "app:version", category: "app" as const, name: t.appVersion, checkedAt: options.now(), durationMs: 0 };
  if (!update) return [{ ...base, status: "passed", metric: `v${await appVersion()} · ${t.appLatest}` }];
  return [
    {
      ...base,
      status: "warning",
      metric: formatMessage(t.appUpdateAvailable, { version: update.version }),
      suggestedAction: { type: "open-settings", target: "about", label: t.actionOpenAbout },
    },
  ];
}

// ------------------------------------------------------------ runners

const RUNNERS: Record<DiagnosticCategory, (options: Required<CheckOptions>) => Promise<DiagnosticResult[]>> = {
  "ai-services": checkAiServices,
  permissions: checkPermissions,
  mcp: checkMcp,
  skills: checkSkills,
  network: checkNetwork,
  app: checkApp,
};

function withDefaults(options: CheckOptions): Required<CheckOptions> {
  return {
    providerBoundMs: options.providerBoundMs ?? PROVIDER_BOUND_MS,
    networkBoundMs: options.networkBoundMs ?? NETWORK_BOUND_MS,
    testConnection: options.testConnection ?? testProviderConnection,
    now: options.now ?? Date.now,
  };
}

/** The results of one category; never rejects. */
export async function runCategoryChecks(category: DiagnosticCategory, options: CheckOptions = {}): Promise<DiagnosticResult[]> {
  const full = withDefaults(options);
  try {
    return await RUNNERS[category](full);
  } catch (error) {
    return [
      {
        id: `${category}:runner-error`,
        category,
        name: strings().checkInternalError,
        status: "failed",
        errorMessage: errorText(error),
        errorDetail: error instanceof Error ? (error.stack ?? error.message) : errorText(error),
        checkedAt: full.now(),
        durationMs: 0,
      },
    ];
  }
}
