import { useState, useSyncExternalStore } from "react";
import { ChevronDown, ChevronRight, LoaderCircle, Sparkles } from "lucide-react";
import { cardService, followStore, type DraftActionResult } from "../cardServices";
import { categoryRejectionMemory, type NoticeCardAction, type ToolNoticeCard } from "../resultCards";
import { useChatStore } from "../store/chatStore";
import { useI18n } from "../../i18n";
import { createLogger } from "../../platform/logger";
import { useSettingsStore } from "../../settings/settingsStore";
import { useToastStore } from "../../toasts/toastStore";
import { usageDayKey } from "../../usage/usageStatsStore";
import { Button } from "../../components/ui/Button";
import { MarkdownView } from "./MarkdownView";
import { errorMessage } from "../../base/errors";

const log = createLogger("SkillProposalCard");
const drafts = followStore("useSkillDraftsStore");

export interface SkillNoticeCardProps {
  conversationId: string;
  messageId: string;
  toolCallId: string;
  card: ToolNoticeCard;
  settledAction?: NoticeCardAction | null;
}

function openSkillsTab(search?: string): void {
  const settings = useSettingsStore.getState();
  settings.openToolbox("skills");
  if (search !== undefined) settings.setToolboxSearchQuery(search);
}

const cardFrame = "my-2 rounded-lg border border-(--tarnix-border-subtle) bg-(--tarnix-bg-card) px-3 py-2 text-sm";

export function SkillNoticeCard({ conversationId, messageId, toolCallId, card, settledAction }: SkillNoticeCardProps) {
  const { t } = useI18n();
  const tb = t.toolbox;
  const draftsState = useSyncExternalStore(drafts.subscribe, drafts.getSnapshot);
  const onboarded = useSettingsStore((s) => s.soul.draftsOnboardingShown);
  const [busy, setBusy] = useState<"accept" | "reject" | "reject-category" | null>(null);
  const [showContent, setShowContent] = useState(false);

  if (card.type === "skill-patched") {
    const patched = card.skillPatched ?? { skillName: card.id };
    return (
      <div data-notice-card="skill-patched" className={cardFrame}>
        {tb.skillPatchedCardLabel} <strong>{patched.skillName}</strong>
        {patched.summary ? ` — ${patched.summary}` : ""}
      </div>
    );
  }
  if (card.type === "skill-deleted") {
    const deleted = card.skillDeleted ?? { skillName: card.id };
    return (
      <div data-notice-card="skill-deleted" className={cardFrame}>
        {tb.skillDeletedCardLabel} <strong>{deleted.skillName}</strong>
        {` — ${deleted.rescuable ? tb.skillDeletedCardRescuable : tb.skillDeletedCardPermanent}`}
      </div>
    );
  }

  const proposal = card.skillProposal ?? { skillName: card.id };
  const skillName = proposal.skillName;
  const workspacePath = proposal.workspacePath ?? null;

  if (settledAction) {
    const outcome = {
      accepted: tb.skillProposalCardAccepted,
      rejected: tb.skillProposalCardRejected,
      "rejected-category": tb.skillProposalCardRejectedCategory,
      deferred: tb.skillProposalCardDeferred,
    }[settledAction];
    if (settledAction === "accepted") {
      return (
        <button type="button" data-notice-card="settled" onClick={() => openSkillsTab(skillName)} className={`${cardFrame} block w-full text-left hover:bg-(--tarnix-bg-hover)`}>
          <strong>{skillName}</strong>
          {` — ${outcome}`} <span className="text-(--tarnix-clay)">{tb.skillProposalCardJump}</span>
        </button>
      );
    }
    return (
      <div data-notice-card="settled" className={cardFrame}>
        <strong>{skillName}</strong>
        {` — ${outcome}`}
      </div>
    );
  }

  const draftGone =
    draftsState !== undefined &&
    draftsState.lastRefreshedAt != null &&
    !draftsState.isLoading &&
    !draftsState.drafts.some((d) => d.skillName === skillName);
  if (draftGone) {
    return (
      <div data-notice-card="missing" className={`${cardFrame} text-(--tarnix-text-tertiary)`}>
        <strong>{skillName}</strong>
        {` — ${tb.skillProposalCardMissing}`}
      </div>
    );
  }

  if (!onboarded) {
    return (
      <div data-notice-card="onboarding" className={cardFrame}>
        <div className="font-medium">{skillName}</div>
        {proposal.description && <div className="text-xs text-(--tarnix-text-secondary)">{proposal.description}</div>}
        <div className="mt-2 text-xs">{tb.skillProposalCardOnboardGate}</div>
        <Button size="sm" className="mt-2" onClick={() => openSkillsTab()}>
          {tb.skillProposalCardOnboardGateAction}
        </Button>
      </div>
    );
  }

  const decide = (action: NoticeCardAction) => useChatStore.getState().setToolCallNoticeCardAction(conversationId, messageId, toolCallId, action);

  /** Runs one draft action; its failure becomes a toast and the card stays undecided. */
  const run = async (
    kind: "accept" | "reject" | "reject-category",
    action: (state: NonNullable<typeof draftsState>) => Promise<DraftActionResult>,
    errorTitle: string,
  ): Promise<boolean> => {
    setBusy(kind);
    let result: DraftActionResult;
    try {
      const state = cardService("useSkillDraftsStore", "deciding on a skill proposal")?.getState();
      result = state ? await action(state) : { ok: false, error: "skill drafts are not available" };
    } catch (error) {
      result = { ok: false, error: errorMessage(error) };
    } finally {
      setBusy(null);
    }
    if (!result.ok) useToastStore.getState().addToast({ type: "error", title: errorTitle, message: result.error });
    return result.ok;
  };

  const accept = async () => {
    if (await run("accept", (s) => s.acceptDraft(skillName, workspacePath), tb.draftsAcceptError)) decide("accepted");
  };
  const reject = async () => {
    if (await run("reject", (s) => s.rejectDraft(skillName, undefined, workspacePath), tb.draftsRejectError)) decide("rejected");
  };
  const rejectCategory = async () => {
    const ok = await run("reject-category", (s) => s.rejectDraft(skillName, { category: true, workspaceOverride: workspacePath }, workspacePath), tb.draftsRejectError);
    if (!ok) return;
    try {
      const writeMemory = cardService("writeMemory", "the feedback memory of a rejected kind of skill");
      if (!writeMemory) throw new Error("the memory library is not available");
      await writeMemory(categoryRejectionMemory(skillName, proposal.description ?? "", usageDayKey(), workspacePath));
    } catch (error) {
      log.warn("feedback memory write failed:", error);
    }
    decide("rejected-category");
  };

  return (
    <div data-notice-card="proposal" className={cardFrame}>
      <div className="flex items-center gap-1.5 font-medium">
        <Sparkles className="size-4 text-(--tarnix-clay)" />
        {tb.skillProposalCardTitle}
      </div>
      <div className="mt-1 font-medium">{skillName}</div>
      {proposal.description && <div className="text-xs text-(--tarnix-text-secondary)">{proposal.description}</div>}
      {proposal.triggerReason && (
        <div className="mt-1 text-xs text-(--tarnix-text-tertiary)">{`${tb.skillProposalCardWhy}：${proposal.triggerReason}`}</div>
      )}
      <button
        type="button"
        aria-expanded={showContent}
        onClick={() => setShowContent((v) => !v)}
        className="mt-1 flex items-center gap-1 text-xs text-(--tarnix-text-tertiary) hover:text-(--tarnix-text-secondary)"
      >
        {showContent ? <ChevronDown className="size-3" /> : <ChevronRight className="size-3" />}
        {showContent ? tb.skillProposalCardCollapse : tb.skillProposalCardExpand}
      </button>
      {showContent && (
        <div className="mt-1 max-h-80 overflow-auto rounded bg-(--tarnix-bg-subtle) p-2">
          <MarkdownView content={proposal.fullContent ?? ""} />
        </div>
      )}
      <div className="mt-2 flex flex-wrap gap-2">
        <Button size="sm" disabled={busy !== null} onClick={() => void accept()}>
          {busy === "accept" && <LoaderCircle className="animate-spin" />}
          {tb.skillProposalCardAccept}
        </Button>
        <Button size="sm" variant="outline" disabled={busy !== null} onClick={() => void reject()}>
          {tb.skillProposalCardReject}
        </Button>
        <Button size="sm" variant="outline" disabled={busy !== null} onClick={() => void rejectCategory()}>
          {tb.skillProposalCardRejectCategory}
        </Button>
        <Button size="sm" variant="ghost" disabled={busy !== null} onClick={() => decide("deferred")}>
          {tb.skillProposalCardDefer}
        </Button>
      </div>
    </div>
  );
}
