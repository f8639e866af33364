import { useEffect, useState } from "react";
import { errorMessage } from "../../base/errors";
import { cn } from "../../base/utils";
import { useI18n } from "../../i18n";
import { deleteMemory, scanMemoryFiles } from "../../memory";
import { useToastStore } from "../../toasts/toastStore";
import { useWorkspaceStore } from "../../workspace/workspaceStore";
import { secondaryButtonClass } from "../toolboxClasses";
import { blockedCategoriesOf, type BlockedCategory } from "./skillsModel";

async function loadBlocked(workspace: string | null): Promise<BlockedCategory[]> {
  if (!workspace) return [];
  try {
    return blockedCategoriesOf(await scanMemoryFiles(workspace));
  } catch {
    return [];
  }
}

/** The kinds of skill proposal the user turned down in the chat, each of which can be let through again. */
export function BlockedProposalCategories() {
  const { t, format } = useI18n();
  const tb = t.toolbox;
  const workspace = useWorkspaceStore((s) => s.currentPath);
  const [blocked, setBlocked] = useState<BlockedCategory[]>([]);

  useEffect(() => {
    let live = true;
    void loadBlocked(workspace).then((list) => live && setBlocked(list));
    return () => {
      live = false;
    };
  }, [workspace]);

  if (blocked.length === 0) return null;

  const unblock = async (entry: BlockedCategory) => {
    try {
      await deleteMemory(entry.filename, workspace);
      setBlocked((list) => list.filter((b) => b.filename !== entry.filename));
    } catch (error) {
      useToastStore.getState().addToast({ type: "error", title: tb.categoryBlocksUnblockError, message: errorMessage(error) });
    }
  };

  return (
    <section data-slot="blocked-categories" aria-label={tb.categoryBlocksTitle} className="mx-2 mb-2 rounded-xl border border-(--tarnix-border-subtle) p-2">
      <div className="flex items-center gap-2 px-1">
        <span className="text-xs font-medium text-(--tarnix-text-secondary)">{tb.categoryBlocksTitle}</span>
        <span className="text-[11px] text-(--tarnix-text-muted)">{format(tb.categoryBlocksCount, { count: blocked.length })}</span>
      </div>
      <p className="mx-1 mt-1 mb-1 text-[11px] text-(--tarnix-text-tertiary)">{tb.categoryBlocksHint}</p>
      <ul className="m-0 flex max-h-[192px] list-none flex-col gap-0.5 overflow-y-auto p-0">
        {blocked.map((entry) => (
          <li key={entry.filename} data-slot="blocked-category" data-skill-name={entry.skillName} className="flex items-center gap-2 rounded-lg px-1 py-1">
            <div className="min-w-0 flex-1">
              <div className="truncate text-xs text-(--tarnix-text-primary)">{entry.skillName}</div>
              <div className="truncate text-[11px] text-(--tarnix-text-tertiary)">{entry.description}</div>
            </div>
            <button
              type="button"
              aria-label={`${tb.categoryBlocksUnblock} ${entry.skillName}`}
              onClick={() => void unblock(entry)}
              className={cn(secondaryButtonClass, "shrink-0 px-2 py-0.5 text-xs")}
            >
              {tb.categoryBlocksUnblock}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
