// Every route and main dialog of both modes through axe-core (WCAG 2.1 A and AA), at the size each mode
// is used at: any violation fails with its rule and the nodes it names. axe leaves text over a gradient
// undecided, so every text is also measured over each stop of the gradients behind it.
import { createRequire } from "node:module";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { settleFrames, waitFor, type Scenario, type Harness, harnessForFile } from "../support/browser";
import { contrastFailures } from "../support/contrast";
import { CONFIG, FOUND_50, robotBackend } from "../support/robotFixtures";

const AXE = createRequire(import.meta.url).resolve("axe-core/axe.min.js");

const h = harnessForFile();

const DESKTOP = { width: 1280, height: 800 };
const KIOSK = { width: 1024, height: 600 };

const battery = { voltage: 12.6, current_a: -0.5, remaining_capacity_ah: 2, max_capacity_ah: 4, state_of_charge: 60, max_error: 5, error: null };
const motor = { id: 1, drive_mode: 0, homing_offset: 0, range_min: 0, range_max: 4095 };
const model = { id: "m1", name: "act-fold", model_path: "/models/act-fold", model_path_relative: "act-fold" };

function desktop(): Scenario {
  const backend = robotBackend([{ id: "r1", nickname: "tandrell-050", config: CONFIG }]);
  return {
    ...backend.scenario,
    discover_lan_robots: { value: FOUND_50 },
    discover_replay_datasets: { value: [] },
    get_ai_models_paginated: { value: { data: [model], page: 1, page_size: 20, has_next: false, has_previous: false } },
    get_log_dir: { value: "/home/user/logs" },
    get_log_tail_all: { value: ["2026-12-15 10:00:00.000 [app] first"] },
  };
}

function kiosk(): Scenario {
  return {
    get_app_mode: { value: true },
    get_system_info: { value: { ip_address: "192.168.1.77", temperature: "48.2°C", battery_data: battery } },
    kiosk_update_progress: { value: { running: false, action: null, step: null, percent: 0, log: [], error: null } },
    read_calibration: (args) => (String(args?.nickname).endsWith("_left") || String(args?.nickname).endsWith("_right") ? [{ shoulder: motor }, true] : [{}, true]),
    is_kiosk_host_active: { value: false },
    start_kiosk_host: { value: "Robot starting for nickname: tandrell" },
    get_pi_username: { value: "robot" },
    get_connection_switch: { value: { running: false, kind: null, started_at: null, last: null } },
    is_access_point_active: { value: false },
    get_access_point_credentials: { value: null },
    scan_wifi_networks: { value: [{ ssid: "Lab", signal_strength: 70, security: "WPA2" }] },
    get_current_wifi_connection: { value: null },
    get_log_dir: { value: "/home/robot/logs" },
    get_log_tail_all: { value: ["2026-12-15 10:00:00.000 [app] first"] },
  };
}

interface Route {
  name: string;
  path: string;
  /** The document's title there: each page names itself. */
  title: string;
  ready: (page: Page) => Promise<unknown>;
  open?: (page: Page) => Promise<unknown>;
  /** What the back end answers there beside the mode's usual answers. */
  scenario?: Scenario;
}

const DESKTOP_ROUTES: Route[] = [
  { name: "home", path: "/desktop/", title: "Home – Pelmor Studio", ready: (p) => p.getByText("Go to Robots").first().waitFor() },
  { name: "robot list", path: "/desktop/robot/", title: "Robots – Pelmor Studio", ready: (p) => p.getByTestId("robot-card").first().waitFor() },
  {
    name: "discovery dialog",
    path: "/desktop/robot/",
    title: "Robots – Pelmor Studio",
    ready: (p) => p.getByTestId("robot-card").first().waitFor(),
    open: async (p) => {
      await p.getByRole("button", { name: "Discover", exact: true }).click();
      await p.getByTestId("discovered-robot").waitFor();
    },
  },
  {
    name: "add-robot dialog",
    path: "/desktop/robot/",
    title: "Robots – Pelmor Studio",
    ready: (p) => p.getByTestId("robot-card").first().waitFor(),
    open: (p) => p.getByRole("button", { name: "Add Manually" }).first().click().then(() => p.getByRole("button", { name: "Add LAN Robot" }).waitFor()),
  },
  ...["Teleoperate", "Record Data", "Replay", "Rollout", "Setup"].map(
    (tab): Route => ({
      name: `robot workspace, ${tab}`,
      path: "/desktop/robot/?id=r1",
      title: "Robots – Pelmor Studio",
      ready: (p) => p.getByRole("button", { name: "Back" }).waitFor(),
      open: (p) => (tab === "Teleoperate" ? Promise.resolve() : p.getByRole("tab", { name: tab, exact: true }).click().then(() => settleFrames(p))),
    }),
  ),
  {
    name: "robot workspace, Record Data, a start that failed",
    path: "/desktop/robot/?id=r1",
    title: "Robots – Pelmor Studio",
    ready: (p) => p.getByRole("button", { name: "Back" }).waitFor(),
    open: async (p) => {
      await p.getByRole("tab", { name: "Record Data", exact: true }).click();
      await p.getByRole("button", { name: "Start Recording" }).click();
      await p.getByTestId("run-end-alert").waitFor();
      await p.locator('[data-testid="run-status"][data-state="failed"]').waitFor();
      await p.waitForFunction(() => document.querySelectorAll(".Toastify__toast").length === 0);
    },
    scenario: { start_remote_record: { error: "Project root not found: none of the candidates holds modules/lerobot-pelmor" } },
  },
  {
    name: "robot list, a long name with its menu open, the LAN check unavailable",
    path: "/desktop/robot/",
    title: "Robots – Pelmor Studio",
    ready: (p) => p.getByTestId("robot-scan-error").waitFor(),
    open: (p) => p.getByRole("button", { name: /^Robot settings: / }).click().then(() => p.getByRole("menuitem", { name: "Remove", exact: true }).waitFor()),
    scenario: {
      ...robotBackend([{ id: "r1", nickname: `robot-${"k".repeat(70)}`, config: CONFIG }]).scenario,
      discover_lan_robots: { error: "No private IPv4 LAN address found on this desktop" },
    },
  },
  {
    name: "robot workspace, Record Data, a greyed start saying why, the sync module missing",
    path: "/desktop/robot/?id=r1",
    title: "Robots – Pelmor Studio",
    ready: (p) => p.getByRole("button", { name: "Back" }).waitFor(),
    open: async (p) => {
      await p.getByRole("tab", { name: "Record Data", exact: true }).click();
      await p.getByRole("button", { name: "Start Recording" }).waitFor();
      await p.evaluate(() =>
        (window as unknown as { __PELMOR_IPC__: { __deliver(e: string, p: unknown): void } }).__PELMOR_IPC__.__deliver(
          "record-log",
          "[tandrell-050] Completed dataset was not queued: the LeRobot Dataset Sync module is not installed",
        ),
      );
      await p.getByTestId("sync-missing").waitFor();
      await p.getByRole("button", { name: "Record Settings" }).click();
      await p.getByLabel("Episodes", { exact: true }).fill("abc");
      await p.getByTestId("start-blocked").waitFor();
    },
  },
  {
    name: "robot workspace, Replay, an episode past the dataset's end",
    path: "/desktop/robot/?id=r1",
    title: "Robots – Pelmor Studio",
    ready: (p) => p.getByRole("button", { name: "Back" }).waitFor(),
    open: async (p) => {
      await p.getByRole("tab", { name: "Replay", exact: true }).click();
      await p.getByLabel("Episode", { exact: true }).fill("7");
      await p.getByTestId("replay-blocked").waitFor();
    },
    scenario: { discover_replay_datasets: { value: [{ repoId: "local/tandrell-050-data", name: "tandrell-050-data", totalEpisodes: 3, totalFrames: 900, createdAtMs: null }] } },
  },
  {
    name: "robot workspace, Setup, a port probe that timed out",
    path: "/desktop/robot/?id=r1",
    title: "Robots – Pelmor Studio",
    ready: (p) => p.getByRole("button", { name: "Back" }).waitFor(),
    open: async (p) => {
      await p.getByRole("tab", { name: "Setup", exact: true }).click();
      await p.getByRole("button", { name: /^Calibration/ }).click();
      await p.getByRole("button", { name: "Find Ports & Motors" }).click();
      await p.getByTestId("run-end-alert").waitFor();
      await p.waitForFunction(() => document.querySelectorAll(".Toastify__toast").length === 0);
    },
    scenario: { desktop_list_serial_ports: { error: "Failed to list serial ports: the probe timed out after 120 seconds and was stopped" } },
  },
  {
    name: "robot workspace, the runtime's folder gone",
    path: "/desktop/robot/?id=r1",
    title: "Robots – Pelmor Studio",
    ready: (p) => p.getByTestId("runtime-missing").waitFor(),
    scenario: { setup_check: { value: { installed: false, missing: ["modules/lerobot-pelmor", "lerobot-pelmor/.venv"] } } },
  },
  {
    name: "setup, the runtime's folder gone",
    path: "/desktop/setup/",
    title: "Setup – Pelmor Studio",
    ready: (p) => p.getByRole("button", { name: "Repair runtime" }).waitFor(),
    scenario: { setup_check: { value: { installed: false, missing: ["modules/lerobot-pelmor", "lerobot-pelmor/.venv"] } } },
  },
  { name: "models", path: "/desktop/models/", title: "Models – Pelmor Studio", ready: (p) => p.getByTestId("model-card").first().waitFor() },
  {
    name: "model download dialog, a failed download with its traceback unfolded",
    path: "/desktop/models/",
    title: "Models – Pelmor Studio",
    ready: (p) => p.getByTestId("model-card").first().waitFor(),
    open: async (p) => {
      await p.getByTestId("download-model-button").click();
      await p.getByTestId("folded-failure").getByText("Show full output").click();
    },
    scenario: {
      get_ai_model_download_status: {
        value: {
          running: false,
          repoId: "org/gone",
          modelName: "gone",
          status: "error",
          progress: 0,
          downloadedBytes: 0,
          totalBytes: null,
          message: 'Traceback (most recent call last):\n  File "/rt/hub.py", line 9, in main\nRuntimeError: 404 Client Error. Repository Not Found',
          error: 'Traceback (most recent call last):\n  File "/rt/hub.py", line 9, in main\nRuntimeError: 404 Client Error. Repository Not Found',
          updatedAtEpochMs: 1,
        },
      },
    },
  },
  {
    name: "model download dialog, a download running",
    path: "/desktop/models/",
    title: "Models – Pelmor Studio",
    ready: (p) => p.getByTestId("model-card").first().waitFor(),
    open: (p) => p.getByTestId("download-model-button").click().then(() => p.getByTestId("download-status").waitFor()),
    scenario: {
      get_ai_model_download_status: {
        value: { running: true, repoId: "org/act", modelName: "act", status: "downloading", progress: 40, downloadedBytes: 40, totalBytes: 100, error: null, updatedAtEpochMs: 1 },
      },
    },
  },
  { name: "settings", path: "/desktop/settings/", title: "Settings – Pelmor Studio", ready: (p) => p.getByRole("heading", { name: "Settings", exact: true }).waitFor() },
  { name: "developer settings", path: "/desktop/settings/developer/", title: "Developer Settings – Pelmor Studio", ready: (p) => p.locator("main").first().waitFor() },
  { name: "logs", path: "/desktop/settings/logs/", title: "Logs – Pelmor Studio", ready: (p) => p.getByText("[app] first").waitFor() },
  { name: "setup", path: "/desktop/setup/", title: "Setup – Pelmor Studio", ready: (p) => p.getByText("Section 1").first().waitFor() },
  { name: "account", path: "/desktop/account/", title: "Account – Pelmor Studio", ready: (p) => p.locator("main").first().waitFor() },
  {
    name: "account, a refused sign-in",
    path: "/desktop/account/",
    title: "Account – Pelmor Studio",
    ready: (p) => p.getByRole("heading", { name: "Welcome back" }).waitFor(),
    open: async (p) => {
      await p.getByPlaceholder("Email").fill("a@b.c");
      await p.getByPlaceholder("********").fill("wrong");
      await p.getByRole("button", { name: "Sign in" }).click();
      await p.locator("form [role=alert]").waitFor();
    },
    scenario: { desktop_login_via_studio: { value: { status: 401, body: { error: { message: "Invalid email or password." } } } } },
  },
  { name: "page not found", path: "/404/", title: "404: This page could not be found. – Pelmor Studio", ready: (p) => p.getByText("This page could not be found.").waitFor() },
];

const KIOSK_ROUTES: Route[] = [
  { name: "home", path: "/kiosk/", title: "Home – Pelmor Studio", ready: (p) => p.getByText("Welcome back!").waitFor() },
  {
    name: "home with an update offered",
    path: "/kiosk/",
    title: "Home – Pelmor Studio",
    ready: (p) => p.getByLabel("Update: open kiosk update and repair").waitFor(),
    scenario: { kiosk_update_check: { value: { updateAvailable: true, appUpdateAvailable: false, lerobotUpdateAvailable: true } } },
  },
  {
    name: "home with an update running",
    path: "/kiosk/",
    title: "Home – Pelmor Studio",
    ready: (p) => p.getByTestId("topbar-update-running").waitFor(),
    scenario: { kiosk_update_progress: { value: { running: true, action: "update", step: "download", percent: 40, log: [], error: null } } },
  },
  {
    name: "home after a failed update, battery reader failing",
    path: "/kiosk/",
    title: "Home – Pelmor Studio",
    ready: (p) => p.getByTestId("topbar-update-failed").waitFor(),
    scenario: {
      kiosk_update_progress: { value: { running: false, action: "update", step: null, percent: 0, log: [], error: "download failed" } },
      get_system_info: { value: { ip_address: "192.168.1.77", temperature: "48.2°C", battery_data: { ...battery, state_of_charge: null, voltage: null, error: "reader exited with status 1" } } },
    },
  },
  { name: "battery dialog", path: "/kiosk/", title: "Home – Pelmor Studio", ready: (p) => p.getByText("Welcome back!").waitFor(), open: (p) => p.getByLabel("Battery information").click() },
  { name: "Wi-Fi dialog", path: "/kiosk/", title: "Home – Pelmor Studio", ready: (p) => p.getByText("Welcome back!").waitFor(), open: (p) => p.getByLabel("WiFi Settings").click().then(() => p.getByText("Lab").first().waitFor()) },
  {
    name: "Wi-Fi password on the keyboard",
    path: "/kiosk/",
    title: "Home – Pelmor Studio",
    ready: (p) => p.getByText("Welcome back!").waitFor(),
    open: async (p) => {
      await p.getByLabel("WiFi Settings").click();
      await p.getByText("Lab").first().click();
      await p.locator("input[type=password]").first().click();
      await p.getByTestId("virtual-keyboard").waitFor();
    },
  },
  { name: "robot", path: "/kiosk/robot/", title: "Robot – Pelmor Studio", ready: (p) => p.getByTestId("host-status").waitFor() },
  {
    name: "robot, host running",
    path: "/kiosk/robot/",
    title: "Robot – Pelmor Studio",
    ready: (p) => p.getByTestId("robot-log-state").getByText("Live").waitFor(),
    // Measured at one moment, a pulsing word passes or fails by the frame: the word itself must not fade.
    open: async (p) => {
      const fading = await p.getByTestId("robot-log-state").evaluate((el) => {
        const out: string[] = [];
        for (let at: Element | null = el; at; at = at.parentElement) if (at.getAnimations().length > 0 || getComputedStyle(at).animationName !== "none") out.push(at.tagName);
        return out;
      });
      expect(fading).toEqual([]);
    },
    scenario: { is_kiosk_host_active: { value: true } },
  },
  {
    name: "robot, a start that failed",
    path: "/kiosk/robot/",
    title: "Robot – Pelmor Studio",
    ready: (p) => p.getByRole("button", { name: "Start Robot" }).waitFor(),
    open: async (p) => {
      await p.getByRole("button", { name: "Start Robot" }).click();
      await p.getByTestId("run-end-alert").waitFor();
      await p.getByTestId("host-status").getByText("Failed").waitFor();
      await p.waitForFunction(() => document.querySelectorAll(".Toastify__toast").length === 0);
    },
    scenario: { start_kiosk_host: { error: "Failed to start kiosk host process: No such file or directory (os error 2)" } },
  },
  { name: "settings", path: "/kiosk/settings/", title: "Settings – Pelmor Studio", ready: (p) => p.getByText("Settings").first().waitFor() },
  {
    name: "developer settings",
    path: "/kiosk/settings/developer/",
    title: "Developer Settings – Pelmor Studio",
    ready: (p) => p.locator("main").first().waitFor(),
    scenario: {
      get_kiosk_environment_settings: {
        value: { environment: "production", displayName: "Production", badgeLabel: null, customAppBaseUrl: "http://127.0.0.1:3000", customApiBaseUrl: "http://127.0.0.1:5200", appBaseUrl: "https://studio.pelmor.example", apiBaseUrl: "https://api.pelmor.example" },
      },
    },
  },
  { name: "logs", path: "/kiosk/settings/logs/", title: "Logs – Pelmor Studio", ready: (p) => p.getByText("[app] first").waitFor() },
  { name: "setup", path: "/kiosk/setup/", title: "Kiosk Setup & Updates – Pelmor Studio", ready: (p) => p.getByText("Kiosk Setup & Updates").waitFor() },
];

// The robot's panels at 200 % (800×480, 1024×600 and 1920×1080 halved): the Robot page with its host
// running and its log open, long enough to scroll.
describe("axe-core on the kiosk's Robot page with the host's log open at 200 %", () => {
  for (const size of [
    { width: 400, height: 240 },
    { width: 512, height: 300 },
    { width: 960, height: 540 },
  ]) {
    it(`at ${size.width}×${size.height} has no WCAG 2.1 AA violation`, async () => {
      const { page, shell } = await h.newPage({ scenario: { ...kiosk(), is_kiosk_host_active: { value: true } } });
      await page.setViewportSize(size);
      await page.goto(`${h.server.url}/kiosk/robot/`);
      await page.getByTestId("robot-log-state").getByText("Live").waitFor();
      await waitFor(async () => (await shell.listeners("kiosk-host-log")) > 0, "the log listening");
      for (let i = 0; i < 40; i++) await shell.fire("kiosk-host-log", `[[tandrell] HOST] step ${i} of the policy warm-up`);
      await page.getByRole("button", { name: "Show", exact: true }).click();
      const log = page.getByTestId("robot-log-lines");
      await log.getByText("step 39", { exact: false }).waitFor();
      expect(await log.evaluate((el) => el.scrollHeight > el.clientHeight)).toBe(true);
      await settleFrames(page);
      expect((await axeViolations(page)).join("\n")).toBe("");
      expect(await contrastFailures(page, "", { everyText: true })).toEqual([]);
      await page.close();
    });
  }
});

/** Each violation as "<rule>: <node>: <what fails>", one per node. */
async function axeViolations(page: Page): Promise<string[]> {
  await page.addScriptTag({ path: AXE });
  const result = await page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run(ctx: unknown, opts: unknown): Promise<{ violations: { id: string; nodes: { target: unknown[]; failureSummary?: string }[] }[] }> } }).axe;
    const r = await axe.run(document, { runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"] }, resultTypes: ["violations"] });
    return r.violations.flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(" ")}: ${(n.failureSummary ?? "").replace(/\s+/g, " ")}`));
  });
  return result;
}

for (const [mode, routes, size] of [
  ["desktop", DESKTOP_ROUTES, DESKTOP],
  ["kiosk", KIOSK_ROUTES, KIOSK],
] as const) {
  describe(`axe-core on the ${mode} pages`, () => {
    it.each(routes.map((r) => [r.name, r] as const))("%s has no WCAG 2.1 AA violation", async (_name, route) => {
      const { page } = await h.newPage({ scenario: { ...(mode === "kiosk" ? kiosk() : desktop()), ...route.scenario } });
      await page.setViewportSize(size);
      await page.goto(`${h.server.url}${route.path}`);
      await route.ready(page);
      await route.open?.(page);
      await settleFrames(page);
      expect((await axeViolations(page)).join("\n")).toBe("");
      // axe leaves gradients, faded groups and disabled controls undecided or out: each is measured.
      expect(await contrastFailures(page, "", { everyText: true })).toEqual([]);
      expect(await page.title()).toBe(route.title);
      await page.close();
    });
  });
}
