import { exitDetail, type RunEndPayload } from "./runEnd";

// How a run's end that nobody asked for is told: the live notice and a page opened after the end say the same.

/** Kinds that run until they are stopped: any end of their own is a failure, whatever its code. */
const RUNS_UNTIL_STOPPED = new Set(["Teleop"]);

export interface ShutdownPayload extends RunEndPayload {
  /** How it ended in plain words ("ended by signal 9 (SIGKILL)"). */
  reason?: string | null;
}

/** The notice for a run that ended without being asked to: only a clean exit of a run that finishes
 * its own work is a success. */
export function shutdownNotice(name: string, payload: ShutdownPayload | null | undefined): { kind: "success" | "error"; text: string } {
  const data = payload ?? {};
  const code = data.exit_code;
  const message = (data.message ?? "").trim();
  const signalled = data.signal !== null && data.signal !== undefined;
  const failedCode = typeof code === "number" && code !== 0;
  if (failedCode || signalled || (code === 0 && RUNS_UNTIL_STOPPED.has(name))) {
    // A failing code is in the message already; a signal or a clean stop of a run that should not stop is not.
    const reason = (data.reason ?? "").trim() || (failedCode ? "" : exitDetail(data));
    // "Replay process exited" and "exited with code 1" say it once: "Replay process exited with code 1".
    if (message.endsWith(" exited") && reason.startsWith("exited ")) return { kind: "error", text: `${name} process failed: ${message}${reason.slice("exited".length)}` };
    return { kind: "error", text: `${name} process failed${message ? `: ${message}` : ""}${reason ? ` (${reason})` : ""}` };
  }
  if (code === 0) return { kind: "success", text: `${name} process completed successfully` };
  // No exit code and no signal: its status is unknown, which is no success.
  return { kind: "error", text: `${name} process ended without an exit code${message ? `: ${message}` : "."}` };
}

export const FORCED_RECORDING_TEXT = "The recording did not finish saving in 30 s and was ended; the last episode may be incomplete.";
