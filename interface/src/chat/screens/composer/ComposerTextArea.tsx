import { useRef, type KeyboardEvent } from "react";
import { useI18n } from "../../../i18n";
import type { ComposerModel, ComposerVariant } from "./useComposer";

interface ComposerTextAreaProps {
  composer: ComposerModel;
  variant: ComposerVariant;
  /** Welcome variant: a placeholder chosen on the welcome page. */
  scenarioPlaceholder?: string | undefined;
}

/**
 * The chosen skill or agent as a chip, and the text area: Enter sends (or
 * queues while a run goes on), Shift+Enter breaks the line, the arrows, Tab,
 * Enter and Escape work the open picker, and Backspace on an empty text drops
 * the chip. Keys that finish an input-method composition are left alone.
 */
export function ComposerTextArea({ composer, variant, scenarioPlaceholder }: ComposerTextAreaProps) {
  const { t } = useI18n();
  const { textareaRef, text, setText, skill, setSkill, agent, setAgent, picker, running, onPaste, send } = composer;
  const composing = useRef(false);

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    const isComposing = composing.current || event.nativeEvent.isComposing;
    if (picker.show) {
      const { candidates, highlight } = picker;
      const count = candidates.length;
      if (event.key === "ArrowUp" || event.key === "ArrowDown") {
        event.preventDefault();
        const step = event.key === "ArrowUp" ? -1 : 1;
        picker.setHighlight((h) => (h + step + count) % count);
        return;
      }
      if (event.key === "Tab" || (event.key === "Enter" && !event.shiftKey && !isComposing)) {
        event.preventDefault();
        picker.pick(candidates[highlight] ?? candidates[0]);
        return;
      }
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        picker.dismiss();
        return;
      }
    }
    if (event.key === "Backspace" && text === "") {
      if (agent) {
        event.preventDefault();
        setAgent(null);
      } else if (skill) {
        event.preventDefault();
        setSkill(null);
      }
      return;
    }
    if (event.key === "Enter" && !event.shiftKey && !isComposing) {
      event.preventDefault();
      send();
    }
  };

  const placeholder = running
    ? t.chat.inputPlaceholderMidTask
    : agent
      ? agent.description
      : skill
        ? skill.description
        : variant === "welcome" && scenarioPlaceholder
          ? scenarioPlaceholder
          : t.chat.inputPlaceholder;

  return (
    <div className="flex items-start gap-2 px-3 pt-3">
      {agent || skill ? (
        <button
          type="button"
          data-slot={agent ? "agent-chip" : "skill-chip"}
          title={t.common.close}
          onClick={() => (agent ? setAgent(null) : setSkill(null))}
          className="mt-0.5 shrink-0 rounded-md bg-(--tarnix-clay-tint) px-1.5 py-0.5 text-sm font-medium text-(--tarnix-clay)"
        >
          {agent ? `@${agent.name}` : `/${skill!.name}`}
        </button>
      ) : null}
      <textarea
        ref={textareaRef}
        rows={variant === "welcome" ? 2 : 1}
        value={text}
        placeholder={placeholder}
        onChange={(event) => setText(event.target.value)}
        onKeyDown={onKeyDown}
        onPaste={onPaste}
        onCompositionStart={() => {
          composing.current = true;
        }}
        onCompositionEnd={() => {
          setTimeout(() => {
            composing.current = false;
          }, 0);
        }}
        className="min-w-0 flex-1 resize-none bg-transparent text-sm leading-6 text-(--tarnix-text-primary) outline-none placeholder:text-(--tarnix-text-placeholder)"
      />
    </div>
  );
}
