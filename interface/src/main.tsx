import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { wireServices } from "./app/serviceWiring";
import { installOverlayScrollIndicator } from "./app/overlayScroll";
import { startPlatformServices, startupStep } from "./app/startup";
import { loadWebFonts } from "./app/webFonts";
import { markSystemFonts } from "./app/systemFonts";
import { createLogger } from "./platform/logger";
import { initPlatform } from "./platform";
import "./platform/benchBridge";
import "./platform/testHooks";
import "./llm/testHooks";
import "./chat/store/testHooks";
import "./tools/testHooks";
import "./mcp/testHooks";
import "./agent/testHooks";
import "./projects/screens/testHooks";
import "./skills/testHooks";
import "./styles.css";
import { errorMessage } from "./base/errors";

// 0. The services every part hands the others. A service of this build that
// nobody hands in stops the start-up here: the error is logged and shown in
// place of the frame.
startupStep("wireServices");
try {
  wireServices();
} catch (error) {
  createLogger("App").error("Start-up stopped:", error);
  const root = document.getElementById("root");
  if (root) {
    root.setAttribute("role", "alert");
    root.textContent = errorMessage(error);
  }
  throw error;
}

// 1. Platform detection reads a value the host put into the page before any
// script ran, so it is known before the first render; what depends on it
// starts once it has finished, without being waited for.
startupStep("initPlatform");
initPlatform().then(startPlatformServices, (error: unknown) =>
  createLogger("App").warn("Platform detection init error:", error),
);

// 2. The overlay scroll bars.
startupStep("overlay scroll indicator");
installOverlayScrollIndicator();

// 3. The web fonts, without holding the first paint; the system font stacks
// this system can have, before the first layout.
loadWebFonts();
markSystemFonts();

// 4. The frame.
const rootElement = document.getElementById("root");
if (!rootElement) throw new Error("index.html has no #root element");
startupStep("render App");
const root = createRoot(rootElement);
root.render(
  <StrictMode>
    <App />
  </StrictMode>,
);
// The frame lives as long as the page; leaving the page runs its clean-up.
window.addEventListener("pagehide", (event) => {
  if (!event.persisted) root.unmount();
});
