import type { Page } from "playwright-core";
import { CommandError, waitFor, type FakeShell, type Harness, type Scenario } from "./browser";

export const TEMPLATE = { id: "tmpl-1", name: "Tandrell", robot_type: "tandrell" };
export const CONFIG = {
  remote_ip: "192.168.1.50",
  remote_port: "22",
  left_arm_port: "/dev/ttyACM0",
  right_arm_port: "/dev/ttyACM1",
  keyboard: "tandrell_keyboard",
  fps: 30,
  display_data: false,
  record_rollout_data: true,
};
export const NO_ROBOTS_FOUND = { localIp: "192.168.1.10", subnet: "192.168.1.0/24", hosts: [], message: null };
export const FOUND_50 = {
  localIp: "192.168.1.10",
  subnet: "192.168.1.0/24",
  message: null,
  hosts: [{ ipAddress: "192.168.1.50", hostRunning: true, commandPort: 5555, observationPort: 5556, robotName: "Lab arm", nickname: "tandrell-050", batteryData: null }],
};

export const NO_MODELS = { data: [], page: 1, page_size: 20, has_next: false, has_previous: false };

/** What the kiosk settings page reads: the login name, the access point, which is off, and no network switch running. */
export const KIOSK_SETTINGS_READS: Scenario = {
  get_pi_username: { value: "tandrell" },
  get_connection_switch: { value: { running: false, kind: null, started_at: null, last: null } },
  is_access_point_active: { value: false },
  get_access_point_credentials: { value: null },
};

/**
 * Owned robots with their remote configurations, kept as the back end keeps them: a robot listed
 * without settings has none to read, and an added one gets `addedConfig` if given.
 */
export function robotBackend(initial: { nickname: string; id: string; config?: typeof CONFIG }[] = [], options: { addedConfig?: typeof CONFIG } = {}) {
  const robots = initial.map((r) => ({ owned_robot: { id: r.id, nickname: r.nickname, robot_id: TEMPLATE.id }, robot: TEMPLATE }));
  const configs: Record<string, unknown> = {};
  for (const r of initial) if (r.config) configs[r.nickname] = r.config;
  let next = 100;
  const scenario: Scenario = {
    get_owned_robots: () => robots,
    get_owned_robot_by_id: (args) => robots.find((r) => r.owned_robot.id === args?.id) ?? null,
    // As the database matches it: the nickname exactly as sent.
    get_owned_robot_by_nickname: (args) => robots.find((r) => r.owned_robot.nickname === args?.nickname) ?? null,
    upsert_robot_template: () => TEMPLATE,
    add_owned_robot: (args) => {
      const request = args?.request as { robot_id: string; nickname: string };
      const owned = { id: `r${next++}`, nickname: request.nickname, robot_id: request.robot_id };
      robots.push({ owned_robot: owned, robot: TEMPLATE });
      if (options.addedConfig) configs[request.nickname] = { ...options.addedConfig };
      return owned;
    },
    delete_owned_robot: (args) => {
      const at = robots.findIndex((r) => r.owned_robot.id === args?.id);
      if (at >= 0) robots.splice(at, 1);
      return null;
    },
    read_remote_config: (args) => {
      const config = configs[args?.nickname as string];
      if (!config) throw new CommandError("Failed to read remote config: not found");
      return config;
    },
    write_remote_config: (args) => {
      configs[args?.nickname as string] = args?.config;
      return null;
    },
    discover_lan_robots: { value: NO_ROBOTS_FOUND },
    desktop_get_teleop_calibration_status: { value: { isCalibrated: true, leftCalibrated: true, rightCalibrated: true, modifiedAt: 1_700_000_000_000, calibrationPath: "/tmp/c.json" } },
    set_remote_teleop_keys: { value: null },
  };
  return { robots, configs, scenario };
}

/** Robots that all have the full settings, with the run pages' datasets and models answered too. */
export function desktopRobots(initial: { nickname: string; id: string }[] = []) {
  const backend = robotBackend(
    initial.map((r) => ({ ...r, config: CONFIG })),
    { addedConfig: { ...CONFIG, remote_ip: "" } },
  );
  backend.scenario.discover_replay_datasets = { value: [{ repoId: "local/tandrell-050-data", name: "tandrell-050-data", totalEpisodes: 2, totalFrames: 900, createdAtMs: null }] };
  backend.scenario.get_ai_models_paginated = { value: NO_MODELS };
  return backend;
}

export const toast = (page: Page, text: string) => page.locator(".Toastify__toast", { hasText: text }).first();

/** Waits until the kiosk's Start Robot takes a touch again: the short pause after a stop is over. */
export async function hostStartable(page: Page): Promise<void> {
  const start = page.getByRole("button", { name: "Start Robot" });
  await start.waitFor();
  await waitFor(async () => (await start.getAttribute("data-cooling-down")) === null, "Start Robot to take a touch again");
}

const motor = { id: 1, drive_mode: 0, homing_offset: 0, range_min: 0, range_max: 4095 };

/** The kiosk robot page's back end: a host that starts and stops as asked, calibrated arms unless told. */
export function kioskHostScenario(state: { active: boolean; calibrated?: boolean }): Scenario {
  return {
    get_app_mode: { value: true },
    read_calibration: (args) => (state.calibrated === false ? [{}, true] : String(args?.nickname).endsWith("_left") ? [{ shoulder: motor }, true] : [{}, true]),
    is_kiosk_host_active: () => state.active,
    start_kiosk_host: () => {
      state.active = true;
      return "Robot starting for nickname: tandrell";
    },
    stop_kiosk_host: () => {
      state.active = false;
      return "Robot stopping for nickname: tandrell";
    },
    start_kiosk_manual_drive: { value: "Manual drive bridge started for nickname: tandrell" },
    stop_kiosk_manual_drive: { value: "Manual drive bridge stopped for nickname: tandrell" },
    set_kiosk_manual_drive_keys: { value: null },
  };
}

/** The kiosk robot page on a panel of the given size. */
export async function openKioskRobot(h: Harness, scenario: Scenario, screen: { width: number; height: number }): Promise<{ page: Page; shell: FakeShell }> {
  const { page, shell } = await h.newPage({ scenario });
  await page.setViewportSize(screen);
  await page.goto(`${h.server.url}/kiosk/robot/`);
  return { page, shell };
}

/** A robot's workspace on the desktop, on the given tab. */
export async function openWorkspace(h: Harness, scenario: Scenario, tab?: string, id = "r1"): Promise<{ page: Page; shell: FakeShell }> {
  const { page, shell } = await h.newPage({ scenario });
  await page.goto(`${h.server.url}/desktop/robot/?id=${id}`);
  await page.getByRole("button", { name: "Back" }).waitFor();
  if (tab) await page.getByRole("tab", { name: tab, exact: true }).click();
  return { page, shell };
}

/** The run panel's start-or-stop button and its text. */
export const controlButton = (page: Page) => page.getByTestId("control-button");
export const controlButtonText = async (page: Page) => ((await controlButton(page).textContent()) ?? "").trim();

/** Starts a recording on tandrell-050 and lets it report its ready line. */
export async function startRecording(page: Page, shell: FakeShell): Promise<void> {
  await waitFor(async () => (await controlButtonText(page)) === "Start Recording", "the start button");
  await controlButton(page).click();
  await waitFor(() => shell.callsOf("start_remote_record").length === 1, "the record call");
  await shell.fire("record-log", "[tandrell-050] Recording ready: capture loop is running.");
  await waitFor(async () => (await controlButtonText(page)) === "Stop Recording", "the stop button");
}

/** A recording on tandrell-050 whose stop was asked: the page waits for the dataset to be saved. */
export async function stoppingRecording(h: Harness, scenario: Scenario): Promise<{ page: Page; shell: FakeShell }> {
  const { page, shell } = await openWorkspace(
    h,
    { ...scenario, start_remote_record: { value: "started" }, stop_remote_record: { value: "Record command stop requested for nickname: tandrell-050" } },
    "Record Data",
  );
  await startRecording(page, shell);
  await controlButton(page).click();
  await page.getByText("Stopping recording and saving the dataset...").waitFor();
  return { page, shell };
}
