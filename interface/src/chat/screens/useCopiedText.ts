// Copying a text with a button that shows it was copied for a while. A failed
// copy shows nothing: the button simply stays as it was.

import { useCallback, useEffect, useRef, useState } from "react";
import { writeClipboardText } from "../../platform/clipboard";

export function useCopiedText(showMs: number): { copied: boolean; copy: (text: string) => void } {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );
  const copy = useCallback(
    (text: string) => {
      writeClipboardText(text).then(
        () => {
          setCopied(true);
          if (timer.current !== null) clearTimeout(timer.current);
          timer.current = setTimeout(() => setCopied(false), showMs);
        },
        () => {},
      );
    },
    [showMs],
  );
  return { copied, copy };
}
