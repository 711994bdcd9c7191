export interface DesktopSerialPortInfo {
  port: string;
  motorIds: number[];
  suggestedArm: string | null;
  isComplete: boolean;
  probeError: string | null;
}

export type PortRule = { valid: boolean; bothPresent: boolean; distinct: boolean; conflict: boolean };

export function portRule(nickname: string, left: string, right: string, probe: DesktopSerialPortInfo[] | null): PortRule {
  const L = left.trim();
  const R = right.trim();
  const bothPresent = L !== "" && R !== "";
  const distinct = L !== R;
  const find = (p: string) => probe?.find((x) => x.port === p);
  const conflict = find(L)?.suggestedArm === "right" || find(R)?.suggestedArm === "left";
  const nick = nickname.trim().replace(/^@+/, "").trim();
  return { valid: nick !== "" && bothPresent && distinct && !conflict, bothPresent, distinct, conflict };
}

export function portSaveError(rule: PortRule): string {
  if (rule.bothPresent && !rule.distinct) return "Select a different serial port for each leader arm.";
  if (rule.conflict) return "The selected ports conflict with the motor IDs detected for the left and right arms.";
  return "Enter both leader arm ports before saving.";
}

export function portWarning(rule: PortRule): string {
  if (rule.bothPresent && !rule.distinct) return "Select a different serial port for each leader arm.";
  if (rule.conflict) return "The selected ports are reversed based on the detected motor IDs. Run Find Ports to assign them correctly.";
  return "Enter both leader arm ports above before calibrating.";
}

export function detectionLine(port: string, side: "left" | "right", probe: DesktopSerialPortInfo[] | null): string | null {
  if (!probe) return null;
  const info = probe.find((p) => p.port === port.trim());
  if (!info) return "This port was not found in the latest scan.";
  if (info.probeError) return `Could not inspect motors: ${info.probeError}`;
  if (!info.motorIds || info.motorIds.length === 0) return "No Feetech motors detected on this port.";
  const arm = info.suggestedArm === side ? (side === "left" ? "Left arm" : "Right arm") : "unexpected arm";
  return `Detected ${arm}· Motor IDs: ${info.motorIds.join(", ")}${info.isComplete ? "" : " (incomplete)"}`;
}

const ERROR_WORDS = ["traceback", "exception", "error", "failed", "stderr", "jsondecodeerror", "runtimeerror", "valueerror"];
const CALIBRATION_WORDS = [
  "calibration", "auto calibrate", "auto_calibrate", "teleoperator", "traceback", "exception", "python script failed", "failed", "error",
  "stderr", "stdout", "motor", "port", "disconnect", "disconnected", "not connected", "missing", "dxl",
];

export function removeBaselineOverlap(baseline: readonly string[], tail: readonly string[]): string[] {
  for (let t = Math.min(baseline.length, tail.length); t >= 1; t--) {
    let same = true;
    for (let i = 0; i < t; i++) {
      if (baseline[baseline.length - t + i] !== tail[i]) {
        same = false;
        break;
      }
    }
    if (same) return tail.slice(t);
  }
  return [...tail];
}

export function selectCalibrationLines(tail: readonly string[], baseline: readonly string[], keywordSources: readonly (string | null | undefined)[]): string[] {
  const keywords = [...new Set(keywordSources.map((k) => (k ?? "").trim().toLowerCase()).filter((k) => k !== ""))];
  const recent = removeBaselineOverlap(baseline, tail).slice(-300);
  const has = (line: string, words: readonly string[]) => {
    const lower = line.toLowerCase();
    return words.some((w) => lower.includes(w));
  };
  if (recent.some((l) => has(l, ERROR_WORDS))) return recent.slice(-120);
  const useKeywords = keywords.length > 0 && recent.some((l) => has(l, keywords));
  const candidates = recent.filter((l) => has(l, CALIBRATION_WORDS) || (useKeywords && has(l, keywords)));
  return (candidates.length ? candidates : recent).slice(-80);
}

export const CALIBRATION_DEBUG_LOGS_KEY = "calibration-debug-logs";

export interface CalibrationLogTailArgs {
  maxLines?: number;
  maxLinesPerFile?: number;
}

export const calibrationDebugLogsKey = (maxLines: number, maxLinesPerFile: number) => [CALIBRATION_DEBUG_LOGS_KEY, maxLines, maxLinesPerFile] as const;

/** A failure's own words: a text trimmed, an object's message trimmed, else "Unknown error". */
export function getCalibrationErrorMessage(error: unknown): string {
  let text = "";
  if (typeof error === "string") text = error.trim();
  else if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") text = (error as { message: string }).message.trim();
  return text || "Unknown error";
}

export function getCalibrationToastErrorMessage(): string {
  return "Calibration error. See logs for details.";
}
