// Words a user can act on: each state said once and in plain words, a cause beside every "cannot",
// a question before a removal, and log lines without terminal codes, on the mode where each is met.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { CommandError, waitFor, type Scenario, type Harness, harnessForFile } from "../support/browser";
import { CONFIG, NO_MODELS, robotBackend } from "../support/robotFixtures";
import { kioskBatteryProblem, RUNTIME_NOT_INSTALLED } from "@/components/kiosk/kioskBattery";

const h = harnessForFile();

const idle = { running: false, action: null, step: null, status: null, percent: 0, message: null, error: null, startedAt: null, stepStartedAt: null, log: [] };
const PANEL = { width: 1024, height: 600 };
const NO_LAN = "Unable to detect a private LAN address on this desktop. Connect to the same network as the robot and try again.";

describe("desktop setup: one state at a time", () => {
  it("a cancelled setup is a neutral 'Setup cancelled' beside the runtime's own state, its step marked cancelled", async () => {
    let progress: Record<string, unknown> = { ...idle, running: true, action: "repair", step: "download", status: "started", percent: 7 };
    const { page, shell } = await h.newPage({
      scenario: {
        setup_check: { value: { installed: true, missing: [] } },
        desktop_setup_progress: () => progress,
        desktop_setup_start: () => {
          progress = { ...progress, running: false, status: "error", error: "Setup task failed: task 14 was cancelled" };
          return null;
        },
      },
    });
    await page.goto(`${h.server.url}/desktop/setup/`);
    await page.getByRole("button", { name: "Cancel" }).click();
    await shell.fire("setup:progress", { step: "download", status: "error", message: "Setup task failed: task 14 was cancelled" });
    await page.getByTestId("setup-cancelled").getByText("Setup cancelled. The runtime installed before stays in use.").waitFor();
    const pills = await page.getByTestId("status-pill").allInnerTexts();
    expect(pills[1]).toBe("Setup cancelled");
    expect(await page.getByText("Setup failed").count()).toBe(0);
    expect(await page.getByTestId("setup-failure").count()).toBe(0);
    expect(await page.locator('[data-step="download"]').getAttribute("data-state")).toBe("cancelled");
    expect(await page.getByText("Setup cancelled: task 14 was cancelled").count()).toBe(1);
    await page.close();
  });

  it("a fresh machine's runtime reads 'not downloaded yet', never 'unknown'", async () => {
    const { page } = await h.newPage({
      scenario: {
        setup_check: { value: { installed: false, missing: ["modules/lerobot-pelmor"] } },
        check_lerobot_update: { value: { state: "unknown", upToDate: false, currentTag: null, latestTag: "pelmor/0.1.20", message: null } },
        desktop_setup_progress: { value: idle },
      },
    });
    await page.goto(`${h.server.url}/desktop/setup/`);
    const runtime = page.locator('section[aria-labelledby="section-runtime"]');
    await runtime.getByText("not downloaded yet").waitFor();
    expect(await runtime.locator("dd").first().innerText()).toBe("not downloaded yet");
    await page.close();
  });

  it("an update check that hangs says only 'Checking…'; one that fails says 'Could not check' with its cause", async () => {
    let answer: (v: unknown) => void = () => undefined;
    const { page } = await h.newPage({
      scenario: {
        desktop_update_check: () => new Promise((resolve) => (answer = resolve)),
        "plugin:dialog|message": { value: null },
      },
    });
    await page.goto(`${h.server.url}/desktop/setup/`);
    const app = page.locator('section[aria-labelledby="section-app"]');
    await app.getByRole("button", { name: "Checking…" }).waitFor();
    expect(await app.getByTestId("status-pill").innerText()).toBe("Checking…");
    expect(await app.getByTestId("app-sentence").innerText()).toBe("Checking…");
    // Nothing of an answer while none has come.
    expect(await app.getByText("App is up to date").count()).toBe(0);
    expect(await app.getByText("Installed").count()).toBe(0);
    expect(await app.getByText("unknown").count()).toBe(0);
    answer({ updateAvailable: false, currentVersion: "0.1.4", targetVersion: null, releaseNotes: null, parityPassed: true, force: false, error: "Failed to fetch latest.json: timed out" });
    await app.getByTestId("app-check-cause").getByText("Could not check: Failed to fetch latest.json: timed out").waitFor();
    expect(await app.getByText("Checking…").count()).toBe(0);
    expect(await app.getByText("App is up to date").count()).toBe(0);
    await page.close();
  });

  it("the AI runtime's steps that an install passed over read 'skipped', not 'pending'", async () => {
    const { page, shell } = await h.newPage({
      scenario: {
        setup_check: { value: { installed: true, missing: [] } },
        setup_desktop_extras_check: { value: { installed: false, missing: ["xvla bindings"] } },
        setup_desktop_extras_run: async () => {
          await shell.fire("setup:desktop-extras-progress", { step: "post-install", status: "started", message: "Installing desktop extras" });
          await shell.fire("setup:desktop-extras-progress", { step: "post-install", status: "success", message: null });
          await shell.fire("setup:desktop-extras-progress", { step: "xvla", status: "error", message: "xvla bindings failed to import" });
          return null;
        },
        get_ai_models_paginated: { value: NO_MODELS },
        get_owned_robots: { value: [] },
      },
    });
    await page.goto(`${h.server.url}/desktop/models/`);
    await page.getByRole("button", { name: "Install AI runtime" }).click();
    await page.getByText("AI runtime verification failed. Missing: xvla bindings").first().waitFor();
    const state = (id: string) => page.locator(`[data-step-state="${id}"]`).innerText();
    expect(await state("check")).toBe("success");
    for (const id of ["download", "verify", "extract", "uv", "venv", "deps"]) expect(await state(id)).toBe("skipped");
    expect(await state("post-install")).toBe("success");
    expect(await state("xvla")).toBe("error");
    // Not reached: still to come, not passed over.
    expect(await state("complete")).toBe("pending");
    await page.close();
  });
});

describe("desktop robots: causes and questions", () => {
  it("discovery that cannot run shows its cause with a Retry, on the card and in the discovery dialog", async () => {
    const backend = robotBackend([{ id: "r1", nickname: "lab-bot", config: CONFIG }]);
    let failing = true;
    const { page, shell } = await h.newPage({
      scenario: {
        ...backend.scenario,
        discover_lan_robots: () => {
          if (failing) throw new CommandError(NO_LAN);
          return { localIp: "192.168.1.10", subnet: "192.168.1.0/24", hosts: [], message: null };
        },
      },
    });
    await page.goto(`${h.server.url}/desktop/robot/`);
    const card = page.getByTestId("robot-card");
    await card.getByTestId("robot-scan-error").getByText(NO_LAN).waitFor();
    expect(await card.getByText("Checking LAN...").count()).toBe(0);

    await page.getByRole("button", { name: "Discover", exact: true }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByTestId("discovery-error").getByText(NO_LAN).waitFor();
    expect(await dialog.getByText("Looking up your desktop LAN address...").count()).toBe(0);
    const before = shell.callsOf("discover_lan_robots").length;
    failing = false;
    await dialog.getByRole("button", { name: "Retry" }).click();
    await dialog.getByText("192.168.1.10 scanning 192.168.1.0/24").waitFor();
    expect(shell.callsOf("discover_lan_robots").length).toBeGreaterThan(before);
    await dialog.getByRole("button", { name: "Close" }).first().click();

    // The card's Retry scans again and the card answers.
    failing = true;
    await page.reload();
    await card.getByTestId("robot-scan-error").waitFor();
    failing = false;
    await card.getByRole("button", { name: "Retry" }).click();
    await card.getByText("Offline").waitFor();
    expect(await card.getByTestId("robot-scan-error").count()).toBe(0);
    await page.close();
  });

  it("Start Replay is disabled while no completed dataset exists, and says why", async () => {
    const backend = robotBackend([{ id: "r1", nickname: "tandrell-050", config: CONFIG }]);
    const { page, shell } = await h.newPage({
      scenario: { ...backend.scenario, discover_replay_datasets: { value: [] }, get_ai_models_paginated: { value: NO_MODELS } },
    });
    await page.goto(`${h.server.url}/desktop/robot/?id=r1`);
    await page.getByRole("tab", { name: "Replay", exact: true }).click();
    await page.getByTestId("replay-start-reason").getByText("No completed datasets were found in the local pelmor-studio folder.", { exact: false }).waitFor();
    await waitFor(() => page.getByTestId("replay-button").isDisabled(), "the disabled start");
    expect(await page.getByTestId("replay-button").locator("xpath=..").getAttribute("title")).toBe("No completed datasets were found in the local pelmor-studio folder.");
    await page.getByTestId("replay-button").click({ force: true });
    expect(shell.callsOf("start_remote_replay")).toHaveLength(0);
    await page.close();
  });
});

const COLOURED = [
  "2026-12-15 10:00:00.000 [app] \u001b[32mINFO\u001b[0m host ready",
  "2026-12-15 10:00:01.000 [app] \\u{1b}[31mERROR\\u{1b}[0m written codes",
  "2026-12-15 10:00:02.000 [manual-drive] [main] tags kept",
];

async function expectColouredLines(page: Page, box: ReturnType<Page["getByTestId"]>) {
  await box.getByText("host ready", { exact: false }).waitFor();
  const text = await box.innerText();
  expect(text).toContain("[app] INFO host ready");
  expect(text).toContain("[app] ERROR written codes");
  expect(text).toContain("[manual-drive] [main] tags kept");
  expect(text).not.toMatch(/\[\d+m|\u001b|\\u\{1b\}/);
  expect(await box.locator("span.text-emerald-400", { hasText: "INFO" }).count()).toBe(1);
  expect(await box.locator("span.text-red-400", { hasText: "ERROR" }).count()).toBe(1);
}

describe("log lines without terminal codes", () => {
  for (const [mode, path] of [
    ["desktop", "/desktop/settings/logs/"],
    ["kiosk", "/kiosk/settings/logs/"],
  ] as const) {
    it(`${mode}: the Logs page shows the colours, never the codes`, async () => {
      const scenario: Scenario = { get_app_mode: { value: mode === "kiosk" }, get_log_dir: { value: "/tmp/logs" }, get_log_tail_all: { value: COLOURED }, get_system_info: { value: { ip_address: "10.42.0.1", temperature: "40°C", battery_data: null } }, kiosk_update_progress: { value: { running: false, percent: 0, log: [] } } };
      const { page } = await h.newPage({ scenario });
      await page.goto(`${h.server.url}${path}`);
      await expectColouredLines(page, page.getByTestId("log-lines"));
      await page.close();
    });
  }
});

const battery = { voltage: 12.6, current_a: -0.5, remaining_capacity_ah: 2, max_capacity_ah: 4, state_of_charge: 60, max_error: 5, error: null };
const motor = { id: 1, drive_mode: 0, homing_offset: 0, range_min: 0, range_max: 4095 };

function kiosk(extra: Scenario = {}): Scenario {
  return {
    get_app_mode: { value: true },
    get_system_info: { value: { ip_address: "10.42.0.1", temperature: "48.2°C", battery_data: battery } },
    kiosk_update_progress: { value: { running: false, action: null, step: null, percent: 0, log: [], error: null } },
    read_calibration: (args) => (String(args?.nickname).endsWith("_left") ? [{ shoulder: motor }, true] : [{}, true]),
    is_kiosk_host_active: { value: false },
    start_kiosk_host: { value: "Robot starting for nickname: tandrell" },
    get_pi_username: { value: "robot" },
    get_connection_switch: { value: { running: false, kind: null, started_at: null, last: null } },
    is_access_point_active: { value: true },
    get_access_point_credentials: { value: null },
    ...extra,
  };
}

describe("kiosk: what the robot's screen says", () => {
  it("a failing battery reader reads Unavailable in plain words in the top bar and the Home tile, its own line in the dialog and the log", async () => {
    const cause = "Battery reader failed with status: exit code: 1. I2C bus 1 not found";
    const plain = "The battery sensor could not be read.";
    const failing = { voltage: -1, current_a: -1, remaining_capacity_ah: -1, max_capacity_ah: -1, state_of_charge: -1, max_error: -1, error: `${cause}\nTraceback (most recent call last):` };
    const { page } = await h.newPage({ scenario: kiosk({ get_system_info: { value: { ip_address: "10.42.0.1", temperature: "48.2°C", battery_data: failing } } }) });
    const logged: string[] = [];
    page.on("console", (m) => logged.push(m.text()));
    await page.setViewportSize(PANEL);
    await page.goto(`${h.server.url}/kiosk/`);
    const bar = page.getByLabel("Unavailable The battery sensor could not be read, Battery information");
    await bar.getByText("Unavailable").waitFor();
    expect(await bar.getByTestId("battery-cause").innerText()).toBe(plain);
    // The whole line is there to read, in two lines at most, not cut at the bar's edge.
    expect(await bar.getByTestId("battery-cause").evaluate((el) => el.scrollWidth <= el.clientWidth + 1)).toBe(true);
    const tile = page.getByTestId("tile-battery-cause");
    await tile.getByText("Unavailable").waitFor();
    await tile.getByText(plain).waitFor();
    // Neither says the reader's words; they go to the log, once however many places tell the failure.
    for (const words of ["exit code", "I2C", "Battery reader failed"]) expect(await page.getByText(words, { exact: false }).count(), words).toBe(0);
    await waitFor(() => logged.some((l) => l.includes(cause)), "the reader's words in the log");
    expect(logged.filter((l) => l.includes(cause))).toHaveLength(1);
    expect(await page.getByText("Off", { exact: true }).count()).toBe(0);
    await bar.click();
    const dialog = page.getByRole("dialog", { name: "Battery" });
    await dialog.getByTestId("battery-error").getByText(`Unavailable: ${cause}`).waitFor();
    expect(await dialog.getByText("Calculating").count()).toBe(0);
    expect(await dialog.getByText("Traceback", { exact: false }).count()).toBe(0);
    await page.close();
  });

  it("each way the battery reader fails is said in a sentence of its own", () => {
    const unread = "The battery sensor could not be read.";
    const cases: [string, string][] = [
      ["Battery reader failed with status: exit code: 1. i2c read failed", unread],
      ["Battery reader failed with status: signal: 9 (SIGKILL)", unread],
      ["The battery reader (tandrell-battery) did not answer within 20 seconds and was stopped.", "The battery sensor did not answer."],
      ["Failed to parse battery data: expected value at line 1 column 1", "The battery sensor's reading could not be understood."],
      ["Failed to run battery reader: Permission denied (os error 13)", unread],
      // The reader ran and says a device of its own is missing: a failed reading, not a missing runtime.
      ["tandrell-battery failed: gauge not found", unread],
      ["tandrell-battery failed: FileNotFoundError: [Errno 2] No such file or directory: '/dev/i2c-1'", unread],
      ["Battery reader failed with status: exit code: 1. [Errno 2] No such file or directory: '/dev/i2c-1'", unread],
      ["Battery reader failed with status: exit code: 1. gauge not found", unread],
      ["Battery reader failed with status: exit code: 1. tandrell-battery: gauge not found", unread],
      ["Battery reader failed with status: exit code: 1. tandrell-battery: [Errno 2] No such file or directory: '/dev/i2c-1'", unread],
      // Only a reader that could not be launched, or no project at all, means the runtime is not there.
      ["Failed to run battery reader: No such file or directory (os error 2)", RUNTIME_NOT_INSTALLED],
      ["Failed to execute tandrell-battery: No such file or directory (os error 2)", RUNTIME_NOT_INSTALLED],
      ["Project root not found. Expected modules/lerobot-pelmor in one of: [/opt/pelmor]. Set TANDRELL_PROJECT_ROOT to override.", RUNTIME_NOT_INSTALLED],
    ];
    const said = (cause: string) => {
      const problem = kioskBatteryProblem({ voltage: -1, current_a: -1, remaining_capacity_ah: -1, max_capacity_ah: -1, state_of_charge: -1, max_error: -1, error: cause });
      return problem?.kind === "failed" ? problem.cause : problem?.kind === "notInstalled" ? problem.text : null;
    };
    for (const [cause, plain] of cases) expect(said(cause), cause).toBe(plain);
  });

  it("a host check that could not tell says so, not Stopped, and asks again", async () => {
    const cut = "Could not tell whether a kiosk host is running: the process search (pgrep) did not answer within 10 seconds and was stopped.";
    let answer: "cut" | boolean = "cut";
    const { page } = await h.newPage({
      scenario: kiosk({
        is_kiosk_host_active: () => {
          if (answer === "cut") throw new CommandError(cut);
          return answer;
        },
      }),
    });
    const logged: string[] = [];
    page.on("console", (m) => logged.push(m.text()));
    await page.setViewportSize(PANEL);
    await page.goto(`${h.server.url}/kiosk/robot/`);
    const status = page.getByTestId("host-status");
    await status.getByText("Not known").waitFor();
    expect(await page.getByTestId("host-unknown-note").innerText()).toBe("Could not tell whether the robot is running. The page asks again every few seconds.");
    expect(await status.getByText("Stopped").count()).toBe(0);
    expect(await page.getByText("pgrep", { exact: false }).count()).toBe(0);
    await waitFor(() => logged.some((l) => l.includes(cut)), "the check's words in the log");
    // The next poll that answers puts the status back in its words.
    answer = false;
    await status.getByText("Stopped").waitFor();
    expect(await page.getByTestId("host-unknown-note").count()).toBe(0);
    await page.close();
  });

  it("host lines carry one pair of brackets, coloured and without codes", async () => {
    let active = false;
    const { page, shell } = await h.newPage({
      scenario: kiosk({
        is_kiosk_host_active: () => active,
        start_kiosk_host: () => {
          active = true;
          return "Robot starting for nickname: tandrell";
        },
      }),
    });
    await page.setViewportSize(PANEL);
    await page.goto(`${h.server.url}/kiosk/robot/`);
    await page.getByRole("button", { name: "Start Robot" }).click();
    await waitFor(() => shell.callsOf("start_kiosk_host").length >= 1, "the start call");
    await shell.fire("kiosk-host-start-success", { message: "Kiosk host started successfully", nickname: "tandrell", pid: 42 });
    await page.getByTestId("host-status").getByText("Running").waitFor();
    await shell.fire("kiosk-host-log", "[[tandrell] HOST] \u001b[32mINFO\u001b[0m waiting for commands");
    await page.getByRole("button", { name: "Show" }).first().click();
    const log = page.getByTestId("robot-log-lines");
    await log.getByText("[tandrell HOST] INFO waiting for commands").waitFor();
    expect(await log.innerText()).not.toContain("[[tandrell]");
    expect(await log.locator("span.text-emerald-400", { hasText: "INFO" }).count()).toBe(1);
    await page.close();
  });

  it("calibration lines use one separator after the stream's name", async () => {
    const tail: string[] = [];
    let finish: (v: unknown) => void = () => undefined;
    const { page, shell } = await h.newPage({
      scenario: kiosk({ read_calibration: { value: [{}, true] }, get_log_tail_all: () => tail, remote_auto_calibrate: () => new Promise((resolve) => (finish = resolve)) }),
    });
    await page.setViewportSize(PANEL);
    await page.goto(`${h.server.url}/kiosk/robot/`);
    await page.getByRole("button", { name: "Auto calibrate" }).click();
    await waitFor(() => shell.callsOf("remote_auto_calibrate").length === 1, "the calibration call");
    tail.push("[tandrell] Remote auto calibrate stdout: step 1", "[tandrell] Remote auto calibrate stdout | step 2", "[tandrell] Remote auto calibrate stderr | \u001b[33mwarn\u001b[0m");
    const lines = page.getByTestId("calibration-log-lines");
    await lines.getByText("Remote auto calibrate stdout: step 2").waitFor();
    await lines.getByText("Remote auto calibrate stderr: warn").waitFor();
    expect(await lines.innerText()).not.toContain(" | ");
    expect(await lines.innerText()).not.toContain("\u001b");
    finish("done");
    await page.close();
  });

  it("a missing network script is said in words, without the robot's folders", async () => {
    const path = "/home/tandrell/Desktop/Projects/tandrell-desktop/scripts/connection/local/set_wifi.py";
    const { page } = await h.newPage({ scenario: kiosk({ set_wifi: { error: `Script not found at: ${path}` } }) });
    await page.setViewportSize(PANEL);
    await page.goto(`${h.server.url}/kiosk/settings/`);
    await page.getByRole("switch", { name: "Access Point Mode" }).click();
    await page
      .locator(".Toastify__toast")
      .getByText("Failed to set WiFi mode: This robot is missing the program that switches it between Wi-Fi and its own access point (set_wifi.py).", { exact: true })
      .waitFor();
    expect(await page.locator(".Toastify").innerText()).not.toContain("/home/");
    await page.close();
  });

  it("saving the access point says what the saved values are for, by the mode", async () => {
    for (const [on, note] of [[false, "Saved. Used when Access Point Mode is on."], [true, null]] as const) {
      const { page, shell } = await h.newPage({
        scenario: kiosk({ is_access_point_active: { value: on }, get_access_point_credentials: { value: { ssid: "Robot AP", password: "stored-pass" } }, save_access_point_credentials: { value: null } }),
      });
      await page.setViewportSize(PANEL);
      await page.goto(`${h.server.url}/kiosk/settings/`);
      await page.getByText(on ? "Robot will broadcast its own WiFi network" : "Robot will connect to an existing WiFi network").waitFor();
      await page.getByRole("button", { name: "Save Access Point" }).click();
      const toast = page.locator(".Toastify__toast").filter({ hasText: "Access point configured successfully" });
      await toast.waitFor();
      if (note) expect(await toast.getByTestId("notice-note").innerText()).toBe(note);
      else expect(await toast.getByTestId("notice-note").count()).toBe(0);
      expect(shell.callsOf("set_access_point")).toEqual([]);
      await page.close();
    }
  });

  it("a failed update shows no red 'ready to install' under it", async () => {
    const failed = { running: false, action: "app", step: "setup", percent: 35, log: ["Running kiosk setup"], error: "kiosk setup failed (exit 1)" };
    const { page } = await h.newPage({
      scenario: kiosk({
        kiosk_update_progress: { value: failed },
        kiosk_update_check: { value: { updateAvailable: true, appUpdateAvailable: true, lerobotUpdateAvailable: false, appCurrent: "kiosk/1.0.0", appRemote: "kiosk/1.10.0" } },
      }),
    });
    await page.setViewportSize(PANEL);
    await page.goto(`${h.server.url}/kiosk/setup/`);
    await page.getByTestId("kiosk-error").waitFor();
    const line = page.getByTestId("kiosk-section-app").getByTestId("kiosk-status-line");
    await line.getByText("The update did not finish.", { exact: false }).waitFor();
    expect(await line.innerText()).not.toContain("ready to install");
    expect(await line.getAttribute("class")).not.toContain("text-red");
    await page.close();
  });
});
