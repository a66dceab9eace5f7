// Builds the page into QN_WEB_OUT (the build folder's copy that the
// program embeds) or dist/. Asset names carry their content hash, so the
// gateway may cache them for good.
import { defineConfig } from 'vitest/config';
import { bundleBudget } from './bundle_budget';

export default defineConfig({
  base: '/',
  // Every build checks the page's first load against its budget.
  plugins: [bundleBudget()],
  build: {
    outDir: process.env.QN_WEB_OUT ?? 'dist',
    emptyOutDir: true,
    target: 'es2022',
    sourcemap: false,
    chunkSizeWarningLimit: 1200,
  },
  test: {
    include: ['test/unit/**/*.test.ts'],
    setupFiles: ['test/unit/setup.ts'],
    environment: 'node',
  },
});
