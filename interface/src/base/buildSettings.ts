/**
 * Settings fixed when the interface is built: where the update manifest is
 * read, which hosts a release's download page may live on, the feedback
 * address, the sign-up pages of the web-search services and the addresses of
 * the hosted ones. Each comes from
 * the environment of `npm run build` (TARNIX_* variables) and falls back to
 * the value below.
 *
 * A test build (compiled with its hooks) also reads
 * `window.__TARNIX_TEST_BUILD_SETTINGS__`, which a browser test sets before
 * the page's scripts run, so that these addresses can point at a loopback
 * peer and the workflows come from the test's own folder. Shipped builds
 * drop that branch.
 */

declare const __TARNIX_TEST_HOOKS__: boolean;

export interface BuildSettings {
  /** The update server; the manifest is this address followed by "/version.json". */
  updateServer: string;
  /**
   * Hosts besides the update server's own on which a release's download
   * page may be opened (https only).
   */
  downloadHosts: readonly string[];
  /** Where feedback is mailed. */
  feedbackAddress: string;
  /** The page where each web-search service hands out keys. */
  webSearchSignupPages: Readonly<Record<"baidu" | "tavily" | "brave" | "searxng" | "bing", string>>;
  /**
   * Where each hosted web-search service answers: scheme, host and optional
   * port, no trailing slash (a SearXNG instance is the user's own setting).
   */
  webSearchServices: Readonly<Record<"baidu" | "tavily" | "brave" | "bing", string>>;
  /**
   * The https origins widget scripts, images, media, fonts and requests may
   * come from (the build setting TARNIX_CSP_SCRIPT_HOSTS, which the host's
   * page policy allows too). Without it, widgets load nothing from outside.
   */
  widgetScriptHosts: readonly string[];
  /**
   * A folder of workflows that replaces the shipped one; only a test build
   * sets it (shipped builds have none).
   */
  workflowsFolder: string | null;
}

const env = import.meta.env as Record<string, string | undefined>;

const text = (name: string, fallback: string): string => {
  const value = env[name];
  return typeof value === "string" && value.trim() !== "" ? value.trim() : fallback;
};

const list = (name: string): string[] =>
  (env[name] ?? "")
    .split(",")
    .map((entry) => entry.trim())
    .filter((entry) => entry !== "");

const HTTPS_ORIGIN = /^https:\/\/[A-Za-z0-9.-]+(:[0-9]+)?$/;

/**
 * Whether the text is an https origin (scheme, host, optional port) and
 * nothing else: such a text can stand in a security policy's source list
 * without adding a source or a directive of its own.
 */
export function isHttpsOrigin(text: string): boolean {
  return HTTPS_ORIGIN.test(text);
}

const BUILT: BuildSettings = {
  updateServer: text("TARNIX_UPDATE_SERVER", "https://updates.tarnix.app").replace(/\/+$/, ""),
  downloadHosts: list("TARNIX_DOWNLOAD_HOSTS"),
  feedbackAddress: text("TARNIX_FEEDBACK_ADDRESS", "feedback@tarnix.app"),
  webSearchSignupPages: {
    baidu: text("TARNIX_SIGNUP_BAIDU", "https://console.bce.baidu.com/ai-search/qianfan/ais/console/apiKey"),
    tavily: text("TARNIX_SIGNUP_TAVILY", "https://tavily.com"),
    brave: text("TARNIX_SIGNUP_BRAVE", "https://brave.com/search/api/"),
    searxng: text("TARNIX_SIGNUP_SEARXNG", "https://docs.searxng.org"),
    bing: text("TARNIX_SIGNUP_BING", "https://www.microsoft.com/en-us/bing/apis/bing-web-search-api"),
  },
  webSearchServices: {
    bing: text("TARNIX_SEARCH_BING", "https://api.bing.microsoft.com").replace(/\/+$/, ""),
    brave: text("TARNIX_SEARCH_BRAVE", "https://api.search.brave.com").replace(/\/+$/, ""),
    tavily: text("TARNIX_SEARCH_TAVILY", "https://api.tavily.com").replace(/\/+$/, ""),
    baidu: text("TARNIX_SEARCH_BAIDU", "https://qianfan.baidubce.com").replace(/\/+$/, ""),
  },
  widgetScriptHosts: (env.TARNIX_CSP_SCRIPT_HOSTS ?? "").split(/[\s,]+/).filter(isHttpsOrigin),
  workflowsFolder: null,
};

/** The build settings, with a test build's overrides applied. */
export function buildSettings(): BuildSettings {
  if (!__TARNIX_TEST_HOOKS__) return BUILT;
  const overrides = (globalThis as { __TARNIX_TEST_BUILD_SETTINGS__?: Partial<BuildSettings> })
    .__TARNIX_TEST_BUILD_SETTINGS__;
  return overrides && typeof overrides === "object" ? { ...BUILT, ...overrides } : BUILT;
}
