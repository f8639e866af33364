import { useState } from "react";
import { ChevronDown, ChevronRight, Sparkles } from "lucide-react";
import { skillPatchMessage } from "../resultCards";
import { useI18n } from "../../i18n";

export interface SkillPatchGroupProps {
  skillName: string;
  /** The skill_manage calls that patched or edited this skill. */
  calls: ReadonlyArray<{ id?: string; result?: string }>;
}

export function SkillPatchGroup({ skillName, calls }: SkillPatchGroupProps) {
  const { t } = useI18n();
  const [open, setOpen] = useState(false);
  return (
    <div data-skill-patch-group="" className="my-2 text-sm">
      <button
        type="button"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        className="flex items-center gap-1.5 text-(--tarnix-text-secondary) hover:text-(--tarnix-text-primary)"
      >
        {open ? <ChevronDown className="size-3.5" /> : <ChevronRight className="size-3.5" />}
        <Sparkles className="size-4" />
        <span>{t.toolbox.skillPatchGroupLabel}</span>
        <strong>{skillName}</strong>
        <span>{`（${calls.length} 处）`}</span>
      </button>
      {open && (
        <ul className="mt-1 ml-6 list-disc space-y-0.5 text-xs text-(--tarnix-text-secondary)">
          {calls.map((call, i) => {
            const message = skillPatchMessage(call.result);
            return message === null ? null : <li key={call.id ?? i}>{message}</li>;
          })}
        </ul>
      )}
    </div>
  );
}
