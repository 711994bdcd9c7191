// One Chromium for the whole run: each test file connects to it and works in a context of its own,
// which shares no storage with any other. Starting Chromium costs several seconds of CPU, once per
// file before.
import { chromium } from "playwright-core";
import type { TestProject } from "vitest/node";
import { CHROMIUM } from "./chromium";

declare module "vitest" {
  export interface ProvidedContext {
    chromiumEndpoint: string;
  }
}

export default async function setup(project: TestProject): Promise<() => Promise<void>> {
  const server = await chromium.launchServer({ ...CHROMIUM, host: "127.0.0.1" });
  project.provide("chromiumEndpoint", server.wsEndpoint());
  return () => server.close();
}
