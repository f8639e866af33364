import { useRef, useState } from "react";
import { ArrowRight, ArrowUp, ChevronDown, Paperclip, Square } from "lucide-react";
import { modelButtonLabel, modelCapabilities } from "../../composerInput";
import { stopRun } from "../../sending";
import { useI18n } from "../../../i18n";
import { getActiveProvider, useSettingsStore } from "../../../settings/settingsStore";
import { CapabilityIcon } from "../CapabilityIcon";
import { ModelPicker } from "../ModelPicker";
import { WorkspaceSelector } from "../WorkspaceSelector";
import type { ComposerModel, ComposerVariant } from "./useComposer";

interface ComposerToolbarProps {
  composer: ComposerModel;
  variant: ComposerVariant;
}

/**
 * The row under the text: the model picker, on the welcome page the
 * workspace folder, the attach button, and start, send or stop.
 */
export function ComposerToolbar({ composer, variant }: ComposerToolbarProps) {
  const { t } = useI18n();
  const { activeId, running, folder, recentPaths, chooseFolder, setFolder, attach, canSend, send } = composer;
  const [modelOpen, setModelOpen] = useState(false);
  const modelAnchorRef = useRef<HTMLDivElement>(null);

  return (
    <div className="flex items-center gap-1 px-2 pt-1 pb-2">
      <div ref={modelAnchorRef} className="relative">
        <ModelButton onClick={() => setModelOpen((open) => !open)} />
        <ModelPicker open={modelOpen} onClose={() => setModelOpen(false)} anchorRef={modelAnchorRef} />
      </div>
      {variant === "welcome" ? (
        <WorkspaceSelector currentPath={folder} recentPaths={recentPaths} onSelect={chooseFolder} onClear={() => setFolder(null)} />
      ) : null}
      <button
        type="button"
        aria-label={t.chat.addAttachment}
        title={t.chat.addAttachment}
        onClick={attach}
        className="flex size-8 items-center justify-center rounded-lg text-(--tarnix-text-secondary) hover:bg-(--tarnix-bg-hover)"
      >
        <Paperclip aria-hidden="true" className="size-4" />
      </button>
      <div className="flex-1" />
      {variant === "welcome" ? (
        <button
          type="button"
          data-slot="start-button"
          disabled={!canSend}
          onClick={send}
          className="flex h-8 items-center gap-1.5 rounded-lg bg-(--tarnix-text-primary) px-3 text-sm font-medium text-white disabled:opacity-40"
        >
          {t.chat.start}
          <ArrowRight aria-hidden="true" className="size-3.5" />
        </button>
      ) : running ? (
        <button
          type="button"
          data-slot="stop-button"
          aria-label={t.chat.stop}
          title={t.chat.stop}
          onClick={() => activeId && stopRun(activeId)}
          className="flex size-8 items-center justify-center rounded-lg bg-(--tarnix-text-primary) text-white"
        >
          <Square aria-hidden="true" className="size-3.5 fill-current" />
        </button>
      ) : (
        <button
          type="button"
          data-slot="send-button"
          disabled={!canSend}
          onClick={send}
          className="flex size-8 items-center justify-center rounded-lg bg-(--tarnix-text-primary) text-white disabled:opacity-40"
        >
          <ArrowUp aria-hidden="true" className="size-4" />
        </button>
      )}
    </div>
  );
}

/** The active model's label and capability icons; a click toggles the model picker. */
function ModelButton({ onClick }: { onClick: () => void }) {
  const label = useSettingsStore(modelButtonLabel);
  const providers = useSettingsStore((s) => s.providers);
  const activeModel = useSettingsStore((s) => s.activeModel);
  const provider = getActiveProvider({ providers, activeModel });
  const model = provider?.models.find((m) => m.id === activeModel.modelId);
  return (
    <button
      type="button"
      data-slot="model-button"
      onClick={onClick}
      className="flex h-8 items-center gap-1.5 rounded-lg px-2 text-sm text-(--tarnix-text-secondary) hover:bg-(--tarnix-bg-hover)"
    >
      <span className="max-w-[10rem] truncate">{label}</span>
      {model ? modelCapabilities(model, provider).map((cap) => <CapabilityIcon key={cap} cap={cap} size="xs" />) : null}
      <ChevronDown aria-hidden="true" className="size-3" />
    </button>
  );
}
