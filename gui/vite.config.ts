import { defineConfig } from "vite";

// The server serves the built files from its archive (or from gui/build),
// so every URL in the build is relative to the start page.
export default defineConfig({
  base: "./",
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    outDir: "build",
    emptyOutDir: true,
    assetsDir: "assets",
    chunkSizeWarningLimit: 600,
    sourcemap: false,
  },
  server: {
    // The development server runs on one of the two origins the server's
    // CORS filter admits; API calls go to a server on the usual port.
    port: 8080,
    strictPort: true,
    proxy: {
      "/api": { target: "https://localhost:2525", secure: false, changeOrigin: true },
    },
  },
});
