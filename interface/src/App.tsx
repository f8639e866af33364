import { Suspense, useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { ArrowLeft, Loader2, PanelLeft, PanelRight } from "lucide-react";
import {
  cancelForeignWorkspaceRequest,
  installRejectionFilter,
  onMainWindowFocusChange,
  onPetResyncRequest,
  scheduleUpdateChecks,
  scheduleUpdateNotice,
  startBehaviorSensor,
  startFirstSet,
  startSecondSet,
  startupStep,
  stopBehaviorSensor,
  watchWorkspaceRequests,
} from "./app/startup";
import { markStartupReady, startWhenReady } from "./app/afterReady";
import { listenWindowFocus, setWindowTitle } from "./app/mainWindow";
import { appService, peekAppService, type AppServices, type Screen } from "./app/services";
import { ToastViewport } from "./components/ToastViewport";
import { WindowCloseDialog } from "./components/WindowCloseDialog";
import { ErrorBoundary } from "./components/ui/ErrorBoundary";
import { Tooltip, TooltipContent, TooltipProvider, TooltipTrigger } from "./components/ui/Tooltip";
import { useActiveConversation, useChatStore } from "./chat/store/chatStore";
import { useI18n } from "./i18n";
import { ProjectDialogHost } from "./projects/screens/ProjectDialogHost";
import { createLogger } from "./platform/logger";
import { commands, events, isMac, type UnlistenFn } from "./platform";
import { exitApp, hideWindow } from "./platform/window";
import { useSettingsStore } from "./settings/settingsStore";
import { cn } from "./base/utils";
import { installCloseRequestListener } from "./window/closeRequests";

const log = createLogger("App");

type FullPageView = "settings" | "automation" | "toolbox";
const FULL_PAGE_VIEWS: ReadonlySet<string> = new Set<FullPageView>(["settings", "automation", "toolbox"]);

/**
 * Subscribes through a promise; a frame removed before the subscription
 * arrives cancels it as soon as it does.
 */
function subscribeWhileMounted(subscribe: () => Promise<UnlistenFn>, what: string): () => void {
  let unlisten: UnlistenFn | null = null;
  let removed = false;
  Promise.resolve()
    .then(subscribe)
    .then(
      (off) => {
        if (removed) off();
        else unlisten = off;
      },
      (error: unknown) => log.warn(`${what} could not be listened to:`, error),
    );
  return () => {
    removed = true;
    unlisten?.();
  };
}

/** The screen another part hands in for `name`, or null while that part is not there. */
function screenOf(name: keyof Pick<AppServices, ScreenName>, what: string): Screen | null {
  return appService(name, what) ?? null;
}

type ScreenName =
  | "Sidebar"
  | "ChatView"
  | "RightPanel"
  | "SystemSettingsView"
  | "AutomationPage"
  | "ToolboxPage"
  | "SensitiveMemoryAuditDialog";

/** Stands in for a screen whose module is still loading. */
function ScreenLoading() {
  return (
    <div data-screen-loading="" aria-busy="true" className="flex h-full w-full items-center justify-center">
      <Loader2 className="size-5 animate-spin text-(--tarnix-text-tertiary)" />
    </div>
  );
}

function Area({ name, what }: { name: ScreenName; what: string }) {
  const Component = screenOf(name, what);
  // Pages such as the settings load on first use.
  return Component ? (
    <Suspense fallback={<ScreenLoading />}>
      <Component />
    </Suspense>
  ) : null;
}

function MainView({ viewMode }: { viewMode: string }) {
  switch (viewMode) {
    case "automation":
      return <Area name="AutomationPage" what="the automation page" />;
    case "toolbox":
      return <Area name="ToolboxPage" what="the toolbox page" />;
    case "settings":
      return <Area name="SystemSettingsView" what="the settings view" />;
    default:
      return <Area name="ChatView" what="the chat view" />;
  }
}

function TopBarButton({
  label,
  className,
  onClick,
  children,
}: {
  label: string;
  className: string;
  onClick: () => void;
  children: ReactNode;
}) {
  return (
    <Tooltip>
      <TooltipTrigger asChild>
        <button
          type="button"
          aria-label={label}
          onClick={onClick}
          className={cn(
            "pointer-events-auto absolute flex size-7 items-center justify-center rounded-md text-(--tarnix-text-tertiary) transition-colors hover:bg-(--tarnix-bg-hover) hover:text-(--tarnix-text-primary)",
            className,
          )}
        >
          {children}
        </button>
      </TooltipTrigger>
      <TooltipContent>{label}</TooltipContent>
    </Tooltip>
  );
}

function TopBar({ mac, viewMode }: { mac: boolean; viewMode: string }) {
  const { t } = useI18n();
  const sidebarCollapsed = useSettingsStore((s) => s.sidebarCollapsed);
  const rightPanelCollapsed = useSettingsStore((s) => s.rightPanelCollapsed);
  const active = useActiveConversation();
  const hasMessages = (active?.messages.length ?? 0) > 0;

  let left: ReactNode;
  if (FULL_PAGE_VIEWS.has(viewMode)) {
    const view = viewMode as FullPageView;
    const title = { settings: t.settings.title, automation: t.sidebar.automation, toolbox: t.sidebar.toolbox }[view];
    const back = () => {
      const s = useSettingsStore.getState();
      ({ settings: s.closeSystemSettings, automation: s.closeAutomation, toolbox: s.closeToolbox })[view]();
    };
    left = (
      <button
        type="button"
        data-frame-control="back"
        onClick={back}
        className={cn(
          "pointer-events-auto absolute flex h-7 items-center gap-1.5 rounded-md px-2 text-sm font-medium text-(--tarnix-text-secondary) transition-colors hover:bg-(--tarnix-bg-hover)",
          mac ? "top-2 left-20" : "top-1 left-2",
        )}
      >
        <ArrowLeft className="size-4" />
        {title}
      </button>
    );
  } else {
    left = (
      <TopBarButton
        label={sidebarCollapsed ? t.sidebar.showSidebar : t.sidebar.hideSidebar}
        onClick={() => useSettingsStore.getState().toggleSidebar()}
        className={cn(
          "transition-[left,background-color,color] duration-200",
          mac ? "top-2" : "top-1",
          sidebarCollapsed ? "left-[96px]" : "left-[232px]",
        )}
      >
        <PanelLeft className="size-4" />
      </TopBarButton>
    );
  }

  return (
    <div
      data-frame-area="top-bar"
      className={cn("pointer-events-none fixed inset-x-0 top-0 z-40", mac ? "h-11" : "h-8")}
    >
      {left}
      {/* The panel's toggle only once this build has the panel to show. */}
      {viewMode === "chat" && hasMessages && peekAppService("RightPanel") && (
        <TopBarButton
          label={rightPanelCollapsed ? t.panel.showPanel : t.panel.hidePanel}
          onClick={() => useSettingsStore.getState().toggleRightPanel()}
          className={cn("right-2", mac ? "top-2" : "top-1")}
        >
          <PanelRight className="size-4" />
        </TopBarButton>
      )}
    </div>
  );
}

/** The application frame: the layout, the view switch and the start-up effects. */
export function App() {
  const mac = isMac();
  const viewMode = useSettingsStore((s) => s.viewMode);
  const sidebarCollapsed = useSettingsStore((s) => s.sidebarCollapsed);
  const behaviorSensorEnabled = useSettingsStore((s) => s.behaviorSensorEnabled);
  const activeConversationId = useChatStore((s) => s.activeConversationId);
  const [closeDialog, setCloseDialog] = useState({ open: false, hasRunningAgent: false });

  // 1. The window's focus.
  useEffect(() => {
    startupStep("focus listener");
    return subscribeWhileMounted(() => listenWindowFocus(onMainWindowFocusChange), "the window focus");
  }, []);

  // 2. The pet window asks for the current status.
  useEffect(() => {
    startupStep("pet-resync-request listener");
    return subscribeWhileMounted(() => events.petResyncRequest.listen(onPetResyncRequest), "pet-resync-request");
  }, []);

  // 3. Close requests of the main window.
  useEffect(() => {
    startupStep("close-requested listener");
    try {
      return installCloseRequestListener((hasRunningAgent) => setCloseDialog({ open: true, hasRunningAgent }));
    } catch (error) {
      log.warn("close requests could not be listened to:", error);
      return undefined;
    }
  }, []);

  // 4. and 5. The two start-up sets, once the first screen is up.
  useEffect(() => startWhenReady(startFirstSet), []);
  useEffect(() => startWhenReady(startSecondSet), []);

  // 6. The behaviour sensor follows its setting.
  useEffect(() => {
    startupStep(`behavior sensor ${behaviorSensorEnabled ? "on" : "off"}`);
    if (behaviorSensorEnabled) startBehaviorSensor();
    else stopBehaviorSensor();
  }, [behaviorSensorEnabled]);
  useEffect(() => stopBehaviorSensor, []);

  // 7. A folder question of a conversation that is no longer active is answered with nothing.
  const lastGuardStep = useRef(false);
  useEffect(() => {
    if (!lastGuardStep.current) {
      lastGuardStep.current = true;
      startupStep("workspace request guard");
    }
    const check = () => cancelForeignWorkspaceRequest(activeConversationId);
    check();
    return watchWorkspaceRequests(check);
  }, [activeConversationId]);

  // 8. Update checks.
  useEffect(() => {
    startupStep("update checks");
    return scheduleUpdateChecks();
  }, []);

  // 9. Rejections of the framework's resource clean-up.
  useEffect(() => {
    startupStep("rejection filter");
    return installRejectionFilter();
  }, []);

  // 10. The window title: the page draws its own title area on macOS.
  useEffect(() => {
    startupStep("window title");
    setWindowTitle(mac ? "" : "Tarnix").catch((error: unknown) => log.info(`window title not set: ${String(error)}`));
  }, [mac]);

  // 11. The one-time update notice.
  useEffect(() => {
    startupStep("update notice");
    return scheduleUpdateNotice();
  }, []);

  useReadyAfterFirstPaint();

  const closeDialogNow = useCallback(() => setCloseDialog((d) => ({ ...d, open: false })), []);
  const fullPage = FULL_PAGE_VIEWS.has(viewMode);

  return (
    <ErrorBoundary>
      <TooltipProvider delayDuration={200}>
        <div data-frame-view={viewMode || "chat"} className="flex h-full w-full overflow-hidden">
          {mac && <div data-quenor-drag-region="" className="fixed inset-x-0 top-0 z-40 h-11" />}
          <TopBar mac={mac} viewMode={viewMode} />
          <aside
            data-frame-area="sidebar"
            className={cn(
              "sidebar-transition h-full shrink-0 overflow-hidden",
              sidebarCollapsed || fullPage ? "w-0" : "w-[260px]",
            )}
          >
            <Area name="Sidebar" what="the sidebar" />
          </aside>
          <main
            data-frame-area="main"
            className={cn("flex h-full min-w-0 flex-1 flex-col bg-(--tarnix-bg-base)", mac ? "pt-11" : "pt-8")}
          >
            <MainView viewMode={viewMode} />
          </main>
          <Area name="RightPanel" what="the right panel" />
          <ToastViewport />
          <ProjectDialogHost />
          <WindowCloseDialog
            open={closeDialog.open}
            hasRunningAgent={closeDialog.hasRunningAgent}
            onCancel={closeDialogNow}
            onMinimize={() => {
              closeDialogNow();
              void hideWindow();
            }}
            onQuit={() => {
              closeDialogNow();
              void exitApp();
            }}
            onCloseActionChange={(action) => useSettingsStore.getState().setCloseAction(action)}
          />
          <Area name="SensitiveMemoryAuditDialog" what="the sensitive-memory audit" />
        </div>
      </TooltipProvider>
    </ErrorBoundary>
  );
}

// ------------------------------------------------------------ readiness

/**
 * Marks the page ready once the frame has been painted and the host has
 * answered one greeting (or refused it): <html data-ready="true">. In the test
 * build, with bench=1 in the address, it also logs TARNIX_BENCH_READY with the page-clock
 * time of the first paint and, with benchRun=N, times N greet round trips
 * (benchDelay=MS after ready).
 */
function useReadyAfterFirstPaint(): void {
  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    // The callback of the next frame runs before that frame is painted; the
    // task queued from it runs after.
    requestAnimationFrame(() => {
      setTimeout(() => {
        const paintMs = performance.now();
        commands.greet({ name: "Tarnix" })
          .catch(() => undefined)
          .then(() => {
            document.documentElement.dataset.ready = "true";
            logBenchReady(paintMs);
            // Start-up work the first screen does not need, in the same task: whoever sees the page ready sees it started.
            markStartupReady();
          });
      }, 0);
    });
  }, []);
}

/**
 * In the test build, with bench=1 in the address: the ready line (with the
 * commands invoked before ready) and, with benchRun=N, the greet loop.
 */
function logBenchReady(paintMs: number): void {
  const query = new URLSearchParams(window.location.search);
  if (!__TARNIX_TEST_HOOKS__ || query.get("bench") !== "1") return;
  const hooks = (window as { __tarnixBench?: { takeStartupCalls?: () => string[] } }).__tarnixBench;
  const calls = hooks?.takeStartupCalls?.() ?? [];
  console.log(
    "TARNIX_BENCH_READY " +
      JSON.stringify({ paintMs, readyMs: performance.now(), timeOrigin: performance.timeOrigin, calls }),
  );
  const n = Number(query.get("benchRun"));
  // benchDelay=MS lets start-up settle first, so the loop times the bridge alone.
  const delay = Number(query.get("benchDelay")) || 0;
  if (Number.isInteger(n) && n > 0) setTimeout(() => void runBridgeBench(n), delay);
}

/**
 * Times `n` sequential greet calls and logs the median, the 99th percentile,
 * the median over blocks of calls and the mean in ms, with the resolution of the page's clock (some web views
 * round performance.now() to whole milliseconds; the mean is exact all the same).
 */
async function runBridgeBench(n: number): Promise<void> {
  const times = new Float64Array(n);
  const blocks: number[] = [];
  const begin = performance.now();
  let blockStart = begin;
  try {
    for (let i = 0; i < n; i++) {
      const start = performance.now();
      await commands.greet({ name: "x" });
      const end = performance.now();
      times[i] = end - start;
      if ((i + 1) % BENCH_BLOCK === 0) {
        blocks.push(end - blockStart);
        blockStart = end;
      }
    }
  } catch (reason) {
    console.log("TARNIX_BENCH " + JSON.stringify({ n, error: String(reason) }));
    return;
  }
  const mean = (performance.now() - begin) / n;
  times.sort();
  const at = (q: number) => times[Math.min(n - 1, Math.max(0, Math.ceil(q * n) - 1))];
  const p50block = blockMedian(blocks);
  console.log(
    "TARNIX_BENCH " + JSON.stringify({ n, p50: at(0.5), p99: at(0.99), p50block, mean, clockMs: clockResolution() }),
  );
}

/** The median per-call time of blocks of BENCH_BLOCK calls: finer than a page clock that counts whole ms. */
function blockMedian(blocks: number[]): number {
  const sorted = [...blocks].sort((a, b) => a - b);
  return (sorted[sorted.length >> 1] ?? 0) / BENCH_BLOCK;
}
const BENCH_BLOCK = 16;

/** The smallest step of performance.now() seen over a few ticks. */
function clockResolution(): number {
  let smallest = Infinity;
  let last = performance.now();
  for (let ticks = 0; ticks < 5; ) {
    const now = performance.now();
    if (now !== last) {
      smallest = Math.min(smallest, now - last);
      last = now;
      ticks++;
    }
  }
  return smallest;
}
