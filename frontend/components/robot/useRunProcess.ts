"use client";
import { useCallback, useEffect, useRef, useState } from "react";
import { listen, type EventsCarrying, type Unlisten } from "@/lib/commands";
import { notify } from "@/lib/notify";
import type { RunFinalizedEvent } from "@/lib/records";
import type { OwnedRobotWithRobot } from "@/lib/robots";
import { runStarting, type RunEndNote } from "@/lib/runEnd";
import { isReadyLine } from "@/lib/runs";
import { clearRunLog } from "@/lib/stores/runLog";
import { clearRemoteRobotState, setRemoteRobotState, useGetRemoteRobotState, type RemoteRunKind } from "@/lib/stores/runState";
import { RUNTIME_FOLDER_MISSING_TEXT, refreshRuntimeState, saysRuntimeFolderMissing } from "@/lib/stores/setup";

/** An error the page raised itself. */
export class PageError extends Error {}

/**
 * A failed start as the page tells it: "Error: <the back end's words>", a failed start; a runtime
 * whose folder is gone in plain words alone (its paths are for the log), as a start where nothing
 * ran, and the runtime's state read again.
 */
export function startFailure(error: unknown): { text: string; note: RunEndNote } {
  const cause = failureMessage(error);
  if (!saysRuntimeFolderMissing(cause)) return { text: `Error: ${cause}`, note: { failedStart: true } };
  refreshRuntimeState();
  return { text: RUNTIME_FOLDER_MISSING_TEXT, note: { notStarted: true } };
}

/**
 * Ends the run after a failed start or stop and tells why; gives back what was told, to keep beside
 * the controls. A missing runtime is told there alone, not in a notice as well.
 */
export function failRun(run: { ended: () => void }, error: unknown, logText: string): { text: string; note: RunEndNote } {
  run.ended();
  console.error(logText, error);
  const told = startFailure(error);
  if (!told.note.notStarted) notify.error(told.text);
  return told;
}

/** The page's own text, else the back end's text, else the fixed text when there is none. */
export function failureMessage(error: unknown): string {
  if (error instanceof PageError) return error.message;
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : "";
  return text.trim() || "Unknown error occurred";
}

// When each run was first seen running, by nickname and kind: survives leaving and reopening a tab.
const runStartedAt = new Map<string, number>();

/** What tells one kind of run apart: its kind and the ready line on its log event. */
export interface RunPanelKind {
  controlType: RemoteRunKind;
  logEvent: EventsCarrying<string>;
  readyText: string;
  readyNotice: string;
}

export interface FinalizeWait {
  /** The stop command; its reply says whether saving goes on after it. */
  stop: () => Promise<string>;
  /** The event that reports the saved run, with the run's nickname in its payload. */
  finalizedEvent: EventsCarrying<RunFinalizedEvent>;
  /** The reply text that means "wait for the finalized event". */
  waitWhenReplyHas: string;
  timeoutMs: number;
  timeoutText: string;
  /** Runs with the finalized payload (null when the reply asked for no wait), before the wait is torn down. */
  done: (finalized: RunFinalizedEvent | null) => void;
}

/** Seconds since the run became ready, ticking once a second while it runs. */
function useRunningFor(clockKey: string, running: boolean, status: string, ours: boolean) {
  const [runningFor, setRunningFor] = useState(0);
  useEffect(() => {
    if (!running) {
      if (status === "none" || !ours) runStartedAt.delete(clockKey);
      setRunningFor(0);
      return;
    }
    if (!runStartedAt.has(clockKey)) runStartedAt.set(clockKey, Date.now());
    const since = runStartedAt.get(clockKey)!;
    const tick = () => setRunningFor(Math.max(0, Math.floor((Date.now() - since) / 1_000)));
    tick();
    const timer = window.setInterval(tick, 1_000);
    return () => window.clearInterval(timer);
  }, [running, status, ours, clockKey]);
  return runningFor;
}

/** Seconds since the start began, while it is starting. */
function useElapsedWhile(starting: boolean) {
  const [elapsed, setElapsed] = useState(0);
  useEffect(() => {
    if (!starting) return;
    setElapsed(0);
    const timer = window.setInterval(() => setElapsed((s) => s + 1), 1_000);
    return () => window.clearInterval(timer);
  }, [starting]);
  return elapsed;
}

/** The stop command and, when its reply says so, the wait for the finalized event within the time limit. */
async function finalizeStop(wait: FinalizeWait, nick: string) {
  let unlisten: Unlisten | null = null;
  let timer: number | undefined;
  try {
    let resolveFinal: (payload: RunFinalizedEvent) => void = () => undefined;
    const finalized = new Promise<RunFinalizedEvent>((resolve) => {
      resolveFinal = resolve;
    });
    unlisten = await listen(wait.finalizedEvent, ({ payload }) => {
      if (payload?.nickname === nick) resolveFinal(payload);
    });
    const reply = await wait.stop();
    let payload: RunFinalizedEvent | null = null;
    if (String(reply ?? "").includes(wait.waitWhenReplyHas)) {
      payload = await Promise.race([
        finalized,
        new Promise<never>((_, reject) => {
          timer = window.setTimeout(() => reject(new PageError(wait.timeoutText)), wait.timeoutMs);
        }),
      ]);
    }
    wait.done(payload);
  } finally {
    if (timer !== undefined) window.clearTimeout(timer);
    unlisten?.();
  }
}

/** One wait for a run's ready line at a time, ended by `drop` and when the panel goes. */
function useReadyWait() {
  const unlistenRef = useRef<Unlisten | null>(null);
  // Bumped by every drop, so a subscription that settles after it is undone at once.
  const token = useRef(0);
  const drop = useCallback(() => {
    token.current += 1;
    const un = unlistenRef.current;
    unlistenRef.current = null;
    un?.();
  }, []);
  useEffect(() => () => drop(), [drop]);
  /** Drops the wait before, then subscribes; `current` tells the handler whether its wait still holds. */
  const listenFor = useCallback(
    async (subscribe: (current: () => boolean) => Promise<Unlisten>) => {
      drop();
      const mine = token.current;
      const unlisten = await subscribe(() => token.current === mine);
      if (token.current !== mine) unlisten();
      else unlistenRef.current = unlisten;
    },
    [drop],
  );
  return { drop, listenFor };
}

/** This robot's page-wide run state as one panel sees it: whether the run is of its kind, and another kind's live run. */
function useRunStatus(stored: string, kind: RunPanelKind) {
  const runState = useGetRemoteRobotState(stored).data;
  const status = runState?.status ?? "none";
  const ours = runState?.controlType === kind.controlType;
  const running = status === "started" && ours;
  // Another kind's run on this robot: this panel may not start beside it.
  const liveOther: RemoteRunKind | null =
    status !== "none" && !ours && runState?.controlType && runState.controlType !== "none" ? runState.controlType : null;
  return { status, ours, running, liveOther };
}

/**
 * Starting until the run's own ready line arrives: the mark for the whole page, the wait for the
 * ready line, its resumption on a panel opened again while the run still starts, and its end when
 * the run state goes (a run ended elsewhere).
 */
function useStartingRun(robot: OwnedRobotWithRobot, stored: string, nick: string, kind: RunPanelKind, status: string, ours: boolean) {
  const [starting, setStarting] = useState(false);
  const { drop: dropReady, listenFor } = useReadyWait();

  useEffect(() => {
    if (status === "none" && starting) {
      setStarting(false);
      dropReady();
    }
  }, [status, starting, dropReady]);

  /** Marks the run as starting for the whole page. */
  const markStarting = () => {
    runStarting(nick, kind.controlType);
    // A new run of this kind: the last one's log makes way.
    clearRunLog(nick, kind.logEvent);
    setRemoteRobotState(stored, "starting", kind.controlType, robot);
  };

  /** Shows the starting state and listens for this robot's ready line; call before the start command. */
  const awaitReady = async () => {
    setStarting(true);
    await listenFor((current) =>
      listen(kind.logEvent, ({ payload }) => {
        if (!current() || !isReadyLine(payload, nick, kind.readyText)) return;
        setStarting(false);
        setRemoteRobotState(stored, "started", kind.controlType, robot);
        // Named by its robot: the notice may be read on another page, or beside another robot's.
        notify.success(`${nick}: ${kind.readyNotice}`, { robot: nick });
        dropReady();
      }),
    );
  };

  // Back on a panel whose run is still starting (the page-wide state says so, this panel's own state
  // went with the panel that started it): the start goes on here, waiting for its ready line again.
  const resumeStart = useRef(status === "starting" && ours);
  const latestAwaitReady = useRef(awaitReady);
  latestAwaitReady.current = awaitReady;
  useEffect(() => {
    if (!resumeStart.current) return;
    resumeStart.current = false;
    void latestAwaitReady.current();
  }, []);

  /** No starting state and no ready wait any more. */
  const stopStarting = useCallback(() => {
    setStarting(false);
    dropReady();
  }, [dropReady]);

  return { starting, markStarting, awaitReady, stopStarting };
}

/** Holds a state while its work runs: true from the call until the work settles, however it settles. */
function useWhileRunning() {
  const [active, setActive] = useState(false);
  const during = useCallback(async <T>(work: () => Promise<T>) => {
    setActive(true);
    try {
      return await work();
    } finally {
      setActive(false);
    }
  }, []);
  return [active, during, setActive] as const;
}

/**
 * The state machine every run panel shares: starting until the run's own ready line arrives, the
 * page-wide run state, an elapsed counter while starting, and a stop that may wait for the saved data.
 * A run ended elsewhere (a shutdown event clears the run state) ends the starting state here too.
 */
export function useRunProcess(robot: OwnedRobotWithRobot, stored: string, nick: string, kind: RunPanelKind) {
  const { status, ours, running, liveOther } = useRunStatus(stored, kind);
  const { starting, markStarting, awaitReady, stopStarting } = useStartingRun(robot, stored, nick, kind, status, ours);
  const runningFor = useRunningFor(`${stored}\u0000${kind.controlType}`, running, status, ours);
  const elapsed = useElapsedWhile(starting);
  const [working, whileWorking, setWorking] = useWhileRunning();
  const [stopping, whileStopping] = useWhileRunning();

  /** The run is over, stopped or failed: no starting state, no ready wait, no run state. */
  const ended = () => {
    stopStarting();
    clearRemoteRobotState(stored, undefined, kind.controlType);
  };

  /** Holds the working state (button spinner, disabled) while the work runs. */
  const busyWhile = (work: () => Promise<void>) => whileWorking(work);

  /** Stops the run; when its reply says so, waits for the finalized event or fails after the time limit. */
  const stopAndFinalize = (wait: FinalizeWait) => whileStopping(() => finalizeStop(wait, nick));

  /** Forgets a start in progress without touching the run state (the panel's subject changed). */
  const reset = useCallback(() => {
    setWorking(false);
    stopStarting();
  }, [setWorking, stopStarting]);

  return { status, ours, liveOther, running, runningFor, starting, stopping, working, elapsed, markStarting, awaitReady, ended, busyWhile, stopAndFinalize, reset };
}
