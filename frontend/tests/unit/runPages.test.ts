import { describe, expect, it } from "vitest";
import { appendRobotLog, isOtherRobotLine } from "@/components/kiosk/robot/kioskRobotRules";
import { getCalibrationErrorMessage } from "@/lib/calibration";
import { exitDetail, reportsProcessEnd, runEndText } from "@/lib/runEnd";
import { shutdownNotice } from "@/lib/shutdownNotice";
import { teleopStoppedText } from "@/components/robot/useRemoteControlActions";

describe("how a run ended", () => {
  it.each([
    [{ exit_code: 1, message: "Robot process died unexpectedly" }, "Robot process died unexpectedly (exit code 1)"],
    [{ exit_code: 0, message: "Robot process died unexpectedly" }, "Robot process died unexpectedly (exit code 0)"],
    [{ exit_code: null, message: "Robot process died unexpectedly" }, "Robot process died unexpectedly"],
    [{ exit_code: null, signal: 9, message: "Robot process died unexpectedly" }, "Robot process died unexpectedly (ended by signal 9)"],
    [{ error: "Robot process died unexpectedly", signal: "15 (SIGTERM)" }, "Robot process died unexpectedly (ended by signal 15 (SIGTERM))"],
    // The back end already said how: not said twice.
    [{ exit_code: 2, message: "Host failed (exit code 2)" }, "Host failed (exit code 2)"],
    [{ message: "  " }, "fallback"],
    [null, "fallback"],
  ])("%j reads %j", (payload, text) => {
    expect(runEndText(payload, "fallback")).toBe(text);
  });

  it.each([
    [{ exit_code: null, nickname: "t" }, true],
    [{ signal: "9", nickname: "t" }, true],
    [{ error: "Robot process died unexpectedly", nickname: "t" }, true],
    [{ error: "Failed to stop kiosk host process PID 4 (tree kill: None, direct kill: None)", nickname: "t" }, false],
    [{ error: "No kiosk host process found for nickname: t (and no external tandrell-host found)", nickname: "t" }, false],
    [null, false],
  ])("a stop error %j reports a process end: %s", (payload, ends) => {
    expect(reportsProcessEnd(payload)).toBe(ends);
  });

  it("says nothing of an end it does not know", () => {
    expect(exitDetail({})).toBe("");
    expect(exitDetail({ signal: "" })).toBe("");
  });

  it.each([
    ["Teleop", { exit_code: 0 }, "error", "Teleop process failed (exit code 0)"],
    ["Recording", { exit_code: 0 }, "success", "Recording process completed successfully"],
    ["Recording", { exit_code: 3, message: "Record process died unexpectedly" }, "error", "Recording process failed: Record process died unexpectedly"],
    ["Replay", { exit_code: -1, message: "boom" }, "error", "Replay process failed: boom"],
    ["Rollout", { exit_code: null, message: "Rollout process died unexpectedly" }, "error", "Rollout process ended without an exit code: Rollout process died unexpectedly"],
    ["Inference", { exit_code: null, signal: "9 (SIGKILL)", message: null }, "error", "Inference process failed (ended by signal 9 (SIGKILL))"],
    ["Teleop", null, "error", "Teleop process ended without an exit code."],
  ])("a %s end with %j is %s", (name, payload, kind, text) => {
    expect(shutdownNotice(name, payload)).toEqual({ kind, text });
  });
});

describe("the kiosk robot log", () => {
  it.each([
    ["[[tandrell] HOST] waiting for commands", false],
    ["[[tandrell] HOST-ERR] Traceback (most recent call last):", false],
    ["[[other] HOST] waiting for commands", true],
    ["  [other] line", true],
    ["Failed to spawn host process: No such file or directory (os error 2)", false],
    ["Launching kiosk host command: /opt/pelmor/.venv/bin/tandrell-host", false],
  ])("%j is another robot's line: %s", (line, other) => {
    expect(isOtherRobotLine(line, "tandrell")).toBe(other);
    expect(appendRobotLog([], line, "tandrell")).toEqual(other ? [] : [line]);
  });

  it("keeps every line when no robot is named", () => {
    expect(isOtherRobotLine("[[other] HOST] x", "")).toBe(false);
  });
});

describe("calibration error texts", () => {
  it.each([
    ["  Port busy \n", "Port busy"],
    [new Error(" tool exited with code 1 "), "tool exited with code 1"],
    [{ message: "from an object" }, "from an object"],
    [{ message: "   " }, "Unknown error"],
    [42, "Unknown error"],
    [null, "Unknown error"],
  ])("%j reads %j", (error, text) => {
    expect(getCalibrationErrorMessage(error)).toBe(text);
  });
});

describe("the teleoperation stop's notice", () => {
  it("says the back end's answers in plain words and quotes one it does not know", () => {
    const cases: [unknown, string][] = [
      ["Teleop command stop sent for nickname: arm-1", "Remote Teleop stopped on arm-1."],
      ["Teleop process not found. Stop command sent for nickname: arm-1", "Remote Teleop on arm-1 had already stopped."],
      // Another robot's name in the answer is not this stop's: quoted as it is.
      ["Teleop command stop sent for nickname: arm-2", "Remote Teleop stopped: Teleop command stop sent for nickname: arm-2"],
      [{ ok: true }, 'Remote Teleop stopped: {"ok":true}'],
    ];
    for (const [reply, text] of cases) expect(teleopStoppedText("arm-1", reply), String(reply)).toBe(text);
  });
});
