import { listen } from "./commands";
import { notify } from "./notify";
import { exitDetail, setLastRunEnd, type RunEndPayload } from "./runEnd";
import { clearRemoteRobotState } from "./stores/runState";

export const PROCESS_SHUTDOWN_EVENTS: readonly [string, string][] = [
  ["teleop-process-shutdown", "Teleop"],
  ["record-process-shutdown", "Recording"],
  ["replay-process-shutdown", "Replay"],
  ["rollout-process-shutdown", "Rollout"],
  ["inference-process-shutdown", "Inference"],
];

/** The run kind of the page's run state that each notice name stands for. */
const RUN_KINDS: Record<string, string> = { Teleop: "teleop", Recording: "recording", Replay: "replay", Rollout: "rollout", Inference: "inference" };

type ShutdownPayload = RunEndPayload;

/** The notice for a run that ended without being asked to: only a clean exit is a success. */
export function shutdownNotice(name: string, payload: ShutdownPayload | null | undefined): { kind: "success" | "error"; text: string } {
  const data = payload ?? {};
  const code = data.exit_code;
  const message = (data.message ?? "").trim();
  if (code === 0) return { kind: "success", text: `${name} process completed successfully` };
  if (typeof code === "number") return { kind: "error", text: `${name} process failed: ${message}` };
  // No exit code: it was ended by a signal (or its status is unknown), which is no success.
  const detail = exitDetail(data);
  const how = detail ? ` (${detail})` : "";
  return { kind: "error", text: `${name} process ended without an exit code${how}${message ? `: ${message}` : "."}` };
}

export function handleProcessShutdown(name: string, payload: ShutdownPayload | null | undefined): void {
  const data = payload ?? {};
  const notice = shutdownNotice(name, data);
  if (notice.kind === "success") {
    notify.success(notice.text);
  } else {
    console.error(`🚨 ${name} process failed:`, { nickname: data.nickname ?? null, exit_code: data.exit_code ?? null, message: data.message ?? null });
    notify.error(notice.text);
    // Kept beside the run's controls: the notice alone is gone after a few seconds.
    setLastRunEnd(data.nickname ?? "", RUN_KINDS[name] ?? name.toLowerCase(), notice.text);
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
