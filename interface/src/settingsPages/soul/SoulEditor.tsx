import { useCallback, useEffect, useRef, useState } from "react";
import { Loader2 } from "lucide-react";
import { cn } from "../../base/utils";
import { ConfirmDialog } from "../../components/ui/ConfirmDialog";
import { useI18n, type StringTable, type TextKey } from "../../i18n";
import { createLogger } from "../../platform/logger";
import { readSoulFile, SOUL_LIMIT, writeSoulFile } from "../../prompt/rules";
import { defaultSoulText } from "../../prompt/texts";
import { useSettingsStore } from "../../settings/settingsStore";
import type { Proactivity } from "../../settings/types";

const log = createLogger("soulEditor");

const SAVE_DELAY_MS = 800;
const SAVED_SHOWN_MS = 2000;

type ToolboxText = TextKey<StringTable["toolbox"]>;

export interface ProactivityOption {
  value: Proactivity;
  emoji: string;
  titleKey: ToolboxText;
  descKey: ToolboxText;
}

/** How readily the assistant proposes new skills, from least to most. */
export const PROACTIVITY_OPTIONS: readonly ProactivityOption[] = [
  { value: "shy", emoji: "🌱", titleKey: "draftsOnboardPickShy", descKey: "draftsOnboardShyDesc" },
  { value: "companion", emoji: "🌿", titleKey: "draftsOnboardPickCompanion", descKey: "draftsOnboardCompanionDesc" },
  { value: "butler", emoji: "🌳", titleKey: "draftsOnboardPickButler", descKey: "draftsOnboardButlerDesc" },
];

/** The card with the three proactivity choices; pressing one sets it at once. */
export function ProactivityPicker() {
  const { t } = useI18n();
  const proactivity = useSettingsStore((s) => s.soul.proactivity);
  return (
    <div data-slot="proactivity-picker" className="rounded-xl border border-(--tarnix-border) px-4 py-3">
      <div className="text-sm font-medium text-(--tarnix-text-primary)">{t.soul.proactivityTitle}</div>
      <div className="mt-0.5 text-xs text-(--tarnix-text-tertiary)">{t.soul.proactivityDesc}</div>
      <div className="mt-3 grid grid-cols-3 gap-2">
        {PROACTIVITY_OPTIONS.map((option) => {
          const chosen = option.value === proactivity;
          return (
            <button
              key={option.value}
              type="button"
              data-proactivity={option.value}
              aria-pressed={chosen}
              onClick={() => useSettingsStore.getState().setProactivity(option.value)}
              className={cn(
                "flex flex-col items-start gap-0.5 rounded-lg border px-3 py-2 text-left transition-colors",
                chosen
                  ? "border-(--tarnix-clay) bg-(--tarnix-clay-bg)"
                  : "border-(--tarnix-border) hover:bg-(--tarnix-bg-hover)",
              )}
            >
              <span className="text-sm font-medium text-(--tarnix-text-primary)">
                <span aria-hidden="true">{option.emoji}</span> {t.toolbox[option.titleKey]}
              </span>
              <span className="text-xs text-(--tarnix-text-tertiary)">{t.toolbox[option.descKey]}</span>
            </button>
          );
        })}
      </div>
    </div>
  );
}

type SaveStatus = "saving" | "saved" | null;

/**
 * The personality page: the proactivity choice and an editor for
 * ~/.tarnix/SOUL.md that saves by itself 800 ms after the last change. A
 * change still waiting when the page is left is saved on the way out.
 */
export function SoulEditor() {
  const { t } = useI18n();
  const [loading, setLoading] = useState(true);
  const [text, setText] = useState("");
  const [status, setStatus] = useState<SaveStatus>(null);
  const [confirmRestore, setConfirmRestore] = useState(false);

  const live = useRef(true);
  /** What the file holds as far as this page knows ("" for an empty file). */
  const savedText = useRef("");
  /** The editor's text as of the last change, for the timer and the flush on leaving. */
  const editorText = useRef("");
  const saveTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const statusTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const showStatus = useCallback((next: SaveStatus) => {
    if (!live.current) return;
    if (statusTimer.current !== null) clearTimeout(statusTimer.current);
    statusTimer.current = null;
    setStatus(next);
    if (next === "saved") {
      statusTimer.current = setTimeout(() => {
        statusTimer.current = null;
        if (live.current) setStatus(null);
      }, SAVED_SHOWN_MS);
    }
  }, []);

  const write = useCallback(
    async (content: string, failure: string) => {
      showStatus("saving");
      try {
        await writeSoulFile(content);
        savedText.current = content;
        showStatus("saved");
      } catch (error) {
        log.error(failure, error);
        showStatus(null);
      }
    },
    [showStatus],
  );

  const saveIfChanged = useCallback(() => {
    if (editorText.current !== savedText.current) void write(editorText.current, "Failed to save soul:");
  }, [write]);

  useEffect(() => {
    live.current = true;
    let current = true;
    void (async () => {
      let fileText = "";
      try {
        fileText = await readSoulFile();
      } catch (error) {
        log.warn("Failed to read soul:", error);
      }
      if (!current) return;
      savedText.current = fileText;
      editorText.current = fileText === "" ? defaultSoulText() : fileText;
      setText(editorText.current);
      setLoading(false);
    })();
    return () => {
      current = false;
      live.current = false;
      if (statusTimer.current !== null) clearTimeout(statusTimer.current);
      statusTimer.current = null;
      // A change typed just before leaving is still waiting for its timer: save it now rather than lose it.
      if (saveTimer.current !== null) {
        clearTimeout(saveTimer.current);
        saveTimer.current = null;
        saveIfChanged();
      }
    };
  }, [saveIfChanged]);

  const onChange = (next: string) => {
    editorText.current = next;
    setText(next);
    if (saveTimer.current !== null) clearTimeout(saveTimer.current);
    saveTimer.current = setTimeout(() => {
      saveTimer.current = null;
      saveIfChanged();
    }, SAVE_DELAY_MS);
  };

  const restore = () => {
    setConfirmRestore(false);
    if (saveTimer.current !== null) clearTimeout(saveTimer.current);
    saveTimer.current = null;
    editorText.current = defaultSoulText();
    setText(editorText.current);
    // An empty file means the default personality.
    void write("", "Failed to restore soul:");
  };

  const statusText = status === "saving" ? t.soul.saving : status === "saved" ? t.soul.saved : null;

  return (
    <div data-slot="soul-editor" className="flex flex-col gap-4">
      <header>
        <h2 className="m-0 text-lg font-semibold text-(--tarnix-text-primary)">{t.soul.title}</h2>
        <p className="mt-1 mb-0 text-sm text-(--tarnix-text-tertiary)">{t.soul.subtitle}</p>
      </header>
      <ProactivityPicker />
      {loading ? (
        <div data-slot="soul-loading" className="flex h-40 items-center justify-center">
          <Loader2 aria-hidden="true" className="size-5 animate-spin text-(--tarnix-text-tertiary)" />
        </div>
      ) : (
        <>
          <div className="relative">
            <textarea
              value={text}
              onChange={(event) => onChange(event.target.value)}
              placeholder={t.soul.placeholder}
              aria-label={t.soul.title}
              spellCheck={false}
              className="min-h-[300px] w-full resize-y rounded-xl border border-(--tarnix-border) bg-(--tarnix-bg-base) p-3 pb-7 font-mono text-[13px] leading-relaxed text-(--tarnix-text-primary) outline-none focus:border-(--tarnix-clay-50)"
            />
            <div className="pointer-events-none absolute right-3 bottom-2 flex items-center gap-3 text-xs">
              {statusText !== null && (
                <span data-slot="soul-status" className="text-(--tarnix-text-tertiary)">
                  {statusText}
                </span>
              )}
              <span
                data-slot="soul-counter"
                data-over={text.length > SOUL_LIMIT ? "" : undefined}
                className={text.length > SOUL_LIMIT ? "text-red-500" : "text-(--tarnix-text-tertiary)"}
              >
                {`${text.length} / ${SOUL_LIMIT}`}
              </span>
            </div>
          </div>
          <div className="flex items-center justify-between gap-4 text-xs text-(--tarnix-text-tertiary)">
            <span>{t.soul.filePath}</span>
            {text !== defaultSoulText() && (
              <button
                type="button"
                data-slot="soul-restore"
                onClick={() => setConfirmRestore(true)}
                className="shrink-0 text-(--tarnix-clay) hover:underline"
              >
                {t.soul.restore}
              </button>
            )}
          </div>
        </>
      )}
      <ConfirmDialog
        open={confirmRestore}
        title={t.soul.restoreConfirmTitle}
        message={t.soul.restoreConfirmMessage}
        confirmText={t.common.confirm}
        cancelText={t.common.cancel}
        onConfirm={restore}
        onCancel={() => setConfirmRestore(false)}
        variant="danger"
      />
    </div>
  );
}
