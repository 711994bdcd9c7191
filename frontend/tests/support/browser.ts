import { resolve } from "node:path";
import { chromium, type Browser, type BrowserContext, type CDPSession, type Page } from "playwright-core";
import { afterAll, beforeAll, inject, onTestFinished } from "vitest";
import type { InvokeName } from "@/lib/commands";
import { launchChromium } from "./chromium";
import type { Answer as FakeAnswer, Handler, Scenario as FakeScenario } from "./fakeBridge";
import { BLANK_PATH, startStaticServer, type StaticServer } from "./server";
import { scaled } from "./timeScale";

export const OUT_DIR = resolve(import.meta.dirname, "../../out");

// The page's bridge sends null for a call without arguments.
export type CommandHandler<K extends InvokeName = InvokeName> = Handler<K, null>;
export type Answer<K extends InvokeName = InvokeName> = FakeAnswer<K, null>;
export type Scenario = FakeScenario<null>;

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
  set<K extends InvokeName>(cmd: K, handler: Answer<K>): void;
  fire(event: string, payload?: unknown): Promise<void>;
  listeners(event: string): Promise<number>;
  /** How many answers of the command the page's code has been handed. */
  answered(cmd: string): Promise<number>;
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
  dismiss_database_notice: { value: null },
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
  get_ai_model_cache_path: { value: "/home/tandrell/.cache/pelmor/models" },
  // The kiosk frame's poll on every kiosk page: no update running.
  kiosk_update_progress: { value: { running: false, percent: 0, log: [] } },
  get_kiosk_cloud_pairing_status: { value: null },
  // A run page asks how its run last ended as it opens: nothing kept.
  get_run_end: { value: null },
  dismiss_run_end: { value: null },
  get_owned_robot_by_nickname: { value: null },
};

// Installed before any page script: the same shape as the shell's bridge. A call carries the lease
// of the test that loaded the document, so a call still in flight from a test that has ended is
// never counted for the next one.
const bridgeScript = (inShell: boolean, label: string, lease: number) => `(() => {
  if (!${inShell ? "true" : "false"}) return;
  const listeners = new Map();
  const answered = new Map();
  const ipc = {
    label: ${JSON.stringify(label)},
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
      return window.__pelmorTestInvoke(cmd, text, ${lease})
        .then((reply) => (reply.startsWith("/") ? fetch(reply).then((r) => r.text()) : reply))
        .then((reply) => {
          const r = JSON.parse(reply);
          answered.set(cmd, (answered.get(cmd) || 0) + 1);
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
    __answered(cmd) {
      return answered.get(cmd) || 0;
    },
  };
  window.__PELMOR_IPC__ = ipc;
})();`;

// Answers longer than this are fetched from the test server.
const HELD_ANSWER_CHARS = 4096;

async function answer(entry: Answer, args: Record<string, unknown> | null): Promise<{ ok: unknown } | { err: string }> {
  try {
    if (typeof entry === "function") return { ok: (await (entry as (a: unknown) => unknown)(args)) ?? null };
    if ("error" in entry) return { err: entry.error };
    return { ok: entry.value ?? null };
  } catch (error) {
    return { err: error instanceof CommandError ? error.text : String(error) };
  }
}

// Answers a scenario gives through others. A host's status the test does not give reads as its
// activity with no word on its ready report. As the back end does, the settings list is one
// read_remote_config per nickname: a scenario that answers only the single read answers the list
// through it.
function derivedHandler(scenario: Scenario, cmd: string): Answer | undefined {
  const active = scenario.is_kiosk_host_active;
  if (cmd === "get_kiosk_host_status" && active !== undefined) {
    return async (args) => {
      const one = await answer(active as Answer, args);
      if (!("ok" in one)) throw new CommandError(one.err);
      return { active: one.ok === true, readyReported: null, runningMs: null };
    };
  }
  const single = scenario.read_remote_config;
  if (cmd !== "read_remote_config_list" || single === undefined) return undefined;
  return async (args) => {
    const entries = [];
    for (const nickname of (args as { nicknames?: string[] } | null)?.nicknames ?? []) {
      const one = await answer(single as Answer, { nickname });
      entries.push("ok" in one ? { nickname, config: one.ok, error: null } : { nickname, config: null, error: one.err });
    }
    return entries;
  };
}

const VIEWPORT = { width: 1280, height: 800 };

interface Disposable {
  dispose(): Promise<void>;
}

// One test's hold on a page: its calls, its scenario and everything it added to the page.
interface Lease {
  id: number;
  calls: Call[];
  scenario: Scenario;
  disposables: Disposable[];
  heldKeys: Set<string>;
  heldButtons: Set<"left" | "right" | "middle">;
  // The commands the page called that the scenario has no answer for.
  unanswered: Set<string>;
}

// A page of the pool. Creating a page starts a renderer process, which costs more than the page
// most tests load, so a page is handed from test to test and reset in between (see `reset`).
interface Slot {
  page: Page;
  closePage: () => Promise<void>;
  cdp: CDPSession;
  lease: Lease | null;
  // Settles when the last lease's reset is done: true when the page can be leased again.
  ready: Promise<boolean>;
  // What the page's event emitter held before the lease, so the lease's own listeners can be taken off.
  baseListeners: Map<string | symbol, Set<unknown>>;
}

type Listener = (...args: unknown[]) => void;
// The page as the event emitter it is underneath.
type Emitter = { eventNames(): (string | symbol)[]; listeners(e: string | symbol): Listener[]; off(e: string | symbol, l: Listener): void };
const emitterOf = (page: Page) => page as unknown as Emitter;

function listenerSnapshot(page: Page): Map<string | symbol, Set<unknown>> {
  const emitter = emitterOf(page);
  return new Map(emitter.eventNames().map((e) => [e, new Set<unknown>(emitter.listeners(e))]));
}

// Wraps a press or a release so the lease keeps count of what is held down.
function tracked<A extends unknown[]>(act: (...args: A) => Promise<void>, held: () => Set<string> | undefined, key: (...args: A) => string, down: boolean) {
  return async (...args: A) => {
    const set = held();
    if (down) set?.add(key(...args));
    else set?.delete(key(...args));
    await act(...args);
  };
}

export async function startHarness(): Promise<Harness> {
  const server = await startStaticServer(OUT_DIR);
  // The run's shared Chromium when there is one (see browserServer.ts), else one of this file's own.
  const endpoint = inject("chromiumEndpoint");
  const browser: Browser = endpoint ? await chromium.connect(endpoint) : await launchChromium();
  // Nothing leaves the machine: every request for another address, the machine's own included, goes
  // to the test server as its proxy, which cuts it off.
  const context = await browser.newContext({ viewport: VIEWPORT, proxy: server.proxy });
  context.setDefaultTimeout(scaled(30_000));
  context.setDefaultNavigationTimeout(scaled(30_000));
  const pool: Slot[] = [];
  let leases = 0;

  async function createSlot(): Promise<Slot> {
    const page = await context.newPage();
    const slot: Slot = { page, closePage: page.close.bind(page), cdp: await context.newCDPSession(page), lease: null, ready: Promise.resolve(true), baseListeners: new Map() };
    await page.exposeFunction("__pelmorTestInvoke", async (cmd: string, text: string, lease: number) => {
      const current = slot.lease;
      if (current === null || current.id !== lease) return JSON.stringify({ err: "The test that loaded this page has ended" });
      const args = JSON.parse(text) as Record<string, unknown> | null;
      current.calls.push({ cmd, args, at: Date.now() });
      const entry = (current.scenario[cmd as InvokeName] as Answer | undefined) ?? derivedHandler(current.scenario, cmd);
      if (entry === undefined) current.unanswered.add(cmd);
      const reply = JSON.stringify(entry === undefined ? { err: `The test gave no answer for "${cmd}"` } : await answer(entry, args));
      return reply.length > HELD_ANSWER_CHARS ? server.hold(reply) : reply;
    });
    // What a test adds to the page, and what it holds down, is taken back when its lease ends.
    const addInitScript = page.addInitScript.bind(page);
    page.addInitScript = (async (...args: Parameters<Page["addInitScript"]>) => {
      const disposable = await addInitScript(...args);
      slot.lease?.disposables.push(disposable);
      return disposable;
    }) as Page["addInitScript"];
    const { keyboard, mouse } = page;
    const keys = () => slot.lease?.heldKeys;
    const buttons = () => slot.lease?.heldButtons as Set<string> | undefined;
    const button = (options?: { button?: "left" | "right" | "middle" }) => options?.button ?? "left";
    keyboard.down = tracked(keyboard.down.bind(keyboard), keys, (key) => key, true);
    keyboard.up = tracked(keyboard.up.bind(keyboard), keys, (key) => key, false);
    mouse.down = tracked(mouse.down.bind(mouse), buttons, button, true);
    mouse.up = tracked(mouse.up.bind(mouse), buttons, button, false);
    // A test's close ends its lease; the page goes back to the pool.
    page.close = async () => {
      const lease = slot.lease;
      if (lease) await release(slot, lease);
    };
    pool.push(slot);
    return slot;
  }

  // Everything a test can leave behind on the page or in the profile goes, so the next test starts
  // as on a new page: the document, its history, the origin's storage of every kind and the session
  // storage, cookies, window name, routes, init scripts, listeners, held keys and buttons, the size.
  async function reset(slot: Slot, lease: Lease): Promise<boolean> {
    const { page, cdp } = slot;
    try {
      for (const d of lease.disposables) await d.dispose();
      const emitter = emitterOf(page);
      for (const event of emitter.eventNames()) {
        const base = slot.baseListeners.get(event);
        for (const l of emitter.listeners(event)) if (!base?.has(l)) emitter.off(event, l);
      }
      await page.unrouteAll({ behavior: "ignoreErrors" });
      for (const key of lease.heldKeys) await page.keyboard.up(key);
      for (const button of lease.heldButtons) await page.mouse.up({ button });
      await page.goto(`${server.url}${BLANK_PATH}`);
      await page.evaluate(() => {
        sessionStorage.clear();
        window.name = "";
      });
      await cdp.send("Storage.clearDataForOrigin", { origin: server.url, storageTypes: "all" });
      await context.clearCookies();
      await context.clearPermissions();
      await cdp.send("Page.resetNavigationHistory");
      const size = page.viewportSize();
      if (size?.width !== VIEWPORT.width || size?.height !== VIEWPORT.height) await page.setViewportSize(VIEWPORT);
      // Pages a test opened beside its own (pop-ups) go with it.
      if (pool.every((s) => s.lease === null)) {
        for (const other of context.pages()) if (!pool.some((s) => s.page === other)) await other.close();
      }
      return true;
    } catch {
      // A page that cannot be reset (it crashed, say) is closed, and the next test gets a new one.
      return false;
    }
  }

  // A test that failed may have timed out, and the code of a timed-out test goes on running: its page
  // is closed rather than handed on, so nothing it still does can click or navigate the next test's.
  async function release(slot: Slot, lease: Lease, failed = false): Promise<void> {
    if (slot.lease !== lease) return;
    slot.lease = null;
    slot.ready = failed ? Promise.resolve(false) : reset(slot, lease);
    if (!(await slot.ready)) await discard(slot);
  }

  async function discard(slot: Slot): Promise<void> {
    const at = pool.indexOf(slot);
    if (at >= 0) pool.splice(at, 1);
    await slot.cdp.detach().catch(() => undefined);
    await slot.closePage().catch(() => undefined);
  }

  async function lease(options: { scenario?: Scenario; inShell?: boolean; label?: string }): Promise<{ slot: Slot; lease: Lease }> {
    const lease: Lease = {
      id: ++leases,
      calls: [],
      scenario: { ...DEFAULT_SCENARIO, ...(options.scenario ?? {}) },
      disposables: [],
      heldKeys: new Set(),
      heldButtons: new Set(),
      unanswered: new Set(),
    };
    let slot = pool.find((s) => s.lease === null);
    if (slot) {
      slot.lease = lease;
      if (!(await slot.ready)) {
        await discard(slot);
        slot = undefined;
      }
    }
    if (!slot) {
      slot = await createSlot();
      slot.lease = lease;
    }
    slot.baseListeners = listenerSnapshot(slot.page);
    // Through the page's own addInitScript, which files it with the lease.
    await slot.page.addInitScript(bridgeScript(options.inShell ?? true, options.label ?? "main", lease.id));
    return { slot, lease };
  }

  return {
    server,
    context,
    async close() {
      await context.close();
      await browser.close();
      await server.close();
    },
    async newPage(options = {}) {
      const { slot, lease: held } = await lease(options);
      const { page } = slot;
      // A test that fails before it closes its page still gives it back.
      try {
        onTestFinished(({ task }) => release(slot, held, task.result?.state === "fail"));
        // A page that called a command the test did not answer fails the test, with the names.
        onTestFinished(() => {
          if (held.unanswered.size > 0) throw new Error(`The page called commands the test gave no answer for: ${[...held.unanswered].join(", ")}`);
        });
      } catch {
        // Outside a test (a benchmark's hook): the caller closes the page.
      }
      const { calls, scenario } = held;
      const shell: FakeShell = {
        calls,
        scenario,
        callsOf: (cmd) => calls.filter((c) => c.cmd === cmd),
        set: (cmd, handler) => {
          (scenario as Record<string, Answer>)[cmd] = handler as Answer;
        },
        fire: (event, payload) =>
          page.evaluate(([e, p]) => (window as unknown as { __PELMOR_IPC__: { __deliver(e: unknown, p: unknown): void } }).__PELMOR_IPC__.__deliver(e, p), [event, payload] as const),
        listeners: (event) => page.evaluate((e) => (window as unknown as { __PELMOR_IPC__: { __count(e: string): number } }).__PELMOR_IPC__.__count(e), event),
        answered: (cmd) => page.evaluate((c) => (window as unknown as { __PELMOR_IPC__: { __answered(c: string): number } }).__PELMOR_IPC__.__answered(c), cmd),
      };
      return { page, shell };
    },
  };
}

/**
 * The file's harness: started before its first test and closed after its last. What it returns
 * stands for the harness from the first test on.
 */
export function harnessForFile(): Harness {
  let started: Harness | undefined;
  beforeAll(async () => {
    started = await startHarness();
  });
  afterAll(async () => {
    await started?.close();
  });
  const harness = (): Harness => {
    if (!started) throw new Error("The browser harness is used before the file's first test");
    return started;
  };
  return {
    get server() {
      return harness().server;
    },
    get context() {
      return harness().context;
    },
    close: () => harness().close(),
    newPage: (options) => harness().newPage(options),
  };
}

/** Polls until the condition holds or the deadline passes. */
export async function waitFor<T>(check: () => T | Promise<T>, what: string, timeoutMs = 10_000): Promise<T> {
  const deadline = Date.now() + scaled(timeoutMs);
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

/**
 * Waits until the page has drawn two more frames. What it was handed before (an event, an answer its
 * code got) has been rendered by then, so a test can tell that it changed nothing.
 */
export function settleFrames(page: Page): Promise<unknown> {
  return page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}
