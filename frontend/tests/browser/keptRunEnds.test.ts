// A run that ends while the user looks elsewhere: its end is a notice on whatever page is open, and
// the run's page opened afterwards shows it as it would have live (the back end keeps it), failed
// until the next start or a dismissal. A drive bridge's end names its cause, and a result notice
// takes its own "…starting" notice's place at once; a robot's success never comes after its error.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { waitFor, type Scenario, type Harness, harnessForFile } from "../support/browser";
import { holdNotices, shownNotices, watchText } from "../support/notices";
import { CONFIG, desktopRobots, kioskHostScenario, openKioskRobot, openWorkspace, robotBackend, toast } from "../support/robotFixtures";
import type { KeptRunEnd } from "@/lib/records";

const h = harnessForFile();

const KIOSK_SCREEN = { width: 800, height: 480 };
const CAUSE = "OSError: [Errno 98] Address already in use: bridge port";
const HOST_DIED = "Robot process died unexpectedly (ended by signal 9)";


const kept = (over: Partial<KeptRunEnd>): KeptRunEnd => ({
  kind: "kiosk-host",
  nickname: "tandrell",
  how: "died",
  exitCode: null,
  signal: 9,
  reason: "ended by signal 9 (SIGKILL)",
  cause: CAUSE,
  message: "Robot process died unexpectedly",
  at: Date.now() - 4_000,
  ...over,
});

/** The back end's kept ends, by kind; dismissing one forgets it. */
function keptEnds(ends: Record<string, KeptRunEnd>): Scenario {
  return {
    get_run_end: (args) => ends[`${args?.kind}:${args?.nickname}`] ?? null,
    dismiss_run_end: (args) => {
      delete ends[`${args?.kind}:${args?.nickname}`];
      return null;
    },
  };
}

async function startHost(page: Page, shell: Awaited<ReturnType<typeof openKioskRobot>>["shell"]) {
  await page.getByRole("button", { name: "Start Robot" }).click();
  await waitFor(() => shell.callsOf("start_kiosk_host").length >= 1, "the start call");
  await shell.fire("kiosk-host-start-success", { message: "Kiosk host started successfully", nickname: "tandrell", pid: 42 });
  await shell.fire("kiosk-host-log", "[[tandrell] HOST] waiting for commands");
  await page.getByTestId("host-status").getByText("Running").waitFor();
}

describe("an end that comes while another page is open", () => {
  it.each([
    ["the host's death", "kiosk-host-stop-error", { error: "Robot process died unexpectedly: ended by signal 9 (SIGKILL)", exit_code: null, message: "Robot process died unexpectedly", nickname: "tandrell", reason: "ended by signal 9 (SIGKILL)", signal: 9 }, HOST_DIED],
    ["the drive bridge's end", "kiosk-manual-drive-shutdown", { exit_code: 1, message: "Manual drive bridge process exited unexpectedly", nickname: "tandrell", reason: "exited with code 1", signal: null }, "Manual drive bridge process exited unexpectedly (exit code 1)"],
  ])("kiosk: %s is a red notice on Home", async (_name, event, payload, shown) => {
    const { page, shell } = await h.newPage({ scenario: kioskHostScenario({ active: true }) });
    await page.setViewportSize(KIOSK_SCREEN);
    await page.goto(`${h.server.url}/kiosk/`);
    await page.locator('[data-kiosk-frame="true"]').waitFor();
    await waitFor(async () => (await shell.listeners(event)) > 0, "the frame listening");
    await shell.fire(event, payload);
    const notice = toast(page, shown);
    await notice.waitFor();
    expect(await notice.getAttribute("class")).toContain("pelmor-toast-error");
    await page.close();
  });

  it("kiosk: Robot opened after the host died shows the end with its cause, failed until dismissed", async () => {
    const ends = { "kiosk-host:tandrell": kept({}) };
    const { page, shell } = await openKioskRobot(h, { ...kioskHostScenario({ active: false }), ...keptEnds(ends) }, KIOSK_SCREEN);
    const alert = page.getByTestId("run-end-alert");
    await alert.getByText(HOST_DIED).waitFor();
    await alert.getByTestId("run-end-cause").getByText(CAUSE).waitFor();
    await page.getByTestId("host-status").getByText("Failed").waitFor();
    // Dismissed: gone here, and the back end is told so no page shows it again.
    await alert.getByRole("button", { name: "Dismiss" }).click();
    await page.getByTestId("host-status").getByText("Stopped").waitFor();
    expect(await page.getByTestId("run-end-alert").count()).toBe(0);
    expect(shell.callsOf("dismiss_run_end").map((c) => c.args)).toEqual([{ kind: "kiosk-host", nickname: "tandrell" }]);
    await page.close();
  });

  it("kiosk: a failed start kept by the back end reads as the start's failure; the next start clears it", async () => {
    const ends: Record<string, KeptRunEnd> = { "kiosk-host:tandrell": kept({ how: "failedStart", signal: null, reason: null, cause: "Failed to start kiosk host process: No such file or directory (os error 2)", message: "" }) };
    const state = { active: false };
    const { page, shell } = await openKioskRobot(h, { ...kioskHostScenario(state), ...keptEnds(ends) }, KIOSK_SCREEN);
    await page.getByTestId("run-end-alert").getByText("Failed to start kiosk host process: No such file or directory (os error 2)").waitFor();
    await page.getByTestId("host-status").getByText("Failed").waitFor();
    delete ends["kiosk-host:tandrell"];
    await startHost(page, shell);
    expect(await page.getByTestId("run-end-alert").count()).toBe(0);
    await page.close();
  });

  it("desktop: a run that dies while Settings is open is a notice there, and the robot page shows it failed with its cause", async () => {
    const backend = desktopRobots([{ id: "r1", nickname: "tandrell-050" }]);
    const settings = await h.newPage({ scenario: backend.scenario });
    await settings.page.goto(`${h.server.url}/desktop/settings/`);
    await waitFor(async () => (await settings.shell.listeners("teleop-process-shutdown")) > 0, "the shutdown listener");
    await settings.shell.fire("teleop-process-shutdown", { exit_code: null, message: "Teleop process died unexpectedly", nickname: "tandrell-050", reason: "ended by signal 9 (SIGKILL)", signal: 9 });
    await toast(settings.page, "Teleop process failed: Teleop process died unexpectedly (ended by signal 9 (SIGKILL))").waitFor();
    await settings.page.close();

    const ends = { "teleop:tandrell-050": kept({ kind: "teleop", nickname: "tandrell-050", message: "Teleop process died unexpectedly" }) };
    const { page } = await h.newPage({ scenario: { ...backend.scenario, ...keptEnds(ends) } });
    await page.goto(`${h.server.url}/desktop/robot/?id=r1`);
    const alert = page.getByTestId("run-end-alert");
    await alert.getByText("Teleop process failed: Teleop process died unexpectedly (ended by signal 9 (SIGKILL))").waitFor();
    await alert.getByTestId("run-end-cause").getByText(CAUSE).waitFor();
    await page.locator('[data-testid="run-status"][data-state="failed"]').waitFor();
    await page.close();
  });
});

describe("a model download that fails while another page is open", () => {
  it("desktop: Settings tells it in the back end's words", async () => {
    const { page, shell } = await h.newPage({ scenario: desktopRobots([]).scenario });
    await page.goto(`${h.server.url}/desktop/settings/`);
    await waitFor(async () => (await shell.listeners("ai-model-download-progress")) > 0, "the frame listening");
    const text = "Model download failed: disk full";
    await shell.fire("ai-model-download-progress", { running: false, status: "error", message: text, error: text, repoId: "owner/policy" });
    const notice = toast(page, text);
    await notice.waitFor();
    expect(await notice.getAttribute("class")).toContain("pelmor-toast-error");
    await page.close();
  });
});

describe("a calibration that ended while another page was open", () => {
  it("desktop: the calibration section shows its failure with the tool's own line, until dismissed", async () => {
    const backend = desktopRobots([{ id: "r1", nickname: "tandrell-050" }]);
    const ends: Record<string, KeptRunEnd> = {
      "calibration:tandrell-050": kept({ kind: "calibration", nickname: "tandrell-050", signal: null, reason: null, exitCode: 0, cause: "KeyError: 'id'", message: "Calibration command reported a Python exception: KeyError: 'id'" }),
    };
    const { page, shell } = await h.newPage({ scenario: { ...backend.scenario, ...keptEnds(ends), get_log_tail_all: { value: [] } } });
    await page.goto(`${h.server.url}/desktop/robot/?id=r1`);
    await page.getByRole("tab", { name: "Setup", exact: true }).click();
    await page.getByRole("button", { name: /^Calibration/ }).click();
    const alert = page.getByTestId("run-end-alert");
    await alert.getByText("Calibration error. See logs for details.").waitFor();
    await alert.getByTestId("run-end-cause").getByText("KeyError: 'id'").waitFor();
    await alert.getByRole("button", { name: "Dismiss" }).click();
    await waitFor(async () => (await page.getByTestId("run-end-alert").count()) === 0, "the alert gone");
    expect(shell.callsOf("dismiss_run_end").map((c) => c.args)).toEqual([{ kind: "calibration", nickname: "tandrell-050" }]);
    await page.close();
  });
});

describe("a kiosk calibration that ended while the Robot page was closed", () => {
  const CALIBRATION_FAILED = "Calibration error. See logs for details.";
  it.each([
    // Not calibrated yet: the page opens on calibration; the next start clears the end.
    ["a death", "start", false, { how: "died", exitCode: null, signal: 9, reason: "ended by signal 9 (SIGKILL)", cause: "SerialException: could not open port /dev/robotLeftArm", message: "Calibration process died unexpectedly" }],
    // Calibrated: the page would open on its controls, but opens on the calibration the end belongs to.
    ["a failed start", "dismiss", true, { how: "failedStart", exitCode: null, signal: null, reason: null, cause: "Failed to launch tandrell-calibrate: No such file or directory (os error 2)", message: "" }],
    ["a forced end", "dismiss", true, { how: "forced", exitCode: null, signal: 15, reason: "ended by signal 15 (SIGTERM)", cause: "Calibration did not finish in time", message: "Calibration was ended" }],
  ] as const)("kiosk: %s shows the red alert with its cause, failed until the %s clears it", async (_name, clearedBy, calibrated, over) => {
    const ends: Record<string, KeptRunEnd> = { "calibration:tandrell": kept({ kind: "calibration", ...over }) };
    const { page, shell } = await openKioskRobot(
      h,
      { ...kioskHostScenario({ active: false, calibrated }), ...keptEnds(ends), get_log_tail_all: { value: [] }, remote_auto_calibrate: { value: null } },
      KIOSK_SCREEN,
    );
    const card = page.locator('section[aria-label="Calibration"]');
    const alert = card.getByTestId("run-end-alert");
    await alert.getByText(CALIBRATION_FAILED).waitFor();
    await alert.getByTestId("run-end-cause").getByText(over.cause).waitFor();
    await card.getByTestId("calibration-status").getByText("Failed").waitFor();
    if (clearedBy === "dismiss") {
      await alert.getByRole("button", { name: "Dismiss" }).click();
      expect(shell.callsOf("dismiss_run_end").map((c) => c.args)).toEqual([{ kind: "calibration", nickname: "tandrell" }]);
    } else {
      // The back end forgets the end as the next calibration starts.
      delete ends["calibration:tandrell"];
      await card.getByRole("button", { name: "Auto calibrate" }).click();
      await toast(page, "Auto calibrate completed successfully!").waitFor();
      expect(shell.callsOf("dismiss_run_end")).toHaveLength(0);
    }
    await waitFor(async () => (await page.getByTestId("run-end-alert").count()) === 0, "the alert gone");
    expect(await page.getByTestId("calibration-status").count()).toBe(0);
    await page.close();
  });
});

describe("a desktop run that dies while its own panel is open", () => {
  const model = { id: "m1", name: "act-fold", model_path: "/models/act-fold", model_path_relative: "act-fold" };
  const dataset = { repoId: "pelmor-studio/tandrell", name: "tandrell", totalEpisodes: 1, totalFrames: 1200, createdAtMs: null };
  const clickStart = (label: string) => (page: Page) => page.getByRole("button", { name: label, exact: true }).click();
  it.each([
    ["teleop", "Teleoperation", "start_remote_teleop", clickStart("Start Control"), "teleop-log", "Teleop ready: control loop is running.", "teleop-process-shutdown", "Teleop", "Teleop"],
    ["record", "Record Data", "start_remote_record", clickStart("Start Recording"), "record-log", "Recording ready: capture loop is running.", "record-process-shutdown", "Record", "Recording"],
    ["replay", "Replay", "start_remote_replay", clickStart("Start Replay"), "replay-log", "Replay ready: action loop is running.", "replay-process-shutdown", "Replay", "Replay"],
    [
      "rollout",
      "Rollout",
      "start_remote_rollout",
      async (page: Page) => {
        if ((await page.getByTestId("selected-model-panel").count()) === 0) await page.getByText("act-fold", { exact: true }).click();
        await clickStart("Start Rollout")(page);
      },
      "rollout-log",
      "Rollout ready: control loop is running.",
      "rollout-process-shutdown",
      "Rollout",
      "Rollout",
    ],
  ] as const)("desktop: %s reads Failed with the alert until the next start", async (_kind, tab, command, start, logEvent, ready, event, word, name) => {
    const backend = robotBackend([{ id: "r1", nickname: "tandrell-050", config: CONFIG }]);
    const { page, shell } = await openWorkspace(
      h,
      {
        ...backend.scenario,
        discover_replay_datasets: { value: [dataset] },
        get_ai_models_paginated: { value: { data: [model], page: 1, page_size: 20, has_next: false } },
        [command]: { value: "started" },
      },
      tab,
    );
    const status = page.getByTestId("run-status");
    const state = () => status.getAttribute("data-state");
    await waitFor(async () => (await page.getByTestId("run-status").count()) > 0 || (await page.getByText("act-fold", { exact: true }).count()) > 0, "the panel");
    await start(page);
    await waitFor(() => shell.callsOf(command).length === 1, "the start call");
    await shell.fire(logEvent, `[tandrell-050] ${ready}`);
    await waitFor(async () => (await state()) === "running", "the running state");
    await shell.fire(event, { exit_code: null, message: `${word} process died unexpectedly`, nickname: "tandrell-050", reason: "ended by signal 9 (SIGKILL)", signal: 9 });
    const shown = `${name} process failed: ${word} process died unexpectedly (ended by signal 9 (SIGKILL))`;
    await page.getByTestId("run-end-alert").getByText(shown).waitFor();
    await waitFor(async () => (await state()) === "failed", "the failed state");
    expect(((await status.textContent()) ?? "").trim()).toBe("Failed");
    // The next start clears it.
    await start(page);
    await waitFor(() => shell.callsOf(command).length === 2, "the second start call");
    await waitFor(async () => (await state()) === "starting", "the starting state");
    expect(await page.getByTestId("run-end-alert").count()).toBe(0);
    await page.close();
  });
});

describe("the drive bridge's end", () => {
  async function openDrive(ends: Record<string, KeptRunEnd>) {
    const state = { active: false };
    const opened = await openKioskRobot(h, { ...kioskHostScenario(state), ...keptEnds(ends) }, KIOSK_SCREEN);
    await startHost(opened.page, opened.shell);
    await opened.page.getByRole("button", { name: "Start Manual Control" }).click();
    await opened.page.getByTestId("manual-drive-status").getByText("Ready").waitFor();
    return opened;
  }
  const bridgeEnd = { exit_code: 1, message: "Manual drive bridge process exited unexpectedly", nickname: "tandrell", reason: "exited with code 1", signal: null };

  it("kiosk: a bridge that fails as it starts says so, with the bridge's own line", async () => {
    const ends: Record<string, KeptRunEnd> = {};
    const { page, shell } = await openDrive(ends);
    ends["kiosk-manual-drive:tandrell"] = kept({ kind: "kiosk-manual-drive", exitCode: 1, signal: null, reason: "exited with code 1", message: "Manual drive bridge process exited unexpectedly" });
    await shell.fire("kiosk-manual-drive-shutdown", bridgeEnd);
    const alert = page.getByTestId("run-end-alert");
    await alert.getByText("Manual control failed to start: Manual drive bridge process exited unexpectedly (exit code 1)").waitFor();
    await alert.getByTestId("run-end-cause").getByText(CAUSE).waitFor();
    await page.close();
  });

  it("kiosk: a bridge that ends once the pad was used stopped unexpectedly; it did not fail to start", async () => {
    const ends: Record<string, KeptRunEnd> = {};
    const { page, shell } = await openDrive(ends);
    await page.getByTestId("drive-n").click();
    ends["kiosk-manual-drive:tandrell"] = kept({ kind: "kiosk-manual-drive", exitCode: 1, signal: null, reason: "exited with code 1", message: "Manual drive bridge process exited unexpectedly" });
    await shell.fire("kiosk-manual-drive-shutdown", bridgeEnd);
    const alert = page.getByTestId("run-end-alert");
    await alert.getByText("Manual drive process stopped: Manual drive bridge process exited unexpectedly (exit code 1)").waitFor();
    await alert.getByTestId("run-end-cause").getByText(CAUSE).waitFor();
    expect(await page.getByText("Manual control failed to start").count()).toBe(0);
    await page.close();
  });
});

describe("result notices", () => {
  it("kiosk: the started notice takes the starting notice's place at once", async () => {
    const { page, shell } = await openKioskRobot(h, kioskHostScenario({ active: false }), KIOSK_SCREEN);
    await page.getByRole("button", { name: "Start Robot" }).waitFor();
    // With every close timer held, a result that waited its turn would never come.
    await holdNotices(page);
    await startHost(page, shell);
    await waitFor(async () => (await shownNotices(page)).some((n) => n.kind === "success"), "the started notice");
    expect(await shownNotices(page)).toEqual([{ kind: "success", text: "Robot started successfully." }]);
    await page.close();
  });

  it("kiosk: a robot's success still waiting its turn never comes after that robot's error", async () => {
    const state = { active: false };
    let finishUntorque!: () => void;
    const { page, shell } = await openKioskRobot(
      h,
      {
        ...kioskHostScenario(state),
        untorque_kiosk_robot_arms: () => new Promise<string>((resolve) => (finishUntorque = () => resolve("Untorque completed"))),
      },
      KIOSK_SCREEN,
    );
    await page.getByRole("button", { name: "Start Robot" }).waitFor();
    const letGo = await holdNotices(page);
    await startHost(page, shell);
    await toast(page, "Robot started successfully.").waitFor();
    const stale = await watchText(page, "Untorque completed.");
    // The untorque's notices wait behind the started one.
    await page.getByRole("button", { name: "Untorque Arms" }).click();
    await waitFor(() => shell.callsOf("untorque_kiosk_robot_arms").length === 1, "the untorque call");
    finishUntorque();
    await page.getByTestId("torque-status").getByText("Ready").waitFor();
    // The robot's error comes before the success's turn.
    state.active = false;
    await shell.fire("kiosk-host-stop-error", { error: "Robot process died unexpectedly: ended by signal 9 (SIGKILL)", exit_code: null, message: "Robot process died unexpectedly", nickname: "tandrell", reason: "ended by signal 9 (SIGKILL)", signal: 9 });
    await waitFor(async () => (await shownNotices(page)).some((n) => n.kind === "error"), "the error notice");
    await letGo();
    await waitFor(async () => (await shownNotices(page)).length === 0, "every notice closed", 20_000);
    expect(await stale()).toBe(false);
    await page.close();
  });
});
