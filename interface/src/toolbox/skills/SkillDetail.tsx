import { useCallback, useState } from "react";
import { Code, Eye, MoreHorizontal } from "lucide-react";
import { cn } from "../../base/utils";
import { MarkdownView } from "../../chat/screens/MarkdownView";
import { IconButton } from "../../components/ui/IconButton";
import { Switch } from "../../components/ui/Switch";
import { useI18n } from "../../i18n";
import type { SkillDefinition } from "../../skills/types";
import { useCloseOnClick } from "./SkillListPane";
import { addedByLabel, isSkillEditable } from "./skillsModel";

export type DetailViewMode = "preview" | "source";

/** One supporting file of a skill: its path, and its text as Markdown or as plain text. */
export function SupportingFileView({
  skillName,
  path,
  text,
  onBack,
}: {
  skillName: string;
  path: string;
  /** Null while it loads (and when it could not be read). */
  text: string | null;
  onBack: () => void;
}) {
  return (
    <section data-slot="skill-supporting-file" data-path={path} aria-label={`${skillName}/${path}`} className="flex min-h-0 flex-col p-6">
      <div className="flex min-w-0 items-center gap-1 font-mono text-xs text-(--tarnix-text-tertiary)">
        <button type="button" onClick={onBack} className="hover:text-(--tarnix-clay) hover:underline">
          {skillName}
        </button>
        <span>/</span>
        <span className="truncate text-(--tarnix-text-secondary)">{path}</span>
      </div>
      <div className="mt-4 min-w-0">
        {text === null ? (
          <p className="text-sm text-(--tarnix-text-tertiary)">Loading...</p>
        ) : path.endsWith(".md") ? (
          <MarkdownView content={text} />
        ) : (
          <pre className="m-0 overflow-auto rounded-lg bg-(--tarnix-bg-muted) p-3 font-mono text-xs whitespace-pre-wrap text-(--tarnix-text-primary)">{text}</pre>
        )}
      </div>
    </section>
  );
}

export interface SkillDetailActions {
  onToggleEnabled: () => void;
  onTryInChat: () => void;
  onExport: () => void;
  onHistory: () => void;
  onEdit: () => void;
  onUninstall: () => void;
}

export interface SkillDetailViewProps extends SkillDetailActions {
  skill: SkillDefinition;
  enabled: boolean;
  viewMode: DetailViewMode;
  onViewModeChange: (mode: DetailViewMode) => void;
}

function MoreMenu({ skill, enabled, ...actions }: SkillDetailActions & { skill: SkillDefinition; enabled: boolean }) {
  const { t } = useI18n();
  const tb = t.toolbox;
  const [open, setOpen] = useState(false);
  const close = useCallback(() => setOpen(false), []);
  useCloseOnClick(open, close);
  const editable = isSkillEditable(skill);
  // The shared folders (~/.agents/skills, a project's .agents/skills) belong to the tool that filled them.
  const removable = editable && skill.source !== "standard" && skill.source !== "project-standard";
  const entries: { label: string; run: () => void; danger?: boolean }[] = [
    ...(enabled ? [{ label: tb.skillTryInChat, run: actions.onTryInChat }] : []),
    { label: tb.exportSkill, run: actions.onExport },
    { label: tb.historyMenuLabel, run: actions.onHistory },
    ...(editable ? [{ label: tb.skillEdit, run: actions.onEdit }] : []),
    ...(removable ? [{ label: tb.uninstall, run: actions.onUninstall, danger: true }] : []),
  ];
  return (
    <div className="relative">
      <IconButton
        label="More"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={(e) => {
          e.stopPropagation();
          setOpen((o) => !o);
        }}
      >
        <MoreHorizontal aria-hidden="true" className="size-4" />
      </IconButton>
      {open && (
        <div
          role="menu"
          aria-label="More"
          data-slot="skill-more-menu"
          className="absolute top-8 right-0 z-20 min-w-[180px] rounded-xl border border-(--tarnix-border-subtle) bg-(--tarnix-bg-elevated) p-1 shadow-lg"
        >
          {entries.map((entry) => (
            <button
              key={entry.label}
              type="button"
              role="menuitem"
              onClick={() => {
                setOpen(false);
                entry.run();
              }}
              className={cn(
                "flex w-full rounded-lg px-3 py-1.5 text-left text-sm hover:bg-(--tarnix-bg-hover)",
                entry.danger ? "text-red-600" : "text-(--tarnix-text-secondary)",
              )}
            >
              {entry.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

/** The selected skill: switch, actions, who added it, its description and instructions. */
export function SkillDetailView({ skill, enabled, viewMode, onViewModeChange, ...actions }: SkillDetailViewProps) {
  const { t } = useI18n();
  const tb = t.toolbox;
  const modeButton = (mode: DetailViewMode, title: string, icon: typeof Eye) => {
    const Icon = icon;
    return (
      <button
        type="button"
        title={title}
        aria-label={title}
        aria-pressed={viewMode === mode}
        onClick={() => onViewModeChange(mode)}
        className={cn(
          "flex size-6 items-center justify-center rounded-md",
          viewMode === mode ? "bg-(--tarnix-bg-active) text-(--tarnix-text-primary)" : "text-(--tarnix-text-tertiary) hover:bg-(--tarnix-bg-hover)",
        )}
      >
        <Icon aria-hidden="true" className="size-3.5" />
      </button>
    );
  };
  return (
    <section data-slot="skill-detail" data-skill-name={skill.name} aria-label={skill.name} className="p-6">
      <div className="flex items-center justify-between gap-3">
        <h2 className="m-0 min-w-0 truncate text-lg font-semibold text-(--tarnix-text-primary)">{skill.name}</h2>
        <div className="flex shrink-0 items-center gap-2">
          <Switch checked={enabled} onChange={actions.onToggleEnabled} size="md" label={skill.name} />
          <MoreMenu skill={skill} enabled={enabled} {...actions} />
        </div>
      </div>
      <div className="mt-4">
        <div className="text-xs font-medium text-(--tarnix-text-tertiary)">{tb.skillAddedBy}</div>
        <div data-field="added-by" className="mt-1 text-sm text-(--tarnix-text-secondary)">
          {tb[addedByLabel(skill)]}
        </div>
      </div>
      <div className="mt-4">
        <div className="text-xs font-medium text-(--tarnix-text-tertiary)">Description</div>
        <p data-field="description" className="mt-1 mb-0 text-sm break-words text-(--tarnix-text-secondary)">
          {skill.description}
        </p>
      </div>
      <div data-slot="skill-body" data-mode={viewMode} className="mt-4 rounded-xl border border-(--tarnix-border-subtle)">
        <div className="flex justify-end gap-1 border-b border-(--tarnix-border-subtle) px-2 py-1">
          {modeButton("preview", "Preview", Eye)}
          {modeButton("source", "Source", Code)}
        </div>
        <div className="p-4">
          {viewMode === "preview" ? (
            <MarkdownView content={skill.content} />
          ) : (
            <pre className="m-0 overflow-auto font-mono text-xs whitespace-pre-wrap text-(--tarnix-text-primary)">{skill.content}</pre>
          )}
        </div>
      </div>
    </section>
  );
}
