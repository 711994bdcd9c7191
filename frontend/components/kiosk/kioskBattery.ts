// The battery reading's problem as the robot's owner reads it on the kiosk: a reader that has not
// answered yet is no failure, a runtime that is not installed is said in words with the way to the
// Setup page, and any other failure is said in a plain sentence. The reader's own text goes to the log
// (and stays in the battery dialog).
import type { BatteryData } from "@/lib/records";
import { batteryFailure } from "@/lib/battery";

export const RUNTIME_NOT_INSTALLED = "The robot runtime is not installed yet";
export const BATTERY_PENDING = "Reading…";

export type BatteryProblem = { kind: "pending" } | { kind: "notInstalled"; text: string } | { kind: "failed"; cause: string; detail: string } | null;

const PENDING = /^Battery reader has not answered yet$/;
// What the back end says when there is no runtime to read the battery with: no project, or a reader
// that could not be launched because it is not there. The reader's own words on a device it did not
// find ("gauge not found", "No such file or directory: '/dev/i2c-1'") are a failed reading.
const NO_RUNTIME = [/^Project root not found\./, /runtime directory not found/i, /^Failed to (run battery reader|execute tandrell-battery): No such file or directory/];

// The reader's failures as the back end words them, each in a sentence of its own.
const PLAIN_FAILURES: [RegExp, string][] = [
  [/did not answer within/, "The battery sensor did not answer."],
  [/^Failed to parse battery data/, "The battery sensor's reading could not be understood."],
];
export const BATTERY_READ_FAILED = "The battery sensor could not be read.";

/** A failed reading in plain words: what the robot's owner is told in place of the reader's text. */
export function plainBatteryFailure(cause: string): string {
  return PLAIN_FAILURES.find(([re]) => re.test(cause))?.[1] ?? BATTERY_READ_FAILED;
}

export function kioskBatteryProblem(b: BatteryData | null | undefined): BatteryProblem {
  const cause = batteryFailure(b);
  if (!cause) return null;
  if (PENDING.test(cause)) return { kind: "pending" };
  if (NO_RUNTIME.some((re) => re.test(cause))) return { kind: "notInstalled", text: RUNTIME_NOT_INSTALLED };
  return { kind: "failed", cause: plainBatteryFailure(cause), detail: b?.error?.trim() || cause };
}
