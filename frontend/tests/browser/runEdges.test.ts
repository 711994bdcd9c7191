// The edges of a run's life told as they are: a start that fails is a red alert that stays with its
// cause (never a success), an error never waits behind information, a run's log outlives the tab
// that showed it, and a recording ended by force says so.
import type { Page } from "playwright-core";
import { describe, expect, it, onTestFinished } from "vitest";
import { CommandError, waitFor, type FakeShell, type Scenario, type Harness, harnessForFile } from "../support/browser";
import { holdNotices, shownNotices, watchText } from "../support/notices";
import { CONFIG, NO_MODELS, kioskHostScenario, openKioskRobot, robotBackend as listedRobots, toast, controlButton, controlButtonText, openWorkspace, startRecording, stoppingRecording } from "../support/robotFixtures";

const h = harnessForFile();

const KIOSK_SCREEN = { width: 800, height: 480 };
const SERIAL_LINE = "[[tandrell] HOST-ERR] SerialException: could not open port /dev/robotLeftArm: [Errno 2] No such file or directory";
const ARMS = "Arms not connected. Check USB/data cables and arm power.";
const NO_HOST = "No kiosk host process found for nickname: tandrell";

const openKiosk = (scenario: Scenario) => openKioskRobot(h, scenario, KIOSK_SCREEN);


function desktopBackend() {
  const backend = listedRobots([{ id: "r1", nickname: "tandrell-050", config: CONFIG }]);
  backend.scenario.discover_replay_datasets = { value: [] };
  backend.scenario.get_ai_models_paginated = { value: NO_MODELS };
  return backend;
}


describe("a start that fails", () => {
  it.each([
    // The host still runs when the page stops it: the stop reports itself a success.
    ["the page's own stop ends the failed host", "stop-success", ""],
    // The host is gone before the page's stop: its exit is reported as its end.
    ["the failed host exits before the page's stop", "exit", " (exit code 1)"],
    // Its exit was taken in before the page's stop came: the stop finds no host.
    ["the page's own stop finds the failed host gone", "gone", " (exit code 1)"],
    // The same, with the stop's event reaching the page only after the stop's answer.
    ["the page's own stop is answered before its event says the host is gone", "gone-late", " (exit code 1)"],
  ])("kiosk: %s, and the failure stays red with its cause, never a success", async (_name, order, detail) => {
    const state = { active: false };
    let shell!: FakeShell;
    let late: Promise<unknown> | undefined;
    const opened = await openKiosk({
      ...kioskHostScenario(state),
      stop_kiosk_host: async () => {
        state.active = false;
        if (order === "stop-success") await shell.fire("kiosk-host-stop-success", { exit_code: null, message: "Robot stopped successfully", nickname: "tandrell", pid: 42 });
        if (order === "gone") {
          await shell.fire("kiosk-host-stop-error", { error: `${NO_HOST} (and no external tandrell-host found)`, nickname: "tandrell" });
          throw new CommandError(NO_HOST);
        }
        if (order === "gone-late") {
          late = new Promise((r) => setTimeout(r, 0)).then(() =>
            shell.fire("kiosk-host-stop-error", { error: `${NO_HOST} (and no external tandrell-host found)`, nickname: "tandrell" }),
          );
          throw new CommandError(NO_HOST);
        }
        return "Robot stopping for nickname: tandrell";
      },
    });
    shell = opened.shell;
    const page = opened.page;
    await page.getByRole("button", { name: "Start Robot" }).waitFor();
    const letGo = await holdNotices(page);
    const successShown = await watchText(page, "Robot stopped successfully");
    const noHostShown = await watchText(page, NO_HOST);
    await page.getByRole("button", { name: "Start Robot" }).click();
    await toast(page, "Robot is starting...").waitFor();
    await shell.fire("kiosk-host-start-success", { message: "Kiosk host started successfully", nickname: "tandrell", pid: 42 });
    if (order === "exit" || order === "gone" || order === "gone-late") {
      await shell.fire("kiosk-host-log", SERIAL_LINE);
      state.active = false;
      await shell.fire("kiosk-host-stop-error", { exit_code: 1, error: "Robot process died unexpectedly", nickname: "tandrell" });
    } else {
      await shell.fire("kiosk-host-log", SERIAL_LINE);
    }
    // The error takes the starting notice's single place at once: one notice in the top bar.
    await waitFor(async () => (await shownNotices(page)).some((n) => n.kind === "error" && n.text === ARMS), "the error notice");
    expect(await shownNotices(page)).toEqual([{ kind: "error", text: ARMS }]);
    await letGo();

    const alert = page.getByTestId("run-end-alert");
    await alert.getByText(`Robot failed to start: SerialException: could not open port /dev/robotLeftArm: [Errno 2] No such file or directory${detail}`).waitFor();
    await page.getByTestId("host-status").getByText("Failed").waitFor();
    await waitFor(() => shell.callsOf("stop_kiosk_host").length === 1, "the page's own stop");
    await waitFor(() => order !== "gone-late" || late !== undefined, "the stop's late event sent");
    await late;
    // Settled: the clean-up is over and every notice has closed; the cause is still on screen.
    await page.getByRole("button", { name: "Start Robot" }).waitFor();
    await waitFor(async () => (await shownNotices(page)).length === 0, "every notice closed", 15_000);
    await alert.getByText("could not open port /dev/robotLeftArm", { exact: false }).waitFor();
    await page.getByTestId("host-status").getByText("Failed").waitFor();
    expect(await successShown()).toBe(false);
    expect(await noHostShown()).toBe(false);
    // It stays across a visit to the calibration view.
    await page.getByRole("button", { name: "Calibration", exact: true }).click();
    await page.getByRole("button", { name: "Back to Control" }).click();
    await alert.getByText("could not open port /dev/robotLeftArm", { exact: false }).waitFor();
    await page.getByTestId("host-status").getByText("Failed").waitFor();

    // The next start clears the failure.
    await page.getByRole("button", { name: "Start Robot" }).click();
    await waitFor(async () => (await alert.count()) === 0, "the alert gone on a new start");
    await page.close();
  });

  it("kiosk: a host that ends before it is ready, with no line to read, is a failed start", async () => {
    const state = { active: false };
    const { page, shell } = await openKiosk(kioskHostScenario(state));
    await page.getByRole("button", { name: "Start Robot" }).click();
    await shell.fire("kiosk-host-start-success", { message: "Kiosk host started successfully", nickname: "tandrell", pid: 42 });
    state.active = false;
    await shell.fire("kiosk-host-stop-error", { exit_code: 1, error: "Robot process died unexpectedly", nickname: "tandrell" });
    await page.getByTestId("run-end-alert").getByText("Robot process died unexpectedly (exit code 1)").waitFor();
    await page.getByTestId("host-status").getByText("Failed").waitFor();
    expect(await shownNotices(page)).toEqual([{ kind: "error", text: "Robot process died unexpectedly (exit code 1)" }]);
    await page.close();
  });

  it.each([
    ["refused by the back end", "start-error"],
    ["ended within its first second", "early-exit"],
  ])("kiosk: a manual-drive bridge %s is a failed start with its cause", async (_name, how) => {
    const state = { active: true };
    const cause = how === "start-error" ? "Manual drive bridge exited immediately after start. Check logs at /tmp/manual.log" : "Manual drive bridge process exited unexpectedly";
    const { page, shell } = await openKiosk({
      ...kioskHostScenario(state),
      ...(how === "start-error" ? { start_kiosk_manual_drive: { error: cause } } : {}),
    });
    await page.getByTestId("host-status").getByText("Running").waitFor();
    await page.getByRole("button", { name: "Start Manual Control" }).click();
    if (how === "early-exit") {
      await page.getByTestId("manual-drive-status").getByText("Ready").waitFor();
      await shell.fire("kiosk-manual-drive-shutdown", { exit_code: 1, message: cause, nickname: "tandrell" });
    }
    const shown = how === "early-exit" ? `Manual control failed to start: ${cause} (exit code 1)` : `Manual control failed to start: ${cause}`;
    await page.getByTestId("run-end-alert").getByText(shown).waitFor();
    await page.getByTestId("manual-drive-status").getByText("Failed").waitFor();
    expect(await page.locator(".pelmor-toast-success").count()).toBe(0);
    // A new start clears it.
    shell.set("start_kiosk_manual_drive", { value: "Manual drive bridge started for nickname: tandrell" });
    await page.getByRole("button", { name: "Start Manual Control" }).click();
    await page.getByTestId("manual-drive-status").getByText("Ready").waitFor();
    expect(await page.getByTestId("run-end-alert").count()).toBe(0);
    await page.close();
  });

  it.each([
    ["Teleoperation", "start_remote_teleop", "teleop-process-shutdown", "Teleop", "Start Control"],
    ["Record Data", "start_remote_record", "record-process-shutdown", "Record", "Start Recording"],
  ])("desktop: %s whose program exits non-zero in its first second reads failed, with its cause", async (tab, command, event, word, startLabel) => {
    const backend = desktopBackend();
    const { page, shell } = await openWorkspace(h, { ...backend.scenario, [command]: { value: "started" } }, tab);
    await waitFor(async () => (await controlButtonText(page)) === startLabel, "the start button");
    await controlButton(page).click();
    await waitFor(() => shell.callsOf(command).length === 1, "the start call");
    await shell.fire(event, { exit_code: 1, message: `${word} process died unexpectedly`, nickname: "tandrell-050" });
    const status = page.getByTestId("run-status");
    await waitFor(async () => (await status.getAttribute("data-state")) === "failed", "the failed state");
    expect(((await status.textContent()) ?? "").trim()).toBe("Failed");
    await page.getByTestId("run-end-alert").getByText(`process failed: ${word} process died unexpectedly`, { exact: false }).waitFor();
    expect(await page.locator(".pelmor-toast-success").count()).toBe(0);
    await page.close();
  });

  it("desktop: a start the back end refuses stays beside the controls as a failed start", async () => {
    const backend = desktopBackend();
    const { page } = await openWorkspace(h, { ...backend.scenario, start_remote_teleop: { error: "Teleop requires a reachable robot host." } });
    await waitFor(async () => (await controlButtonText(page)) === "Start Control", "the start button");
    await controlButton(page).click();
    await page.getByTestId("run-end-alert").getByText("Error: Teleop requires a reachable robot host.").waitFor();
    await waitFor(async () => (await page.getByTestId("run-status").getAttribute("data-state")) === "failed", "the failed state");
    await page.close();
  });
});

describe("an error never waits behind information", () => {
  it("desktop: an error goes before a showing calm notice", async () => {
    const backend = desktopBackend();
    const { page, shell } = await openWorkspace(h, { ...backend.scenario, start_remote_teleop: { value: "started" } });
    await waitFor(async () => (await controlButtonText(page)) === "Start Control", "the start button");
    await controlButton(page).click();
    await waitFor(() => shell.callsOf("start_remote_teleop").length === 1, "the start call");
    await shell.fire("teleop-log", "[tandrell-050] Teleop ready: control loop is running.");
    await toast(page, "Teleop is ready.").waitFor();
    await shell.fire("teleop-process-shutdown", { exit_code: 1, message: "Teleop process died unexpectedly", nickname: "tandrell-050" });
    await toast(page, "Teleop process failed: Teleop process died unexpectedly").waitFor();
    expect((await shownNotices(page))[0]).toEqual({ kind: "error", text: "Teleop process failed: Teleop process died unexpectedly" });
    await page.close();
  });

  it("kiosk: an error takes the place of a showing success notice at once", async () => {
    const state = { active: false };
    const { page, shell } = await openKiosk(kioskHostScenario(state));
    await page.getByRole("button", { name: "Start Robot" }).click();
    await shell.fire("kiosk-host-start-success", { message: "Kiosk host started successfully", nickname: "tandrell", pid: 42 });
    state.active = true;
    await shell.fire("kiosk-host-log", "[[tandrell] HOST] waiting for commands");
    await waitFor(async () => (await shownNotices(page)).some((n) => n.kind === "success"), "the started notice");
    await holdNotices(page);
    // The host dies: its error takes the success notice's place at once.
    state.active = false;
    await shell.fire("kiosk-host-stop-success", { exit_code: 1, message: "Robot process died unexpectedly", nickname: "tandrell" });
    await waitFor(async () => (await shownNotices(page)).some((n) => n.kind === "error"), "the error notice");
    expect(await shownNotices(page)).toEqual([{ kind: "error", text: "Robot process died unexpectedly (exit code 1)" }]);
    await page.close();
  });

  it("kiosk: an error that takes a notice's place while that one still slides in closes on its own", async () => {
    const { page } = await openKiosk({
      ...kioskHostScenario({ active: false }),
      start_kiosk_host: { error: "Failed to start kiosk host process: No such file or directory (os error 2)" },
    });
    // A slow kiosk computer: the start's error comes while the starting notice still slides in. The
    // page goes back to the pool afterwards, so it gets its speed back whatever the outcome.
    const cdp = await page.context().newCDPSession(page);
    onTestFinished(async () => {
      await cdp.send("Emulation.setCPUThrottlingRate", { rate: 1 }).catch(() => undefined);
      await cdp.detach().catch(() => undefined);
    });
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: 20 });
    await page.getByRole("button", { name: "Start Robot" }).click();
    await waitFor(async () => (await shownNotices(page)).some((n) => n.kind === "error"), "the error notice");
    await waitFor(async () => (await page.locator(".Toastify__toast").count()) === 0, "the error notice to close", 20_000);
    await page.close();
  });
});

describe("a run's log outlives the tab that showed it", () => {
  it("desktop: the teleop log survives switching tabs and back, and makes way for the next run", async () => {
    const backend = desktopBackend();
    const { page, shell } = await openWorkspace(h, { ...backend.scenario, start_remote_teleop: { value: "started" }, stop_remote_teleop: { value: "stopped" } });
    await waitFor(async () => (await controlButtonText(page)) === "Start Control", "the start button");
    await controlButton(page).click();
    await waitFor(() => shell.callsOf("start_remote_teleop").length === 1, "the start call");
    await shell.fire("teleop-log", "[tandrell-050] Teleop ready: control loop is running.");
    await shell.fire("teleop-log", "[tandrell-050] WARNING arm 2 warm");
    const logs = page.getByTestId("robot-logs-teleoperation");
    await logs.getByText("[tandrell-050] WARNING arm 2 warm").waitFor();

    // A line that comes while another tab shows is there on coming back.
    await page.getByRole("tab", { name: "Replay", exact: true }).click();
    await page.getByTestId("robot-logs-replay").waitFor();
    await shell.fire("teleop-log", "[tandrell-050] ERROR arm 3 lost torque");
    await page.getByRole("tab", { name: "Teleoperation", exact: true }).click();
    await logs.getByText("[tandrell-050] WARNING arm 2 warm").waitFor();
    await logs.getByText("[tandrell-050] ERROR arm 3 lost torque").waitFor();

    // Stopped, and the tab left and opened again: the last run's log is still there to read.
    await waitFor(async () => (await controlButtonText(page)) === "Stop Control", "the stop button");
    await controlButton(page).click();
    await waitFor(async () => (await controlButtonText(page)) === "Start Control", "the start button again");
    await page.getByRole("tab", { name: "Record Data", exact: true }).click();
    await page.getByRole("tab", { name: "Teleoperation", exact: true }).click();
    await logs.getByText("[tandrell-050] WARNING arm 2 warm").waitFor();

    // A new run of the kind starts a fresh log.
    await controlButton(page).click();
    await waitFor(() => shell.callsOf("start_remote_teleop").length === 2, "the second start");
    await waitFor(async () => (await logs.getByText("[tandrell-050] WARNING arm 2 warm").count()) === 0, "the last run's log gone");
    await page.close();
  });

  it("desktop: the notice of lines the page fell behind on shows in the run's log, in its place", async () => {
    const backend = desktopBackend();
    const { page, shell } = await openWorkspace(h, { ...backend.scenario, start_remote_teleop: { value: "started" }, stop_remote_teleop: { value: "stopped" } });
    await waitFor(async () => (await controlButtonText(page)) === "Start Control", "the start button");
    await controlButton(page).click();
    await waitFor(() => shell.callsOf("start_remote_teleop").length === 1, "the start call");
    const notice = "[tandrell-050] 4812 lines of output were not shown here because the page fell behind; the full output is in the log file /home/u/.local/share/com.pelmorstudio.desktop/logs/debug/teleop.log";
    await shell.fire("teleop-log", "[tandrell-050] step 1");
    await shell.fire("teleop-log", notice);
    await shell.fire("teleop-log", "[tandrell-050] step 4814");
    const logs = page.getByTestId("robot-logs-teleoperation");
    await logs.getByText("[tandrell-050] step 4814").waitFor();
    // Shown between the lines around the gap, as a warning, though its path holds a level's word.
    expect(await logs.getByTestId("log-line").allTextContents()).toEqual(["[tandrell-050] step 1", notice, "[tandrell-050] step 4814"]);
    expect(await logs.getByTestId("log-line").nth(1).getAttribute("data-level")).toBe("warning");
    await page.close();
  });

  it("kiosk: after a calibration the page shows Control, and going back shows that calibration's log", async () => {
    const state = { active: false, calibrated: false };
    let tail = ["old line"];
    const { page, shell } = await openKiosk({
      ...kioskHostScenario(state),
      get_log_tail_all: () => tail,
      remote_auto_calibrate: () => {
        tail = ["old line", "[tandrell] motor 3 calibrated"];
        state.calibrated = true;
        return null;
      },
    });
    await page.getByRole("button", { name: "Auto calibrate" }).click();
    await toast(page, "Auto calibrate completed successfully!").waitFor();
    await page.getByRole("button", { name: "Start Robot" }).waitFor();
    await page.getByRole("button", { name: "Calibration", exact: true }).click();
    const panel = page.getByTestId("calibration-debug-logs");
    await panel.getByText("[tandrell] motor 3 calibrated").waitFor();
    expect(await panel.getByText("Run calibration to start a fresh log session.").count()).toBe(0);
    expect(await panel.getByText("old line").count()).toBe(0);
    expect(shell.callsOf("remote_auto_calibrate")).toHaveLength(1);
    await page.close();
  });
});

describe("a recording ended by force", () => {
  const FORCED = "The recording did not finish saving in 30 s and was ended; the last episode may be incomplete.";

  it.each([
    ["while its tab shows", false],
    ["after its tab was left", true],
  ])("is a warning on the page %s, kept beside the recording's controls", async (_name, leave) => {
    const backend = desktopBackend();
    const { page, shell } = await stoppingRecording(h, backend.scenario);
    if (leave) await page.getByRole("tab", { name: "Teleoperation", exact: true }).click();
    await shell.fire("record-process-finalized", { forced: true, nickname: "tandrell-050" });
    const warning = toast(page, FORCED);
    await warning.waitFor();
    expect(await warning.getAttribute("class")).toContain("pelmor-toast-warning");
    if (leave) await page.getByRole("tab", { name: "Record Data", exact: true }).click();
    await waitFor(async () => (await controlButtonText(page)) === "Start Recording", "the start button again");
    const alert = page.getByTestId("run-end-alert");
    await alert.getByText(FORCED).waitFor();
    expect(await alert.getAttribute("data-tone")).toBe("warning");
    expect(await page.getByText("Recording stopped and saved.").count()).toBe(0);
    await page.close();
  });
});
