import { defineConfig } from 'vitest/config';
import preact from '@preact/preset-vite';

// The server serves dist/ and its assets/ folder; the dev server proxies the API to a local orvex-server.
export default defineConfig({
  plugins: [preact()],
  build: { outDir: 'dist', assetsDir: 'assets', emptyOutDir: true },
  server: {
    proxy: {
      '/api': 'http://127.0.0.1:8000',
      '/health': 'http://127.0.0.1:8000',
      '/ws': { target: 'ws://127.0.0.1:8000', ws: true },
    },
  },
  test: { environment: 'node', include: ['src/**/*.test.ts'] },
});
