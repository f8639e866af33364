/**
 * The composer's state and its send logic: the draft (text, images, files,
 * a skill or agent) kept per conversation, the skill and agent picker, the
 * attachments from the dialog, drops and pastes, the chosen folder, and
 * sending or queueing the input.
 */

import { useEffect, useMemo, useRef, useState, type ClipboardEvent } from "react";
import { useFitHeight } from "../../../components/ui/useFitHeight";
import type { ImageAttachment } from "../../../agent/agentLoop";
import { listenFileDrops, readFileBase64 } from "../../composerHost";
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
  pickerMode,
  pickerQuery,
  skillCandidates,
  type ComposerFile,
  type ComposerImage,
  type PickerCandidate,
  type SelectedAgent,
  type SelectedSkill,
} from "../../composerInput";
import { useDiscovered } from "../../composerServices";
import { queueRunningInput } from "../../sending";
import { useChatStore } from "../../store/chatStore";
import { createLogger } from "../../../platform/logger";
import { usePermissionStore } from "../../../permissions/permissionStore";
import { useSettingsStore } from "../../../settings/settingsStore";
import { useWorkspaceStore } from "../../../workspace/workspaceStore";
import { useI18n } from "../../../i18n";
import { usePathChooser } from "../usePathChooser";

const log = createLogger("composer");

/**
 * The chat view's send action. Answering false means nothing was sent (a
 * missing key, say): the composer then keeps its input.
 */
export type ComposerSend = (text: string, images?: ImageAttachment[], workspacePath?: string) => unknown;

export type ComposerVariant = "welcome" | "chat";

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

export interface UseComposerOptions {
  variant: ComposerVariant;
  onSend: ComposerSend;
  onInputChange?: ((hasText: boolean) => void) | undefined;
}

export function useComposer({ variant, onSend, onInputChange }: UseComposerOptions) {
  const activeId = useChatStore((s) => s.activeConversationId);
  const running = useChatStore((s) => (activeId ? s.conversations[activeId]?.status === "running" : false));
  const activeWorkspace = useChatStore((s) => (activeId ? (s.conversations[activeId]?.workspacePath ?? null) : null));
  const pendingInput = useChatStore((s) => s.pendingInput);
  const currentPath = useWorkspaceStore((s) => s.currentPath);
  const recentPaths = useWorkspaceStore((s) => s.recentPaths);
  const disabledSkills = useSettingsStore((s) => s.disabledSkills);
  const disabledAgents = useSettingsStore((s) => s.disabledAgents);
  const discovered = useDiscovered();
  const { t } = useI18n();
  const chooser = usePathChooser();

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

  const textareaRef = useRef<HTMLTextAreaElement>(null);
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

  useFitHeight(textareaRef, text, MAX_HEIGHT[variant]);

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
    chooser.chooseFiles(t.chat.addAttachment).then(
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

  const removeImage = (id: string) => setImages((current) => current.filter((i) => i.id !== id));
  const removeFile = (id: string) => setFiles((current) => current.filter((f) => f.id !== id));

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

  // ---------------------------------------------------------- folder
  const chooseFolder = (path: string) => {
    if (usePermissionStore.getState().hasPermission(path, "read")) setFolder(path);
    else setPendingFolder(path);
  };

  return {
    activeId,
    running,
    recentPaths,
    textareaRef,
    text,
    setText,
    images,
    removeImage,
    files,
    removeFile,
    skill,
    setSkill,
    agent,
    setAgent,
    picker: {
      mode,
      candidates,
      show: showPicker,
      highlight,
      setHighlight,
      pick,
      dismiss: () => setDismissed(true),
    },
    dragging,
    folder,
    setFolder,
    pendingFolder,
    setPendingFolder,
    chooseFolder,
    attach,
    /** The in-page path field of the attach button (serve mode); the composer renders it. */
    pathField: chooser.field,
    onPaste,
    canSend,
    send,
  };
}

export type ComposerModel = ReturnType<typeof useComposer>;
export type ComposerPicker = ComposerModel["picker"];
