import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../platform/bridge", async () => {
  const { createMemoryHost } = await import("../platform/memoryHost");
  const memory = createMemoryHost();
  return {
    invoke: async (cmd: string, args: Record<string, unknown> = {}) => (cmd === "allow_fs_path" ? null : memory.invoke(cmd, args)),
    listen: async () => () => {},
  };
});

import { useChatStore } from "../chat/store/chatStore";
import { provideChatServices } from "../chat/store/services";
import { useSettingsStore } from "../settings/settingsStore";
import { useWorkspaceStore } from "../workspace/workspaceStore";
import { startTaskInProject } from "./newTask";
import { useProjectsStore, type NewProjectFields } from "./projectsStore";

const chat = () => useChatStore.getState();
const projects = () => useProjectsStore.getState();

beforeEach(() => {
  localStorage.clear();
  useProjectsStore.setState({ projects: {}, expandedProjectIds: [] });
  useChatStore.setState({ conversationIndex: {}, conversations: {}, activeConversationId: null });
  useSettingsStore.getState().setViewMode("settings");
  provideChatServices({ useWorkspaceStore, useProjectsStore });
});

function folded(fields: NewProjectFields): string {
  const id = projects().createProject(fields);
  projects().toggleExpanded(id);
  useProjectsStore.setState((s) => ({ projects: { ...s.projects, [id]: { ...s.projects[id]!, lastActiveAt: 1 } } }));
  return id;
}

describe("a new task in a project", () => {
  it.each([
    { name: "with both default lists", extra: { defaultSkills: ["review"], defaultMCPServers: ["fs"] }, skills: ["review"], servers: ["fs"] },
    { name: "with default skills only", extra: { defaultSkills: ["review"] }, skills: ["review"], servers: undefined },
    { name: "without defaults", extra: {}, skills: undefined, servers: undefined },
  ])("$name: an active conversation of the project in its folder", ({ extra, skills, servers }) => {
    const projectId = folded({ name: "Site", workspacePath: "/work/site", ...extra });
    const id = startTaskInProject(projectId)!;
    const conversation = chat().conversations[id]!;
    expect(chat().activeConversationId).toBe(id);
    expect(conversation).toMatchObject({ workspacePath: "/work/site", projectId });
    expect(chat().conversationIndex[id]!.projectId).toBe(projectId);
    expect(conversation.activeSkills).toEqual(skills);
    expect(conversation.enabledMCPServers).toEqual(servers);
    expect(useWorkspaceStore.getState().currentPath).toBe("/work/site");
    expect(projects().expandedProjectIds).toEqual([projectId]);
    expect(projects().projects[projectId]!.lastActiveAt).toBeGreaterThan(1);
    expect(useSettingsStore.getState().viewMode).toBe("chat");
  });

  it("hands the conversation copies: changing them leaves the project's defaults", () => {
    const projectId = folded({ name: "Site", workspacePath: "/work/site", defaultMCPServers: ["fs"] });
    const id = startTaskInProject(projectId)!;
    chat().toggleMCPServer(id, "web");
    expect(projects().projects[projectId]!.defaultMCPServers).toEqual(["fs"]);
  });

  it("keeps an unfolded project unfolded", () => {
    const projectId = projects().createProject({ name: "Site", workspacePath: "/work/site" });
    startTaskInProject(projectId);
    expect(projects().expandedProjectIds).toEqual([projectId]);
  });

  it("for an unknown project does nothing", () => {
    expect(startTaskInProject("nope")).toBeNull();
    expect(chat().conversationIndex).toEqual({});
    expect(useSettingsStore.getState().viewMode).toBe("settings");
  });

  it("a conversation started in a project's folder joins the project", () => {
    const projectId = projects().createProject({ name: "Site", workspacePath: "/work/site" });
    const id = chat().createConversation("/work/site");
    expect(chat().conversationIndex[id]!.projectId).toBe(projectId);
    const other = chat().createConversation("/work/other");
    expect(chat().conversationIndex[other]!.projectId).toBeUndefined();
  });
});
