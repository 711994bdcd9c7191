import { listen } from "./commands";
import { notify } from "./notify";
import { clearRemoteRobotState } from "./stores/runState";

export const PROCESS_SHUTDOWN_EVENTS: readonly [string, string][] = [
  ["teleop-process-shutdown", "Teleop"],
  ["record-process-shutdown", "Recording"],
  ["replay-process-shutdown", "Replay"],
  ["rollout-process-shutdown", "Rollout"],
  ["inference-process-shutdown", "Inference"],
];

interface ShutdownPayload {
  nickname?: string | null;
  exit_code?: number | null;
  message?: string | null;
}

export function handleProcessShutdown(name: string, payload: ShutdownPayload | null | undefined): void {
  const data = payload ?? {};
  const code = data.exit_code;
  if (code !== null && code !== undefined && code !== 0) {
    console.error(`🚨 ${name} process failed:`, { nickname: data.nickname ?? null, exit_code: code, message: data.message ?? null });
    notify.error(`${name} process failed: ${data.message ?? ""}`);
  } else if (code === 0) {
    notify.success(`${name} process completed successfully`);
  } else {
    // No exit code: it was ended by a signal (or its status is unknown), which is no success.
    const message = (data.message ?? "").trim();
    notify.warning(`${name} process ended without an exit code${message ? `: ${message}` : "."}`);
  }
  clearRemoteRobotState(data.nickname ?? "");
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
