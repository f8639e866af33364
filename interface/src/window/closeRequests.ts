/**
 * The interface's side of closing the main window. The host never closes it
 * itself: it sends "close-requested" and waits. Each request is handled with
 * the user's `closeAction` as it is at that moment: "quit" quits, "minimize"
 * hides the window, anything else opens the close dialog. Once handled, the
 * host is told (`close_request_handled`), so its watchdog does not end the
 * application while the user answers the dialog or after the window came
 * back. A request whose command fails is not reported as handled, and the
 * failure is not caught here.
 */

import { useChatStore } from "../chat/store/chatStore";
import { createLogger } from "../platform/logger";
import { events, type UnlistenFn } from "../platform";
import { closeRequestHandled, exitApp, hideWindow } from "../platform/window";
import { useSettingsStore } from "../settings/settingsStore";

const log = createLogger("closeRequests");

/** Whether some conversation is running (the close dialog warns then). */
function anyConversationRunning(): boolean {
  return Object.values(useChatStore.getState().conversations).some((c) => c.status === "running");
}

async function handleCloseRequest(openDialog: (hasRunningAgent: boolean) => void): Promise<void> {
  const action = useSettingsStore.getState().closeAction;
  log.info(`close requested (closeAction ${String(action)})`);
  if (action === "quit") await exitApp();
  else if (action === "minimize") await hideWindow();
  else openDialog(anyConversationRunning());
  try {
    await closeRequestHandled();
  } catch (error) {
    log.warn("could not tell the host that the close request was handled:", error);
  }
}

/**
 * Listens to the host's close requests until the returned function is called
 * (also when that comes before the listening has started).
 */
export function installCloseRequestListener(openDialog: (hasRunningAgent: boolean) => void): () => void {
  let unlisten: UnlistenFn | null = null;
  let removed = false;
  events.closeRequested.listen(() => handleCloseRequest(openDialog)).then(
    (off) => {
      if (removed) {
        off();
        return;
      }
      unlisten = off;
      log.debug("listening for close requests");
    },
    (error: unknown) => log.error("close requests could not be listened to:", error),
  );
  return () => {
    removed = true;
    unlisten?.();
    unlisten = null;
  };
}
