import { useState } from "react";
import { Check, Trash2, X } from "lucide-react";
import { cn } from "../../base/utils";
import { ConfirmDialog } from "../../components/ui/ConfirmDialog";
import { IconButton } from "../../components/ui/IconButton";
import { useI18n, type StringTable, type TextKey } from "../../i18n";
import { useSettingsStore } from "../../settings/settingsStore";
import type { Proactivity } from "../../settings/types";
import { useSkillDraftsStore } from "../../skills/draftsStore";
import { useToastStore } from "../../toasts/toastStore";
import { primaryButtonClass, secondaryButtonClass } from "../toolboxClasses";
import { formatDuration } from "./skillsModel";

type Draft = ReturnType<typeof useSkillDraftsStore.getState>["drafts"][number];

/** From this many drafts on, accepting or rejecting all of them asks first. */
export const BULK_CONFIRM_THRESHOLD = 5;

type ToolboxKey = TextKey<StringTable["toolbox"]>;

const PROACTIVITY_CHOICES: { value: Proactivity; emoji: string; pick: ToolboxKey; desc: ToolboxKey }[] = [
  { value: "shy", emoji: "🌱", pick: "draftsOnboardPickShy", desc: "draftsOnboardShyDesc" },
  { value: "companion", emoji: "🌿", pick: "draftsOnboardPickCompanion", desc: "draftsOnboardCompanionDesc" },
  { value: "butler", emoji: "🌳", pick: "draftsOnboardPickButler", desc: "draftsOnboardButlerDesc" },
];

function OnboardingCard() {
  const { t } = useI18n();
  const tb = t.toolbox;
  const current = useSettingsStore((s) => s.soul.proactivity);
  const [choice, setChoice] = useState<Proactivity>(current);
  const confirm = () => {
    const settings = useSettingsStore.getState();
    settings.setProactivity(choice);
    settings.setDraftsOnboardingShown(true);
  };
  return (
    <div data-slot="drafts-onboarding" className="mx-2 mb-2 rounded-xl border border-(--tarnix-border-subtle) bg-(--tarnix-bg-muted) p-3">
      <div className="text-sm font-medium text-(--tarnix-text-primary)">{tb.draftsOnboardTitle}</div>
      <p className="mt-1 mb-2 text-xs text-(--tarnix-text-tertiary)">{tb.draftsOnboardBody}</p>
      <div role="radiogroup" aria-label={tb.draftsOnboardTitle} className="flex flex-col gap-1">
        {PROACTIVITY_CHOICES.map((option) => (
          <button
            key={option.value}
            type="button"
            role="radio"
            aria-checked={choice === option.value}
            data-value={option.value}
            onClick={() => setChoice(option.value)}
            className={cn(
              "flex items-start gap-2 rounded-lg border px-2 py-1.5 text-left text-xs transition-colors",
              choice === option.value ? "border-(--tarnix-clay) bg-(--tarnix-bg-base)" : "border-transparent hover:bg-(--tarnix-bg-hover)",
            )}
          >
            <span aria-hidden="true">{option.emoji}</span>
            <span>
              <span className="block font-medium text-(--tarnix-text-primary)">{tb[option.pick]}</span>
              <span className="block text-(--tarnix-text-tertiary)">{tb[option.desc]}</span>
            </span>
          </button>
        ))}
      </div>
      <button type="button" onClick={confirm} className={cn(primaryButtonClass, "mt-2 w-full py-1.5 text-xs")}>
        {tb.draftsOnboardConfirm}
      </button>
    </div>
  );
}

function DraftRow({ draft, onAccept, onReject }: { draft: Draft; onAccept: () => void; onReject: () => void }) {
  const { t, format } = useI18n();
  const tb = t.toolbox;
  const now = Date.now();
  const expired = draft.expiresAt <= now;
  return (
    <li
      data-slot="draft-row"
      data-skill-name={draft.skillName}
      data-expired={expired || undefined}
      className="flex items-start gap-2 rounded-lg px-2 py-1.5 hover:bg-(--tarnix-bg-hover)"
    >
      <div className="min-w-0 flex-1">
        <div className="truncate text-sm text-(--tarnix-text-primary)">{draft.skillName}</div>
        {draft.triggerReason && (
          <div className="line-clamp-2 text-xs text-(--tarnix-text-tertiary)">
            {tb.draftsTriggerReason}: {draft.triggerReason}
          </div>
        )}
        <div className="text-[11px] text-(--tarnix-text-muted)">
          {format(tb.draftsCreatedAgo, { when: formatDuration(draft.createdAt - now) })} ·{" "}
          {expired ? (
            <span data-slot="draft-expired" className="text-red-600">
              {tb.draftsExpired}
            </span>
          ) : (
            format(tb.draftsExpiresIn, { when: formatDuration(draft.expiresAt - now) })
          )}
        </div>
      </div>
      <IconButton label={tb.draftsAccept} size="sm" onClick={onAccept} className="text-green-600">
        <Check aria-hidden="true" className="size-3.5" />
      </IconButton>
      <IconButton label={tb.draftsReject} size="sm" onClick={onReject} className="text-(--tarnix-text-tertiary) hover:text-red-600">
        {expired ? <Trash2 aria-hidden="true" className="size-3.5" /> : <X aria-hidden="true" className="size-3.5" />}
      </IconButton>
    </li>
  );
}

type Bulk = "accept" | "reject";

/** The drafts Tarnix proposed, to accept or reject; first a choice of how proactive it may be. */
export function SkillDraftsPanel() {
  const { t, plural } = useI18n();
  const tb = t.toolbox;
  const drafts = useSkillDraftsStore((s) => s.drafts);
  const onboarded = useSettingsStore((s) => s.soul.draftsOnboardingShown);
  const [asking, setAsking] = useState<Bulk | null>(null);

  if (drafts.length === 0) return null;
  if (!onboarded) return <OnboardingCard />;

  const act = async (kind: Bulk, name: string, withName: boolean) => {
    const store = useSkillDraftsStore.getState();
    const result = kind === "accept" ? await store.acceptDraft(name) : await store.rejectDraft(name);
    if (result.ok) return;
    const error = result.error ?? "";
    useToastStore.getState().addToast({
      type: "error",
      title: kind === "accept" ? tb.draftsAcceptError : tb.draftsRejectError,
      message: withName ? `${name}: ${error}` : error,
    });
  };

  const runAll = async (kind: Bulk) => {
    // The names of this moment: the list changes under us while drafts go.
    const names = useSkillDraftsStore.getState().drafts.map((d) => d.skillName);
    for (const name of names) await act(kind, name, true);
  };

  const requestAll = (kind: Bulk) => {
    if (drafts.length >= BULK_CONFIRM_THRESHOLD) setAsking(kind);
    else void runAll(kind);
  };

  const confirmAll = () => {
    const kind = asking;
    setAsking(null);
    if (kind) void runAll(kind);
  };

  return (
    <div data-slot="skill-drafts-panel" className="px-2 pb-2">
      <div className="flex items-center gap-2 px-2 py-1">
        <span className="text-xs font-medium text-(--tarnix-text-secondary)">{tb.draftsTitle}</span>
        <span className="text-[11px] text-(--tarnix-text-muted)">{plural(tb.draftsCount, drafts.length)}</span>
        <span className="flex-1" />
        <button type="button" onClick={() => requestAll("accept")} className={cn(secondaryButtonClass, "px-2 py-0.5 text-xs")}>
          {tb.draftsAcceptAll}
        </button>
        <button type="button" onClick={() => requestAll("reject")} className={cn(secondaryButtonClass, "px-2 py-0.5 text-xs")}>
          {tb.draftsRejectAll}
        </button>
      </div>
      <ul aria-label={tb.draftsTitle} className="m-0 flex max-h-[256px] list-none flex-col gap-0.5 overflow-y-auto p-0">
        {drafts.map((draft) => (
          <DraftRow
            key={draft.skillName}
            draft={draft}
            onAccept={() => void act("accept", draft.skillName, false)}
            onReject={() => void act("reject", draft.skillName, false)}
          />
        ))}
      </ul>
      <ConfirmDialog
        open={asking !== null}
        title={asking === "reject" ? tb.draftsRejectAll : tb.draftsAcceptAll}
        message={plural(asking === "reject" ? tb.draftsConfirmRejectAll : tb.draftsConfirmAcceptAll, drafts.length)}
        confirmText={asking === "reject" ? tb.draftsRejectAll : tb.draftsAcceptAll}
        cancelText="×"
        variant={asking === "reject" ? "danger" : "normal"}
        onCancel={() => setAsking(null)}
        onConfirm={confirmAll}
      />
    </div>
  );
}
