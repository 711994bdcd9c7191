import { listen, type EventsCarrying } from "./commands";
import type { RunEndEvent, RunFinalizedEvent } from "./records";
import { notify } from "./notify";
import { exitDetail, setLastRunEnd, type RunEndPayload } from "./runEnd";
import { clearRemoteRobotState, type RemoteRunKind } from "./stores/runState";

export const PROCESS_SHUTDOWN_EVENTS: readonly (readonly [EventsCarrying<RunEndEvent>, string])[] = [
  ["teleop-process-shutdown", "Teleop"],
  ["record-process-shutdown", "Recording"],
  ["replay-process-shutdown", "Replay"],
  ["rollout-process-shutdown", "Rollout"],
  ["inference-process-shutdown", "Inference"],
];

/** The run kind each end event belongs to: an end clears that kind's run only. */
const CONTROL_TYPES: Record<string, RemoteRunKind> = {
  Teleop: "teleop",
  Recording: "record",
  Record: "record",
  Replay: "replay",
  Rollout: "rollout",
  Inference: "inference",
};

/** Kinds that run until they are stopped: any end of their own is a failure, whatever its code. */
const RUNS_UNTIL_STOPPED = new Set(["Teleop"]);

interface ShutdownPayload extends RunEndPayload {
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
    return { kind: "error", text: `${name} process failed${message ? `: ${message}` : ""}${reason ? ` (${reason})` : ""}` };
  }
  if (code === 0) return { kind: "success", text: `${name} process completed successfully` };
  // No exit code and no signal: its status is unknown, which is no success.
  return { kind: "error", text: `${name} process ended without an exit code${message ? `: ${message}` : "."}` };
}

export function handleProcessShutdown(name: string, payload: ShutdownPayload | null | undefined): void {
  const data = payload ?? {};
  const notice = shutdownNotice(name, data);
  const kind = CONTROL_TYPES[name];
  if (notice.kind === "success") {
    notify.success(notice.text);
  } else {
    console.error(`🚨 ${name} process failed:`, { nickname: data.nickname ?? null, exit_code: data.exit_code ?? null, message: data.message ?? null, reason: data.reason ?? null });
    notify.error(notice.text);
    // Kept beside the run's controls: the notice alone is gone after a few seconds. Failed until the
    // next start or a dismissal, whether it died starting or running, as on a page opened after the end.
    if (kind) setLastRunEnd(data.nickname ?? "", kind, notice.text, { failedStart: true });
  }
  clearRemoteRobotState(data.nickname ?? "", undefined, kind);
}

export const FORCED_RECORDING_TEXT = "The recording did not finish saving in 30 s and was ended; the last episode may be incomplete.";

/** A recording ended by force after its stop: a warning, kept beside the recording's controls. */
export function handleRecordFinalized(payload: RunFinalizedEvent | null | undefined): void {
  if (payload?.forced !== true) return;
  notify.warning(FORCED_RECORDING_TEXT);
  setLastRunEnd(payload.nickname ?? "", "record", FORCED_RECORDING_TEXT, { tone: "warning" });
}

let setup: Promise<void> | null = null;

/** Once per page load; concurrent callers share the one in-flight setup. */
export function setupProcessShutdownListeners(): Promise<void> {
  if (setup) return setup;
  // Whoever stopped the recording and whichever tab shows, a forced end is told.
  const finalized = listen("record-process-finalized", ({ payload }) => handleRecordFinalized(payload)).then(
    () => undefined,
    (error) => console.error("Failed to create the recording finalized listener:", error),
  );
  setup = Promise.all([
    ...PROCESS_SHUTDOWN_EVENTS.map(([event, name]) =>
      listen(event, ({ payload }) => handleProcessShutdown(name, payload)).then(
        () => undefined,
        (error) => console.error(`Failed to create process shutdown listener for ${event}:`, error),
      ),
    ),
    finalized,
  ]).then(() => undefined);
  return setup;
}
