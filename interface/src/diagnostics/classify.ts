// What a failed check means to the user: the localised explanation and, where
// one helps, the action that fixes it.

import { getStrings } from "../i18n";
import type { SuggestedAction } from "./types";

export interface Classification {
  message: string;
  /** The key of the explanation in the "diagnostic.errMap" table. */
  key: ErrKey;
  action?: SuggestedAction;
}

type ErrMap = ReturnType<typeof getStrings>["diagnostic"]["errMap"];
export type ErrKey = keyof ErrMap;

const errMap = (): ErrMap => getStrings().diagnostic.errMap;

function classified(key: ErrKey, action?: (m: ErrMap) => SuggestedAction): Classification {
  const m = errMap();
  const out: Classification = { key, message: m[key] };
  if (action) out.action = action(m);
  return out;
}

const retry = (m: ErrMap): SuggestedAction => ({ type: "retry", label: m.actionRetry });
const aiServices =
  (label: "actionFixApiKey" | "actionSwitchModel" | "actionOpenAIServices") =>
  (m: ErrMap): SuggestedAction => ({ type: "open-settings", target: "ai-services", label: m[label] });

const BY_CODE: Record<string, [ErrKey, ((m: ErrMap) => SuggestedAction) | undefined]> = {
  authentication: ["aiAuth", aiServices("actionFixApiKey")],
  rate_limit: ["aiRateLimit", retry],
  overloaded: ["aiOverloaded", retry],
  server_error: ["aiServerError", retry],
  context_too_long: ["aiContextTooLong", undefined],
  invalid_request: ["aiInvalidRequest", aiServices("actionOpenAIServices")],
  not_found: ["aiModelUnsupported", aiServices("actionSwitchModel")],
  network_error: ["aiNetworkError", retry],
};

export interface ProviderFailure {
  errorCode?: string;
  statusCode?: number;
  error?: string;
}

/** A failed connection test: the raw text decides first, then the model error's code. */
export function classifyProviderError({ errorCode, error }: ProviderFailure): Classification {
  const raw = error ?? "";
  if (/budget.has.been.exceeded|budget_exceeded/i.test(raw)) return classified("aiBudgetExceeded", aiServices("actionOpenAIServices"));
  if (/UnsupportedModel|does.not.support|model.not.found/i.test(raw)) return classified("aiModelUnsupported", aiServices("actionSwitchModel"));
  if (/^timeout\s*\(/i.test(raw)) return classified("aiTimeout", retry);
  const byCode = errorCode !== undefined && Object.prototype.hasOwnProperty.call(BY_CODE, errorCode) ? BY_CODE[errorCode] : undefined;
  if (byCode) return classified(byCode[0], byCode[1]);
  return classified("unknown", retry);
}

/** A failed file operation; none of these has an action. */
export function classifyPathError(raw: string): Classification {
  if (/forbidden\s+path:.*\ballow-/i.test(raw)) return classified("permQuenorScope");
  if (/EACCES|permission denied/i.test(raw)) return classified("permOSDenied");
  if (/ENOSPC|disk\s*full/i.test(raw)) return classified("permDiskFull");
  return classified("unknown");
}

/** A failed network probe. */
export function classifyNetworkError(raw: string): Classification {
  if (/timeout|TimedOut|ETIMEDOUT/i.test(raw)) return classified("netTimeout", retry);
  if (/Load failed|Failed to fetch|NetworkError|ENOTFOUND|ECONNREFUSED|connect.*refused|getaddrinfo|dns/i.test(raw)) {
    return classified("netUnreachable");
  }
  return classified("netGeneric");
}
