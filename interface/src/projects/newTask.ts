// Starting work in a project: a new task from a project's row, and the
// step that ends creating a project.

import { useChatStore } from "../chat/store/chatStore";
import { useSettingsStore } from "../settings/settingsStore";
import { useWorkspaceStore } from "../workspace/workspaceStore";
import { useProjectsStore, type NewProjectFields } from "./projectsStore";

/**
 * Starts a new task in the project: a new active conversation in its folder
 * and of the project, with copies of its default skills and MCP servers; the
 * project is unfolded, marked active, and the chat is shown. The new
 * conversation's id, or null for an unknown project.
 */
export function startTaskInProject(projectId: string): string | null {
  const project = useProjectsStore.getState().projects[projectId];
  if (!project) return null;
  const id = useChatStore.getState().createConversation(project.workspacePath, { projectId });
  const { defaultSkills, defaultMCPServers } = project;
  if (defaultSkills || defaultMCPServers) {
    useChatStore.setState((s) => {
      const c = s.conversations[id];
      if (!c) return;
      if (defaultSkills) c.activeSkills = [...defaultSkills];
      if (defaultMCPServers) c.enabledMCPServers = [...defaultMCPServers];
    });
  }
  const projects = useProjectsStore.getState();
  if (!projects.expandedProjectIds.includes(projectId)) projects.toggleExpanded(projectId);
  projects.touchProject(projectId);
  useSettingsStore.getState().setViewMode("chat");
  return id;
}

/**
 * Makes the folder a project (or finds the project that owns it), moves the
 * folder's conversations that belong to no project into it, and opens a new
 * conversation in the folder in the chat. The project's id.
 */
export function openFolderAsProject(fields: NewProjectFields): string {
  const projectId = useProjectsStore.getState().createProject(fields);
  const chat = useChatStore.getState();
  for (const entry of Object.values(chat.conversationIndex)) {
    if (entry.workspacePath === fields.workspacePath && !entry.projectId) chat.setConversationProject(entry.id, projectId);
  }
  chat.startNewConversation();
  useWorkspaceStore.getState().setWorkspace(fields.workspacePath);
  useSettingsStore.getState().setViewMode("chat");
  return projectId;
}
