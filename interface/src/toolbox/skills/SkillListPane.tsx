import { useCallback, useEffect, useState, type ReactNode } from "react";
import { ChevronDown, ChevronRight, FileText, Folder, FolderOpen, Plus, Search, Sparkles } from "lucide-react";
import { cn } from "../../base/utils";
import { ToolboxSearchField } from "../ToolboxSearchField";
import { IconButton } from "../../components/ui/IconButton";
import { useI18n } from "../../i18n";
import { useSettingsStore } from "../../settings/settingsStore";
import type { SkillDefinition } from "../../skills/types";
import { BlockedProposalCategories } from "./BlockedProposalCategories";
import { SkillDraftsPanel } from "./SkillDraftsPanel";
import { buildFileTree, skillSourceBadge, type BadgeTone, type FileTreeNode, type SkillUXCategory } from "./skillsModel";

const TONE_CLASSES: Record<BadgeTone, string> = {
  neutral: "bg-(--tarnix-bg-muted) text-(--tarnix-text-tertiary)",
  clay: "bg-(--tarnix-clay-bg) text-(--tarnix-clay)",
  blue: "bg-sky-50 text-sky-700",
  slate: "bg-slate-100 text-slate-600",
};

/** How far an entry of the file tree is indented: 52 px, and 16 px more per folder level. */
export function treeIndent(level: number): number {
  return 52 + 16 * level;
}

/** Closes an open menu on any click in the window; the opener stops its own click. */
export function useCloseOnClick(open: boolean, close: () => void): void {
  useEffect(() => {
    if (!open) return;
    window.addEventListener("click", close);
    return () => window.removeEventListener("click", close);
  }, [open, close]);
}

export interface AddMenuEntry {
  label: string;
  onSelect: () => void;
  disabled?: boolean;
}

function ListHeader({ addEntries }: { addEntries: AddMenuEntry[] }) {
  const { t } = useI18n();
  const tb = t.toolbox;
  const [searchOpen, setSearchOpen] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const closeMenu = useCallback(() => setMenuOpen(false), []);
  useCloseOnClick(menuOpen, closeMenu);

  if (searchOpen) {
    return (
      <div className="flex h-12 shrink-0 items-center gap-2 px-4">
        <ToolboxSearchField onClose={() => setSearchOpen(false)} />
      </div>
    );
  }

  return (
    <div className="relative flex h-12 shrink-0 items-center gap-2 px-4">
      <h2 className="m-0 flex-1 text-sm font-semibold text-(--tarnix-text-primary)">{tb.skills}</h2>
      <IconButton label={t.common.search} onClick={() => setSearchOpen(true)}>
        <Search aria-hidden="true" className="size-4" />
      </IconButton>
      <IconButton
        label={tb.add}
        aria-haspopup="menu"
        aria-expanded={menuOpen}
        onClick={(e) => {
          e.stopPropagation();
          setMenuOpen((open) => !open);
        }}
      >
        <Plus aria-hidden="true" className="size-4" />
      </IconButton>
      {menuOpen && (
        <div
          role="menu"
          aria-label={tb.add}
          data-slot="skills-add-menu"
          className="absolute top-11 right-4 z-20 min-w-[200px] rounded-xl border border-(--tarnix-border-subtle) bg-(--tarnix-bg-elevated) p-1 shadow-lg"
        >
          {addEntries.map((entry) => (
            <button
              key={entry.label}
              type="button"
              role="menuitem"
              disabled={entry.disabled}
              onClick={() => {
                setMenuOpen(false);
                entry.onSelect();
              }}
              className="flex w-full rounded-lg px-3 py-1.5 text-left text-sm text-(--tarnix-text-secondary) hover:bg-(--tarnix-bg-hover) disabled:cursor-not-allowed disabled:opacity-50"
            >
              {entry.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

function FileTreeEntries({ nodes, level, onOpenFile }: { nodes: FileTreeNode[]; level: number; onOpenFile: (path: string) => void }) {
  const [openFolders, setOpenFolders] = useState<ReadonlySet<string>>(new Set());
  const toggle = (path: string) =>
    setOpenFolders((all) => {
      const next = new Set(all);
      if (!next.delete(path)) next.add(path);
      return next;
    });
  return (
    <>
      {nodes.map((node) => {
        const open = openFolders.has(node.path);
        return (
          <li key={node.path} data-slot="skill-file" data-path={node.path} data-dir={node.isDir || undefined}>
            <button
              type="button"
              aria-expanded={node.isDir ? open : undefined}
              onClick={() => (node.isDir ? toggle(node.path) : onOpenFile(node.path))}
              style={{ paddingLeft: treeIndent(level) }}
              className="flex w-full items-center gap-1.5 py-1 pr-3 text-left text-xs text-(--tarnix-text-secondary) hover:bg-(--tarnix-bg-hover)"
            >
              {node.isDir ? (
                open ? (
                  <FolderOpen aria-hidden="true" className="size-3.5 shrink-0" />
                ) : (
                  <Folder aria-hidden="true" className="size-3.5 shrink-0" />
                )
              ) : (
                <FileText aria-hidden="true" className="size-3.5 shrink-0" />
              )}
              <span className="truncate">{node.name}</span>
            </button>
            {node.isDir && open && (
              <ul className="m-0 list-none p-0">
                <FileTreeEntries nodes={node.children} level={level + 1} onOpenFile={onOpenFile} />
              </ul>
            )}
          </li>
        );
      })}
    </>
  );
}

export interface SkillListPaneProps {
  mine: SkillDefinition[];
  builtin: SkillDefinition[];
  draftCount: number;
  selectedName: string | null;
  expandedName: string | null;
  /** Supporting files by skill name, once fetched. */
  fileLists: Record<string, string[]>;
  addEntries: AddMenuEntry[];
  onRowClick: (name: string) => void;
  onOpenSkillFile: (name: string) => void;
  onOpenFile: (name: string, path: string) => void;
}

/** The left pane of the skills tab: header, blocked kinds, and the grouped skills. */
export function SkillListPane(props: SkillListPaneProps) {
  const { mine, builtin, draftCount, selectedName, expandedName, fileLists } = props;
  const { t } = useI18n();
  const tb = t.toolbox;
  const disabledSkills = useSettingsStore((s) => s.disabledSkills);
  const [collapsed, setCollapsed] = useState<ReadonlySet<SkillUXCategory>>(new Set());

  const toggleGroup = (group: SkillUXCategory) =>
    setCollapsed((all) => {
      const next = new Set(all);
      if (!next.delete(group)) next.add(group);
      return next;
    });

  const row = (skill: SkillDefinition) => {
    const selected = skill.name === selectedName;
    const expanded = skill.name === expandedName;
    const badge = skillSourceBadge(skill.source);
    const disabled = disabledSkills.includes(skill.name);
    const files = fileLists[skill.name];
    return (
      <li key={skill.name} data-slot="skill-row" data-skill-name={skill.name} data-source={skill.source}>
        <button
          type="button"
          aria-label={skill.name}
          aria-current={selected ? "true" : undefined}
          aria-expanded={expanded}
          onClick={() => props.onRowClick(skill.name)}
          className={cn(
            "flex w-full items-center gap-2 rounded-lg px-3 py-2 text-left text-sm transition-colors",
            selected ? "bg-(--tarnix-bg-active)" : "hover:bg-(--tarnix-bg-hover)",
          )}
        >
          <Sparkles aria-hidden="true" className="size-4 shrink-0 text-(--tarnix-text-tertiary)" />
          <span
            data-disabled={disabled || undefined}
            className={cn("min-w-0 flex-1 truncate", disabled ? "text-(--tarnix-text-placeholder)" : "text-(--tarnix-text-primary)")}
          >
            {skill.name}
          </span>
          {badge && (
            <span data-slot="skill-source-badge" data-tone={badge.tone} className={cn("shrink-0 rounded px-1.5 text-[10px]", TONE_CLASSES[badge.tone])}>
              {tb[badge.label]}
            </span>
          )}
          {expanded ? (
            <ChevronDown aria-hidden="true" className="size-3.5 shrink-0 text-(--tarnix-text-tertiary)" />
          ) : (
            <ChevronRight aria-hidden="true" className="size-3.5 shrink-0 text-(--tarnix-text-tertiary)" />
          )}
        </button>
        {expanded && (
          <ul aria-label={`${skill.name} ${tb.skillFiles}`} className="m-0 list-none p-0">
            <li data-slot="skill-file" data-path="SKILL.md">
              <button
                type="button"
                onClick={() => props.onOpenSkillFile(skill.name)}
                style={{ paddingLeft: treeIndent(0) }}
                className="flex w-full items-center gap-1.5 py-1 pr-3 text-left text-xs text-(--tarnix-text-secondary) hover:bg-(--tarnix-bg-hover)"
              >
                <FileText aria-hidden="true" className="size-3.5 shrink-0" />
                <span>SKILL.md</span>
              </button>
            </li>
            {files && <FileTreeEntries nodes={buildFileTree(files)} level={0} onOpenFile={(path) => props.onOpenFile(skill.name, path)} />}
          </ul>
        )}
      </li>
    );
  };

  const groupHeader = (id: SkillUXCategory, label: string, extra: ReactNode) => (
    <button
      type="button"
      aria-expanded={!collapsed.has(id)}
      onClick={() => toggleGroup(id)}
      className="flex w-full items-center gap-1 px-2 py-1 text-left text-xs font-medium text-(--tarnix-text-tertiary) hover:text-(--tarnix-text-primary)"
    >
      {collapsed.has(id) ? <ChevronRight aria-hidden="true" className="size-3" /> : <ChevronDown aria-hidden="true" className="size-3" />}
      {label}
      {extra}
    </button>
  );

  const group = (id: SkillUXCategory, label: string, extra: ReactNode, body: ReactNode) => (
    <div key={id} data-group={id} className="mb-2">
      {groupHeader(id, label, extra)}
      {!collapsed.has(id) && body}
    </div>
  );

  const list = (label: string, skills: SkillDefinition[]) => (
    <ul aria-label={label} className="m-0 flex list-none flex-col gap-0.5 p-0">
      {skills.map(row)}
    </ul>
  );

  const nothing = mine.length === 0 && builtin.length === 0;

  return (
    <div className="flex w-[340px] shrink-0 flex-col border-r border-(--tarnix-border-subtle)">
      <ListHeader addEntries={props.addEntries} />
      <div className="min-h-0 flex-1 overflow-y-auto pb-4">
        <BlockedProposalCategories />
        <div className="px-2">
          {nothing && <p className="px-2 text-sm text-(--tarnix-text-tertiary)">{tb.noSkillsFound}</p>}
          {mine.length > 0 && group("mine", tb.categoryMine, <span className="text-(--tarnix-text-muted)">{mine.length}</span>, list(tb.categoryMine, mine))}
          {draftCount > 0 &&
            group(
              "agent-evolved",
              tb.categoryAgentEvolved,
              <>
                <span className="rounded bg-(--tarnix-clay-bg) px-1.5 text-[10px] text-(--tarnix-clay)">{tb.categoryAgentEvolvedBadge}</span>
                <span data-slot="draft-count" className="text-(--tarnix-text-muted)">
                  {draftCount}
                </span>
              </>,
              <SkillDraftsPanel />,
            )}
          {builtin.length > 0 && group("builtin", tb.categoryBuiltin, null, list(tb.categoryBuiltin, builtin))}
        </div>
      </div>
    </div>
  );
}
