/**
 * Start-up backfill: conversations that have a workspace folder but no
 * project join the project that owns that folder. Conversations of scheduled
 * tasks and triggers are left where they are.
 */

import { useChatStore } from "./chatStore";
import { service } from "./services";

/** The number of conversations moved into a project. */
export function backfillProjectIds(): number {
  const projects = service("useProjectsStore", "the project backfill");
  if (!projects) return 0;
  const { getProjectByWorkspace } = projects.getState();
  let moved = 0;
  for (const entry of Object.values(useChatStore.getState().conversationIndex)) {
    if (entry.projectId || !entry.workspacePath || entry.scheduledTaskId || entry.triggerId) continue;
    const project = getProjectByWorkspace(entry.workspacePath);
    if (!project) continue;
    useChatStore.getState().setConversationProject(entry.id, project.id);
    moved++;
  }
  return moved;
}
