import { useSyncExternalStore } from "react";
import { Monitor } from "lucide-react";
import { peekCardService } from "../cardServices";
import { computerUseLine } from "../statusBars";

const subscribe = (listener: () => void) => peekCardService("subscribeCUStatus")?.(listener) ?? (() => {});
const snapshot = () => peekCardService("getCUStatusSnapshot")?.();

export interface ComputerUseBarProps {
  /** Stops the run on screen. */
  onStop: () => void;
}

export function ComputerUseBar({ onStop }: ComputerUseBarProps) {
  const status = useSyncExternalStore(subscribe, snapshot);
  const line = computerUseLine(status);
  if (line === null) return null;
  return (
    <div data-computer-use-bar="" className="flex items-center gap-2 rounded-md bg-blue-50 px-3 py-1.5 text-xs text-blue-800">
      <Monitor className="size-3.5 shrink-0 animate-pulse" />
      <span className="flex-1">{line}</span>
      <button type="button" onClick={onStop} className="shrink-0 rounded border border-blue-300 px-2 py-0.5 hover:bg-blue-100">
        停止
      </button>
    </div>
  );
}
