import { useEffect, useState } from "react";
import { X } from "lucide-react";
import { useI18n } from "../../i18n";
import { Dialog } from "../../components/ui/Dialog";
import { writeUserFile } from "../../platform/atomicWrite";
import { useChatStore } from "../../chat/store/chatStore";
import { usePathChooser } from "../../chat/screens/usePathChooser";
import { serializeShareBundle, type ShareAttachment, type ShareBundle } from "../shareBundle";
import type { Message } from "../../chat/store/types";
import { errorMessage } from "../../base/errors";

export interface ShareExportDialogProps {
  conversationId: string;
  defaultFileName: string;
  onClose: () => void;
}

type State = { phase: "loading" } | { phase: "ready"; bundle: ShareBundle } | { phase: "error"; error: string };

const PREVIEW_LIMIT = 50;

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

const cut = (text: string, max: number) => (text.length > max ? `${text.slice(0, max)}…` : text);

function messageText(message: Message): string {
  if (typeof message.content === "string") return message.content;
  return message.content
    .filter((b) => b.type === "text")
    .map((b) => (b as { text: string }).text)
    .join("\n");
}

function blockCounts(message: Message): { images: number; others: number } {
  if (typeof message.content === "string") return { images: 0, others: 0 };
  return {
    images: message.content.filter((b) => b.type === "image").length,
    others: message.content.filter((b) => b.type !== "image" && b.type !== "text").length,
  };
}

/** The preview of a conversation's share bundle and its export to a file. */
export function ShareExportDialog({ conversationId, defaultFileName, onClose }: ShareExportDialogProps) {
  const { t, format, plural } = useI18n();
  const s = t.share;
  const [state, setState] = useState<State>({ phase: "loading" });
  const [saving, setSaving] = useState(false);
  const chooser = usePathChooser();

  useEffect(() => {
    let live = true;
    useChatStore
      .getState()
      .exportConversationForShare(conversationId)
      .then((bundle) => {
        if (!live) return;
        if (!bundle) setState({ phase: "error", error: format(s.exportError, { error: s.notFound }) });
        else setState({ phase: "ready", bundle: bundle as ShareBundle });
      })
      .catch((error: unknown) => {
        if (live) setState({ phase: "error", error: format(s.exportError, { error: errorMessage(error) }) });
      });
    return () => {
      live = false;
    };
  }, [conversationId]); // eslint-disable-line react-hooks/exhaustive-deps

  const onExport = async () => {
    if (state.phase !== "ready") return;
    setSaving(true);
    try {
      const path = await chooser.chooseSavePath(s.savePathTitle, {
        defaultPath: defaultFileName,
        filters: [{ name: s.fileFilter, extensions: ["json"] }],
      });
      if (path === null) return;
      await writeUserFile(path, serializeShareBundle(state.bundle));
      onClose();
    } catch (error) {
      setState({ phase: "error", error: format(s.exportError, { error: errorMessage(error) }) });
    } finally {
      setSaving(false);
    }
  };

  const fileState = (a: ShareAttachment): string => {
    if (a.data !== undefined) return plural(s.fileEmbedded, a.redactionCount ?? 0);
    switch (a.skipReason) {
      case "user-upload-excluded":
        return s.fileUserUpload;
      case "binary-unchecked":
        return s.fileBinary;
      case "oversized":
        return s.fileTooLarge;
      case "budget-exceeded":
        return s.fileOverBudget;
      case "missing":
        return s.fileMissing;
      default:
        return s.fileUnavailable;
    }
  };

  const bundle = state.phase === "ready" ? state.bundle : null;
  const attachments = bundle ? Object.values(bundle.attachments) : [];
  const fileRedactions = attachments.reduce((sum, a) => sum + (a.redactionCount ?? 0), 0);
  const redactions = bundle ? bundle.stats.redactionCount + fileRedactions : 0;

  return (
    <Dialog
      slot="share-export-dialog"
      onClose={onClose}
      // While the in-page path field is open, Escape belongs to it.
      closeOnEscape={chooser.field === null}
      label={s.exportDialogTitle}
      className="flex max-h-[85vh] w-[560px] flex-col"
      animate={false}
      portal
      beside={chooser.field}
    >
      <header className="flex items-start justify-between border-b border-(--tarnix-border) px-5 py-4">
        <div>
          <h2 className="m-0 text-base font-semibold">{s.exportDialogTitle}</h2>
          <p className="m-0 mt-1 text-xs text-(--tarnix-text-tertiary)">
            {s.tierStandard} — {s.tierNote}
          </p>
        </div>
        <button type="button" aria-label={s.close} onClick={onClose} className="rounded p-1 hover:bg-(--tarnix-bg-muted)">
          <X size={16} />
        </button>
      </header>
      <div className="flex-1 overflow-y-auto px-5 py-4 text-sm">
        {state.phase === "loading" && <p data-slot="share-loading">{s.loading}</p>}
        {state.phase === "error" && (
          <p role="alert" data-slot="share-error" className="text-red-600">
            {state.error}
          </p>
        )}
        {bundle && (
          <>
            <section>
              <h3 className="text-sm font-semibold">{s.visibleToOthers}</h3>
              <ul className="m-0 list-none p-0">
                <li>✅ {s.itemMessages}</li>
                <li>✅ {s.itemToolCalls}</li>
                <li>✅ {s.itemTextFiles}</li>
              </ul>
              <h3 className="mt-3 text-sm font-semibold">{s.hiddenFromOthers}</h3>
              <ul className="m-0 list-none p-0">
                <li>❌ {s.itemUserFiles}</li>
                <li>❌ {s.itemCredentials}</li>
                <li>❌ {s.itemAiGenerated}</li>
              </ul>
            </section>
            <section className="mt-4" data-slot="share-redactions">
              <h3 className="text-sm font-semibold">
                {s.redactionTitle}
                {redactions > 0 && ` · ${plural(s.redactionCount, redactions)}`}
              </h3>
              <p className="m-0">{redactions > 0 ? plural(s.redactionLine, redactions) : s.noRedaction}</p>
            </section>
            {attachments.length > 0 && (
              <section className="mt-4" data-slot="share-files">
                <h3 className="text-sm font-semibold">{s.filesTitle}</h3>
                <ul className="m-0 list-none p-0">
                  {attachments.map((a) => (
                    <li key={a.originalPath} data-embedded={a.data !== undefined ? "true" : "false"}>
                      {a.data !== undefined ? "✅" : "❌"} {a.basename} — {fileState(a)}
                    </li>
                  ))}
                </ul>
              </section>
            )}
            <section className="mt-4">
              <h3 className="text-sm font-semibold">{s.previewTitle}</h3>
              {bundle.messages.length === 0 ? (
                <p>{s.previewEmpty}</p>
              ) : (
                <div className="flex flex-col gap-2">
                  {bundle.messages.slice(0, PREVIEW_LIMIT).map((m) => {
                    const counts = blockCounts(m);
                    return (
                      <div key={m.id} data-role={m.role} className={m.role === "user" ? "self-end text-right" : "self-start"}>
                        {m.role !== "user" &&
                          (m.toolCalls ?? []).map((call) => (
                            <div key={call.id} className="text-xs text-(--tarnix-text-tertiary)">
                              {s.calledTool} <code>{call.name}</code>
                              {typeof call.result === "string" && call.result !== "" && <div className="whitespace-pre-wrap">{cut(call.result, 240)}</div>}
                            </div>
                          ))}
                        <div className="whitespace-pre-wrap">{m.role === "user" ? cut(messageText(m), 1500) : messageText(m)}</div>
                        {counts.images > 0 && <span>🖼️ × {counts.images} </span>}
                        {counts.others > 0 && <span>📄 × {counts.others}</span>}
                      </div>
                    );
                  })}
                  {bundle.messages.length > PREVIEW_LIMIT && <p>{format(s.previewMore, { count: bundle.messages.length - PREVIEW_LIMIT })}</p>}
                </div>
              )}
            </section>
          </>
        )}
      </div>
      <footer className="flex items-center justify-between border-t border-(--tarnix-border) px-5 py-3 text-xs">
        <span data-slot="share-stats">
          {bundle
            ? [
                plural(s.statsMessages, bundle.messages.length),
                plural(s.statsAttachments, bundle.stats.attachmentCount),
                format(s.statsSize, { size: formatSize(bundle.stats.sizeBytes) }),
              ].join(" · ")
            : ""}
        </span>
        <span className="flex gap-2">
          <button type="button" onClick={onClose} className="rounded-lg px-3 py-1.5 hover:bg-(--tarnix-bg-muted)">
            {s.cancel}
          </button>
          <button
            type="button"
            data-slot="share-export"
            disabled={!bundle || saving}
            onClick={() => void onExport()}
            className="rounded-lg bg-(--tarnix-accent) px-3 py-1.5 text-white disabled:opacity-50"
          >
            {s.exportBtn}
          </button>
        </span>
      </footer>
    </Dialog>
  );
}
