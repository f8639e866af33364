// The frame a Word or PowerPoint preview draws its document in, with the
// spinner over it until the frame answers. A new path gets a new frame.

import { useEffect, useRef, useState, type ReactNode } from "react";
import { fileName } from "../previewKind";
import { DocumentSpinner } from "./DocumentStatus";
import { createOfficeFrame, officeFrameScript, readOfficeBytes, renderInOfficeFrame, type OfficeKind } from "./officeFrame";

type Shown = { state: "loading" } | { state: "ready" } | { state: "failed"; error: unknown };

/** The bytes in an ArrayBuffer of their own, which can then be moved to the frame. */
function ownBuffer(bytes: Uint8Array): ArrayBuffer {
  if (bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength && bytes.buffer instanceof ArrayBuffer) return bytes.buffer;
  return bytes.slice().buffer;
}

export function OfficeFramePreview({
  kind,
  filePath,
  failure,
  onError,
}: {
  kind: OfficeKind;
  filePath: string;
  /** What replaces the preview when the file cannot be shown. */
  failure: (error: unknown) => ReactNode;
  /** Told of each failure once. */
  onError: (error: unknown) => void;
}) {
  const report = useRef(onError);
  useEffect(() => {
    report.current = onError;
  });
  const holder = useRef<HTMLDivElement>(null);
  const [shown, setShown] = useState<Shown>({ state: "loading" });

  useEffect(() => {
    const element = holder.current;
    if (!element) return;
    let live = true;
    let dispose = () => {};
    const frame = createOfficeFrame(fileName(filePath));
    setShown({ state: "loading" });
    (async () => {
      const [bytes, script] = await Promise.all([readOfficeBytes(filePath), officeFrameScript(kind)]);
      if (!live) return;
      const render = renderInOfficeFrame(frame, kind, script, ownBuffer(bytes));
      dispose = render.dispose;
      element.replaceChildren(frame);
      await render.done;
    })().then(
      () => {
        if (live) setShown({ state: "ready" });
      },
      (error: unknown) => {
        if (!live) return;
        frame.remove();
        report.current(error);
        setShown({ state: "failed", error });
      },
    );
    return () => {
      live = false;
      dispose();
      frame.remove();
    };
  }, [kind, filePath]);

  return (
    <div data-slot="office-preview" data-office-kind={kind} className="relative h-full min-h-0 w-full">
      {/* Kept while a failure shows: the next path's frame goes here. */}
      <div ref={holder} className="h-full w-full" hidden={shown.state === "failed"} />
      {shown.state === "failed" && failure(shown.error)}
      {shown.state === "loading" && (
        <div className="absolute inset-0 bg-(--tarnix-bg-base)">
          <DocumentSpinner />
        </div>
      )}
    </div>
  );
}
