import { useCallback, useEffect, useRef, useState, type FormEvent, type KeyboardEvent, type MouseEvent, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { errorMessage } from "../../base/errors";
import { useI18n } from "../../i18n";
import { isAbsolutePath } from "../../platform/paths";
import { inputBoxClass } from "./TextInput";
import { useEscapeKey } from "./useEscapeKey";

/** Why a typed path cannot stand for a dialog's answer; each names its text in the pathField table. */
export type PathProblem = "emptyPath" | "nulInPath" | "relativePath";

/** What is wrong with the typed path (already trimmed), or null when it is usable. */
export function pathProblem(path: string): PathProblem | null {
  if (path === "") return "emptyPath";
  if (path.includes("\0")) return "nulInPath";
  if (!isAbsolutePath(path)) return "relativePath";
  return null;
}

export interface PathFieldDialogProps {
  title: string;
  /** What the field holds at first. */
  initialPath?: string;
  /**
   * Looks at a usable path before it is given: a text says what is wrong with
   * it, shown beside the field, which stays; null lets it through.
   */
  check?: PathCheck;
  /** Receives the typed path without surrounding blanks, once it is usable. */
  onConfirm: (path: string) => void;
  onCancel: () => void;
}

export type PathCheck = (path: string) => Promise<string | null>;

/**
 * The in-page stand-in for the system's file dialogs: one field for an
 * absolute path, confirm and cancel. Escape and a press on the backdrop cancel.
 */
export function PathFieldDialog({ title, initialPath = "", check, onConfirm, onCancel }: PathFieldDialogProps) {
  const { t } = useI18n();
  const [value, setValue] = useState(initialPath);
  const [problem, setProblem] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  // Only the answer for the path last confirmed counts; typing on drops it.
  const checkRun = useRef(0);
  // Escape while the focus is elsewhere on the page; inside, the form takes it first.
  useEscapeKey(true, onCancel);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (checking) return;
    const path = value.trim();
    const found = pathProblem(path);
    if (found) {
      setProblem(t.pathField[found]);
      return;
    }
    if (!check) {
      onConfirm(path);
      return;
    }
    const run = ++checkRun.current;
    setChecking(true);
    let refused: string | null;
    try {
      refused = await check(path);
    } catch (error) {
      refused = errorMessage(error);
    }
    if (run !== checkRun.current) return;
    setChecking(false);
    if (refused !== null) setProblem(refused);
    else onConfirm(path);
  };
  // Handled here, the key does not reach the cards underneath (whose Escape answers them).
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key !== "Escape") return;
    event.stopPropagation();
    onCancel();
  };
  const onLayerMouseDown = (event: MouseEvent<HTMLDivElement>) => {
    if (event.target === event.currentTarget) onCancel();
  };

  return createPortal(
    <div
      data-slot="path-field-dialog"
      className="fixed inset-0 z-[10000] flex items-center justify-center bg-black/40 animate-in"
      onMouseDown={onLayerMouseDown}
    >
      <form
        role="dialog"
        aria-modal="true"
        aria-label={title}
        noValidate
        onSubmit={(event) => void submit(event)}
        onKeyDown={onKeyDown}
        className="w-[420px] rounded-2xl bg-white p-6 shadow-xl animate-in"
      >
        <h2 className="m-0 text-base font-semibold text-(--tarnix-text-primary)">{title}</h2>
        <p className="mt-2 mb-0 text-sm leading-relaxed text-(--tarnix-text-tertiary)">{t.pathField.hint}</p>
        <label className="mt-4 block">
          <span className="mb-1 block text-xs font-medium text-(--tarnix-text-secondary)">{t.pathField.label}</span>
          <input
            type="text"
            autoFocus
            spellCheck={false}
            autoComplete="off"
            value={value}
            placeholder={t.pathField.placeholder}
            aria-invalid={problem !== null}
            onChange={(event) => {
              setValue(event.target.value);
              setProblem(null);
              checkRun.current++;
              setChecking(false);
            }}
            className={`${inputBoxClass} font-mono`}
          />
        </label>
        {problem ? (
          <p role="alert" data-slot="path-field-error" className="mt-2 mb-0 text-xs text-red-600">
            {problem}
          </p>
        ) : null}
        <div className="mt-6 flex justify-end gap-3">
          <button
            type="button"
            className="rounded-lg px-4 py-2 text-sm text-(--tarnix-text-secondary) transition-colors hover:bg-(--tarnix-bg-muted)"
            onClick={onCancel}
          >
            {t.common.cancel}
          </button>
          <button
            type="submit"
            disabled={checking}
            className="rounded-lg bg-(--tarnix-clay) px-4 py-2 text-sm font-medium text-white transition-colors hover:bg-(--tarnix-clay-hover)"
          >
            {t.common.confirm}
          </button>
        </div>
      </form>
    </div>,
    document.body,
  );
}

export interface PathFieldRequest {
  title: string;
  defaultPath?: string;
  check?: PathCheck;
}

interface Pending {
  /** A fresh field for every question. */
  id: number;
  request: PathFieldRequest;
  resolve: (path: string | null) => void;
}

/**
 * Asks for a path through the path field: `ask` resolves with the typed path,
 * or null when the field was cancelled (also when a new question replaces it
 * or the asking component goes away). The caller renders `field`.
 */
export function usePathField(): { ask: (request: PathFieldRequest) => Promise<string | null>; field: ReactNode } {
  const [pending, setPending] = useState<Pending | null>(null);
  const current = useRef<Pending | null>(null);
  const asked = useRef(0);

  const settle = useCallback((path: string | null) => {
    current.current?.resolve(path);
    current.current = null;
    setPending(null);
  }, []);

  useEffect(() => () => current.current?.resolve(null), []);

  const ask = useCallback(
    (request: PathFieldRequest) =>
      new Promise<string | null>((resolve) => {
        current.current?.resolve(null);
        current.current = { id: ++asked.current, request, resolve };
        setPending(current.current);
      }),
    [],
  );

  const field = pending ? (
    <PathFieldDialog
      key={pending.id}
      title={pending.request.title}
      initialPath={pending.request.defaultPath ?? ""}
      check={pending.request.check}
      onConfirm={(path) => settle(path)}
      onCancel={() => settle(null)}
    />
  ) : null;
  return { ask, field };
}
