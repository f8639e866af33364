import { useI18n } from "../../i18n";
import { INSTRUCTIONS_PREVIEW_MAX_CHARS, type InstructionsPreview } from "../projectFiles";

/** A folder's existing instructions, read only, in a bounded scrolling box. */
export function InstructionsPreviewBox({ preview }: { preview: InstructionsPreview }) {
  const { t, format, plural } = useI18n();
  if (preview.kind === "none") return null;
  return (
    <div data-slot="existing-instructions" className="mt-2">
      {preview.kind === "text" && (
        <pre
          tabIndex={0}
          aria-readonly="true"
          className="m-0 max-h-40 overflow-auto rounded-lg border border-(--tarnix-border) bg-(--tarnix-bg-muted) p-2 font-mono text-[12px] leading-relaxed break-words whitespace-pre-wrap text-(--tarnix-text-secondary)"
        >
          {preview.text}
        </pre>
      )}
      {preview.kind === "text" && preview.cut && (
        <p className="mt-1 mb-0 text-[11px] text-(--tarnix-text-tertiary)">
          {plural(t.project.instructionsCut, INSTRUCTIONS_PREVIEW_MAX_CHARS)}
        </p>
      )}
      {preview.kind === "tooLarge" && (
        <p className="m-0 text-xs text-(--tarnix-text-tertiary)">
          {format(t.project.instructionsTooLarge, { size: Math.ceil(preview.size / 1024) })}
        </p>
      )}
      {preview.kind === "unreadable" && (
        <p className="m-0 text-xs text-red-600">{format(t.project.instructionsUnreadable, { error: preview.error })}</p>
      )}
    </div>
  );
}
