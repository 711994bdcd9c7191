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
  } else {
    notify.success(`${name} process completed successfully`);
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
