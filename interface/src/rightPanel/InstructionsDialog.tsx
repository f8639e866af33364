import { useEffect, useState } from "react";
import { Loader2 } from "lucide-react";
import { useI18n } from "../i18n";
import { createLogger } from "../platform/logger";
import { Dialog } from "../components/ui/Dialog";
import { readInstructions, saveInstructions } from "./instructionsFile";
import { errorMessage } from "../base/errors";

const log = createLogger("rightPanel");

export function InstructionsDialog({ workspace, onClose }: { workspace: string; onClose: () => void }) {
  const { t } = useI18n();
  const [text, setText] = useState("");
  const [loading, setLoading] = useState(true);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    readInstructions(workspace)
      .then(
        (content) => live && setText(content),
        (e: unknown) => log.warn("Failed to read instructions:", e),
      )
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [workspace]);

  const save = async () => {
    setSaving(true);
    setError(null);
    try {
      await saveInstructions(workspace, text);
      onClose();
    } catch (e) {
      log.error("Failed to save instructions:", e);
      setError(errorMessage(e));
      setSaving(false);
    }
  };

  return (
    <Dialog
      slot="instructions-dialog"
      onClose={onClose}
      label={t.panel.instructionsTitle}
      className="w-full max-w-[32rem] p-6"
      animate={false}
      portal
    >
      <h2 className="text-base font-semibold">{t.panel.instructionsTitle}</h2>
      <p className="mt-1 mb-3 text-sm text-(--tarnix-text-secondary)">{t.panel.instructionsDesc}</p>
      {loading ? (
        <div className="flex h-40 items-center justify-center">
          <Loader2 aria-hidden="true" className="size-5 animate-spin" />
        </div>
      ) : (
        <textarea
          value={text}
          onChange={(event) => setText(event.target.value)}
          placeholder={t.panel.instructionsPlaceholder}
          className="h-48 w-full resize-none rounded-lg border border-(--tarnix-border) p-2 text-sm"
        />
      )}
      {error !== null && (
        <p role="alert" className="mt-2 text-sm text-red-600">
          {t.panel.instructionsSaveFailed}: {error}
        </p>
      )}
      <div className="mt-4 flex justify-end gap-2">
        <button type="button" onClick={onClose} className="rounded-md border border-(--tarnix-border) px-3 py-1.5 text-sm">
          {t.common.cancel}
        </button>
        <button
          type="button"
          disabled={loading || saving}
          onClick={() => void save()}
          className="rounded-md bg-(--tarnix-text-primary) px-3 py-1.5 text-sm text-white disabled:opacity-50"
        >
          {saving ? t.panel.instructionsSaving : t.common.save}
        </button>
      </div>
    </Dialog>
  );
}
