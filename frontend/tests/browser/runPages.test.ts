// What the run pages show when something goes wrong: an end nobody asked for is an error with the
// back end's words, a failure names its cause, the calibration log follows a run, and the robot
// list's dialogs and cards can be used from the keyboard.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { CommandError, settleFrames, waitFor, type FakeShell, type Scenario, type Harness, harnessForFile } from "../support/browser";
import { FOUND_50, desktopRobots, hostStartable, kioskHostScenario, openKioskRobot, toast } from "../support/robotFixtures";

const h = harnessForFile();

const KIOSK_SCREEN = { width: 1024, height: 600 };

const openKiosk = (scenario: Scenario) => openKioskRobot(h, scenario, KIOSK_SCREEN);

/** Starts the host and lets it print its ready line. */
async function startHost(page: Page, shell: FakeShell) {
  await page.getByRole("button", { name: "Start Robot" }).click();
  await waitFor(() => shell.callsOf("start_kiosk_host").length >= 1, "the start call");
  await shell.fire("kiosk-host-start-success", { message: "Kiosk host started successfully", nickname: "tandrell", pid: 42 });
  await shell.fire("kiosk-host-log", "[[tandrell] HOST] waiting for commands");
  await page.getByTestId("host-status").getByText("Running").waitFor();
}

/** The back end's report of a stop it was asked for, then the stop's answer. */
async function reportStop(shell: FakeShell) {
  await shell.fire("kiosk-host-stop-success", { exit_code: null, message: "Robot stopped successfully", nickname: "tandrell", pid: 42 });
  return "Robot stopping for nickname: tandrell";
}

/** Stop Robot, and the stop reads as a success: its notice, the status, no crash beside the controls. */
async function stopAsked(page: Page) {
  await page.getByRole("button", { name: "Stop Robot" }).click();
  const ok = toast(page, "Robot stopped successfully");
  await ok.waitFor();
  expect(await ok.getAttribute("class")).toContain("pelmor-toast-success");
  await page.getByTestId("host-status").getByText("Stopped").waitFor();
  expect(await page.getByTestId("run-end-alert").count()).toBe(0);
}

const errorToast = async (page: Page, text: string) => {
  const t = toast(page, text);
  await t.waitFor();
  expect(await t.getAttribute("class")).toContain("pelmor-toast-error");
};

describe("an end nobody asked for is an error", () => {
  it.each([
    ["a host that exits with a code", "kiosk-host-stop-success", { exit_code: 1, message: "Robot process died unexpectedly", nickname: "tandrell" }, "Robot process died unexpectedly (exit code 1)"],
    ["a host killed by a signal", "kiosk-host-stop-success", { exit_code: null, message: "Robot process died unexpectedly", nickname: "tandrell" }, "Robot process died unexpectedly"],
    ["a host that exits cleanly but unasked", "kiosk-host-stop-success", { exit_code: 0, message: "Robot process died unexpectedly", nickname: "tandrell" }, "Robot process died unexpectedly (exit code 0)"],
    ["a host end reported as a stop error", "kiosk-host-stop-error", { exit_code: null, error: "Robot process died unexpectedly", signal: "9 (SIGKILL)", nickname: "tandrell" }, "Robot process died unexpectedly (ended by signal 9 (SIGKILL))"],
  ])("kiosk: %s", async (_name, event, payload, shown) => {
    const state = { active: false };
    const { page, shell } = await openKiosk(kioskHostScenario(state));
    await startHost(page, shell);
    state.active = false;
    await shell.fire(event, payload);
    await errorToast(page, shown);
    // Failed until the next start (or a dismissal), as on a page opened after the end.
    await page.getByTestId("host-status").getByText("Failed").waitFor();
    await page.getByTestId("run-end-alert").getByText(shown).waitFor();
    expect(await page.getByText("Robot stopped successfully").count()).toBe(0);
    await page.close();
  });

  it("kiosk: a stop the page asked for is the success notice, and the next start clears the last crash", async () => {
    const state = { active: false };
    const { page, shell } = await openKiosk({
      ...kioskHostScenario(state),
      stop_kiosk_host: async () => {
        state.active = false;
        return reportStop(shell);
      },
    });
    await startHost(page, shell);
    await shell.fire("kiosk-host-stop-success", { exit_code: 1, message: "Robot process died unexpectedly", nickname: "other" });
    expect(await page.getByTestId("run-end-alert").count()).toBe(0);
    state.active = false;
    await shell.fire("kiosk-host-stop-success", { exit_code: 1, message: "Robot process died unexpectedly", nickname: "tandrell" });
    await page.getByTestId("run-end-alert").waitFor();
    await hostStartable(page);
    await startHost(page, shell);
    expect(await page.getByTestId("run-end-alert").count()).toBe(0);
    await stopAsked(page);
    await page.close();
  });

  it("kiosk: a stop the page asked for stays a success when the host poll sees the host gone before the stop's report", async () => {
    const state = { active: false };
    const { page, shell } = await openKiosk({
      ...kioskHostScenario(state),
      stop_kiosk_host: async () => {
        // The host leaves the list as its stop begins; the stop's report comes after the poll saw that.
        state.active = false;
        const polled = shell.callsOf("is_kiosk_host_active").length;
        await waitFor(() => shell.callsOf("is_kiosk_host_active").length > polled, "a host poll during the stop");
        // The page has taken in the poll's answer.
        await page.getByTestId("host-status").getByText("Stopped").waitFor();
        return reportStop(shell);
      },
    });
    await startHost(page, shell);
    await stopAsked(page);
    await page.close();
  });

  it.each([
    ["teleop-process-shutdown", "Teleop", "Teleoperation", null, "Teleop process ended without an exit code: Teleop process died unexpectedly"],
    ["record-process-shutdown", "Record", "Record Data", 1, "Recording process failed: Record process died unexpectedly"],
    ["replay-process-shutdown", "Replay", "Replay", 137, "Replay process failed: Replay process died unexpectedly"],
    ["rollout-process-shutdown", "Rollout", null, null, "Rollout process ended without an exit code: Rollout process died unexpectedly"],
    ["inference-process-shutdown", "Inference", null, 2, "Inference process failed: Inference process died unexpectedly"],
  ])("desktop: %s is an error notice with the payload's text", async (event, word, tab, code, shown) => {
    const backend = desktopRobots([{ id: "r1", nickname: "tandrell-050" }]);
    const { page, shell } = await h.newPage({ scenario: backend.scenario });
    await page.goto(`${h.server.url}/desktop/robot/?id=r1`);
    await page.getByRole("button", { name: "Back" }).waitFor();
    if (tab) await page.getByRole("tab", { name: tab, exact: true }).click();
    await waitFor(async () => (await shell.listeners(event)) >= 1, "the shutdown listener");
    await shell.fire(event, { exit_code: code, message: `${word} process died unexpectedly`, nickname: "tandrell-050" });
    await errorToast(page, shown);
    expect(await page.locator(".pelmor-toast-success").count()).toBe(0);
    // The cause stays beside the run's controls after the notice has gone.
    if (tab) await page.getByTestId("run-end-alert").getByText(shown).waitFor();
    await page.close();
  });
});

describe("failures name their cause", () => {
  it("kiosk: a start with no runtime says so once, in plain words, and the status says nothing ran", async () => {
    const cause = "Project root not found. Expected modules/lerobot-pelmor in one of: [/opt/pelmor]. Set TANDRELL_PROJECT_ROOT to override.";
    const { page } = await openKiosk({ ...kioskHostScenario({ active: false }), start_kiosk_host: { error: cause } });
    await page.getByRole("button", { name: "Start Robot" }).click();
    await page.getByTestId("run-end-alert").getByText("The robot runtime is not installed, so the robot did not start. Set it up on the Setup page.", { exact: true }).waitFor();
    expect(await page.getByTestId("host-status").textContent()).toBe("Stopped");
    expect(await page.locator(".Toastify__toast", { hasText: "Failed to start robot" }).count()).toBe(0);
    expect(await page.locator("body").innerText()).not.toMatch(/TANDRELL_PROJECT_ROOT|Project root not found/);
    await page.close();
  });

  it.each([
    ["a missing host program", "Failed to start kiosk host process: No such file or directory (os error 2). Command: [\"/opt/pelmor/.venv/bin/tandrell-host\"]"],
  ])("kiosk: a start refused for %s shows the back end's text under the fixed title", async (_name, cause) => {
    const { page } = await openKiosk({ ...kioskHostScenario({ active: false }), start_kiosk_host: { error: cause } });
    await page.getByRole("button", { name: "Start Robot" }).click();
    const t = toast(page, "Failed to start robot. Check connection and try again.");
    await t.waitFor();
    await t.getByText(cause).waitFor();
    await page.getByTestId("run-end-alert").getByText(cause, { exact: false }).waitFor();
    await page.close();
  });

  it("kiosk: the robot log shows the back end's own lines of a start, but not another robot's", async () => {
    const state = { active: false };
    let opened: Page | null = null;
    const { page, shell } = await openKiosk({
      ...kioskHostScenario(state),
      start_kiosk_host: async () => {
        // The panel listens while the start is out.
        await opened!.getByTestId("robot-log-state").getByText("Live").waitFor();
        await shell.fire("kiosk-host-log", "Launching kiosk host command: /opt/pelmor/.venv/bin/tandrell-host");
        await shell.fire("kiosk-host-log", "[[other] HOST] waiting for commands");
        await shell.fire("kiosk-host-log", "Failed to spawn host process: No such file or directory (os error 2)");
        throw new CommandError("Failed to start kiosk host process: No such file or directory (os error 2)");
      },
    });
    opened = page;
    await page.getByRole("button", { name: "Start Robot" }).click();
    await page.getByRole("button", { name: "Show" }).click();
    const lines = page.getByTestId("robot-log-lines");
    await lines.getByText("Failed to spawn host process: No such file or directory (os error 2)").waitFor();
    await lines.getByText("Launching kiosk host command: /opt/pelmor/.venv/bin/tandrell-host").waitFor();
    expect(await lines.getByText("[[other] HOST] waiting for commands").count()).toBe(0);
    await page.close();
  });

  it("kiosk: a failed calibration shows the tool's words under the fixed title", async () => {
    const { page } = await openKiosk({
      ...kioskHostScenario({ active: false, calibrated: false }),
      get_log_tail_all: { value: [] },
      remote_auto_calibrate: { error: "Python script failed: No module named 'lerobot'" },
    });
    await page.getByRole("button", { name: "Auto calibrate" }).click();
    const t = toast(page, "Calibration error. See logs for details.");
    await t.waitFor();
    await t.getByText("Python script failed: No module named 'lerobot'").waitFor();
    await page.close();
  });

  it("desktop: without a runtime every start button is disabled, says why and leads to the setup page", async () => {
    const backend = desktopRobots([{ id: "r1", nickname: "tandrell-050" }]);
    const { page, shell } = await h.newPage({
      scenario: { ...backend.scenario, setup_check: { value: { installed: false, missing: ["modules/lerobot-pelmor"] } } },
    });
    await page.goto(`${h.server.url}/desktop/robot/?id=r1`);
    await page.getByRole("button", { name: "Back" }).waitFor();
    for (const [tab, button] of [
      ["Teleoperation", "control-button"],
      ["Record Data", "control-button"],
      ["Replay", "replay-button"],
    ]) {
      await page.getByRole("tab", { name: tab, exact: true }).click();
      await page.getByTestId("runtime-missing-start").waitFor();
      await waitFor(() => page.getByTestId(button).isDisabled(), `${tab}: the disabled start`);
    }
    for (const cmd of ["start_remote_teleop", "start_remote_record", "start_remote_replay"]) expect(shell.callsOf(cmd)).toHaveLength(0);
    await page.getByTestId("runtime-missing-start").getByRole("button", { name: "Open Desktop Setup" }).click();
    await page.waitForURL((u) => u.pathname === "/desktop/setup/");
    await page.close();
  });
});

describe("the calibration log panel", () => {
  const before = ["old line 1", "old line 2", "[tandrell] calibration of a former run"];

  it("kiosk: reads a baseline before calibrating and shows only the run's lines, with Hide, Show and Clear Logs", async () => {
    let tail = [...before];
    let finish: (v: unknown) => void = () => undefined;
    const { page, shell } = await openKiosk({
      ...kioskHostScenario({ active: false, calibrated: false }),
      get_log_tail_all: () => tail,
      clear_log_dir: () => {
        tail = [];
        return null;
      },
      remote_auto_calibrate: () => new Promise((resolve) => (finish = resolve)),
    });
    const panel = page.getByTestId("calibration-debug-logs");
    await panel.getByText("Calibration Debug Logs").waitFor();
    await panel.getByText("Run calibration to start a fresh log session.").waitFor();
    await panel.getByText("Run auto calibrate or full calibrate to capture logs for this session.").waitFor();
    expect(shell.callsOf("get_log_tail_all")).toHaveLength(0);

    await page.getByRole("button", { name: "Full Calibrate" }).click();
    await waitFor(() => shell.callsOf("remote_auto_calibrate").length === 1, "the calibration call");
    // The baseline is read first, with the panel's sizes.
    const first = shell.calls.findIndex((c) => c.cmd === "get_log_tail_all");
    expect(first).toBeGreaterThanOrEqual(0);
    expect(first).toBeLessThan(shell.calls.findIndex((c) => c.cmd === "remote_auto_calibrate"));
    expect(shell.callsOf("get_log_tail_all")[0].args).toEqual({ maxLines: 400, maxLinesPerFile: 200 });
    expect(shell.callsOf("remote_auto_calibrate")[0].args).toEqual({ config: { nickname: "tandrell", robot_type: "tandrell", full_reset: true } });
    await panel.getByText("Logs captured for the current calibration run.").waitFor();
    await panel.getByText("Current Calibration Logs").waitFor();
    await panel.getByText("Waiting for calibration output...").waitFor();

    // Lines written while the tool runs show up without a reload; the baseline's do not.
    tail = [...before, "[tandrell] Move the left arm to the middle of its range", "[tandrell] motor 3 port /dev/ttyACM0"];
    await panel.getByText("[tandrell] motor 3 port /dev/ttyACM0").waitFor();
    await panel.getByText("2 lines").waitFor();
    expect(await panel.getByText("[tandrell] calibration of a former run").count()).toBe(0);

    await panel.getByRole("button", { name: "Hide" }).click();
    expect(await panel.getByText("Current Calibration Logs").count()).toBe(0);
    await panel.getByRole("button", { name: "Show" }).click();
    await panel.getByText("Current Calibration Logs").waitFor();

    // Clearing deletes every log file: it asks first, and Cancel deletes nothing.
    await panel.getByRole("button", { name: "Clear Logs" }).click();
    await page.getByRole("button", { name: "Cancel" }).click();
    expect(shell.callsOf("clear_log_dir")).toHaveLength(0);
    await panel.getByRole("button", { name: "Clear Logs" }).click();
    await page.getByRole("button", { name: "Delete All Logs" }).click();
    await toast(page, "Calibration logs cleared.").waitFor();
    expect(shell.callsOf("clear_log_dir")).toHaveLength(1);
    await panel.getByText("Waiting for calibration output...").waitFor();
    finish(null);
    await toast(page, "Full Calibrate completed successfully!").waitFor();
    await page.close();
  });

  it("kiosk: a failed clear says why in the panel and as a notice", async () => {
    const { page } = await openKiosk({
      ...kioskHostScenario({ active: false, calibrated: false }),
      get_log_tail_all: { value: [] },
      clear_log_dir: { error: "Failed to clear log directory: Permission denied (os error 13)" },
      remote_auto_calibrate: { error: "calibration tool exited with code 1" },
    });
    await page.getByRole("button", { name: "Auto calibrate" }).click();
    const panel = page.getByTestId("calibration-debug-logs");
    await panel.getByText("No calibration log lines were captured for this run.").waitFor();
    await panel.getByRole("button", { name: "Clear Logs" }).click();
    await page.getByRole("button", { name: "Delete All Logs" }).click();
    const text = "Failed to clear logs: Failed to clear log directory: Permission denied (os error 13)";
    await panel.getByText(text).waitFor();
    await errorToast(page, text);
    await page.close();
  });

  it("desktop: the Setup tab uses the same panel", async () => {
    const backend = desktopRobots([{ id: "r1", nickname: "tandrell-050" }]);
    let tail = ["before"];
    const { page } = await h.newPage({
      scenario: {
        ...backend.scenario,
        get_log_tail_all: () => tail,
        desktop_auto_calibrate_teleoperator: () => {
          tail = ["before", "[tandrell-050] teleoperator calibration done"];
          throw new CommandError("Failed to open port /dev/ttyACM0: Permission denied");
        },
      },
    });
    await page.goto(`${h.server.url}/desktop/robot/?id=r1`);
    await page.getByRole("tab", { name: "Setup", exact: true }).click();
    await page.getByRole("button", { name: /^Calibration/ }).click();
    const panel = page.getByTestId("calibration-debug-logs");
    await panel.getByText("Calibration Debug Logs").waitFor();
    await page.getByRole("button", { name: "Calibrate Teleoperator" }).click();
    const t = toast(page, "Calibration error. See logs for details.");
    await t.waitFor();
    await t.getByText("Failed to open port /dev/ttyACM0: Permission denied").waitFor();
    await panel.getByText("[tandrell-050] teleoperator calibration done").waitFor();
    expect(await panel.getByText("before", { exact: true }).count()).toBe(0);
    await page.close();
  });

  it("desktop: a running teleoperator calibration can be cancelled, and the cancel is no failure", async () => {
    const backend = desktopRobots([{ id: "r1", nickname: "tandrell-050" }]);
    let endCalibration: (() => void) | null = null;
    const { page, shell } = await h.newPage({
      scenario: {
        ...backend.scenario,
        get_log_tail_all: () => [],
        desktop_auto_calibrate_teleoperator: () =>
          new Promise((_, reject) => {
            endCalibration = () => reject(new CommandError("Calibration was cancelled before it finished"));
          }),
        stop_calibration: () => {
          endCalibration?.();
          return "Calibration stopped for tandrell-050";
        },
      },
    });
    await page.goto(`${h.server.url}/desktop/robot/?id=r1`);
    await page.getByRole("tab", { name: "Setup", exact: true }).click();
    await page.getByRole("button", { name: /^Calibration/ }).click();
    await page.getByRole("button", { name: "Calibrate Teleoperator" }).click();
    await page.getByText("Calibrating...").waitFor();
    await page.getByRole("button", { name: "Cancel", exact: true }).click();
    await toast(page, "Teleoperator calibration cancelled.").waitFor();
    expect(shell.callsOf("stop_calibration").map((c) => c.args)).toEqual([{ nickname: "tandrell-050" }]);
    await page.getByRole("button", { name: "Calibrate Teleoperator" }).waitFor();
    expect(await page.getByRole("button", { name: "Cancel", exact: true }).count()).toBe(0);
    expect(await page.getByText("Calibration error. See logs for details.").count()).toBe(0);
    await page.close();
  });
});

describe("the robot list from the keyboard", () => {
  it("the Add LAN Robot dialog takes focus, keeps Tab inside, submits on Enter and gives focus back", async () => {
    const backend = desktopRobots([]);
    const { page, shell } = await h.newPage({ scenario: backend.scenario });
    await page.goto(`${h.server.url}/desktop/robot/`);
    const opener = page.getByRole("button", { name: "Add Manually" }).first();
    await opener.click();
    const dialog = page.getByRole("dialog", { name: "Add LAN Robot" });
    await dialog.waitFor();
    await waitFor(() => page.evaluate(() => (document.activeElement as HTMLInputElement | null)?.placeholder === "tandrell-001"), "focus in the first field");
    // Tab round the dialog twice: focus never leaves it.
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press(i % 3 === 2 ? "Shift+Tab" : "Tab");
      expect(await page.evaluate(() => !!document.activeElement?.closest("[role=dialog]"))).toBe(true);
    }
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    expect(await page.evaluate(() => document.activeElement?.textContent?.trim())).toBe("Add Manually");

    await page.keyboard.press("Enter");
    await dialog.waitFor();
    await page.getByPlaceholder("192.168.1.50").fill("192.168.1.60");
    await page.getByPlaceholder("192.168.1.50").press("Enter");
    await toast(page, "LAN robot added. You can teleoperate it from this desktop now.").waitFor();
    expect(shell.callsOf("add_owned_robot")[0].args).toEqual({ request: { robot_id: "tmpl-1", nickname: "tandrell-001" } });
    await dialog.waitFor({ state: "detached" });
    await page.close();
  });

  it.each([
    ["Discover", "Discover Robots on This LAN"],
    ["How Setup Works", "How Desktop Robot Setup Works"],
  ])("the %s dialog takes focus and closes on Escape", async (button, title) => {
    const backend = desktopRobots([]);
    const { page } = await h.newPage({ scenario: { ...backend.scenario, discover_lan_robots: { value: FOUND_50 } } });
    await page.goto(`${h.server.url}/desktop/robot/`);
    await page.getByRole("button", { name: button, exact: true }).click();
    const dialog = page.getByRole("dialog", { name: title });
    await dialog.waitFor();
    await waitFor(() => page.evaluate(() => !!document.activeElement?.closest("[role=dialog]")), "focus inside the dialog");
    if (button === "Discover") await dialog.getByRole("button", { name: "Add Robot" }).waitFor();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    expect(await page.evaluate(() => document.activeElement?.textContent?.trim())).toBe(button);
    await page.close();
  });

  it("the kiosk Wi-Fi dialog takes focus, keeps Tab inside, lets the on-screen keyboard over it be, and Escape gives focus back", async () => {
    const { page } = await h.newPage({
      scenario: {
        get_app_mode: { value: true },
        scan_wifi_networks: { value: [{ ssid: "Lab", signal_strength: 70, security: "WPA2" }] },
        get_current_wifi_connection: { value: null },
      },
    });
    await page.setViewportSize({ width: 1024, height: 600 });
    await page.goto(`${h.server.url}/kiosk/`);
    const opener = page.getByLabel("WiFi Settings");
    await opener.focus();
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog", { name: "Wi-Fi" });
    await dialog.getByText("Lab").first().waitFor();
    await waitFor(() => page.evaluate(() => !!document.activeElement?.closest("[role=dialog][aria-labelledby=wifi-dialog-title]")), "focus inside the dialog");
    const insideWifi = () => page.evaluate(() => !!document.activeElement?.closest("[aria-labelledby=wifi-dialog-title]"));
    for (let i = 0; i < 20; i++) {
      await page.keyboard.press(i % 4 === 3 ? "Shift+Tab" : "Tab");
      expect(await insideWifi()).toBe(true);
    }
    // The password opens the on-screen keyboard over the dialog, named for the field it types into.
    await dialog.getByText("Lab").first().click();
    await dialog.getByPlaceholder("Enter WiFi password").click();
    const keyboard = page.getByRole("dialog", { name: "On-screen keyboard" });
    await keyboard.getByRole("textbox", { name: "Password" }).waitFor();
    await keyboard.getByRole("button", { name: "Close keyboard", exact: true }).click();
    await keyboard.waitFor({ state: "detached" });
    await dialog.waitFor();

    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? "")).toMatch(/WiFi Settings$/);
    await page.close();
  });

  it("each card's settings button names its robot", async () => {
    const backend = desktopRobots([
      { id: "r1", nickname: "lab-bot" },
      { id: "r2", nickname: "shop-bot" },
    ]);
    const { page } = await h.newPage({ scenario: backend.scenario });
    await page.goto(`${h.server.url}/desktop/robot/`);
    await page.getByRole("button", { name: "Robot settings: lab-bot", exact: true }).waitFor();
    await page.getByRole("button", { name: "Robot settings: shop-bot", exact: true }).click();
    await page.getByRole("menuitem", { name: "Remove" }).waitFor();
    await page.close();
  });

  it("a robot seen online is still shown online when the list opens again, before the next scan answers", async () => {
    const backend = desktopRobots([{ id: "r1", nickname: "tandrell-050" }]);
    let slow = false;
    let answerScan: () => void = () => undefined;
    const scanHeld = new Promise<void>((r) => (answerScan = r));
    const { page, shell } = await h.newPage({
      scenario: {
        ...backend.scenario,
        discover_lan_robots: async () => {
          if (slow) await scanHeld;
          return FOUND_50;
        },
      },
    });
    await page.goto(`${h.server.url}/desktop/robot/`);
    const state = page.getByTestId("robot-card").getByTestId("robot-reachability");
    await state.getByText("Online").waitFor();
    slow = true;
    // Every text the card's reachability shows from the next load on.
    await page.addInitScript(() => {
      const seen: string[] = [];
      (window as unknown as { __reachability: string[] }).__reachability = seen;
      new MutationObserver(() => {
        const el = document.querySelector('[data-testid="robot-card"] [data-testid="robot-reachability"]');
        const text = (el?.textContent ?? "").trim();
        if (el && seen.at(-1) !== text) seen.push(text);
      }).observe(document, { subtree: true, childList: true, characterData: true });
    });
    const scans = shell.callsOf("discover_lan_robots").length;
    // A fresh page load: the list opens again while the scan is held.
    await page.reload();
    await page.getByTestId("robot-card").waitFor();
    await waitFor(() => shell.callsOf("discover_lan_robots").length > scans, "the new load's scan");
    await state.getByText("Online").waitFor();
    await settleFrames(page);
    // Whatever showed while the scan was out came from the last scan.
    const seen = await page.evaluate(() => (window as unknown as { __reachability: string[] }).__reachability);
    answerScan();
    expect(seen).not.toContain("Offline");
    expect(seen.at(-1)).toBe("Online");
    await page.close();
  });

  it("a robot never scanned before is checked, not called offline, while the first scan runs", async () => {
    const backend = desktopRobots([{ id: "r1", nickname: "tandrell-050" }]);
    let answerScan: () => void = () => undefined;
    const scanHeld = new Promise<void>((r) => (answerScan = r));
    const { page } = await h.newPage({
      scenario: {
        ...backend.scenario,
        discover_lan_robots: async () => {
          await scanHeld;
          return FOUND_50;
        },
      },
    });
    await page.goto(`${h.server.url}/desktop/robot/`);
    const state = page.getByTestId("robot-card").getByTestId("robot-reachability");
    await state.getByText("Checking LAN...").waitFor();
    answerScan();
    await state.getByText("Online").waitFor();
    await page.close();
  });
});
