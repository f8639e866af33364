/// <reference types="vitest/config" />
import { build, defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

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

// The scripts of the Office documents' frames: each kind's library with
// everything it needs in one self-contained file (the frame loads nothing),
// emitted as a hashed asset whose address the virtual module gives. The
// window reads the file's text and writes it into the frame's document.
const OFFICE_FRAMES = {
  docx: "src/rightPanel/previews/office/docxFrame.ts",
  pptx: "src/rightPanel/previews/office/pptxFrame.ts",
} as const;
const OFFICE_FRAMES_MODULE = "virtual:office-frame-scripts";
const DEV_FRAME_PREFIX = "/@office-frame/";

async function officeFrameScript(entry: string): Promise<string> {
  const result = await build({
    configFile: false,
    logLevel: "warn",
    define: { "process.env.NODE_ENV": JSON.stringify("production") },
    build: {
      write: false,
      emptyOutDir: false,
      minify: true,
      lib: { entry, formats: ["iife"], name: "tarnixOfficeFrame", fileName: () => "frame.js" },
    },
  });
  const outputs = Array.isArray(result) ? result : [result];
  const chunks = outputs.flatMap((o) => ("output" in o ? o.output : [])).filter((o) => o.type === "chunk");
  if (chunks.length !== 1 || !chunks[0]) throw new Error(`${entry} did not build into one script`);
  return chunks[0].code;
}

function officeFrames(): Plugin {
  let serving = false;
  return {
    name: "tarnix-office-frames",
    configResolved(config) {
      serving = config.command === "serve";
    },
    resolveId(id) {
      return id === OFFICE_FRAMES_MODULE ? `\0${OFFICE_FRAMES_MODULE}` : undefined;
    },
    async load(id) {
      if (id !== `\0${OFFICE_FRAMES_MODULE}`) return undefined;
      const kinds = Object.keys(OFFICE_FRAMES) as (keyof typeof OFFICE_FRAMES)[];
      if (serving) return `export default ${JSON.stringify(Object.fromEntries(kinds.map((k) => [k, `${DEV_FRAME_PREFIX}${k}.js`])))};`;
      const entries = await Promise.all(
        kinds.map(async (kind) => {
          const ref = this.emitFile({ type: "asset", name: `${kind}-frame.js`, source: await officeFrameScript(OFFICE_FRAMES[kind]) });
          return `${JSON.stringify(kind)}: import.meta.ROLLUP_FILE_URL_${ref}`;
        }),
      );
      return `export default { ${entries.join(", ")} };`;
    },
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const kind = req.url?.startsWith(DEV_FRAME_PREFIX) ? req.url.slice(DEV_FRAME_PREFIX.length).replace(/\.js$/, "") : "";
        if (!Object.hasOwn(OFFICE_FRAMES, kind)) return next();
        officeFrameScript(OFFICE_FRAMES[kind as keyof typeof OFFICE_FRAMES]).then(
          (code) => {
            res.setHeader("Content-Type", "text/javascript");
            res.end(code);
          },
          (error: unknown) => next(error),
        );
      });
    },
  };
}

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
  plugins: [react(), tailwindcss(), officeFrames(), pdfWorker()],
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
