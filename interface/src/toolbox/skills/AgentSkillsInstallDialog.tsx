import { useId, useState } from "react";
import { errorMessage } from "../../base/errors";
import { cn } from "../../base/utils";
import { inputBoxClass } from "../../components/ui/TextInput";
import { useI18n } from "../../i18n";
import { runAgentSkillsInstall } from "../../skills/agentSkillsInstall";
import { useDiscoveryStore } from "../../skills/discoveryStore";
import { useToastStore } from "../../toasts/toastStore";
import { fieldLabelClass, primaryButtonClass, secondaryButtonClass } from "../toolboxClasses";
import { InstallDialogFrame, StatusLine } from "./installDialogParts";

export const RECOMMENDED_SKILL_REPOS = ["larksuite/cli", "anthropics/skills", "vercel-labs/agent-skills"] as const;

/** Installs the skills of a GitHub repository with the external `skills` tool. Closing it forgets the field. */
export function AgentSkillsInstallDialog({ onClose }: { onClose: () => void }) {
  const { t, format } = useI18n();
  const tb = t.toolbox;
  const ids = useId();
  const [repo, setRepo] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [installed, setInstalled] = useState<string | null>(null);

  const edit = (text: string) => {
    setRepo(text);
    setError(null);
    setInstalled(null);
  };

  const fail = (message: string) => {
    setError(message);
    useToastStore.getState().addToast({ type: "error", title: format(tb.npmInstallFailed, { error: message }), message });
  };

  const install = async () => {
    const trimmed = repo.trim();
    if (trimmed === "" || busy) return;
    setBusy(true);
    setError(null);
    setInstalled(null);
    try {
      const result = await runAgentSkillsInstall(trimmed);
      if (result.code === 0) {
        await useDiscoveryStore.getState().refresh();
        setInstalled(trimmed);
        useToastStore.getState().addToast({ type: "success", title: format(tb.npmInstallSuccess, { name: trimmed }) });
      } else {
        fail(result.stderr || `Exit code ${result.code}`);
      }
    } catch (thrown) {
      fail(errorMessage(thrown));
    } finally {
      setBusy(false);
    }
  };

  const footer =
    installed !== null ? (
      <button type="button" className={secondaryButtonClass} onClick={onClose}>
        {t.common.close}
      </button>
    ) : (
      <>
        <button type="button" className={secondaryButtonClass} onClick={onClose}>
          {t.common.cancel}
        </button>
        <button type="button" data-action="install" className={primaryButtonClass} disabled={repo.trim() === "" || busy} onClick={() => void install()}>
          {tb.installAgentSkillsButton}
        </button>
      </>
    );

  return (
    <InstallDialogFrame slot="agent-skills-install-dialog" title={tb.installAgentSkills} titleId={`${ids}-title`} onClose={onClose} footer={footer}>
      <div className="mt-4">
        <label htmlFor={`${ids}-repo`} className={fieldLabelClass}>
          GitHub
        </label>
        <input
          id={`${ids}-repo`}
          autoFocus
          value={repo}
          disabled={busy}
          placeholder={tb.installAgentSkillsPlaceholder}
          onChange={(e) => edit(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") void install();
          }}
          className={cn(inputBoxClass, "font-mono")}
        />
        <p className="mt-1 mb-0 text-xs text-(--tarnix-text-tertiary)">{tb.installAgentSkillsHint}</p>
      </div>
      <div className="mt-3">
        <div className={fieldLabelClass}>{tb.recommendedSkills}</div>
        <div className="flex flex-wrap gap-1.5">
          {RECOMMENDED_SKILL_REPOS.map((name) => (
            <button
              key={name}
              type="button"
              disabled={busy}
              onClick={() => edit(name)}
              className="rounded-md border border-(--tarnix-border) px-2 py-0.5 font-mono text-xs text-(--tarnix-text-secondary) hover:bg-(--tarnix-bg-hover) disabled:opacity-50"
            >
              {name}
            </button>
          ))}
        </div>
      </div>
      {busy && <StatusLine tone="progress">Installing...</StatusLine>}
      {installed !== null && <StatusLine tone="success">{format(tb.npmInstallSuccess, { name: installed })}</StatusLine>}
      {error !== null && <StatusLine tone="error">{error}</StatusLine>}
    </InstallDialogFrame>
  );
}
