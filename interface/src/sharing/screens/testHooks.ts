/**
 * Hooks for the browser tests of sharing, present only in the test build
 * when the page's address carries bench=1: window.__tarnixBench gains
 * `sharing.openShareDialog(conversationId, defaultFileName)`, which shows
 * the export dialog over the frame until it closes.
 */

import { benchEnabled, installBenchHooks } from "../../platform/benchHooks";

async function sharingHooks(): Promise<Record<string, unknown>> {
  const [{ createElement }, { createRoot }, { ShareExportDialog }] = await Promise.all([
    import("react"),
    import("react-dom/client"),
    import("./ShareExportDialog"),
  ]);
  return {
    openShareDialog(conversationId: string, defaultFileName: string) {
      const host = document.createElement("div");
      document.body.appendChild(host);
      const root = createRoot(host);
      const onClose = () => {
        root.unmount();
        host.remove();
      };
      root.render(createElement(ShareExportDialog, { conversationId, defaultFileName, onClose }));
    },
  };
}

if (__TARNIX_TEST_HOOKS__ && benchEnabled()) {
  sharingHooks().then(
    (sharing) => installBenchHooks({ sharing }),
    (error: unknown) => console.error("[sharing] bench hooks failed to load:", error),
  );
}

export {};
