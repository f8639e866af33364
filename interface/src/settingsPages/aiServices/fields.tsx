// Small form pieces shared by the provider card, the add-service dialog and
// the auxiliary forms.

import { useState, type ReactNode } from "react";
import { Eye, EyeOff, TriangleAlert } from "lucide-react";
import { cn } from "../../base/utils";
import { inputBoxClass } from "../../components/ui/TextInput";
import { useI18n } from "../../i18n";
import { sendsKeyInClear } from "./serviceRules";

export interface PlainFieldProps {
  value: string;
  onChange: (value: string) => void;
  placeholder?: string;
  mono?: boolean;
  readOnly?: boolean;
  /** The field is done with: it lost focus or Enter was pressed. */
  onCommit?: () => void;
  onEnter?: () => void;
  label?: string;
  type?: string;
}

export function PlainField({ value, onChange, placeholder, mono, readOnly, onCommit, onEnter, label, type = "text" }: PlainFieldProps) {
  return (
    <input
      type={type}
      value={value}
      placeholder={placeholder}
      readOnly={readOnly}
      aria-label={label}
      spellCheck={false}
      autoComplete="off"
      onChange={(event) => onChange(event.target.value)}
      onBlur={onCommit}
      onKeyDown={(event) => {
        if (event.key !== "Enter") return;
        event.preventDefault();
        onEnter?.();
        onCommit?.();
      }}
      className={cn(inputBoxClass, mono && "font-mono", readOnly && "opacity-70")}
    />
  );
}

/** A password field with a button that shows or hides its text. */
export function SecretField(props: PlainFieldProps & { shown?: boolean; onShownChange?: (shown: boolean) => void }) {
  const { t } = useI18n();
  const [ownShown, setOwnShown] = useState(false);
  const shown = props.shown ?? ownShown;
  const setShown = props.onShownChange ?? setOwnShown;
  return (
    <div className="relative">
      <PlainField {...props} type={shown ? "text" : "password"} mono />
      <button
        type="button"
        aria-label={shown ? t.settings.hideKey : t.settings.showKey}
        className="absolute top-1/2 right-2 -translate-y-1/2 cursor-pointer text-(--tarnix-text-muted) hover:text-(--tarnix-text-secondary)"
        onClick={() => setShown(!shown)}
      >
        {shown ? <EyeOff className="size-3.5" /> : <Eye className="size-3.5" />}
      </button>
    </div>
  );
}

export function FieldLabel({ children, extra }: { children: ReactNode; extra?: ReactNode }) {
  return (
    <div className="mb-1 flex items-center gap-2 text-[12px] font-medium text-(--tarnix-text-secondary)">
      <span>{children}</span>
      {extra}
    </div>
  );
}

/**
 * Shown while a key would go to a plain-http address on another machine:
 * says so, and holds the user's consent, without which the actions that
 * send or keep the key stay disabled.
 */
export function InsecureKeyNotice({ accepted, onAcceptedChange }: { accepted: boolean; onAcceptedChange: (accepted: boolean) => void }) {
  const { t } = useI18n();
  return (
    <div data-insecure-key-warning="" role="alert" className="mt-1.5 rounded-md border border-amber-300 bg-amber-50 px-2.5 py-1.5 text-[12px] text-amber-800">
      <div className="flex items-start gap-1.5">
        <TriangleAlert className="mt-0.5 size-3.5 shrink-0" />
        <span>{t.settings.insecureKeyWarning}</span>
      </div>
      <label className="mt-1 flex cursor-pointer items-center gap-1.5">
        <input type="checkbox" checked={accepted} onChange={(event) => onAcceptedChange(event.target.checked)} />
        <span>{t.settings.insecureKeyConfirm}</span>
      </label>
    </div>
  );
}

/**
 * The consent for one address: needed while a non-blank key would go to it
 * in clear text, and given again whenever the address changes.
 */
export function useInsecureConsent(address: string, key: string) {
  const [acceptedFor, setAcceptedFor] = useState<string | null>(null);
  const warn = key.trim() !== "" && sendsKeyInClear(address);
  const accepted = acceptedFor === address.trim();
  return {
    warn,
    /** The key may not be sent (or saved for sending) yet. */
    blocked: warn && !accepted,
    notice: warn ? (
      <InsecureKeyNotice accepted={accepted} onAcceptedChange={(yes) => setAcceptedFor(yes ? address.trim() : null)} />
    ) : null,
  };
}
