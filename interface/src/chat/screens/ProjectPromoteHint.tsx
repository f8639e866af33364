import { composerService } from "../composerServices";
import { useProjectHintStore } from "../store/projectHintStore";
import { service } from "../store/services";
import { useI18n } from "../../i18n";
import { basename } from "../../platform";
import { canPromoteProjects } from "./unbuiltParts";

export interface ProjectPromoteHintProps {
  workspacePath: string | null;
}

/** Offers to make the welcome composer's folder a project, unless one uses it or the user dismissed it. */
export function ProjectPromoteHint({ workspacePath }: ProjectPromoteHintProps) {
  const { t, format } = useI18n();
  const dismissed = useProjectHintStore((s) => s.dismissedWorkspaces);
  if (!workspacePath || dismissed.includes(workspacePath) || !canPromoteProjects()) return null;
  const projects = service("useProjectsStore", "looking up the project of the folder");
  if (projects?.getState().getProjectByWorkspace(workspacePath)) return null;
  const name = basename(workspacePath);

  return (
    <div data-slot="project-promote-hint" className="mt-2 flex items-center gap-2 px-1 text-xs text-(--tarnix-text-tertiary)">
      <span className="min-w-0 flex-1 truncate">{format(t.project.hintPromote, { name })}</span>
      <button
        type="button"
        onClick={() =>
          composerService("openProjectDialog", "promoting the folder to a project")?.({ mode: "existing-folder", workspacePath, name })
        }
        className="rounded-md px-2 py-1 font-medium text-(--tarnix-text-secondary) hover:bg-(--tarnix-bg-hover)"
      >
        {t.project.hintPromoteAction}
      </button>
      <button
        type="button"
        onClick={() => useProjectHintStore.getState().dismiss(workspacePath)}
        className="rounded-md px-2 py-1 hover:bg-(--tarnix-bg-hover)"
      >
        {t.project.hintPromoteDismiss}
      </button>
    </div>
  );
}
