import { cn } from "../../../base/utils";
import type { ComposerPicker } from "./useComposer";

/** The skill or agent candidates for the typed "/" or "@", above the composer; a click picks one. */
export function PickMenu({ picker }: { picker: ComposerPicker }) {
  const { mode, candidates, highlight, pick } = picker;
  return (
    <ul
      data-slot="composer-picker"
      role="listbox"
      className="absolute bottom-full left-0 z-40 mb-2 max-h-64 w-full overflow-y-auto rounded-xl border border-(--tarnix-border) bg-white p-1.5 shadow-lg"
    >
      {candidates.map((candidate, index) => (
        <li
          key={candidate.name}
          role="option"
          aria-selected={index === highlight}
          onMouseDown={(event) => event.preventDefault()}
          onClick={() => pick(candidate)}
          className={cn(
            "cursor-pointer rounded-lg px-3 py-2",
            index === highlight ? "bg-(--tarnix-bg-active)" : "hover:bg-(--tarnix-bg-hover)",
          )}
        >
          <div className="flex items-baseline gap-2 text-sm">
            <span className="font-medium text-(--tarnix-text-primary)">
              {mode === "agent" ? "@" : "/"}
              {candidate.name}
            </span>
            <span className="truncate text-xs text-(--tarnix-text-tertiary)">{candidate.description}</span>
          </div>
          {mode === "skill" && candidate.trigger ? (
            <div className="mt-0.5 truncate text-xs text-(--tarnix-text-tertiary)">{`TRIGGER: ${candidate.trigger}`}</div>
          ) : null}
        </li>
      ))}
    </ul>
  );
}
