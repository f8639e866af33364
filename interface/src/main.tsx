import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { initPlatform, invoke } from "./platform";
import "./platform/testHooks";
import "./llm/testHooks";
import "./storeTestHooks";
import "./tools/testHooks";
import "./agent/testHooks";
import "./styles.css";

declare global {
  interface Window {
    /** Present only with ?bench=1 in the address: the benchmark drives the bridge. */
    __tarnixBench?: { invoke: typeof invoke };
  }
}

async function start(): Promise<void> {
  await initPlatform();
  if (new URLSearchParams(window.location.search).get("bench") === "1") {
    window.__tarnixBench = { invoke };
  }
  const root = document.getElementById("root");
  if (!root) throw new Error("index.html has no #root element");
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}

void start();
