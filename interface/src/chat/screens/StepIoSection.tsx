import { useState } from "react";
import { ChevronDown, ChevronRight } from "lucide-react";
import { COMMAND_TOOLS, CREATE_TOOLS, READ_TOOLS, WRITE_TOOLS, inputCommand, inputPath } from "../toolSteps";
import { useI18n } from "../../i18n";

/** The result text shown in a step's section. */
const RESULT_PREVIEW_CHARS = 500;

export interface StepIoSectionProps {
  label: string;
  toolName?: string;
  toolInput?: Record<string, unknown>;
  toolResult?: string;
}

const hasKeys = (input: Record<string, unknown> | undefined): input is Record<string, unknown> =>
  typeof input === "object" && input !== null && Object.keys(input).length > 0;

/** What the section shows of the input: the command, the path, or the whole input as JSON. */
function inputView(toolName: string, input: Record<string, unknown>, inputHeading: string): { heading: string; text: string } {
  if (COMMAND_TOOLS.has(toolName)) return { heading: "bash", text: inputCommand(input) ?? "" };
  if (READ_TOOLS.has(toolName) || WRITE_TOOLS.has(toolName) || CREATE_TOOLS.has(toolName)) {
    return { heading: inputHeading, text: inputPath(input) ?? "" };
  }
  let json: string;
  try {
    json = JSON.stringify(input, null, 2);
  } catch {
    json = String(input);
  }
  return { heading: inputHeading, text: json };
}

export function StepIoSection({ label, toolName, toolInput, toolResult }: StepIoSectionProps) {
  const { t } = useI18n();
  const [open, setOpen] = useState(false);
  const hasInput = hasKeys(toolInput);
  const hasResult = typeof toolResult === "string";
  if (!hasInput && !hasResult) return null;

  const input = hasInput ? inputView(toolName ?? "", toolInput, t.task.input) : null;
  const result = hasResult ? (toolResult.length > RESULT_PREVIEW_CHARS ? `${toolResult.slice(0, RESULT_PREVIEW_CHARS)}...` : toolResult) : null;

  return (
    <div data-step-io="">
      <button
        type="button"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        className="flex items-center gap-1 text-xs text-(--tarnix-text-tertiary) hover:text-(--tarnix-text-secondary)"
      >
        {open ? <ChevronDown className="size-3" /> : <ChevronRight className="size-3" />}
        {label}
      </button>
      {open && (
        <div className="mt-1 space-y-1.5">
          {input && (
            <div>
              <div className="text-[10px] font-medium text-(--tarnix-text-tertiary) uppercase">{input.heading}</div>
              <pre className="m-0 max-h-60 overflow-auto rounded bg-(--tarnix-bg-muted) px-2 py-1 font-mono text-xs whitespace-pre-wrap break-words">
                {input.text}
              </pre>
            </div>
          )}
          {result !== null && (
            <div>
              <div className="text-[10px] font-medium text-(--tarnix-text-tertiary) uppercase">{t.task.output}</div>
              <pre className="m-0 max-h-60 overflow-auto rounded bg-(--tarnix-bg-muted) px-2 py-1 font-mono text-xs whitespace-pre-wrap break-words">
                {result}
              </pre>
            </div>
          )}
        </div>
      )}
    </div>
  );
}
