import {
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type ClipboardEvent,
  type KeyboardEvent,
} from "react";
import { ArrowRight, ArrowUp, ChevronDown, FileText, Paperclip, Square, X } from "lucide-react";
import type { ImageAttachment } from "../../agent/agentLoop";
import { listenFileDrops, openFilesDialog, readFileBase64 } from "../composerHost";
import {
  PASTEABLE_IMAGE_TYPES,
  agentCandidates,
  attachmentId,
  autoPick,
  composeInputText,
  dataUrlPayload,
  fileAttachment,
  hasInput,
  imageMediaType,
  isImagePath,
  isRepeatedDrop,
  modelButtonLabel,
  modelCapabilities,
  pickerMode,
  pickerQuery,
  skillCandidates,
  type ComposerFile,
  type ComposerImage,
  type PickerCandidate,
  type SelectedAgent,
  type SelectedSkill,
} from "../composerInput";
import { useDiscovered } from "../composerServices";
import { queueRunningInput, stopRun } from "../sending";
import { useChatStore } from "../store/chatStore";
import { useI18n } from "../../i18n";
import { createLogger } from "../../platform/logger";
import { usePermissionStore } from "../../permissions/permissionStore";
import { getActiveProvider, useSettingsStore } from "../../settings/settingsStore";
import { cn } from "../../base/utils";
import { useWorkspaceStore } from "../../workspace/workspaceStore";
import { CapabilityIcon } from "./CapabilityIcon";
import { ModelPicker } from "./ModelPicker";
import { PermissionRequestCard } from "./PermissionRequestCard";
import { ProjectPromoteHint } from "./ProjectPromoteHint";
import { WorkspaceSelector } from "./WorkspaceSelector";

const log = createLogger("composer");

/**
 * The chat view's send action. Answering false means nothing was sent (a
 * missing key, say): the composer then keeps its input.
 */
export type ComposerSend = (text: string, images?: ImageAttachment[], workspacePath?: string) => unknown;

export interface ComposerProps {
  variant: "welcome" | "chat";
  onSend: ComposerSend;
  /** Welcome variant: a placeholder chosen on the welcome page. */
  scenarioPlaceholder?: string;
  /** Welcome variant: told after every edit whether the trimmed text is non-empty. */
  onInputChange?: (hasText: boolean) => void;
}

interface Draft {
  text: string;
  images: ComposerImage[];
  files: ComposerFile[];
  skill: SelectedSkill | null;
  agent: SelectedAgent | null;
}

const EMPTY_DRAFT: Draft = { text: "", images: [], files: [], skill: null, agent: null };

const isEmptyDraft = (d: Draft) => d.text === "" && d.images.length === 0 && d.files.length === 0 && !d.skill && !d.agent;

/**
 * Input whose send was refused, kept for the next composer of the same
 * conversation when this one goes away (opening the settings replaces the
 * chat view).
 */
let keptInput: { conversationId: string | null; draft: Draft } | null = null;

function keptInputOf(conversationId: string | null): Draft {
  return keptInput && keptInput.conversationId === conversationId ? keptInput.draft : EMPTY_DRAFT;
}

const MAX_HEIGHT = { welcome: 180, chat: 160 } as const;

/** The input box of the chat view: text, images, files, a skill or agent, and send or stop. */
export function Composer({ variant, onSend, scenarioPlaceholder, onInputChange }: ComposerProps) {
  const { t } = useI18n();
  const activeId = useChatStore((s) => s.activeConversationId);
  const running = useChatStore((s) => (activeId ? s.conversations[activeId]?.status === "running" : false));
  const activeWorkspace = useChatStore((s) => (activeId ? (s.conversations[activeId]?.workspacePath ?? null) : null));
  const pendingInput = useChatStore((s) => s.pendingInput);
  const currentPath = useWorkspaceStore((s) => s.currentPath);
  const recentPaths = useWorkspaceStore((s) => s.recentPaths);
  const disabledSkills = useSettingsStore((s) => s.disabledSkills);
  const disabledAgents = useSettingsStore((s) => s.disabledAgents);
  const discovered = useDiscovered();

  const [initial] = useState(() => keptInputOf(activeId));
  const [text, setText] = useState(initial.text);
  const [images, setImages] = useState<ComposerImage[]>(initial.images);
  const [files, setFiles] = useState<ComposerFile[]>(initial.files);
  const [skill, setSkill] = useState<SelectedSkill | null>(initial.skill);
  const [agent, setAgent] = useState<SelectedAgent | null>(initial.agent);
  const [dismissed, setDismissed] = useState(false);
  const [highlight, setHighlight] = useState(0);
  const [dragging, setDragging] = useState(false);
  const [folder, setFolder] = useState<string | null>(activeWorkspace ?? currentPath);
  const [pendingFolder, setPendingFolder] = useState<string | null>(null);
  const [modelOpen, setModelOpen] = useState(false);

  const textareaRef = useRef<HTMLTextAreaElement>(null);
  const modelAnchorRef = useRef<HTMLDivElement>(null);
  const composing = useRef(false);
  const drafts = useRef(new Map<string, Draft>());
  const shownId = useRef<string | null>(activeId);
  const lastDrop = useRef<{ key: string; at: number } | null>(null);
  const refused = useRef(false);
  const latest = useRef<{ conversationId: string | null; draft: Draft }>({ conversationId: activeId, draft: EMPTY_DRAFT });
  latest.current = { conversationId: activeId, draft: { text, images, files, skill, agent } };

  const focus = () => textareaRef.current?.focus();

  // ---------------------------------------------------------- pickers
  const mode = pickerMode(text, skill !== null || agent !== null);
  const query = mode ? pickerQuery(text) : "";
  const candidates = useMemo<PickerCandidate[]>(() => {
    if (mode === "agent") return agentCandidates(discovered.agents, disabledAgents, query);
    if (mode === "skill") return skillCandidates(discovered.skills, disabledSkills, query);
    return [];
  }, [mode, query, discovered, disabledAgents, disabledSkills]);
  const showPicker = !dismissed && mode !== null && candidates.length > 0;

  useEffect(() => {
    setDismissed(false);
    if (candidates.length > 0) setHighlight(0);
  }, [mode, candidates.length]);

  const choose = (candidate: PickerCandidate, as: "skill" | "agent", rest: string) => {
    if (as === "agent") {
      setAgent({ name: candidate.name, description: candidate.description });
      setSkill(null);
    } else {
      const picked: SelectedSkill = { name: candidate.name, description: candidate.description };
      if (candidate.trigger) picked.trigger = candidate.trigger;
      setSkill(picked);
      setAgent(null);
    }
    setText(rest);
    setDismissed(true);
  };

  const pick = (candidate: PickerCandidate | undefined) => {
    if (!candidate || !mode) return;
    choose(candidate, mode, "");
    focus();
  };

  // A text that names the only candidate exactly selects it at once.
  useEffect(() => {
    if (!mode) return;
    const found = autoPick(text, mode, candidates);
    if (found) choose(found.candidate, mode, found.rest);
  }, [text, mode, candidates]);

  // ---------------------------------------------------------- drafts
  useEffect(() => {
    const previous = shownId.current;
    if (previous === activeId) return;
    if (previous !== null) {
      const draft = { text, images, files, skill, agent };
      if (isEmptyDraft(draft)) drafts.current.delete(previous);
      else drafts.current.set(previous, draft);
    }
    shownId.current = activeId;
    const next = (activeId && drafts.current.get(activeId)) || EMPTY_DRAFT;
    setText(next.text);
    setImages(next.images);
    setFiles(next.files);
    setSkill(next.skill);
    setAgent(next.agent);
    setDismissed(false);
    // Only the conversation id decides; the draft is the state of the moment.
  }, [activeId]);

  useEffect(() => {
    if (pendingInput === null) return;
    setText(pendingInput);
    useChatStore.getState().setPendingInput(null);
    focus();
  }, [pendingInput]);

  useEffect(() => {
    setFolder(activeWorkspace ?? currentPath);
  }, [activeId, activeWorkspace, currentPath]);

  useEffect(() => {
    // The kept input is in this composer now.
    if (keptInput && keptInput.conversationId === latest.current.conversationId) keptInput = null;
    return () => {
      if (refused.current) keptInput = latest.current;
    };
  }, []);

  useLayoutEffect(() => {
    const area = textareaRef.current;
    if (!area) return;
    area.style.height = "auto";
    area.style.height = `${Math.min(area.scrollHeight, MAX_HEIGHT[variant])}px`;
  }, [text, variant]);

  useEffect(() => {
    if (variant === "welcome") onInputChange?.(text.trim() !== "");
  }, [text]);

  // ---------------------------------------------------------- attachments
  const addFiles = (paths: readonly string[]) => {
    if (paths.length === 0) return;
    setFiles((current) => {
      const known = new Set(current.map((f) => f.path));
      const added: ComposerFile[] = [];
      for (const path of paths) {
        if (known.has(path)) continue;
        known.add(path);
        added.push(fileAttachment(path));
      }
      return added.length > 0 ? [...current, ...added] : current;
    });
  };

  const addPaths = async (paths: readonly string[]) => {
    addFiles(paths.filter((p) => !isImagePath(p)));
    await Promise.all(
      paths.filter(isImagePath).map(async (path) => {
        try {
          const data = await readFileBase64(path);
          setImages((current) => [...current, { id: attachmentId(), data, mediaType: imageMediaType(path) }]);
        } catch (error) {
          log.warn(`the image ${path} could not be read; it is attached as a file`, error);
          addFiles([path]);
        }
      }),
    );
    focus();
  };
  const addPathsRef = useRef(addPaths);
  addPathsRef.current = addPaths;

  useEffect(
    () =>
      listenFileDrops({
        onEnter: () => setDragging(true),
        onLeave: () => setDragging(false),
        onDrop: (paths) => {
          setDragging(false);
          const now = Date.now();
          if (isRepeatedDrop(lastDrop.current, paths, now)) return;
          lastDrop.current = { key: paths.join("|"), at: now };
          void addPathsRef.current(paths);
        },
      }),
    [],
  );

  const attach = () => {
    openFilesDialog().then(
      (paths) => addPaths(paths),
      (error: unknown) => log.warn("the file dialog failed:", error),
    );
  };

  const onPaste = (event: ClipboardEvent<HTMLTextAreaElement>) => {
    const items = [...event.clipboardData.items].filter((item) => PASTEABLE_IMAGE_TYPES.includes(item.type));
    if (items.length === 0) return;
    event.preventDefault();
    for (const item of items) {
      const mediaType = item.type;
      const file = item.getAsFile();
      if (!file) continue;
      const reader = new FileReader();
      reader.onload = () => {
        if (typeof reader.result !== "string") return;
        const data = dataUrlPayload(reader.result);
        setImages((current) => [...current, { id: attachmentId(), data, mediaType }]);
      };
      reader.onerror = () => log.warn("a pasted image could not be read", reader.error);
      reader.readAsDataURL(file);
    }
  };

  // ---------------------------------------------------------- send
  const clear = () => {
    refused.current = false;
    setText("");
    setImages([]);
    setFiles([]);
    setSkill(null);
    setAgent(null);
    setDismissed(false);
    if (activeId) drafts.current.delete(activeId);
  };

  const canSend = hasInput({ text, images, files, skill, agent });

  const send = () => {
    if (!canSend) return;
    const finalText = composeInputText({ text, files, skill, agent });
    if (running && activeId) {
      // Images alone wait in the composer until there is text to go with them.
      if (finalText === "") return;
      queueRunningInput(activeId, finalText, images).catch((error: unknown) => log.warn("the input could not be queued:", error));
      clear();
      return;
    }
    const outcome = onSend(
      finalText,
      images.length > 0 ? images.map(({ id, data, mediaType }) => ({ id, data, mediaType })) : undefined,
      variant === "welcome" && folder ? folder : undefined,
    );
    if (outcome === false) {
      refused.current = true;
      return;
    }
    clear();
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    const isComposing = composing.current || event.nativeEvent.isComposing;
    if (showPicker) {
      const count = candidates.length;
      if (event.key === "ArrowUp" || event.key === "ArrowDown") {
        event.preventDefault();
        const step = event.key === "ArrowUp" ? -1 : 1;
        setHighlight((h) => (h + step + count) % count);
        return;
      }
      if (event.key === "Tab" || (event.key === "Enter" && !event.shiftKey && !isComposing)) {
        event.preventDefault();
        pick(candidates[highlight] ?? candidates[0]);
        return;
      }
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        setDismissed(true);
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

  // ---------------------------------------------------------- view
  const placeholder = running
    ? t.chat.inputPlaceholderMidTask
    : agent
      ? agent.description
      : skill
        ? skill.description
        : variant === "welcome" && scenarioPlaceholder
          ? scenarioPlaceholder
          : t.chat.inputPlaceholder;

  const chooseFolder = (path: string) => {
    if (usePermissionStore.getState().hasPermission(path, "read")) setFolder(path);
    else setPendingFolder(path);
  };

  const modelButton = (
    <div ref={modelAnchorRef} className="relative">
      <ModelButton onClick={() => setModelOpen((open) => !open)} />
      <ModelPicker open={modelOpen} onClose={() => setModelOpen(false)} anchorRef={modelAnchorRef} />
    </div>
  );

  const attachButton = (
    <button
      type="button"
      aria-label={t.chat.addAttachment}
      title={t.chat.addAttachment}
      onClick={attach}
      className="flex size-8 items-center justify-center rounded-lg text-(--tarnix-text-secondary) hover:bg-(--tarnix-bg-hover)"
    >
      <Paperclip aria-hidden="true" className="size-4" />
    </button>
  );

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

      {showPicker ? (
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
      ) : null}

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
          <div data-slot="attachments" className="flex flex-wrap gap-2 px-3 pt-3">
            {images.map((image) => (
              <div key={image.id} data-slot="image-attachment" className="group relative size-14 overflow-hidden rounded-lg border border-(--tarnix-border)">
                <img src={`data:${image.mediaType};base64,${image.data}`} alt="" className="size-full object-cover" />
                <button
                  type="button"
                  title={t.chat.removeImage}
                  aria-label={t.chat.removeImage}
                  onClick={() => setImages((current) => current.filter((i) => i.id !== image.id))}
                  className="absolute top-0.5 right-0.5 flex size-4 items-center justify-center rounded-full bg-black/60 text-white"
                >
                  <X aria-hidden="true" className="size-3" />
                </button>
              </div>
            ))}
            {files.map((file) => (
              <div
                key={file.id}
                data-slot="file-attachment"
                data-path={file.path}
                className="flex h-8 max-w-[14rem] items-center gap-1.5 rounded-lg border border-(--tarnix-border) bg-(--tarnix-bg-muted) pr-1 pl-2 text-xs"
              >
                <FileText aria-hidden="true" className="size-3.5 shrink-0 text-(--tarnix-text-tertiary)" />
                <span className="truncate">{file.name}</span>
                <button
                  type="button"
                  data-slot="remove-file"
                  onClick={() => setFiles((current) => current.filter((f) => f.id !== file.id))}
                  className="flex size-5 shrink-0 items-center justify-center rounded text-(--tarnix-text-tertiary) hover:bg-(--tarnix-bg-hover)"
                >
                  <X aria-hidden="true" className="size-3" />
                </button>
              </div>
            ))}
          </div>
        ) : null}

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

        <div className="flex items-center gap-1 px-2 pt-1 pb-2">
          {modelButton}
          {variant === "welcome" ? (
            <WorkspaceSelector currentPath={folder} recentPaths={recentPaths} onSelect={chooseFolder} onClear={() => setFolder(null)} />
          ) : null}
          {attachButton}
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
      </div>

      {variant === "welcome" ? <ProjectPromoteHint workspacePath={folder} /> : null}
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
