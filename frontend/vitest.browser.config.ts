import { availableParallelism } from "node:os";
import { resolve } from "node:path";
import { defineConfig } from "vitest/config";
import { scaled } from "./tests/support/timeScale";

export default defineConfig({
  resolve: { alias: { "@": resolve(import.meta.dirname, ".") } },
  test: {
    environment: "node",
    include: ["tests/browser/**/*.test.ts"],
    globalSetup: ["tests/support/browserServer.ts"],
    testTimeout: scaled(60_000),
    hookTimeout: scaled(60_000),
    fileParallelism: true,
    // A page's renderer wants about a core of its own while it draws, and waits on the page's timers
    // between: one file more than the cores keeps a small machine busy (two cores: 14 % sooner).
    maxWorkers: Math.min(3, availableParallelism() + 1),
    // A loaded CI machine can miss a navigation window now and then; a real fault fails every try.
    retry: 2,
  },
});
