// The records of the diagnostics page: one result per check.

export type DiagnosticCategory = "ai-services" | "permissions" | "mcp" | "skills" | "network" | "app";

/** The runner order, which is also the order of the groups on the page. */
export const DIAGNOSTIC_CATEGORIES: readonly DiagnosticCategory[] = ["ai-services", "permissions", "mcp", "skills", "network", "app"];

export type DiagnosticStatus = "passed" | "failed" | "warning" | "skipped";

export type SuggestedAction =
  | { type: "open-settings"; target: string; label: string }
  | { type: "open-toolbox"; target: "mcp"; label: string }
  | { type: "retry"; label: string };

export interface DiagnosticResult {
  /** The category, ":" and the check's own part. */
  id: string;
  category: DiagnosticCategory;
  /** Shown for the check; fixed when the check ran. */
  name: string;
  status: DiagnosticStatus;
  metric?: string;
  errorMessage?: string;
  errorDetail?: string;
  suggestedAction?: SuggestedAction;
  checkedAt: number;
  durationMs: number;
}

export type OverallState = "checking" | "no-data" | "has-failures" | "has-warnings" | "all-passed";

/** The state of a set of results, leaving a running check aside. */
export function overallOf(results: Iterable<DiagnosticResult>): Exclude<OverallState, "checking"> {
  let any = false;
  let warned = false;
  for (const r of results) {
    any = true;
    if (r.status === "failed") return "has-failures";
    if (r.status === "warning") warned = true;
  }
  if (!any) return "no-data";
  return warned ? "has-warnings" : "all-passed";
}
