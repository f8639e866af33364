import { useEffect, useMemo, useRef, useState } from "react";
import { useChatStore } from "../../chat/store/chatStore";
import { ConfirmDialog } from "../../components/ui/ConfirmDialog";
import { useI18n } from "../../i18n";
import { remove } from "../../platform/fs";
import { dirname, normalizePath } from "../../platform/paths";
import { useSettingsStore } from "../../settings/settingsStore";
import { useDiscoveryStore } from "../../skills/discoveryStore";
import { useSkillDraftsStore } from "../../skills/draftsStore";
import { skillLoader } from "../../skills/skillLoader";
import type { SkillDefinition } from "../../skills/types";
import { SkillEditor } from "../editors/SkillEditor";
import type { ToolboxTabProps } from "../ToolboxPage";
import { AgentSkillsInstallDialog } from "./AgentSkillsInstallDialog";
import { NpmInstallDialog } from "./NpmInstallDialog";
import { SkillDetailView, SupportingFileView, type DetailViewMode } from "./SkillDetail";
import { SkillHistoryModal } from "./SkillHistoryModal";
import { SkillListPane, type AddMenuEntry } from "./SkillListPane";
import { isProjectSkill, isSkillEditable, matchesSkillQuery, neighbourOf, sourceToUXCategory } from "./skillsModel";
import { useSkillPackages } from "./useSkillPackages";

type EditorTarget = null | "new" | SkillDefinition;

/** The folder an uninstall removes: the loader's own folder of the skill, and only when its SKILL.md lies directly in it. */
function removableFolder(skill: SkillDefinition): string | null {
  if (skill.filePath.includes("builtin-skills") || !skill.skillDir) return null;
  const folder = normalizePath(skill.skillDir).replace(/\/+$/, "");
  if (folder === "" || normalizePath(dirname(skill.filePath)).replace(/\/+$/, "") !== folder) return null;
  return folder;
}

function useSkillList(): SkillDefinition[] {
  const discovered = useDiscoveryStore((s) => s.skills);
  return useMemo(
    () =>
      discovered
        .map((summary) => skillLoader.getSkill(summary.name))
        .filter((skill): skill is SkillDefinition => skill !== undefined && skill !== null),
    [discovered],
  );
}

function useSupportingFiles() {
  const [fileLists, setFileLists] = useState<Record<string, string[]>>({});
  const requested = useRef(new Set<string>());
  const fetchOnce = (name: string) => {
    if (requested.current.has(name)) return;
    requested.current.add(name);
    void skillLoader
      .listSupportingFiles(name)
      .then((files) => setFileLists((all) => ({ ...all, [name]: files })))
      .catch((error: unknown) => console.warn("Listing supporting files failed:", error));
  };
  return { fileLists, fetchOnce };
}

function useOpenFileText(openFile: { skillName: string; path: string } | null): string | null {
  const [text, setText] = useState<string | null>(null);
  useEffect(() => {
    setText(null);
    if (!openFile) return;
    let live = true;
    void Promise.resolve(skillLoader.loadSupportingFile(openFile.skillName, openFile.path))
      .then((loaded) => {
        if (live && typeof loaded === "string") setText(loaded);
      })
      .catch(() => {
        // an unreadable file leaves "Loading..." on screen
      });
    return () => {
      live = false;
    };
  }, [openFile]);
  return text;
}

/** The skills tab: the grouped list with drafts and blocked kinds, the selected skill, and the editor in its place while open. */
export function SkillsPanel({ manualCreateTrigger, onAICreate, onManualCreate, onUploadFile }: ToolboxTabProps) {
  const { t, format } = useI18n();
  const tb = t.toolbox;
  const skills = useSkillList();
  const query = useSettingsStore((s) => s.toolboxSearchQuery);
  const disabledSkills = useSettingsStore((s) => s.disabledSkills);
  const draftCount = useSkillDraftsStore((s) => s.drafts.length);

  const [selectedName, setSelectedName] = useState<string | null>(null);
  const [expandedName, setExpandedName] = useState<string | null>(null);
  const [openFile, setOpenFile] = useState<{ skillName: string; path: string } | null>(null);
  const [editorTarget, setEditorTarget] = useState<EditorTarget>(null);
  const [historyFor, setHistoryFor] = useState<SkillDefinition | null>(null);
  const [uninstalling, setUninstalling] = useState<SkillDefinition | null>(null);
  const [viewMode, setViewMode] = useState<DetailViewMode>("preview");
  const [dialog, setDialog] = useState<null | "npm" | "agent-skills">(null);
  const { fileLists, fetchOnce } = useSupportingFiles();
  const openFileText = useOpenFileText(openFile);
  const packages = useSkillPackages();

  // Listed skills: known sources only, drafts apart (they live in the drafts panel).
  const listed = useMemo(() => skills.filter((s) => sourceToUXCategory(s.source) !== null && s.source !== "draft"), [skills]);
  const matching = useMemo(() => listed.filter((s) => matchesSkillQuery(s, query)), [listed, query]);
  const mine = matching.filter((s) => sourceToUXCategory(s.source) === "mine");
  const builtin = matching.filter((s) => sourceToUXCategory(s.source) === "builtin");

  useEffect(() => {
    if (selectedName === null && listed[0]) setSelectedName(listed[0].name);
  }, [selectedName, listed]);

  const seenTrigger = useRef(manualCreateTrigger);
  useEffect(() => {
    if (seenTrigger.current === manualCreateTrigger) return;
    seenTrigger.current = manualCreateTrigger;
    if (manualCreateTrigger > 0) setEditorTarget("new");
  }, [manualCreateTrigger]);

  const selected = skills.find((s) => s.name === selectedName) ?? null;

  const clickRow = (name: string) => {
    setSelectedName(name);
    setOpenFile(null);
    if (expandedName === name) {
      setExpandedName(null);
      return;
    }
    setExpandedName(name);
    fetchOnce(name);
  };

  const tryInChat = (skill: SkillDefinition) => {
    const chat = useChatStore.getState();
    chat.startNewConversation();
    chat.setPendingInput(`/${skill.name} `);
    useSettingsStore.getState().closeToolbox();
  };

  const uninstall = async (skill: SkillDefinition) => {
    const folder = removableFolder(skill);
    if (folder === null) return;
    try {
      await remove(folder, { recursive: true });
    } catch (error) {
      console.error("Failed to delete skill:", error);
      return;
    }
    if (selectedName === skill.name) setSelectedName(neighbourOf(matching.map((s) => s.name), skill.name));
    if (expandedName === skill.name) setExpandedName(null);
    await useDiscoveryStore.getState().refresh();
  };

  const closeEditor = () => setEditorTarget(null);
  if (editorTarget !== null) {
    return (
      <SkillEditor
        skill={editorTarget === "new" ? null : editorTarget}
        onClose={closeEditor}
        onSave={async () => {
          await useDiscoveryStore.getState().refresh();
          closeEditor();
        }}
      />
    );
  }

  const addEntries: AddMenuEntry[] = [
    ...(onAICreate ? [{ label: tb.createWithTarnix, onSelect: onAICreate }] : []),
    ...(onManualCreate ? [{ label: tb.createManually, onSelect: onManualCreate }] : []),
    ...(onUploadFile ? [{ label: tb.uploadFile, onSelect: onUploadFile }] : []),
    { label: tb.importSkill, onSelect: () => void packages.importPackage(), disabled: packages.importing },
    { label: tb.installFromNpm, onSelect: () => setDialog("npm") },
    { label: tb.installAgentSkills, onSelect: () => setDialog("agent-skills") },
  ];

  let detail = <p className="p-6 text-sm text-(--tarnix-text-tertiary)">{tb.noSkillsFound}</p>;
  if (openFile) {
    detail = (
      <SupportingFileView
        skillName={openFile.skillName}
        path={openFile.path}
        text={openFileText}
        onBack={() => {
          setSelectedName(openFile.skillName);
          setOpenFile(null);
        }}
      />
    );
  } else if (selected) {
    const skill = selected;
    detail = (
      <SkillDetailView
        key={skill.name}
        skill={skill}
        enabled={!disabledSkills.includes(skill.name)}
        viewMode={viewMode}
        onViewModeChange={setViewMode}
        onToggleEnabled={() => useSettingsStore.getState().toggleSkillEnabled(skill.name)}
        onTryInChat={() => tryInChat(skill)}
        onExport={() => void packages.exportSkill(skill)}
        onHistory={() => setHistoryFor(skill)}
        onEdit={() => isSkillEditable(skill) && setEditorTarget(skill)}
        onUninstall={() => isSkillEditable(skill) && setUninstalling(skill)}
      />
    );
  }

  const uninstallMessage = (skill: SkillDefinition) =>
    format(isProjectSkill(skill) ? tb.uninstallProjectSkillMessage : tb.uninstallSkillMessage, { name: skill.name, address: skill.skillDir });

  return (
    <div data-slot="skills-panel" className="flex h-full min-h-0">
      <SkillListPane
        mine={mine}
        builtin={builtin}
        draftCount={draftCount}
        selectedName={selectedName}
        expandedName={expandedName}
        fileLists={fileLists}
        addEntries={addEntries}
        onRowClick={clickRow}
        onOpenSkillFile={(name) => {
          setSelectedName(name);
          setOpenFile(null);
        }}
        onOpenFile={(name, path) => {
          setSelectedName(name);
          setOpenFile({ skillName: name, path });
        }}
      />
      <div className="min-w-0 flex-1 overflow-y-auto">{detail}</div>

      {historyFor && <SkillHistoryModal skillName={historyFor.name} skillDir={historyFor.skillDir} onClose={() => setHistoryFor(null)} />}
      {dialog === "npm" && <NpmInstallDialog onClose={() => setDialog(null)} onInstalled={(name) => setSelectedName(name)} />}
      {dialog === "agent-skills" && <AgentSkillsInstallDialog onClose={() => setDialog(null)} />}
      {packages.dialogs}
      <ConfirmDialog
        open={uninstalling !== null}
        title={tb.uninstallSkillTitle}
        message={uninstalling ? uninstallMessage(uninstalling) : ""}
        confirmText={tb.uninstall}
        cancelText={t.common.cancel}
        variant="danger"
        onCancel={() => setUninstalling(null)}
        onConfirm={() => {
          const skill = uninstalling;
          setUninstalling(null);
          if (skill) void uninstall(skill);
        }}
      />
    </div>
  );
}
