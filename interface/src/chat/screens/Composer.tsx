import { useI18n } from "../../i18n";
import { usePermissionStore } from "../../permissions/permissionStore";
import { cn } from "../../base/utils";
import { AttachmentsRow } from "./composer/AttachmentsRow";
import { ComposerTextArea } from "./composer/ComposerTextArea";
import { ComposerToolbar } from "./composer/ComposerToolbar";
import { PickMenu } from "./composer/PickMenu";
import { useComposer, type ComposerSend } from "./composer/useComposer";
import { PermissionRequestCard } from "./PermissionRequestCard";
import { ProjectPromoteHint } from "./ProjectPromoteHint";

export type { ComposerSend } from "./composer/useComposer";

export interface ComposerProps {
  variant: "welcome" | "chat";
  onSend: ComposerSend;
  /** Welcome variant: a placeholder chosen on the welcome page. */
  scenarioPlaceholder?: string;
  /** Welcome variant: told after every edit whether the trimmed text is non-empty. */
  onInputChange?: (hasText: boolean) => void;
}

/** The input box of the chat view: text, images, files, a skill or agent, and send or stop. */
export function Composer({ variant, onSend, scenarioPlaceholder, onInputChange }: ComposerProps) {
  const { t } = useI18n();
  const composer = useComposer({ variant, onSend, onInputChange });
  const { images, files, dragging, folder, setFolder, pendingFolder, setPendingFolder } = composer;

  return (
    <div data-slot="composer" data-variant={variant} className="relative w-full">
      {variant === "welcome" && pendingFolder ? (
        <PermissionRequestCard
          request={{ type: "workspace", path: pendingFolder }}
          onAllow={(duration) => {
            usePermissionStore.getState().grantPermission(pendingFolder, ["read", "write", "execute"], duration);
            setFolder(pendingFolder);
            setPendingFolder(null);
          }}
          onDeny={() => setPendingFolder(null)}
        />
      ) : null}

      {composer.picker.show ? <PickMenu picker={composer.picker} /> : null}

      <div
        data-slot="composer-box"
        className={cn(
          "relative rounded-2xl border bg-white shadow-sm transition-colors",
          variant === "chat" && dragging ? "border-(--tarnix-clay) ring-2 ring-(--tarnix-clay-ring)" : "border-(--tarnix-border)",
        )}
      >
        {variant === "chat" && dragging ? (
          <div
            data-slot="drop-overlay"
            className="pointer-events-none absolute inset-0 z-10 flex items-center justify-center rounded-2xl bg-white/85 text-sm font-medium text-(--tarnix-text-secondary)"
          >
            {t.chat.dropFilesHere}
          </div>
        ) : null}

        {images.length > 0 || files.length > 0 ? (
          <AttachmentsRow images={images} files={files} onRemoveImage={composer.removeImage} onRemoveFile={composer.removeFile} />
        ) : null}

        <ComposerTextArea composer={composer} variant={variant} scenarioPlaceholder={scenarioPlaceholder} />

        <ComposerToolbar composer={composer} variant={variant} />
      </div>

      {variant === "welcome" ? <ProjectPromoteHint workspacePath={folder} /> : null}
      {composer.pathField}
    </div>
  );
}
