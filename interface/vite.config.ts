/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import type { Plugin } from "vite";

// Every emitted file is assets/NAME-HASH8.EXT: the host embeds dist/ and
// serves these names; the hash is exactly 8 base-36 characters.
const hashed = {
  entryFileNames: "assets/[name]-[hash:8].js",
  chunkFileNames: "assets/[name]-[hash:8].js",
  assetFileNames: "assets/[name]-[hash:8][extname]",
  hashCharacters: "base36",
} as const;

// TARNIX_TEST_HOOKS=1 at build time makes the test build: the hooks that
// browser tests and benchmarks drive through window.__tarnixBench (on ?bench=1)
// are compiled in. Without it __TARNIX_TEST_HOOKS__ is false and the bundler
// drops them, so the shipped pages carry none. The unit tests run with them.
const testHooks = (mode: string) => mode === "test" || process.env.TARNIX_TEST_HOOKS === "1";

// The PDF preview starts pdf.js's worker from /pdf.worker.min.mjs: the
// package's own build, copied unchanged to the root of dist/.
function pdfWorker(): Plugin {
  const source = createRequire(import.meta.url).resolve("pdfjs-dist/build/pdf.worker.min.mjs");
  return {
    name: "tarnix-pdf-worker",
    apply: "build",
    generateBundle() {
      this.emitFile({ type: "asset", fileName: "pdf.worker.min.mjs", source: readFileSync(source) });
    },
  };
}

export default defineConfig(({ mode }) => ({
  base: "/",
  define: { __TARNIX_TEST_HOOKS__: JSON.stringify(testHooks(mode)) },
  // Build settings read through import.meta.env (the default gateway address).
  envPrefix: ["VITE_", "TARNIX_"],
  plugins: [react(), tailwindcss(), pdfWorker()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    rolldownOptions: { input: { main: "index.html" }, output: hashed },
  },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    unstubGlobals: true,
    // Rendering tests wait on real timers; a loaded machine can take more than the default 5 s.
    testTimeout: 20_000,
  },
}));
