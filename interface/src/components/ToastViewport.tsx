import type { ComponentType } from "react";
import { CircleAlert, CircleCheck, Info, TriangleAlert, X } from "lucide-react";
import { useI18n } from "../i18n";
import { useToastStore, type Toast, type ToastType } from "../toasts/toastStore";
import { cn } from "../base/utils";

interface Look {
  Icon: ComponentType<{ className?: string }>;
  box: string;
  icon: string;
  title: string;
  message: string;
  firstAction: string;
}

// Whole class names, so the style generator finds every one of them.
const LOOKS: Record<ToastType, Look> = {
  success: {
    Icon: CircleCheck,
    box: "bg-green-50 border-green-200",
    icon: "text-green-500",
    title: "text-green-800",
    message: "text-green-600",
    firstAction: "bg-green-600 hover:bg-green-700",
  },
  error: {
    Icon: CircleAlert,
    box: "bg-red-50 border-red-200",
    icon: "text-red-500",
    title: "text-red-800",
    message: "text-red-600",
    firstAction: "bg-red-600 hover:bg-red-700",
  },
  info: {
    Icon: Info,
    box: "bg-blue-50 border-blue-200",
    icon: "text-blue-500",
    title: "text-blue-800",
    message: "text-blue-600",
    firstAction: "bg-blue-600 hover:bg-blue-700",
  },
  warning: {
    Icon: TriangleAlert,
    box: "bg-amber-50 border-amber-200",
    icon: "text-amber-500",
    title: "text-amber-800",
    message: "text-amber-600",
    firstAction: "bg-amber-600 hover:bg-amber-700",
  },
};

function ToastItem({ toast, onRemove, closeLabel }: { toast: Toast; onRemove: (id: string) => void; closeLabel: string }) {
  const look = LOOKS[toast.type];
  const actions = toast.actions ?? [];
  return (
    <div
      data-toast-type={toast.type}
      className={cn(
        "pointer-events-auto flex max-w-[360px] items-start gap-2.5 rounded-xl border px-4 py-3 shadow-lg animate-in",
        look.box,
      )}
    >
      <look.Icon className={cn("mt-0.5 size-4 shrink-0", look.icon)} />
      <div className="min-w-0 flex-1">
        <div className={cn("text-[13px] font-medium", look.title)}>{toast.title}</div>
        {toast.message !== undefined && toast.message !== "" && (
          <div className={cn("text-xs break-words", look.message)}>{toast.message}</div>
        )}
        {actions.length > 0 && (
          <div className="mt-2 flex flex-wrap gap-1.5">
            {actions.map((action, index) => (
              <button
                key={index}
                type="button"
                className={cn(
                  "rounded-md px-2.5 py-1 text-[11px] font-medium transition-colors",
                  index === 0 ? cn("text-white", look.firstAction) : "bg-black/5 text-gray-600 hover:bg-black/10",
                )}
                onClick={() => {
                  action.onClick();
                  onRemove(toast.id);
                }}
              >
                {action.label}
              </button>
            ))}
          </div>
        )}
      </div>
      <button
        type="button"
        aria-label={closeLabel}
        className={cn("shrink-0 opacity-70 hover:opacity-100", look.icon)}
        onClick={() => onRemove(toast.id)}
      >
        <X className="size-3.5" />
      </button>
    </div>
  );
}

/** The column of visible toasts in the window's top-right corner. */
export function ToastViewport() {
  const toasts = useToastStore((s) => s.toasts);
  const removeToast = useToastStore((s) => s.removeToast);
  const { t } = useI18n();
  if (toasts.length === 0) return null;
  return (
    <div
      role="status"
      aria-live="polite"
      className="pointer-events-none fixed top-4 right-4 z-[100] flex flex-col gap-2"
    >
      {toasts.map((toast) => (
        <ToastItem key={toast.id} toast={toast} onRemove={removeToast} closeLabel={t.common.close} />
      ))}
    </div>
  );
}
