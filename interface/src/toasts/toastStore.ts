/**
 * Toasts: short messages in the top-right corner of the main window. Any
 * code may raise one, inside or outside the component tree; the viewport
 * shows what `toasts` holds. Each toast with a lifetime has one timer here,
 * cancelled whichever way the toast goes. Nothing is persisted.
 */

import { create } from "zustand";

export type ToastType = "success" | "error" | "info" | "warning";

export interface ToastAction {
  label: string;
  onClick: () => void;
}

export interface Toast {
  id: string;
  type: ToastType;
  title: string;
  message?: string;
  /** Milliseconds on screen; zero or less keeps the toast until it is closed. */
  duration?: number;
  actions?: ToastAction[];
}

export type NewToast = Omit<Toast, "id">;

export interface ToastState {
  toasts: Toast[];
  addToast(toast: NewToast): void;
  removeToast(id: string): void;
}

const DEFAULT_MS = 3_000;
const WITH_ACTIONS_MS = 10_000;

const timers = new Map<string, ReturnType<typeof setTimeout>>();

/** The time in base 36 and four base-36 digits of a random fraction. */
function toastId(): string {
  return Date.now().toString(36) + Math.random().toString(36).slice(2, 6).padEnd(4, "0");
}

function lifetimeOf(toast: NewToast): number {
  if (toast.duration !== undefined) return toast.duration;
  return toast.actions && toast.actions.length > 0 ? WITH_ACTIONS_MS : DEFAULT_MS;
}

export const useToastStore = create<ToastState>()((set, get) => ({
  toasts: [],

  addToast(toast) {
    let id = toastId();
    while (get().toasts.some((t) => t.id === id)) id = toastId();
    set((s) => ({ toasts: [...s.toasts, { ...toast, id }] }));
    const lifetime = lifetimeOf(toast);
    if (lifetime > 0) {
      timers.set(
        id,
        setTimeout(() => get().removeToast(id), lifetime),
      );
    }
  },

  removeToast(id) {
    const timer = timers.get(id);
    if (timer !== undefined) {
      clearTimeout(timer);
      timers.delete(id);
    }
    if (!get().toasts.some((t) => t.id === id)) return;
    set((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) }));
  },
}));
