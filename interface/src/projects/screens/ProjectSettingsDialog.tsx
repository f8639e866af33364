import { useEffect, useMemo, useState } from "react";
import { useDiscovered } from "../../chat/composerServices";
import { useChatStore } from "../../chat/store/chatStore";
import { ConfirmDialog } from "../../components/ui/ConfirmDialog";
import { Select } from "../../components/ui/Select";
import { inputBoxClass } from "../../components/ui/TextInput";
import { Dialog } from "../../components/ui/Dialog";
import { useI18n } from "../../i18n";
import { useSettingsStore } from "../../settings/settingsStore";
import { configuredMcpServerNames } from "../configuredServers";
import { DEFAULT_PROJECT_ICON, PROJECT_ICONS, useProjectsStore } from "../projectsStore";

export interface ProjectSettingsDialogProps {
  /** The project shown; null closes the dialog. */
  projectId: string | null;
  onClose: () => void;
}

const labelClass = "mb-1 block text-xs font-medium text-(--tarnix-text-secondary)";

/** Ticks names on and off; names ticked before but no longer offered stay listed. */
function NameChecklist({ label, offered, chosen, onChange, slot }: {
  label: string;
  offered: string[];
  chosen: string[];
  onChange: (next: string[]) => void;
  slot: string;
}) {
  const names = [...new Set([...offered, ...chosen])];
  return (
    <fieldset data-slot={slot} className="mt-4 min-w-0 border-0 p-0">
      <legend className={labelClass}>{label}</legend>
      {names.length === 0 ? (
        <p className="m-0 text-xs text-(--tarnix-text-tertiary)">—</p>
      ) : (
        <div className="max-h-28 overflow-y-auto rounded-lg border border-(--tarnix-border) p-2">
          {names.map((name) => (
            <label key={name} className="flex items-center gap-2 py-0.5 text-[13px] text-(--tarnix-text-primary)">
              <input
                type="checkbox"
                checked={chosen.includes(name)}
                onChange={(event) =>
                  onChange(event.target.checked ? [...chosen, name] : chosen.filter((n) => n !== name))
                }
              />
              <span className="truncate">{name}</span>
            </label>
          ))}
        </div>
      )}
    </fieldset>
  );
}

/** One project's name, icon, description and defaults for its new tasks; archiving it. */
export function ProjectSettingsDialog({ projectId, onClose }: ProjectSettingsDialogProps) {
  const { t, format, plural } = useI18n();
  const texts = t.project;
  const project = useProjectsStore((s) => (projectId ? s.projects[projectId] : undefined));
  const conversationCount = useChatStore(
    (s) => (projectId ? Object.values(s.conversationIndex).filter((e) => e.projectId === projectId).length : 0),
  );
  const providers = useSettingsStore((s) => s.providers);
  const discoveredSkills = useDiscovered().skills;
  const [icon, setIcon] = useState<string | undefined>();
  const [name, setName] = useState("");
  const [description, setDescription] = useState("");
  const [modelOverride, setModelOverride] = useState("");
  const [skills, setSkills] = useState<string[]>([]);
  const [servers, setServers] = useState<string[]>([]);
  const [iconsOpen, setIconsOpen] = useState(false);
  const [confirmArchive, setConfirmArchive] = useState(false);
  const [offeredServers, setOfferedServers] = useState<string[]>([]);
  const open = project !== undefined;

  useEffect(() => {
    if (!project) return;
    setIcon(project.icon);
    setName(project.name);
    setDescription(project.description ?? "");
    setModelOverride(project.modelOverride ?? "");
    setSkills(project.defaultSkills ?? []);
    setServers(project.defaultMCPServers ?? []);
    setIconsOpen(false);
    setConfirmArchive(false);
    setOfferedServers(configuredMcpServerNames());
    // Filled when the dialog opens on a project, not on every change of it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [projectId, open]);

  const modelOptions = useMemo(() => {
    const options = [{ id: "", label: texts.modelOverrideNone }];
    const seen = new Set<string>([""]);
    for (const provider of providers) {
      if (!provider.enabled) continue;
      for (const model of provider.models) {
        if (seen.has(model.id)) continue;
        seen.add(model.id);
        options.push({ id: model.id, label: `${model.label || model.id} (${provider.name})` });
      }
    }
    if (!seen.has(modelOverride)) options.push({ id: modelOverride, label: modelOverride });
    return options;
  }, [providers, texts.modelOverrideNone, modelOverride]);

  if (!project) return null;

  const trimmedName = name.trim();
  const save = () => {
    if (trimmedName === "") return;
    const trimmedDescription = description.trim();
    useProjectsStore.getState().updateProject(project.id, {
      name: trimmedName,
      description: trimmedDescription === "" ? undefined : trimmedDescription,
      icon,
      modelOverride: modelOverride === "" ? undefined : modelOverride,
      defaultSkills: skills.length > 0 ? skills : undefined,
      defaultMCPServers: servers.length > 0 ? servers : undefined,
    });
    onClose();
  };

  return (
    <Dialog
      slot="project-settings-dialog"
      onClose={onClose}
      closeOnEscape={!confirmArchive}
      labelledBy="project-settings-title"
      className="max-h-[90vh] w-[480px] overflow-y-auto p-6"
      beside={
        <ConfirmDialog
          open={confirmArchive}
          title={texts.archiveProject}
          message={format(texts.archiveConfirm, { name: project.name })}
          confirmText={texts.archive}
          cancelText={texts.cancel}
          variant="danger"
          onCancel={() => setConfirmArchive(false)}
          onConfirm={() => {
            setConfirmArchive(false);
            useProjectsStore.getState().archiveProject(project.id);
            onClose();
          }}
        />
      }
    >
        <h2 id="project-settings-title" className="m-0 text-base font-semibold text-(--tarnix-text-primary)">
          {texts.settingsTitle}
        </h2>

        <div className="mt-4 flex items-end gap-3">
          <div className="relative">
            <span className={labelClass}>{texts.iconLabel}</span>
            <button
              type="button"
              data-slot="project-icon-button"
              aria-label={texts.iconLabel}
              aria-expanded={iconsOpen}
              onClick={() => setIconsOpen((o) => !o)}
              className="flex size-9 items-center justify-center rounded-lg border border-(--tarnix-border) text-lg hover:bg-(--tarnix-bg-hover)"
            >
              {icon ?? DEFAULT_PROJECT_ICON}
            </button>
            {iconsOpen && (
              <div
                data-slot="project-icon-grid"
                className="absolute top-full left-0 z-10 mt-1 w-52 rounded-xl border border-(--tarnix-border) bg-white p-2 shadow-lg"
              >
                <div className="grid grid-cols-8 gap-1">
                  {PROJECT_ICONS.map((choice) => (
                    <button
                      key={choice}
                      type="button"
                      aria-pressed={icon === choice}
                      onClick={() => {
                        setIcon(choice);
                        setIconsOpen(false);
                      }}
                      className="rounded-md p-0.5 text-base hover:bg-(--tarnix-bg-hover)"
                    >
                      {choice}
                    </button>
                  ))}
                </div>
                {icon !== undefined && (
                  <button
                    type="button"
                    onClick={() => {
                      setIcon(undefined);
                      setIconsOpen(false);
                    }}
                    className="mt-2 w-full rounded-md py-1 text-xs text-red-600 hover:bg-(--tarnix-bg-hover)"
                  >
                    {texts.delete}
                  </button>
                )}
              </div>
            )}
          </div>
          <label className="block min-w-0 flex-1">
            <span className={labelClass}>{texts.nameLabel}</span>
            <input
              type="text"
              value={name}
              placeholder={texts.namePlaceholder}
              onChange={(event) => setName(event.target.value)}
              className={inputBoxClass}
            />
          </label>
        </div>

        <label className="mt-4 block">
          <span className={labelClass}>{texts.descLabel}</span>
          <textarea
            value={description}
            rows={3}
            onChange={(event) => setDescription(event.target.value)}
            className={`${inputBoxClass} resize-y`}
          />
        </label>

        <div data-slot="project-folder" className="mt-3 text-xs text-(--tarnix-text-tertiary)">
          <span className="block truncate font-mono">{project.workspacePath}</span>
          <span>{plural(texts.conversationCount, conversationCount)}</span>
        </div>

        <h3 className="mt-5 mb-0 text-sm font-semibold text-(--tarnix-text-primary)">{texts.defaultsSection}</h3>
        <label className="mt-3 block">
          <span className={labelClass}>{texts.modelOverrideLabel}</span>
          <Select value={modelOverride} options={modelOptions} onChange={setModelOverride} slot="project-model-override" />
        </label>
        <NameChecklist
          label={texts.defaultSkillsLabel}
          offered={discoveredSkills.map((s) => s.name)}
          chosen={skills}
          onChange={setSkills}
          slot="project-default-skills"
        />
        <NameChecklist
          label={texts.defaultMCPLabel}
          offered={offeredServers}
          chosen={servers}
          onChange={setServers}
          slot="project-default-servers"
        />

        <div className="mt-5 rounded-xl border border-red-200 p-3">
          <p className="m-0 text-xs font-medium text-red-600">{texts.dangerZone}</p>
          <button
            type="button"
            onClick={() => setConfirmArchive(true)}
            className="mt-2 rounded-lg border border-red-300 px-3 py-1.5 text-sm text-red-600 hover:bg-red-50"
          >
            {texts.archiveProject}
          </button>
        </div>

        <div className="mt-6 flex justify-end gap-3">
          <button
            type="button"
            className="rounded-lg px-4 py-2 text-sm text-(--tarnix-text-secondary) hover:bg-(--tarnix-bg-muted)"
            onClick={onClose}
          >
            {texts.cancel}
          </button>
          <button
            type="button"
            disabled={trimmedName === ""}
            className="rounded-lg bg-(--tarnix-clay) px-4 py-2 text-sm font-medium text-white hover:bg-(--tarnix-clay-hover) disabled:cursor-not-allowed disabled:opacity-50"
            onClick={save}
          >
            {texts.save}
          </button>
        </div>
    </Dialog>
  );
}
