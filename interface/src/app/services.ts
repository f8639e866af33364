/**
 * What the application frame starts, stops and shows of other parts of
 * Tarnix: local tools and the proxy, MCP servers and skills, messaging,
 * automation and notices, the pet window, the behaviour sensor, the update
 * check, and the screens of the sidebar, the chat, the right panel, the
 * settings, automation and the toolbox. The start-up wiring hands in the
 * services of the parts this build includes (`provideAppServices`). For a
 * part not built yet the frame skips that step (the first skip says so once
 * in the console) and leaves that screen's area empty.
 */

import type { ComponentType } from "react";
import { builtIn, createServiceSlots, unbuilt } from "../base/serviceSlots";
import type { UpdateCheckResult } from "../updates/updateCheck";

/** What the notice inbox is delivered against. */
export interface NoticeContext {
  now: number;
  mainWindowFocused: boolean;
  currentConversationId: string | null;
  petState: string;
  fullscreenApp: string | null;
  recentL2Count: { windowStart: number; count: number };
  userFeedbackHistory: unknown[];
  [field: string]: unknown;
}

/** An engine that runs in the background while the frame lives. */
export interface BackgroundEngine {
  start(): unknown;
  stop(): unknown;
}

/** The skill-drafts module, loaded on demand. */
export interface SkillDraftsModule {
  useSkillDraftsStore: {
    getState(): { refresh(): Promise<unknown> | unknown; cleanExpired(): Promise<unknown> | unknown; cleanTrash(): Promise<unknown> | unknown };
  };
  startDraftsSweeper(): void;
  stopDraftsSweeper(): void;
}

export type { UpdateCheckResult } from "../updates/updateCheck";

export type Screen = ComponentType<Record<string, never>>;

export interface AppServices {
  // Local tools and command execution
  ensureUserDirs(): Promise<void>;
  installWriteFileGuard(): () => void;
  useDiscoveryStore: { getState(): { refresh(workspacePath?: string | null): Promise<void> | void } };
  /** The one-time migration of the older memory formats. */
  migrateMemdirIfNeeded(): Promise<unknown>;

  // MCP connectors and skills
  connectEnabledMcpServers(): Promise<void> | void;
  disconnectAllMcpServers(): Promise<void> | void;
  /** Loads the skill-drafts module. */
  loadSkillDrafts(): Promise<SkillDraftsModule>;

  // Messaging, automation and notices
  recordMainWindowFocus(focused: boolean): void;
  clearDockBadge(): Promise<void> | void;
  useMenubarNoticeStore: { getState(): { dismissAll(): void } };
  getNoticeContextSync(now: number): NoticeContext;
  getNoticeContext(now: number): Promise<NoticeContext>;
  drainNoticeInbox(context: NoticeContext, options?: { cap?: number }): Promise<number>;
  setNoticeContextProvider(provider: (now: number) => NoticeContext): void;
  refreshFocusProbes(): Promise<void>;
  initNotifications(): Promise<boolean>;
  initSidebarBadgeChannel(): void;
  installMenubarNoticeChannel(): void;
  installSystemNoticeChannels(): void;
  startPetStatusBridge(): void;
  resyncPetStatus(): void;
  startFileWatchRules(): Promise<void>;
  stopAllFileWatchRules(): void;
  loadIMPlugins(): Promise<void>;
  schedulerEngine: BackgroundEngine;
  triggerEngine: BackgroundEngine;
  imRouter: BackgroundEngine;
  pruneOrphanedImSessions(): Promise<void> | void;
  startInboundDispatcher(): void;
  stopInboundImDispatcher(): void;
  startTrayImSync(): void;
  stopTrayImSync(): void;
  startFeishuWsManager(): void;
  stopFeishuListeners(): void;
  stopAllImHeartbeats(): void;

  // Preferences
  startBehaviorSensor(): void;
  stopBehaviorSensor(): void;

  // Update check
  runUpdateCheck(force?: boolean): Promise<unknown>;
  updateApi: {
    checkForUpdate(): Promise<UpdateCheckResult | null>;
    openDownloadPage(url: string): Promise<void> | void;
  };

  // Screens
  Sidebar: Screen;
  ChatView: Screen;
  RightPanel: Screen;
  SystemSettingsView: Screen;
  AutomationPage: Screen;
  ToolboxPage: Screen;
  SensitiveMemoryAuditDialog: Screen;
}

const slots = createServiceSlots<AppServices>("appServices", {
  ensureUserDirs: builtIn("tools/system/userDirs"),
  installWriteFileGuard: builtIn("tools/system/writeFileGuard"),
  useDiscoveryStore: builtIn("skills/discoveryStore"),
  migrateMemdirIfNeeded: builtIn("memory"),

  connectEnabledMcpServers: builtIn("mcp/store"),
  disconnectAllMcpServers: builtIn("mcp/store"),
  loadSkillDrafts: builtIn("skills/draftsStore"),

  recordMainWindowFocus: unbuilt("notices"),
  clearDockBadge: unbuilt("notices"),
  useMenubarNoticeStore: unbuilt("notices"),
  getNoticeContextSync: unbuilt("notices"),
  getNoticeContext: unbuilt("notices"),
  drainNoticeInbox: unbuilt("notices"),
  setNoticeContextProvider: unbuilt("notices"),
  refreshFocusProbes: unbuilt("notices"),
  initNotifications: unbuilt("notices"),
  initSidebarBadgeChannel: unbuilt("notices"),
  installMenubarNoticeChannel: unbuilt("notices"),
  installSystemNoticeChannels: unbuilt("notices"),
  startPetStatusBridge: unbuilt("pet"),
  resyncPetStatus: unbuilt("pet"),
  startFileWatchRules: unbuilt("automation"),
  stopAllFileWatchRules: unbuilt("automation"),
  loadIMPlugins: unbuilt("im"),
  schedulerEngine: unbuilt("automation"),
  triggerEngine: unbuilt("automation"),
  imRouter: unbuilt("im"),
  pruneOrphanedImSessions: unbuilt("im"),
  startInboundDispatcher: unbuilt("im"),
  stopInboundImDispatcher: unbuilt("im"),
  startTrayImSync: unbuilt("im"),
  stopTrayImSync: unbuilt("im"),
  startFeishuWsManager: unbuilt("im"),
  stopFeishuListeners: unbuilt("im"),
  stopAllImHeartbeats: unbuilt("im"),

  startBehaviorSensor: builtIn("behaviour/behaviorSensor"),
  stopBehaviorSensor: builtIn("behaviour/behaviorSensor"),

  runUpdateCheck: builtIn("updates/updateCheck"),
  updateApi: builtIn("updates/updateCheck"),

  Sidebar: builtIn("sidebar/Sidebar"),
  ChatView: builtIn("chat/screens/ChatView"),
  RightPanel: builtIn("rightPanel/RightPanel"),
  SystemSettingsView: builtIn("settingsPages/SystemSettingsView"),
  AutomationPage: unbuilt("automation"),
  ToolboxPage: builtIn("toolbox/ToolboxPage"),
  SensitiveMemoryAuditDialog: builtIn("settingsPages/memory/SensitiveMemoryAuditDialog"),
});

export const provideAppServices = slots.provide;
export const appService = slots.service;
export const peekAppService = slots.peek;
/** Forgets every service handed in (tests). */
export const resetAppServices = slots.reset;
