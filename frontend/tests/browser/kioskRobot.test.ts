import { describe, expect, it } from "vitest";
import { waitFor, type Scenario, type Harness, harnessForFile } from "../support/browser";
import { hostStartable, kioskHostScenario, openKioskRobot } from "../support/robotFixtures";

const until = (check: () => boolean | undefined) => waitFor(check, check.toString());

const h = harnessForFile();

const motor = { id: 1, drive_mode: 0, homing_offset: 0, range_min: 0, range_max: 4095 };
const KIOSK_SCREEN = { width: 800, height: 480 };

// The shared kiosk back end, with this page's own readings: both arms calibrated, a start the host
// itself confirms later, and torque release.
function robotScenario(state: { active: boolean }): Scenario {
  return {
    ...kioskHostScenario(state),
    read_calibration: (args) =>
      String(args?.nickname).endsWith("_left") ? [{ shoulder: motor, elbow: motor }, true] : String(args?.nickname).endsWith("_right") ? [{ shoulder: motor }, true] : [{}, true],
    start_kiosk_host: () => "Robot starting for nickname: tandrell",
    untorque_kiosk_robot_arms: { value: "Untorqued both arms." },
  };
}
const openRobotPage = (scenario: Scenario) => openKioskRobot(h, scenario, KIOSK_SCREEN);

describe("kiosk robot page", () => {
  it("starts the host, reads its ready line, streams its log and stops it", async () => {
    const state = { active: false };
    const { page, shell } = await openRobotPage(robotScenario(state));
    // Calibrated from the two arm files, so the control view shows.
    await page.getByRole("button", { name: "Calibration" }).waitFor();
    await page.getByTestId("host-status").getByText("Stopped").waitFor();
    expect(shell.callsOf("read_calibration").map((c) => c.args)).toEqual(
      expect.arrayContaining([
        { robotType: "tandrell_follower", nickname: "tandrell_left" },
        { robotType: "tandrell_follower", nickname: "tandrell_right" },
        { robotType: "tandrell", nickname: "tandrell" },
      ]),
    );

    const startButton = page.getByRole("button", { name: "Start Robot" });
    expect((await startButton.boundingBox())!.height).toBeGreaterThanOrEqual(48);
    await startButton.click();
    await page.getByText("Robot is starting...").first().waitFor();
    expect(shell.callsOf("start_kiosk_host")[0].args).toEqual({ nickname: "tandrell" });
    state.active = true;
    await shell.fire("kiosk-host-start-success", { message: "Kiosk host started successfully", nickname: "tandrell", pid: 42 });
    await shell.fire("kiosk-host-log", "[[other] HOST] waiting for commands");
    await shell.fire("kiosk-host-log", "[[tandrell] HOST] Robot host Waiting For Commands");
    await page.getByText("Robot started successfully.").waitFor();
    await page.getByTestId("host-status").getByText("Running").waitFor();
    await page.getByRole("button", { name: "Show" }).click();
    // The host's prefix reads with one pair of brackets on the robot's screen.
    await page.getByText("[tandrell HOST] Robot host Waiting For Commands").waitFor();
    expect(await page.getByText("[other HOST] waiting for commands").count()).toBe(0);
    expect(await page.getByText("[[other] HOST] waiting for commands").count()).toBe(0);
    await page.getByText("ENTRIES: 1").waitFor();

    // The manual drive panel appears while the host runs.
    await page.getByRole("heading", { name: "Manual Control" }).waitFor();
    await page.getByRole("button", { name: "Stop Robot" }).click();
    await page.getByTestId("host-status").getByText("Stopped").waitFor();
    expect(shell.callsOf("stop_kiosk_host")).toHaveLength(1);
    expect(await page.getByRole("heading", { name: "Manual Control" }).count()).toBe(0);
    // Leaving the panel stops its bridge.
    await until(() => shell.callsOf("stop_kiosk_manual_drive").length >= 1);
  });

  it("stops the host itself when the start output reports missing arms", async () => {
    const state = { active: false };
    const { page, shell } = await openRobotPage(robotScenario(state));
    await page.getByRole("button", { name: "Start Robot" }).click();
    await shell.fire("kiosk-host-log", "[[tandrell] HOST-ERR] serial.SerialException: could not open port /dev/ttyACM0");
    await page.getByText("Arms not connected. Check USB/data cables and arm power.").waitFor();
    await until(() => shell.callsOf("stop_kiosk_host").length === 1);

    shell.set("start_kiosk_host", { error: "Motor check failed: missing motor ids" });
    await hostStartable(page);
    await page.getByRole("button", { name: "Start Robot" }).click();
    await page.getByText("Failed to start robot. Check connection and try again.").waitFor();
  });

  it("latches drive buttons, repeats held movement keys, pulses speed keys and resets on a bridge shutdown", async () => {
    const state = { active: true };
    const { page, shell } = await openRobotPage(robotScenario(state));
    await page.getByTestId("host-status").getByText("Running").waitFor();
    await page.getByRole("button", { name: "Start Manual Control" }).click();
    await page.getByTestId("manual-drive-status").getByText("Ready").waitFor();
    // Taken once the page shows the start, so it is never earlier than the page's own start time.
    const startedAt = Date.now();
    await until(() => shell.callsOf("set_kiosk_manual_drive_keys").length >= 1);
    const keys = () => shell.callsOf("set_kiosk_manual_drive_keys").map((c) => (c.args as { keys: string[] }).keys);
    expect(keys()[0]).toEqual([]);

    const n = page.getByTestId("drive-n");
    await n.scrollIntoViewIfNeeded();
    expect((await n.boundingBox())!.height).toBeGreaterThanOrEqual(48);
    await n.click();
    await until(() => keys().filter((k) => k.join() === "w").length >= 3);
    expect(await n.getAttribute("aria-pressed")).toBe("true");
    await page.getByTestId("drive-ne").click();
    await until(() => keys().at(-1)?.join() === "w,d");
    expect(await n.getAttribute("aria-pressed")).toBe("false");
    await page.getByTestId("drive-ne").click();
    await until(() => keys().at(-1)?.length === 0);
    const settled = keys().length;

    // Let go, nothing more is sent: from the release to the end of the speed pulse (180 ms, longer
    // than the 100 ms repeat) the only sends are the pulse's own.
    await page.getByRole("button", { name: "Fast" }).click();
    await until(() => keys().some((k) => k.join() === "r"));
    await until(() => keys().at(-1)?.length === 0);
    expect(keys().slice(settled).filter((k) => k.some((key) => key !== "r"))).toEqual([]);
    await page.getByRole("button", { name: "Slow" }).click();
    await until(() => keys().filter((k) => k.join() === "f").length >= 2);

    shell.set("set_kiosk_manual_drive_keys", { error: "Manual drive bridge is not running for nickname: tandrell\nsecond line" });
    await page.getByTestId("drive-s").click();
    await page.getByText("Manual drive update failed: Manual drive bridge is not running for nickname: tandrell").waitFor();
    expect(await page.getByText("second line").count()).toBe(0);

    await shell.fire("kiosk-manual-drive-shutdown", { exit_code: 1, message: "Manual drive bridge process exited unexpectedly", nickname: "other" });
    await page.getByTestId("manual-drive-status").getByText("Ready").waitFor();
    // A bridge ending within 1.5 s of its start is a failed start ("Failed"); this one ends later.
    await until(() => Date.now() - startedAt > 1_600);
    await shell.fire("kiosk-manual-drive-shutdown", { exit_code: 1, message: "Manual drive bridge process exited unexpectedly", nickname: "tandrell" });
    await page.getByText("Manual drive process stopped: Manual drive bridge process exited unexpectedly").waitFor();
    // A bridge that ended by itself reads Failed until the next start or a dismissal, as the host's end.
    await page.getByTestId("manual-drive-status").getByText("Failed").waitFor();
    await page.getByText("Manual driving controls are hidden until you start manual control.").waitFor();
  });

  it("releases arm torque and shows the outcome without the error text", async () => {
    const state = { active: false };
    const { page, shell } = await openRobotPage(robotScenario(state));
    let finish!: () => void;
    shell.set("untorque_kiosk_robot_arms", () => new Promise<string>((resolve) => (finish = () => resolve("Untorqued both arms."))));
    await page.getByRole("button", { name: "Untorque Arms" }).click();
    await page.getByText("Stopping host if needed, then untorquing both arms...").waitFor();
    finish();
    await page.getByText("Untorque completed.").waitFor();
    // The result took its own notice's single place at once.
    expect(await page.getByText("Stopping host if needed, then untorquing both arms...").count()).toBe(0);
    shell.set("untorque_kiosk_robot_arms", { error: "Untorque utility failed: bus error" });
    await page.getByRole("button", { name: "Untorque Arms" }).click();
    await page.getByText("Untorque was not complete. Check the logs for details.").waitFor();
    expect(await page.getByText("bus error").count()).toBe(0);
    expect(shell.callsOf("untorque_kiosk_robot_arms")[0].args).toEqual({ nickname: "tandrell" });
  });

  it("shows the calibration card when no calibration exists", async () => {
    const { page } = await openRobotPage({ ...robotScenario({ active: false }), read_calibration: { value: [{}, true] } });
    await page.getByText("No calibration file found for the selected robot yet.").waitFor();
    expect(await page.getByRole("button", { name: "Control (Calibrate first)" }).isDisabled()).toBe(true);
  });
});

