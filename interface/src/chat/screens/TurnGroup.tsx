import { Fragment, memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { AVATAR_LOGO_DATA_URL } from "../../components/avatarLogo";
import { useChatStore } from "../store/chatStore";
import { useFilePreviewStore } from "../store/filePreviewStore";
import { asNoticeCardAction, asToolNoticeCard, isPicturePath } from "../resultCards";
import { retryRun } from "../sending";
import { extractDeliverables, extractPathsFromText, legacyStepsBuilder, type Deliverable, type LegacyStep } from "../toolSteps";
import {
  extractMarkdownImages,
  groupSkillPatches,
  hasErrorResult,
  mergeAnnouncedPaths,
  messageText,
  pickPreviewDeliverable,
  splitTurnSegments,
  type StepsSegment,
} from "../turns";
import { perMessage, type PerMessage } from "../perMessage";
import type { Message, ToolCall } from "../store/types";
import { resolveFileSource } from "../cardServices";
import { parseSearchResults, parseSourcesSection, stripSourcesSection, toDisplaySteps } from "../../execution";
import type { ExecutionStep, SearchResult } from "../../execution/types";
import { useExecutionStore } from "../../execution/executionStore";
import { useI18n } from "../../i18n";
import { MessageErrorBoundary } from "../../components/ui/MessageErrorBoundary";
import { ExecutionTimeline } from "./ExecutionTimeline";
import { FileDeliverableCard } from "./FileDeliverableCard";
import { ImageDeliverableCard } from "./ImageDeliverableCard";
import { MarkdownImageThumb } from "./MarkdownImageThumb";
import { MarkdownView } from "./MarkdownView";
import { MessageItem } from "./MessageItem";
import { SkillNoticeCard } from "./SkillNoticeCard";
import { SkillPatchGroup } from "./SkillPatchGroup";
import { SourcesList } from "./SourcesList";

export interface TurnGroupProps {
  messages: Message[];
  isLastGroup: boolean;
}

const EMPTY_STEPS: ExecutionStep[] = [];
const NO_DELIVERABLES: Deliverable[] = [];
const HIGHLIGHT_MS = 2000;

export function PulsingDots() {
  return (
    <span className="inline-flex items-center gap-0.5" aria-hidden="true">
      {[0, 150, 300].map((delay) => (
        <span
          key={delay}
          className="size-1 animate-pulse rounded-full bg-current"
          style={{ animationDelay: `${delay}ms` }}
        />
      ))}
    </span>
  );
}

// The sources list an answer ends with, read once per message object: a
// run's turn is rendered again on every change of its last message, and the
// earlier answers' texts stay the same.
const listedSources = new WeakMap<Message, SearchResult[] | null>();
function sourcesListedIn(message: Message): SearchResult[] | null {
  // Most answers of a long run are bare tool calls, with no text to read.
  if (message.content === "" || (Array.isArray(message.content) && message.content.length === 0)) return null;
  let listed = listedSources.get(message);
  if (listed === undefined) {
    listed = parseSourcesSection(messageText(message));
    listedSources.set(message, listed);
  }
  return listed;
}

/** The sources of a turn: its searches' results, else the list its first answer ends with. */
function turnSources(toolCalls: readonly ToolCall[], assistants: readonly Message[]): SearchResult[] {
  const fromSearches = toolCalls
    .filter((call) => call.name === "web_search" && typeof call.result === "string")
    .flatMap((call) => parseSearchResults(call.result) ?? []);
  if (fromSearches.length > 0) return fromSearches;
  for (const message of assistants) {
    const listed = sourcesListedIn(message);
    if (listed) return listed;
  }
  return [];
}

function thinkingStep(detail: string, duration: number | undefined): ExecutionStep {
  const step: ExecutionStep = {
    id: "thinking-synth",
    executionId: "",
    type: "thinking",
    label: "思考中...",
    detail,
    status: duration ? "completed" : "running",
    toolName: "",
    toolInput: {},
    source: "agent",
    detailBlocks: [],
  };
  if (duration !== undefined) step.duration = duration;
  return step;
}

const stillWorking = (step: { status: string }) => step.status === "running" || step.status === "pending";

/** A notice card for each tool call of the turn that carries one, under the message that holds it. */
function noticeCards(assistants: readonly Message[], conversationId: string): React.ReactNode[] {
  const cards: React.ReactNode[] = [];
  for (const message of assistants) {
    for (const call of message.toolCalls ?? []) {
      if (call.noticeCard === undefined) continue;
      const card = asToolNoticeCard(call.noticeCard);
      if (!card) continue;
      cards.push(
        <SkillNoticeCard
          key={`${message.id}-${call.id}`}
          conversationId={conversationId}
          messageId={message.id}
          toolCallId={call.id}
          card={card}
          settledAction={asNoticeCardAction(call.noticeCardAction)}
        />,
      );
    }
  }
  return cards;
}

/** What the answers of a turn hold, each list kept for the next form of the same answers. */
interface TurnFacts {
  calls: PerMessage<ToolCall, Message>;
  /** The calls that carry a notice card. */
  cards: PerMessage<ToolCall, Message>;
  texts: PerMessage<string, Message>;
  /** The thinking durations that are set, in order. */
  durations: PerMessage<number, Message>;
}

function turnFacts(previous: TurnFacts | null, assistants: readonly Message[]): TurnFacts {
  return {
    calls: perMessage(previous?.calls ?? null, assistants, (m, into) => {
      if (m.toolCalls) into.push(...m.toolCalls);
    }),
    cards: perMessage(previous?.cards ?? null, assistants, (m, into) => {
      for (const call of m.toolCalls ?? []) if (call.noticeCard !== undefined) into.push(call);
    }),
    texts: perMessage(previous?.texts ?? null, assistants, (m, into) => {
      if (typeof m.thinking === "string" && m.thinking !== "") into.push(m.thinking);
    }),
    durations: perMessage(previous?.durations ?? null, assistants, (m, into) => {
      if (m.thinkingDuration !== undefined) into.push(m.thinkingDuration);
    }),
  };
}

/**
 * One agent run: the user's message, then the answer's texts and the steps
 * of its tool calls in the order they happened, its cards, the files it made
 * and the sources it cited.
 */
export const TurnGroup = memo(function TurnGroup({ messages, isLastGroup }: TurnGroupProps) {
  const { t, locale, format } = useI18n();
  const conversationId = useChatStore((s) => s.activeConversationId);
  const conversationRunning = useChatStore((s) =>
    s.activeConversationId ? s.conversations[s.activeConversationId]?.status === "running" : false,
  );
  const loopId = messages[0]?.loopId;
  const live = useExecutionStore((s) => {
    const id = loopId ? s.loopIndex[loopId] : undefined;
    return id ? s.executions[id] : undefined;
  });

  const userMessage = useMemo(() => messages.find((m) => m.role === "user"), [messages]);
  const assistantsOf = useRef<PerMessage<Message, Message> | null>(null);
  const assistants = useMemo(() => {
    assistantsOf.current = perMessage(assistantsOf.current, messages, (m, into) => {
      if (m.role === "assistant") into.push(m);
    });
    return assistantsOf.current.out;
  }, [messages]);
  // The answer that streams is the last one or near it.
  const streaming = assistants.findLast((m) => m.isStreaming) !== undefined;
  // The run's status matters only to the turn that streams; the others do not follow it.
  const agentStatus = useChatStore((s) => (streaming ? s.agentStatus : undefined));
  const rateLimitRetry = useChatStore((s) => (streaming ? s.rateLimitRetry : undefined));
  const running = live?.status === "running";
  // One pass over the answers: their calls, their thinking, whether any call carries a card.
  const factsOf = useRef<TurnFacts | null>(null);
  const { toolCalls, thinking, thinkingDuration, hasCards } = useMemo(() => {
    factsOf.current = turnFacts(factsOf.current, assistants);
    const { calls, cards, texts, durations } = factsOf.current;
    return { toolCalls: calls.out, thinking: texts.out.join("\n"), thinkingDuration: durations.out[0], hasCards: cards.out.length > 0 };
  }, [assistants]);

  const snapshotSteps = useMemo(() => {
    for (let i = assistants.length - 1; i >= 0; i--) {
      const steps = assistants[i]?.executionSteps;
      if (steps) return toDisplaySteps(steps);
    }
    return EMPTY_STEPS;
  }, [assistants]);
  const liveSteps = live && live.steps.length > 0 ? live.steps : null;

  const displaySteps = useMemo(() => {
    const steps = liveSteps ?? snapshotSteps;
    if (thinking !== "" && !steps.some((s) => s.type === "thinking")) {
      return [thinkingStep(thinking, thinkingDuration), ...steps];
    }
    return steps;
  }, [liveSteps, snapshotSteps, thinking, thinkingDuration]);

  const statusWhileStreaming = streaming ? agentStatus : undefined;
  const [legacyStepsOf] = useState(legacyStepsBuilder);
  const legacySteps = useMemo(
    () => legacyStepsOf(assistants, thinking, statusWhileStreaming, userMessage?.skill, thinkingDuration, locale),
    [legacyStepsOf, assistants, thinking, statusWhileStreaming, userMessage?.skill, thinkingDuration, locale],
  );

  const segments = useMemo(
    () => splitTurnSegments<ExecutionStep, LegacyStep>(assistants, displaySteps, legacySteps),
    [assistants, displaySteps, legacySteps],
  );

  const sources = useMemo(() => turnSources(toolCalls, assistants), [toolCalls, assistants]);
  const lastAssistant = assistants.at(-1);
  const patchGroups = useMemo(() => groupSkillPatches(toolCalls), [toolCalls]);

  const finished = !streaming && !running && !(isLastGroup && conversationRunning);
  const finishedForPreview = !streaming && !running && !conversationRunning;
  // The files are shown, and the preview opened, only once the turn is
  // finished: while its run goes on they are not worked out on every change.
  const deliverables = useMemo(
    () =>
      finished
        ? mergeAnnouncedPaths(
            extractDeliverables(toolCalls, { mode: "deliverables" }),
            lastAssistant ? extractPathsFromText(messageText(lastAssistant)) : [],
          )
        : NO_DELIVERABLES,
    [finished, toolCalls, lastAssistant],
  );

  // Citations: the cited source is highlighted for a while and scrolled into view.
  const root = useRef<HTMLDivElement | null>(null);
  const [highlighted, setHighlighted] = useState<number | null>(null);
  const highlightTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (highlightTimer.current) clearTimeout(highlightTimer.current);
    },
    [],
  );
  const onCitationClick = useCallback((n: number) => {
    setHighlighted(n);
    if (highlightTimer.current) clearTimeout(highlightTimer.current);
    highlightTimer.current = setTimeout(() => setHighlighted(null), HIGHLIGHT_MS);
    requestAnimationFrame(() => {
      root.current
        ?.querySelector(`[data-source-index="${n}"]`)
        ?.scrollIntoView({ behavior: "smooth", block: "nearest" });
    });
  }, []);

  // The last run's main file opens in the preview once the run finishes.
  const wasFinished = useRef(finishedForPreview);
  useEffect(() => {
    const before = wasFinished.current;
    wasFinished.current = finishedForPreview;
    if (!isLastGroup || before || !finishedForPreview) return;
    const target = pickPreviewDeliverable(deliverables);
    if (!target) return;
    resolveFileSource(conversationId, target.path).then(
      (source) => {
        if (source.status === "available") useFilePreviewStore.getState().openPreview(source.path);
      },
      () => {},
    );
  }, [finishedForPreview, isLastGroup, deliverables, conversationId]);

  const busy = (isLastGroup && (running || toolCalls.some((c) => c.isExecuting))) || streaming;
  const retryable = !streaming && !conversationRunning && hasErrorResult(toolCalls);
  const onRetry = useCallback(() => void retryRun(conversationId, userMessage), [conversationId, userMessage]);

  const timelineOf = (segment: StepsSegment<ExecutionStep, LegacyStep>, index: number) => {
    const shown: ReadonlyArray<{ status: string }> =
      segment.executionSteps.length > 0 ? segment.executionSteps : segment.legacySteps;
    const followed = index < segments.length - 1;
    const isActive = segment.isLastGroup && busy && (!followed || shown.some(stillWorking));
    return (
      <ExecutionTimeline
        steps={segment.legacySteps}
        executionSteps={segment.executionSteps}
        isActive={isActive}
        onRetry={segment.isLastGroup && retryable ? onRetry : undefined}
      />
    );
  };

  const images = deliverables.filter((d) => isPicturePath(d.path));
  const files = deliverables.filter((d) => !isPicturePath(d.path));

  return (
    <div ref={root} className="flex flex-col gap-3" data-turn-group={loopId ?? messages[0]?.id}>
      {userMessage && (
        <MessageErrorBoundary>
          <MessageItem message={userMessage} />
        </MessageErrorBoundary>
      )}
      {assistants.length > 0 && (
        <div className="flex gap-3" data-role="assistant">
          <img src={AVATAR_LOGO_DATA_URL} alt="" className="mt-0.5 size-7 shrink-0 rounded-full bg-white p-0.5" />
          <div className="flex min-w-0 flex-1 flex-col gap-2">
            {streaming && segments.length === 0 && agentStatus !== "rate-limited" && (
              <div className="flex items-center gap-1.5 text-sm text-(--tarnix-text-tertiary)" data-turn-thinking="">
                {t.status.thinking}
                <PulsingDots />
              </div>
            )}
            {segments.map((segment, index) => {
              if (segment.kind === "steps") return <Fragment key={index}>{timelineOf(segment, index)}</Fragment>;
              const { images: pictures, text: withoutPictures } = extractMarkdownImages(segment.text);
              const text = sources.length > 0 ? stripSourcesSection(withoutPictures) : withoutPictures;
              const caret = segment.isLastTurn && segment.message.isStreaming === true && text !== "";
              return (
                <div key={index} className="flex flex-col gap-2" data-segment="text">
                  {pictures.length > 0 && (
                    <div className="flex flex-wrap gap-2">
                      {pictures.map((picture, i) => (
                        <MarkdownImageThumb key={`${i}-${picture.src}`} src={picture.src} alt={picture.alt} />
                      ))}
                    </div>
                  )}
                  <div className="relative">
                    <MarkdownView
                      content={text}
                      searchResults={sources.length > 0 ? sources : undefined}
                      onCitationClick={sources.length > 0 ? onCitationClick : undefined}
                    />
                    {caret && (
                      <span
                        data-streaming-caret=""
                        className="ml-0.5 inline-block h-4 w-0.5 animate-pulse bg-(--tarnix-text-primary) align-text-bottom"
                      />
                    )}
                  </div>
                </div>
              );
            })}
            {streaming && agentStatus === "rate-limited" && (
              <div role="status" className="flex items-center gap-1.5 text-sm text-(--tarnix-text-tertiary)" data-turn-status="rate-limited">
                {format(t.status.rateLimited, {
                  retry: rateLimitRetry?.retry ?? 1,
                  seconds: Math.max(1, Math.round((rateLimitRetry?.waitMs ?? 1000) / 1000)),
                })}
                <PulsingDots />
              </div>
            )}
            {hasCards && noticeCards(assistants, conversationId ?? "")}
            {patchGroups.map((group) => (
              <SkillPatchGroup key={group.skillName} skillName={group.skillName} calls={group.calls} />
            ))}
            {deliverables.length > 0 && finished && (
              <div className="flex flex-col gap-2" data-deliverables="">
                {images.length > 0 && (
                  <div className="flex flex-wrap gap-2">
                    {images.map((d) => (
                      <ImageDeliverableCard key={d.path} filePath={d.path} />
                    ))}
                  </div>
                )}
                {files.map((d) => (
                  <FileDeliverableCard key={d.path} filePath={d.path} />
                ))}
              </div>
            )}
            {sources.length > 0 && !streaming && <SourcesList results={sources} highlightedIndex={highlighted} />}
            {!streaming && !conversationRunning && lastAssistant && (
              <MessageItem message={lastAssistant} hideAvatar actionsOnly />
            )}
          </div>
        </div>
      )}
    </div>
  );
});
