import { describe, expect, it } from "vitest";
import { calculateBatteryPercent, getBatteryChargeState, getBatteryLevelStep, getBatteryTimeEstimate, formatBatteryTime, EMPTY_BATTERY } from "@/lib/battery";
import { detectionLine, portRule, portSaveError, removeBaselineOverlap, selectCalibrationLines } from "@/lib/calibration";
import { defaultRobotNickname, toRobotListItem, validateLanRobotDraft } from "@/lib/robots";
import {
  cleanLogLine,
  defaultDatasetRepoId,
  fallbackText,
  lineLevel,
  mergeLogLines,
  passesLevel,
  readinessChecks,
  runNickname,
  validateRecordSettings,
  validateReplay,
  validateRollout,
} from "@/lib/runs";
import { kioskBatteryColour, batteryGrade } from "@/components/kiosk/KioskHome";
import { ipAddressText, hasLoadedSystemInfo, DEFAULT_SYSTEM_INFO } from "@/lib/stores/systemInfo";

describe("nicknames", () => {
  it.each([
    ["192.168.1.50", [], "tandrell-050"],
    ["192.168.1.50", ["tandrell-050", "Tandrell-050-2"], "tandrell-050-3"],
    ["", [], "tandrell-001"],
    ["robot.local", [], "tandrell-001"],
    ["10.0.0.1234", [], "tandrell-1234"],
    ["10.0.0.", [], "tandrell-001"],
    ["10.0.0.0", [], "tandrell-001"],
    [" 10.0.0.7 ", [" TANDRELL-007 "], "tandrell-007-2"],
  ])("%s with %j gives %s", (host, existing, expected) => {
    expect(defaultRobotNickname(host, existing)).toBe(expected);
  });

  it("validates drafts and reads list items", () => {
    const draft = { nickname: " ", host: "", leftArmPort: "", rightArmPort: "" };
    expect(validateLanRobotDraft(draft, [])).toBe("Robot nickname is required.");
    expect(validateLanRobotDraft({ ...draft, nickname: "A " }, [" a"])).toBe("That robot nickname is already in use on this desktop.");
    expect(validateLanRobotDraft({ ...draft, nickname: "b" }, ["a"])).toBeNull();
    expect(toRobotListItem({ id: "x", nickname: "n" })).toEqual({ id: "x", name: "Robot", nickname: "n", robotType: "Unknown" });
    expect(runNickname("@@bot")).toBe("@bot");
  });
});

describe("battery", () => {
  const b = (over: Partial<typeof EMPTY_BATTERY>) => ({ ...EMPTY_BATTERY, ...over });
  it.each([
    [b({ voltage: 12.0, state_of_charge: 0, current_a: 0 }), 24],
    [b({ voltage: 13.6, state_of_charge: 40, max_error: 90 }), 100],
    [b({ state_of_charge: 55.4 }), 55],
    [b({ voltage: 11.0 }), 0],
    [b({}), -1],
  ])("percent %#", (battery, percent) => {
    expect(calculateBatteryPercent(battery)).toBe(percent);
  });

  it("charge state, level steps and time", () => {
    expect(getBatteryChargeState(b({ voltage: 12, current_a: 0.06 }))).toBe("charging");
    expect(getBatteryChargeState(b({ voltage: 12, current_a: -0.06 }))).toBe("discharging");
    expect(getBatteryChargeState(b({ voltage: 12, current_a: 0.01 }))).toBe("idle");
    expect(getBatteryChargeState(b({ current_a: 1 }))).toBe("unknown");
    expect([9, 10, 24, 25, 74, 75, Number.NaN].map(getBatteryLevelStep)).toEqual([0, 25, 25, 50, 75, 100, 0]);
    expect(getBatteryTimeEstimate(b({ voltage: 12, current_a: -0.5, remaining_capacity_ah: 1 }))).toBe(2);
    expect(getBatteryTimeEstimate(b({ voltage: 12, current_a: 1, remaining_capacity_ah: 1, max_capacity_ah: 2.5 }))).toBe(1.5);
    expect(getBatteryTimeEstimate(b({ voltage: 12, current_a: 0.01, remaining_capacity_ah: 1 }))).toBeNull();
    expect(formatBatteryTime(1.5)).toBe("1h 30m");
    expect(formatBatteryTime(0.25)).toBe("15m");
    expect(formatBatteryTime(null)).toBe("Calculating");
  });

  it("kiosk colours, grades and the address text", () => {
    expect([76, 75, 10, 9, -1].map((p) => kioskBatteryColour(p, false))).toEqual(["text-green-400", "text-white", "text-white", "text-red-400", "text-white"]);
    expect([51, 50, 21, 20, -1].map(batteryGrade)).toEqual(["Good", "Low", "Low", "Critical", null]);
    expect(["UNKNOWN", "   ", "...", "10.0.0.2"].map(ipAddressText)).toEqual(["Disconnected", "Disconnected", "Disconnected", "10.0.0.2"]);
    expect(hasLoadedSystemInfo(DEFAULT_SYSTEM_INFO)).toBe(false);
    expect(hasLoadedSystemInfo({ ...DEFAULT_SYSTEM_INFO, temperature: "40C" })).toBe(true);
  });
});

describe("run settings", () => {
  const config = { remote_ip: "1.2.3.4", remote_port: "22", left_arm_port: "", right_arm_port: "b", keyboard: "k", fps: 30, display_data: false, record_rollout_data: true };
  it("readiness and the fallback texts", () => {
    expect(readinessChecks(config)).toEqual({ ready: true, blockingMessage: "", portsMissing: true });
    expect(readinessChecks({ ...config, keyboard: " ", fps: 0 }).blockingMessage).toBe("Set the keyboard or input device in Config. Set FPS to a value greater than 0.");
    expect(fallbackText(true, false, true)).toContain("Recording will still start");
    expect(fallbackText(false, false, false)).toBe(
      "No desktop teleop calibration file was found. Teleop will still start, but the arms will be down to the side until calibration is completed.",
    );
    expect(fallbackText(false, true, false)).toBeNull();
  });

  const rec = { repoId: "pelmor-studio/x", numEpisodes: "1", episodeTimeS: "600", resetTimeS: "5", task: "Fold" };
  it.each([
    [{ repoId: " " }, "Record path is required."],
    [{ numEpisodes: "0" }, "Episodes must be greater than 0."],
    [{ numEpisodes: "abc" }, "Episodes must be greater than 0."],
    [{ numEpisodes: "1.5" }, "Episodes must be a whole number greater than 0."],
    [{ episodeTimeS: "0" }, "Episode time must be greater than 0."],
    [{ resetTimeS: "-1" }, "Reset time must be 0 or greater."],
    [{ task: "" }, "Task is required."],
  ])("record settings %j are refused", (over, message) => {
    expect(validateRecordSettings({ ...rec, ...over })).toEqual({ ok: false, message });
  });

  it("accepts a reset time of 0 and decimal times", () => {
    expect(validateRecordSettings({ ...rec, resetTimeS: "0", episodeTimeS: "90.5" })).toMatchObject({ ok: true, resetTimeS: 0, episodeTimeS: 90.5, numEpisodes: 1 });
  });

  it("replay and rollout validation", () => {
    const form = { repoId: "a/b", root: "", episode: "0", fps: "30", playSounds: true };
    expect(validateReplay("", form)).toBe("Configure the robot IP before replaying.");
    expect(validateReplay("ip", { ...form, repoId: " " })).toBe("Select or enter a dataset.");
    for (const episode of ["1.5", "-1"]) expect(validateReplay("ip", { ...form, episode })).toBe("Episode must be a whole number starting at 0.");
    for (const fps of ["0", "12.5"]) expect(validateReplay("ip", { ...form, fps })).toBe("FPS must be a positive whole number.");
    expect(validateReplay("ip", form)).toBeNull();
    // Within the chosen dataset's episodes, when the page knows how many it has.
    expect(validateReplay("ip", { ...form, episode: "7" }, 3)).toBe("Episode 7 is past the end of this dataset: it has episodes 0 to 2.");
    expect(validateReplay("ip", { ...form, episode: "3" }, 3)).toBe("Episode 3 is past the end of this dataset: it has episodes 0 to 2.");
    expect(validateReplay("ip", { ...form, episode: "1" }, 1)).toBe("Episode 1 is past the end of this dataset: it has only episode 0.");
    expect(validateReplay("ip", { ...form, episode: "2" }, 3)).toBeNull();
    expect(validateReplay("ip", { ...form, episode: "7" })).toBeNull();
    for (const d of ["0", "abc", " "]) expect(validateRollout("ip", "p", "t", d)).toBe("Duration must be greater than 0.");
    expect(validateRollout("ip", "p", "t", "90.5")).toBeNull();
    expect(validateRollout(" ", "p", "t", "1")).toBe("Remote IP is required.");
  });

  it.each([
    ["Tandrell", "bot", "pelmor-studio/tandrell"],
    [null, " My Bot!! 2 ", "pelmor-studio/my-bot-2"],
    [null, "!!!", "pelmor-studio/tandrell"],
    [null, null, "pelmor-studio/tandrell"],
  ])("default dataset id of %s / %s", (name, nick, id) => {
    expect(defaultDatasetRepoId(name, nick)).toBe(id);
  });
});

describe("run log lines", () => {
  it("finds levels, filters and cleans", () => {
    expect(lineLevel("[x] info: ok")).toBe("info");
    expect(lineLevel("[x] INFOS only")).toBeNull();
    expect(lineLevel("ERROR_CODE then WARNING")).toBe("warning");
    expect(passesLevel("[x] INFO hi", "error")).toBe(false);
    expect(passesLevel("[x] plain", "error")).toBe(true);
    expect(passesLevel("[x] ERROR bad", "error")).toBe(true);
    // The notice of lines a page fell behind on passes every level and reads as a warning.
    const missed = "[x] 120 lines of output were not shown here because the page fell behind; the full output is in the log file /tmp/debug/inference.log";
    expect(lineLevel(missed)).toBe("warning");
    expect(passesLevel(missed, "error")).toBe(true);
    expect(passesLevel("[x] 1 line of output was not shown here because the page fell behind.", "error")).toBe(true);
    expect(cleanLogLine("\u001b[1;31mred\u001b[0m\r ")).toBe("red");
    expect(cleanLogLine("\u001b[?25lhidden cursor")).toBe("hidden cursor");
  });

  it("folds repeats and keeps the last 60", () => {
    expect(mergeLogLines([], ["a", "a", "a", "a", "a"])).toEqual(["a [repeated x5]"]);
    expect(mergeLogLines(["a [repeated x2]"], ["a", "b", "", "b"])).toEqual(["a [repeated x3]", "b [repeated x2]"]);
    const many = Array.from({ length: 70 }, (_, i) => `line ${i}`);
    const kept = mergeLogLines([], many);
    expect(kept).toHaveLength(60);
    expect(kept[0]).toBe("line 10");
  });

  // A long burst folds as a whole would: repeats that reach back into the kept lines or far into the
  // burst, and an entry whose first line sits just before the last 60 entries.
  const lines = (n: number, stem: string) => Array.from({ length: n }, (_, i) => `${stem} ${i}`);
  it.each([
    ["one line repeated all through", ["a [repeated x2]"], Array(20_000).fill("a"), ["a [repeated x20002]"]],
    ["distinct lines", ["old"], lines(100_000, "line"), lines(100_000, "line").slice(-60)],
    ["pairs, then a line", [], ["x", ...Array.from({ length: 200 }, () => ["b", "b", "c"]).flat()], Array.from({ length: 30 }, () => ["b [repeated x2]", "c"]).flat()],
    ["a repeat across the edge", [], [...lines(100, "d"), "w", "w", ...lines(59, "z")], ["w [repeated x2]", ...lines(59, "z")]],
    ["a marked line repeated across the edge", [], [...lines(100, "d"), "foo [repeated x5]", "foo", ...lines(59, "z")], ["foo [repeated x6]", ...lines(59, "z")]],
    ["a line marked twice repeated across the edge", [], [...lines(100, "d"), "q [repeated x5] [repeated x2]", "q [repeated x5]", "q [repeated x5]", ...lines(59, "z")], ["q [repeated x5] [repeated x4]", ...lines(59, "z")]],
    ["blank and coloured lines at the edge", [], [...lines(100, "d"), "w", "", "\u001b[31mw\u001b[0m", " ", ...lines(59, "z")], ["w [repeated x2]", ...lines(59, "z")]],
  ])("%s", (_name, kept, queued, expected) => {
    expect(mergeLogLines(kept, queued)).toEqual(expected);
  });
});

describe("teleoperator calibration", () => {
  const probe = [
    { port: "/dev/a", motorIds: [1, 2, 3, 4, 5, 6], suggestedArm: "left", isComplete: true, probeError: null },
    { port: "/dev/b", motorIds: [7, 8], suggestedArm: "right", isComplete: false, probeError: null },
    { port: "/dev/c", motorIds: [], suggestedArm: "unknown", isComplete: false, probeError: null },
    { port: "/dev/d", motorIds: [], suggestedArm: "unknown", isComplete: false, probeError: "busy" },
  ];
  it("port rule and texts", () => {
    const same = portRule("bot", " COM5", "COM5 ", null);
    expect(same.valid).toBe(false);
    expect(portSaveError(same)).toBe("Select a different serial port for each leader arm.");
    const reversed = portRule("bot", "/dev/b", "/dev/a", probe);
    expect(reversed.conflict).toBe(true);
    expect(portSaveError(reversed)).toBe("The selected ports conflict with the motor IDs detected for the left and right arms.");
    expect(portRule("@@", "/dev/a", "/dev/b", probe).valid).toBe(false);
    expect(portRule("bot", "/dev/a", "/dev/b", probe).valid).toBe(true);
    expect(detectionLine("/dev/a", "left", probe)).toBe("Detected Left arm· Motor IDs: 1, 2, 3, 4, 5, 6");
    expect(detectionLine("/dev/b", "left", probe)).toBe("Detected unexpected arm· Motor IDs: 7, 8 (incomplete)");
    expect(detectionLine("/dev/c", "left", probe)).toBe("No Feetech motors detected on this port.");
    expect(detectionLine("/dev/d", "left", probe)).toBe("Could not inspect motors: busy");
    expect(detectionLine("/dev/z", "left", probe)).toBe("This port was not found in the latest scan.");
  });

  it("drops the baseline overlap and picks the calibration lines", () => {
    const baseline = Array.from({ length: 400 }, (_, i) => `old ${i}`);
    const tail = [...baseline.slice(10), ...Array.from({ length: 10 }, (_, i) => `new ${i}`)];
    expect(removeBaselineOverlap(baseline, tail)).toEqual(Array.from({ length: 10 }, (_, i) => `new ${i}`));
    expect(removeBaselineOverlap([], ["a"])).toEqual(["a"]);
    expect(selectCalibrationLines(["noise", "motor 3 ok", "bot says hi"], [], ["Bot"])).toEqual(["motor 3 ok", "bot says hi"]);
    expect(selectCalibrationLines(["noise", "other"], [], [])).toEqual(["noise", "other"]);
    const withError = Array.from({ length: 200 }, (_, i) => (i === 150 ? "Traceback here" : `n${i}`));
    expect(selectCalibrationLines(withError, [], [])).toHaveLength(120);
  });
});
