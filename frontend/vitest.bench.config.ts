import { resolve } from "node:path";
import { defineConfig } from "vitest/config";

// Browser benchmarks: figures printed, never asserted; not part of `npm test`.
export default defineConfig({
  resolve: { alias: { "@": resolve(import.meta.dirname, ".") } },
  test: {
    environment: "node",
    include: ["bench/**/*.bench.ts"],
    testTimeout: 30 * 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
