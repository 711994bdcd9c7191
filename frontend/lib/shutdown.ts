import { isInShell, listen, type EventsCarrying } from "./commands";
import { fetchKeptCause } from "./keptRunEnd";
import type { RunEndEvent, RunFinalizedEvent } from "./records";
import { notify } from "./notify";
import type { RunKind } from "./generated/commands";
import { frameTellsRunEnds, getLastRunEnd, ownRunEndsClaimed, runEndChanges, setLastRunEnd } from "./runEnd";
import { tellEndElsewhere } from "./runEndNotice";
import { FORCED_RECORDING_TEXT, shutdownNotice, type ShutdownPayload } from "./shutdownNotice";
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

export function handleProcessShutdown(name: string, payload: ShutdownPayload | null | undefined): void {
  const data = payload ?? {};
  const notice = shutdownNotice(name, data);
  const kind = CONTROL_TYPES[name];
  const nickname = data.nickname ?? "";
  // In the desktop frame, on a page other than the run's own panel, the notice names its robot (and
  // a failure's stays); on the panel it is the panel's own.
  const framed = frameTellsRunEnds();
  const elsewhere = framed && !!kind && !ownRunEndsClaimed(kind, nickname);
  if (notice.kind === "success") {
    notify.success(elsewhere && nickname ? `${nickname}: ${notice.text}` : notice.text);
  } else {
    // A sentence in the log, as the notice says it: no fields left blank.
    console.error(nickname ? `${notice.text} (robot ${nickname})` : notice.text);
    if (elsewhere && kind) tellEndElsewhere(nickname, kind, notice.text);
    else notify.error(notice.text);
    // Kept beside the run's controls: the notice alone is gone after a few seconds. Failed until the
    // next start or a dismissal, whether it died starting or running, as on a page opened after the end.
    if (kind) setLastRunEnd(nickname, kind, notice.text, { failedStart: true });
    if (kind && framed) void addKeptCause(nickname, kind, notice.text, elsewhere);
  }
  clearRemoteRobotState(nickname, undefined, kind);
}

/** The run's own line that said why, which the back end keeps with the end (its last lines can come
 * after the exit): added to the live end, and to its notice elsewhere, unless a start came since. */
async function addKeptCause(nickname: string, kind: RunKind, text: string, elsewhere: boolean): Promise<void> {
  const end = getLastRunEnd(nickname, kind);
  if (!end || !isInShell()) return;
  const asked = runEndChanges(nickname, kind);
  const cause = await fetchKeptCause(nickname, kind);
  if (!cause || runEndChanges(nickname, kind) !== asked) return;
  setLastRunEnd(nickname, kind, text, { failedStart: true, detail: cause, at: end.at });
  if (elsewhere) tellEndElsewhere(nickname, kind, text, cause);
}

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
