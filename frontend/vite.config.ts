import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import preact from "@preact/preset-vite";

// The desktop shell serves the page from its own URI scheme, where module scripts and
// "crossorigin" fetches are subject to CORS rules the scheme has no use for. The page is one
// classic deferred script and one plain style sheet instead.
function classicScript(): Plugin {
  return {
    name: "palomex-classic-script",
    enforce: "post",
    transformIndexHtml(html) {
      return html
        .replace(/<script type="module" crossorigin src="([^"]+)"><\/script>/g, '<script defer src="$1"></script>')
        .replace(/ crossorigin/g, "");
    },
  };
}

// One page, one script, one style sheet: the shells serve exactly these three files.
export default defineConfig({
  plugins: [preact(), classicScript()],
  base: "./",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    cssCodeSplit: false,
    assetsInlineLimit: 100000,
    modulePreload: false,
    target: "es2020",
    rollupOptions: {
      output: {
        format: "iife",
        entryFileNames: "app.js",
        assetFileNames: "[name][extname]",
      },
    },
  },
  test: {
    include: ["tests/**/*.test.ts"],
    environment: "node",
  },
});
