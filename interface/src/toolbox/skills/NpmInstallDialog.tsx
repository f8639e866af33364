import { useId, useState } from "react";
import { LoaderCircle } from "lucide-react";
import { errorMessage } from "../../base/errors";
import { cn } from "../../base/utils";
import { inputBoxClass } from "../../components/ui/TextInput";
import { useI18n } from "../../i18n";
import { useSettingsStore } from "../../settings/settingsStore";
import { useDiscoveryStore } from "../../skills/discoveryStore";
import { installSkillFromRegistry, NpmInstallError } from "../../skills/registryInstall";
import { useToastStore } from "../../toasts/toastStore";
import { fieldLabelClass, primaryButtonClass, secondaryButtonClass } from "../toolboxClasses";
import { InstallDialogFrame, StatusLine } from "./installDialogParts";

type Step = "fetching_metadata" | "downloading" | "extracting" | "installing" | "done";

export interface NpmInstallDialogProps {
  onClose: () => void;
  /** The installed skill's name, for the page to select it. */
  onInstalled: (skillName: string) => void;
}

/** Installs a skill published as an npm package. Closing it (the caller unmounts it) forgets every field. */
export function NpmInstallDialog({ onClose, onInstalled }: NpmInstallDialogProps) {
  const { t, format } = useI18n();
  const tb = t.toolbox;
  const ids = useId();
  const savedRegistry = useSettingsStore((s) => s.skillRegistry);
  const [packageName, setPackageName] = useState("");
  const [registry, setRegistry] = useState("");
  const [busy, setBusy] = useState(false);
  const [step, setStep] = useState<{ step: Step; detail?: string } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [conflict, setConflict] = useState(false);
  const [installed, setInstalled] = useState<string | null>(null);

  const trimmed = packageName.trim();

  const install = async (overwrite: boolean) => {
    if (trimmed === "" || busy) return;
    const toast = useToastStore.getState().addToast;
    setBusy(true);
    setError(null);
    setConflict(false);
    setInstalled(null);
    try {
      const result = await installSkillFromRegistry(trimmed, registry.trim() || savedRegistry || "", {
        overwrite,
        onProgress: (next: Step, detail?: string) => setStep({ step: next, detail }),
      });
      await useDiscoveryStore.getState().refresh();
      onInstalled(result.skillName);
      setInstalled(result.skillName);
      toast({ type: "success", title: format(tb.npmInstallSuccess, { name: result.skillName }) });
    } catch (thrown) {
      if (thrown instanceof NpmInstallError && thrown.code === "ALREADY_EXISTS") {
        setConflict(true);
      } else {
        const message = errorMessage(thrown);
        setError(message);
        toast({ type: "error", title: format(tb.npmInstallFailed, { error: message }), message });
      }
    } finally {
      setBusy(false);
      setStep(null);
    }
  };

  const stepText = (current: { step: Step; detail?: string }): string | null => {
    switch (current.step) {
      case "fetching_metadata":
        return tb.npmStepFetchingMetadata;
      case "downloading":
        return format(tb.npmStepDownloading, { version: current.detail ?? "" });
      case "extracting":
        return tb.npmStepExtracting;
      case "installing":
        return format(tb.npmStepInstalling, { name: current.detail ?? "" });
      default:
        return null;
    }
  };
  const progress = busy && step ? stepText(step) : null;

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
        <button type="button" data-action="install" className={primaryButtonClass} disabled={trimmed === "" || busy} onClick={() => void install(false)}>
          {busy && <LoaderCircle aria-hidden="true" className="size-4 animate-spin" />}
          {tb.npmFindAndInstall}
        </button>
      </>
    );

  return (
    <InstallDialogFrame slot="npm-install-dialog" title={tb.installFromNpm} titleId={`${ids}-title`} onClose={onClose} footer={footer}>
      <div className="mt-4">
        <label htmlFor={`${ids}-package`} className={fieldLabelClass}>
          {tb.npmPackageName}
        </label>
        <input
          id={`${ids}-package`}
          autoFocus
          value={packageName}
          disabled={busy}
          placeholder={tb.npmPackagePlaceholder}
          onChange={(e) => {
            setPackageName(e.target.value);
            setError(null);
            setConflict(false);
            setInstalled(null);
          }}
          className={cn(inputBoxClass, "font-mono")}
        />
      </div>
      <div className="mt-3">
        <label htmlFor={`${ids}-registry`} className={fieldLabelClass}>
          {tb.npmRegistry}
        </label>
        <input
          id={`${ids}-registry`}
          value={registry}
          disabled={busy}
          placeholder={savedRegistry || tb.npmRegistryPlaceholder}
          onChange={(e) => setRegistry(e.target.value)}
          className={cn(inputBoxClass, "font-mono")}
        />
        <p className="mt-1 mb-0 text-xs text-(--tarnix-text-tertiary)">{tb.npmRegistryHint}</p>
      </div>
      {progress !== null && <StatusLine tone="progress">{progress}</StatusLine>}
      {installed !== null && <StatusLine tone="success">{format(tb.npmInstallSuccess, { name: installed })}</StatusLine>}
      {conflict && (
        <StatusLine tone="warning">
          <span className="flex-1">{format(tb.npmAlreadyExists, { name: trimmed })}</span>
          <button
            type="button"
            data-action="overwrite"
            className={cn(secondaryButtonClass, "px-2 py-0.5 text-xs")}
            onClick={() => {
              setConflict(false);
              void install(true);
            }}
          >
            {tb.npmOverwrite}
          </button>
        </StatusLine>
      )}
      {error !== null && <StatusLine tone="error">{error}</StatusLine>}
    </InstallDialogFrame>
  );
}
