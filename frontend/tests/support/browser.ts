import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { startStaticServer, type StaticServer } from "./server";

export const OUT_DIR = resolve(import.meta.dirname, "../../out");

const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export type CommandHandler = (args: Record<string, unknown> | null) => unknown | Promise<unknown>;
export type Scenario = Record<string, CommandHandler | { value: unknown } | { error: string }>;

export interface Call {
  cmd: string;
  args: Record<string, unknown> | null;
  at: number;
}

/** A rejection carrying the back end's plain error text. */
export class CommandError {
  constructor(public readonly text: string) {}
}

export interface FakeShell {
  calls: Call[];
  scenario: Scenario;
  callsOf(cmd: string): Call[];
  set(cmd: string, handler: Scenario[string]): void;
  fire(event: string, payload?: unknown): Promise<void>;
  listeners(event: string): Promise<number>;
}

export interface Harness {
  server: StaticServer;
  context: BrowserContext;
  close(): Promise<void>;
  newPage(options?: { scenario?: Scenario; inShell?: boolean; label?: string }): Promise<{ page: Page; shell: FakeShell }>;
}

const DEFAULT_SCENARIO: Scenario = {
  get_app_mode: { value: false },
  write_frontend_log: { value: null },
  get_database_notice: { value: null },
  get_desktop_environment_settings: {
    value: {
      environment: "production",
      displayName: "Production",
      badgeLabel: null,
      teleopLogLevel: "info",
      customGraphqlApiUrl: "http://127.0.0.1:5200/v1/graphql",
      customStudioWebUrl: "http://127.0.0.1:3000",
      customUpdaterManifestUrl: "http://127.0.0.1:3000/latest.json",
      graphqlApiUrl: "http://127.0.0.1:5200/v1/graphql",
      studioWebUrl: "http://127.0.0.1:3000",
      updaterManifestUrl: "http://127.0.0.1:3000/latest.json",
    },
  },
  setup_check: { value: { installed: true } },
  setup_desktop_extras_check: { value: { installed: true, missing: [] } },
  get_lerobot_pelmor_dir: { value: null },
  desktop_update_check: {
    value: { updateAvailable: false, currentVersion: "0.1.4", targetVersion: null, releaseNotes: null, parityPassed: true, force: false, error: null },
  },
  check_lerobot_update: { value: { state: "up_to_date", upToDate: true } },
  desktop_setup_progress: { value: { running: false, percent: 0, log: [] } },
  get_ai_model_download_status: { value: { running: false, status: "idle", updatedAtEpochMs: null } },
  get_system_info: {
    value: { ip_address: "192.168.1.77", temperature: "48.2°C", battery_data: { voltage: 12.6, current_a: -0.5, remaining_capacity_ah: 2, max_capacity_ah: 4, state_of_charge: 60, max_error: 5, error: null } },
  },
  kiosk_update_check: { value: { updateAvailable: false, appUpdateAvailable: false, lerobotUpdateAvailable: false } },
  get_kiosk_cloud_pairing_status: { value: null },
};

// Installed before any page script: the same shape as the shell's bridge.
const INIT_SCRIPT = `(() => {
  if (!window.__pelmorInShell) return;
  const listeners = new Map();
  const ipc = {
    label: window.__pelmorLabel || "main",
    // Both ways as JSON text, as the shell's bridge carries them, so the page pays for reading each
    // answer. The devtools channel takes about a millisecond per kilobyte, which the shell's bridge
    // does not: a large answer comes by a fetch from the test server instead.
    invoke(cmd, args) {
      let text;
      try {
        text = JSON.stringify(args === undefined ? null : args);
      } catch (err) {
        return Promise.reject(String((err && err.message) || err));
      }
      return window.__pelmorTestInvoke(cmd, text)
        .then((reply) => (reply.startsWith("/") ? fetch(reply).then((r) => r.text()) : reply))
        .then((reply) => {
          const r = JSON.parse(reply);
          return "err" in r ? Promise.reject(r.err) : r.ok;
        });
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return Promise.resolve(() => listeners.get(event) && listeners.get(event).delete(handler));
    },
    emit(event, payload) {
      ipc.__deliver(event, payload);
      return Promise.resolve();
    },
    __deliver(event, payload) {
      for (const h of Array.from(listeners.get(event) || [])) h(payload);
    },
    __count(event) {
      return (listeners.get(event) || new Set()).size;
    },
  };
  window.__PELMOR_IPC__ = ipc;
})();`;

// Answers longer than this are fetched from the test server.
const HELD_ANSWER_CHARS = 4096;

async function answer(entry: Scenario[string], args: Record<string, unknown> | null): Promise<{ ok: unknown } | { err: string }> {
  try {
    if (typeof entry === "function") return { ok: (await entry(args)) ?? null };
    if ("error" in entry) return { err: entry.error };
    return { ok: entry.value ?? null };
  } catch (error) {
    return { err: error instanceof CommandError ? error.text : String(error) };
  }
}

// As the back end does, the settings list is one read_remote_config per nickname: a scenario that
// answers only the single read answers the list through it.
function derivedHandler(scenario: Scenario, cmd: string): Scenario[string] | undefined {
  const single = scenario.read_remote_config;
  if (cmd !== "read_remote_config_list" || single === undefined) return undefined;
  return async (args) => {
    const entries = [];
    for (const nickname of (args?.nicknames as string[] | undefined) ?? []) {
      const one = await answer(single, { nickname });
      entries.push("ok" in one ? { nickname, config: one.ok, error: null } : { nickname, config: null, error: one.err });
    }
    return entries;
  };
}

export async function startHarness(): Promise<Harness> {
  const server = await startStaticServer(OUT_DIR);
  const profile = mkdtempSync(join(tmpdir(), "pelmor-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1280, height: 800 },
  });
  // Nothing leaves the machine: every request outside the test server is refused.
  await context.route(
    (url) => !url.href.startsWith(server.url),
    (route) => route.abort(),
  );
  return {
    server,
    context,
    async close() {
      await context.close();
      await server.close();
      rmSync(profile, { recursive: true, force: true });
    },
    async newPage(options = {}) {
      const page = await context.newPage();
      const calls: Call[] = [];
      const scenario: Scenario = { ...DEFAULT_SCENARIO, ...(options.scenario ?? {}) };
      const inShell = options.inShell ?? true;
      await page.addInitScript(`window.__pelmorInShell = ${inShell ? "true" : "false"}; window.__pelmorLabel = ${JSON.stringify(options.label ?? "main")};`);
      await page.exposeFunction("__pelmorTestInvoke", async (cmd: string, text: string) => {
        const args = JSON.parse(text) as Record<string, unknown> | null;
        calls.push({ cmd, args, at: Date.now() });
        const entry = scenario[cmd] ?? derivedHandler(scenario, cmd);
        const reply = JSON.stringify(entry === undefined ? { err: `Command ${cmd} not found` } : await answer(entry, args));
        return reply.length > HELD_ANSWER_CHARS ? server.hold(reply) : reply;
      });
      await page.addInitScript(INIT_SCRIPT);
      const shell: FakeShell = {
        calls,
        scenario,
        callsOf: (cmd) => calls.filter((c) => c.cmd === cmd),
        set: (cmd, handler) => {
          scenario[cmd] = handler;
        },
        fire: (event, payload) =>
          page.evaluate(([e, p]) => (window as unknown as { __PELMOR_IPC__: { __deliver(e: unknown, p: unknown): void } }).__PELMOR_IPC__.__deliver(e, p), [event, payload] as const),
        listeners: (event) => page.evaluate((e) => (window as unknown as { __PELMOR_IPC__: { __count(e: string): number } }).__PELMOR_IPC__.__count(e), event),
      };
      return { page, shell };
    },
  };
}

/** Polls until the condition holds or the deadline passes. */
export async function waitFor<T>(check: () => T | Promise<T>, what: string, timeoutMs = 10_000): Promise<T> {
  const deadline = Date.now() + timeoutMs;
  let last: unknown;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`Timed out waiting for ${what}${last ? `: ${String(last)}` : ""}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** Waits until no navigation fallback is pending and the document has loaded. */
export async function settle(page: import("playwright-core").Page, timeoutMs = 15_000): Promise<void> {
  await waitFor(
    () => page.evaluate(() => document.readyState === "complete" && document.documentElement.dataset.navigating === undefined),
    "the page to settle",
    timeoutMs,
  );
}
