/**
 * What the application frame starts when it mounts, in its order, and how
 * each piece is stopped again. Every step is guarded: a step that fails is
 * written to the console (or ignored where nothing is said) and the next
 * one runs. A step of a part not built yet is skipped, said once by the
 * service slots. Each step is announced on the "startup" logger, so the
 * order can be read in the console.
 */

import { whenIndexMerged, useChatStore } from "../chat/store/chatStore";
import { recoverInterruptedRuns } from "../chat/store/checkpoint";
import { initConversationStorage, shutdownConversationStorage } from "../chat/store/conversationStorage";
import { formatMessage, getStrings } from "../i18n";
import { createLogger } from "../platform/logger";
import { bootstrapSecrets } from "../settings/settingsStore";
import { getPendingWorkspaceRequest, resolveWorkspaceRequest, subscribeWorkspaceRequest } from "../permissions/approvals";
import { useToastStore } from "../toasts/toastStore";
import { startNetworkProxy } from "../tools/runCommand";
import type { ToolDefinition } from "../tools/types";
import { appService, peekAppService, type AppServices, type NoticeContext } from "./services";

const log = createLogger("App");
const steps = createLogger("startup");

/** Announces one start-up step. */
export function startupStep(name: string): void {
  steps.info(name);
}

/** Runs `run`; a throw or a rejection of what it returns goes to `onFailure`. */
function attempt(run: () => unknown, onFailure: (error: unknown) => void): void {
  try {
    const result = run();
    if (result instanceof Promise) result.catch(onFailure);
  } catch (error) {
    onFailure(error);
  }
}

const ignore = () => {};

/** Calls a service when its part is there; a failure is written with `failure`, or the slot's own words. */
function call<K extends keyof AppServices>(
  name: K,
  what: string,
  run: (service: AppServices[K]) => unknown,
  failure: string = `${String(name)} failed:`,
): void {
  const service = appService(name, what);
  if (service === undefined) return;
  attempt(
    () => run(service),
    (error) => log.warn(failure, error),
  );
}

/** Calls a service on the way out when it is there; failures are ignored. */
function quietly<K extends keyof AppServices>(name: K, run: (service: AppServices[K]) => unknown): void {
  const service = peekAppService(name);
  if (service !== undefined) attempt(() => run(service), ignore);
}

// --------------------------------------------------------- module start-up

/** After platform detection: the filtering proxy and the user's skill and agent folders, side by side. */
export function startPlatformServices(): void {
  startupStep("startNetworkProxy");
  attempt(startNetworkProxy, (error) => log.warn("Network proxy init error:", error));
  startupStep("ensureUserDirs");
  call("ensureUserDirs", "the user folders set-up", (ensure) => ensure(), "ensureUserDirs error:");
}

// ----------------------------------------------------------------- notices

/**
 * Delivers the notices waiting in the inbox when the user can see them: at
 * once for a focused window, else unless a full-screen application is in
 * front. Never rejects.
 */
export async function drainPendingNotices(focused = false): Promise<void> {
  try {
    const drain = appService("drainNoticeInbox", "the notice inbox drain");
    if (!drain) return;
    let context: NoticeContext;
    if (focused) {
      const contextSync = appService("getNoticeContextSync", "the notice inbox drain");
      if (!contextSync) return;
      context = { ...contextSync(Date.now()), mainWindowFocused: true, fullscreenApp: null };
    } else {
      const contextNow = appService("getNoticeContext", "the notice inbox drain");
      if (!contextNow) return;
      context = await contextNow(Date.now());
      if (context.fullscreenApp) return;
    }
    await drain(context);
  } catch (error) {
    log.warn("Notice inbox drain error:", error);
  }
}

/** Every change of the main window's focus. */
export function onMainWindowFocusChange(focused: boolean): void {
  call("recordMainWindowFocus", "the focus record", (record) => record(focused));
  if (!focused) return;
  call("clearDockBadge", "clearing the dock badge", (clear) => clear());
  call("useMenubarNoticeStore", "clearing the menu-bar notices", (store) => store.getState().dismissAll());
  void drainPendingNotices(true);
}

/** The pet window asked for the current status. */
export function onPetResyncRequest(): void {
  call("resyncPetStatus", "the pet status resync", (resync) => resync());
}

// ---------------------------------------------------------- first set

/** Every built-in tool this build registers: the tool families' own, then the agent's, which run sub-agents. */
export async function builtinTools(): Promise<ToolDefinition[]> {
  const [{ builtinToolDefinitions }, { agentToolDefinitions }] = await Promise.all([import("../tools/registry"), import("../agent/agentTools")]);
  return [...builtinToolDefinitions(), ...agentToolDefinitions()];
}

/** The first start-up set, in its order; answers its clean-up. */
export function startFirstSet(): () => void {
  startupStep("registerBuiltinTools");
  // The tools load here, after the first paint, not with the first screen.
  attempt(
    () => Promise.all([import("../tools/registry"), builtinTools()]).then(([{ registerBuiltinTools }, tools]) => registerBuiltinTools(tools)),
    (error) => log.warn("registerBuiltinTools failed:", error),
  );
  // The agent loop is fetched now too, so that the first question sent does not wait for it.
  attempt(
    () => import("../agent/agentLoop"),
    (error) => log.warn("loading the agent loop failed:", error),
  );

  startupStep("installWriteFileGuard");
  call("installWriteFileGuard", "the write-file guard", (install) => install());

  startupStep("discovery refresh");
  call("useDiscoveryStore", "the skill and agent discovery", (store) => store.getState().refresh());

  startupStep("connectEnabledMcpServers");
  call("connectEnabledMcpServers", "connecting the MCP servers", (connect) => connect());

  startupStep("bootstrapSecrets");
  attempt(bootstrapSecrets, (error) => log.warn("Secret bootstrap error:", error));

  startupStep("initNotifications");
  call("initNotifications", "asking for the notification permission", (init) =>
    init().then(
      (granted) => log.info(`Notification permission initialized: ${String(granted)}`),
      (error: unknown) => log.error("Notification init error:", error),
    ),
  );

  startupStep("setNoticeContextProvider");
  const contextSync = appService("getNoticeContextSync", "the notice context");
  if (contextSync) call("setNoticeContextProvider", "the notice context", (set) => set(contextSync));

  startupStep("initSidebarBadgeChannel");
  call("initSidebarBadgeChannel", "installing the sidebar badge channel", (init) => init());
  startupStep("installMenubarNoticeChannel");
  call("installMenubarNoticeChannel", "installing the menu-bar notice channel", (install) => install());
  startupStep("installSystemNoticeChannels");
  call("installSystemNoticeChannels", "installing the system notice channels", (install) => install());

  startupStep("refreshFocusProbes");
  const refresh = appService("refreshFocusProbes", "refreshing the focus probes");
  new Promise<void>((resolve) => {
    if (!refresh) return resolve();
    attempt(
      () => Promise.resolve(refresh()).then(() => resolve()),
      () => resolve(),
    );
  })
    .then(() => drainPendingNotices(false))
    .catch(ignore);

  startupStep("startPetStatusBridge");
  call("startPetStatusBridge", "starting the pet status bridge", (start) => start());

  startupStep("startFileWatchRules");
  call("startFileWatchRules", "starting the file watch rules", (start) => start(), "File watcher init error:");

  startupStep("skill drafts");
  call(
    "loadSkillDrafts",
    "loading the skill drafts",
    async (load) => {
      const drafts = await load();
      const store = drafts.useSkillDraftsStore.getState();
      void Promise.resolve(store.refresh()).catch(ignore);
      void Promise.resolve(store.cleanExpired()).catch(ignore);
      void Promise.resolve(store.cleanTrash()).catch(ignore);
      drafts.startDraftsSweeper();
    },
    "Drafts store init error:",
  );

  startupStep("backfillProjectIds");
  import("../chat/store/projectMigration")
    .then(({ backfillProjectIds }) => {
      const moved = backfillProjectIds();
      if (moved > 0) log.info(`Backfilled projectId for ${moved} conversation(s)`);
    })
    .catch((error: unknown) => log.warn("Project backfill error:", error));

  return () => {
    quietly("disconnectAllMcpServers", (disconnect) => disconnect());
    quietly("stopAllFileWatchRules", (stop) => stop());
    quietly("loadSkillDrafts", (load) => load().then((drafts) => drafts.stopDraftsSweeper()));
  };
}

// --------------------------------------------------------- second set

/** The second start-up set: one sequence nobody waits for; answers its clean-up. */
export function startSecondSet(): () => void {
  let stopped = false;

  void (async () => {
    startupStep("loadIMPlugins");
    const loadPlugins = appService("loadIMPlugins", "loading the IM plugins");
    if (loadPlugins) {
      try {
        await loadPlugins();
      } catch (error) {
        log.warn("IM plugin loading failed:", error);
      }
    }
    // Removed meanwhile: its clean-up has run, nothing may start after it.
    if (stopped) return;

    startupStep("schedulerEngine");
    call("schedulerEngine", "the scheduler", (engine) => engine.start());
    startupStep("triggerEngine");
    call("triggerEngine", "the trigger engine", (engine) => engine.start());
    startupStep("imRouter");
    call("imRouter", "the IM router", (router) => router.start());

    startupStep("pruneOrphanedImSessions");
    call("pruneOrphanedImSessions", "pruning the IM sessions", (prune) => prune());

    startupStep("migrateMemdirIfNeeded");
    const migrate = appService("migrateMemdirIfNeeded", "the memory migration");
    if (migrate) attempt(migrate, ignore);
    startupStep("initConversationStorage");
    attempt(initConversationStorage, ignore);
    startupStep("recoverInterruptedRuns");
    attempt(async () => {
      await whenIndexMerged();
      await recoverInterruptedRuns(useChatStore);
    }, ignore);

    startupStep("startInboundDispatcher");
    call("startInboundDispatcher", "the IM inbound dispatcher", (start) => start());
    startupStep("startTrayImSync");
    call("startTrayImSync", "the menu-bar menu feeder", (start) => start());
    startupStep("startFeishuWsManager");
    call("startFeishuWsManager", "the Feishu connection manager", (start) => start());
  })();

  return () => {
    stopped = true;
    quietly("schedulerEngine", (engine) => engine.stop());
    quietly("triggerEngine", (engine) => engine.stop());
    quietly("imRouter", (router) => router.stop());
    quietly("stopInboundImDispatcher", (stop) => stop());
    quietly("stopTrayImSync", (stop) => stop());
    quietly("stopFeishuListeners", (stop) => stop());
    quietly("stopAllImHeartbeats", (stop) => stop());
    attempt(shutdownConversationStorage, ignore);
  };
}

// ------------------------------------------------------------ the rest

export function startBehaviorSensor(): void {
  call("startBehaviorSensor", "the behaviour sensor", (start) => start());
}

export function stopBehaviorSensor(): void {
  quietly("stopBehaviorSensor", (stop) => stop());
}

/** Answers a pending folder question of a conversation that is not the active one with nothing. */
export function cancelForeignWorkspaceRequest(activeConversationId: string | null): void {
  const pending = getPendingWorkspaceRequest();
  if (pending && pending.conversationId !== activeConversationId) resolveWorkspaceRequest(null);
}

/** Follows the pending folder question; answers the unsubscribe function. */
export function watchWorkspaceRequests(onChange: () => void): () => void {
  return subscribeWorkspaceRequest(onChange);
}

export const UPDATE_CHECK_FIRST_MS = 30_000;
export const UPDATE_CHECK_EVERY_MS = 21_600_000;
export const UPDATE_NOTICE_MS = 3_000;

/** The throttled update check 30 s after mount and then every six hours; answers the clean-up. */
export function scheduleUpdateChecks(): () => void {
  const check = () =>
    call("runUpdateCheck", "the update check", (run) => run(false), "Update check error:");
  let every: ReturnType<typeof setInterval> | undefined;
  const first = setTimeout(() => {
    check();
    every = setInterval(check, UPDATE_CHECK_EVERY_MS);
  }, UPDATE_CHECK_FIRST_MS);
  return () => {
    clearTimeout(first);
    if (every !== undefined) clearInterval(every);
  };
}

/** The one-time notice of a newer release, 3 s after mount; failures are silent. */
export function scheduleUpdateNotice(): () => void {
  const timer = setTimeout(() => {
    const api = appService("updateApi", "the update notice");
    if (!api) return;
    attempt(
      () =>
        api.checkForUpdate().then((result) => {
          if (!result?.updateAvailable) return;
          const firstLine = (result.notes.split(/\r?\n/)[0] ?? "").slice(0, 80);
          const t = getStrings().updates;
          useToastStore.getState().addToast({
            type: "info",
            title: formatMessage(t.newVersionToastTitle, { version: result.latest }),
            message: firstLine.trim() !== "" ? firstLine : t.newVersionToastMessage,
            duration: 20_000,
            actions: [
              {
                label: t.updateNow,
                onClick: () => attempt(() => api.openDownloadPage(result.downloadUrl), ignore),
              },
            ],
          });
        }),
      ignore,
    );
  }, UPDATE_NOTICE_MS);
  return () => clearTimeout(timer);
}

/**
 * Unhandled rejections of the framework's resource clean-up ("resource id …
 * is invalid") are written once as a warning and go no further; every other
 * rejection passes on. Answers the listener's removal.
 */
export function installRejectionFilter(target: Window = window): () => void {
  const onRejection = (event: PromiseRejectionEvent) => {
    const text = reasonText(event.reason);
    if (!text.includes("resource id") || !text.includes("is invalid")) return;
    log.warn("Suppressed Quenor resource cleanup error:", text);
    event.preventDefault();
  };
  target.addEventListener("unhandledrejection", onRejection);
  return () => target.removeEventListener("unhandledrejection", onRejection);
}

function reasonText(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  try {
    return String(reason);
  } catch {
    return "";
  }
}
