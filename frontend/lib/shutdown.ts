import { listen } from "./commands";
import { notify } from "./notify";
import { clearRemoteRobotState, type RemoteControlType } from "./stores/runState";

export const PROCESS_SHUTDOWN_EVENTS: readonly [string, string][] = [
  ["teleop-process-shutdown", "Teleop"],
  ["record-process-shutdown", "Recording"],
  ["replay-process-shutdown", "Replay"],
  ["rollout-process-shutdown", "Rollout"],
  ["inference-process-shutdown", "Inference"],
];

/** The run kind each end event belongs to: an end clears that kind's run only. */
const CONTROL_TYPES: Record<string, RemoteControlType> = {
  Teleop: "teleop",
  Recording: "recording",
  Record: "recording",
  Replay: "replay",
  Rollout: "rollout",
  Inference: "inference",
};

/** Kinds that run until they are stopped: any end of their own is a failure, whatever its code. */
const RUNS_UNTIL_STOPPED = new Set(["Teleop"]);

interface ShutdownPayload {
  nickname?: string | null;
  exit_code?: number | null;
  message?: string | null;
  /** How it ended in plain words ("ended by signal 9 (SIGKILL)"). */
  reason?: string | null;
  signal?: number | null;
}

export function handleProcessShutdown(name: string, payload: ShutdownPayload | null | undefined): void {
  const data = payload ?? {};
  const code = data.exit_code;
  const message = (data.message ?? "").trim();
  const reason = (data.reason ?? "").trim();
  const signalled = data.signal !== null && data.signal !== undefined;
  const failedCode = code !== null && code !== undefined && code !== 0;
  if (failedCode || signalled || (code === 0 && RUNS_UNTIL_STOPPED.has(name))) {
    console.error(`🚨 ${name} process failed:`, { nickname: data.nickname ?? null, exit_code: code ?? null, message: data.message ?? null, reason: data.reason ?? null });
    notify.error(`${name} process failed: ${data.message ?? ""}${reason ? ` (${reason})` : ""}`);
  } else if (code === 0) {
    notify.success(`${name} process completed successfully`);
  } else {
    // No exit code and no signal: its status is unknown, which is no success.
    notify.warning(`${name} process ended without an exit code${message ? `: ${message}` : "."}`);
  }
  clearRemoteRobotState(data.nickname ?? "", undefined, CONTROL_TYPES[name]);
}

let setup: Promise<void> | null = null;

/** Once per page load; concurrent callers share the one in-flight setup. */
export function setupProcessShutdownListeners(): Promise<void> {
  if (setup) return setup;
  setup = Promise.all(
    PROCESS_SHUTDOWN_EVENTS.map(([event, name]) =>
      listen<ShutdownPayload>(event, ({ payload }) => handleProcessShutdown(name, payload)).then(
        () => undefined,
        (error) => console.error(`Failed to create process shutdown listener for ${event}:`, error),
      ),
    ),
  ).then(() => undefined);
  return setup;
}
