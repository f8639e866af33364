/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// Every emitted file is assets/NAME-HASH8.EXT: the host embeds dist/ and
// serves these names; the hash is exactly 8 base-36 characters.
const hashed = {
  entryFileNames: "assets/[name]-[hash:8].js",
  chunkFileNames: "assets/[name]-[hash:8].js",
  assetFileNames: "assets/[name]-[hash:8][extname]",
  hashCharacters: "base36",
} as const;

export default defineConfig({
  base: "/",
  // Build settings read through import.meta.env (the default gateway address).
  envPrefix: ["VITE_", "TARNIX_"],
  plugins: [react(), tailwindcss()],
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
  },
});
