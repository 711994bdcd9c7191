"use client";
import type { MutableRefObject } from "react";
import type { PayloadOf } from "@/lib/commands";
import { notify } from "@/lib/notify";
import { reportsProcessEnd, type RunEndPayload } from "@/lib/runEnd";
import { classifyStartLine, hostLineText, motorReportComplete, motorWiringNotice } from "./kioskRobotRules";

type Ref<T> = MutableRefObject<T>;

/** What the host's run keeps between renders: read by its events, its poll and its buttons. */
export interface HostRefs {
  stopInFlight: Ref<boolean>;
  coolDown: Ref<number>;
  startTime: Ref<number>;
  lastNotice: Ref<string>;
  startError: Ref<boolean>;
  startConfirmed: Ref<boolean>;
  motorBuffer: Ref<string>;
  motorTimer: Ref<number | undefined>;
  failed: Ref<boolean>;
  // Set when a start ended before it reported ready and that end was told: how it ended.
  endTold: Ref<string | null>;
  // From a touch of Start until the host reports ready (or is taken as running).
  awaitingReady: Ref<boolean>;
  // The stop the page makes itself after a failed start: no stop the user asked for, never a success.
  cleanupStop: Ref<boolean>;
  // The page's own stop after a failed start is answered by an event too, which may reach the page
  // after the stop's answer: the first stop event after it still belongs to it. A new start forgets it.
  cleanupEcho: Ref<boolean>;
  state: Ref<{ starting: boolean; stopping: boolean }>;
}

export function makeHostRefs(): HostRefs {
  return {
    stopInFlight: { current: false },
    coolDown: { current: 0 },
    startTime: { current: 0 },
    lastNotice: { current: "" },
    startError: { current: false },
    startConfirmed: { current: false },
    motorBuffer: { current: "" },
    motorTimer: { current: undefined },
    failed: { current: false },
    endTold: { current: null },
    awaitingReady: { current: false },
    cleanupStop: { current: false },
    cleanupEcho: { current: false },
    state: { current: { starting: false, stopping: false } },
  };
}

/** What the host's event handlers act through. */
export interface HostEventContext {
  refs: HostRefs;
  nickname: string;
  setStarting: (v: boolean) => void;
  setStopping: (v: boolean) => void;
  setIsRobotStarted: (v: boolean) => void;
  stoppedReset: () => void;
  stopHostAfterError: () => Promise<void>;
  hostEnded: (payload: RunEndPayload) => void;
  setEnd: (text: string | null, failedStart?: boolean) => void;
  silentStarted: () => void;
  readyReported: () => void;
}

export function onHostStartSuccess({ refs, setStarting, setStopping, setIsRobotStarted, silentStarted }: HostEventContext) {
  refs.startError.current = false;
  refs.awaitingReady.current = true;
  refs.endTold.current = null;
  setStarting(true);
  setStopping(false);
  setIsRobotStarted(false);
  refs.startConfirmed.current = false;
  refs.startTime.current = Date.now();
  silentStarted();
}

export function onHostStopSuccess({ refs, nickname, hostEnded, stoppedReset }: HostEventContext, raw: PayloadOf<"kiosk-host-stop-success">) {
  // Only a stop the user asked for is a success; a host that ended by itself crashed, and the
  // page's own clean-up after a failed start is part of that failure.
  const cleanup = refs.cleanupStop.current || refs.cleanupEcho.current;
  refs.cleanupEcho.current = false;
  const asked = refs.stopInFlight.current || cleanup;
  if (!asked) hostEnded(raw);
  stoppedReset();
  if (asked && !cleanup) notify.success("Robot stopped successfully", { robot: nickname });
}

export function onHostStopError({ refs, nickname, hostEnded, stoppedReset, setStopping }: HostEventContext, raw: PayloadOf<"kiosk-host-stop-error">) {
  if ((!refs.stopInFlight.current || refs.cleanupStop.current) && reportsProcessEnd(raw)) {
    hostEnded(raw);
    stoppedReset();
    return;
  }
  const cleanup = refs.cleanupStop.current || refs.cleanupEcho.current;
  refs.cleanupEcho.current = false;
  if (cleanup) {
    // The failed host was gone before the page's own stop reached it: nothing more to tell.
    console.error("Auto-stop after a start error found no host:", raw);
    return;
  }
  refs.stopInFlight.current = false;
  setStopping(false);
  notify.error(raw?.error || "Failed to stop robot.", { robot: nickname });
}

// A motor check's report spans lines: gathered until it names a wiring fault or is complete.
// True while the line belongs to such a report (nothing more to read in it).
function motorReportTakes({ refs, nickname }: HostEventContext, line: string): boolean {
  const { motorBuffer, motorTimer, lastNotice } = refs;
  if (line.toLowerCase().includes("motor check failed")) motorBuffer.current = line;
  else if (motorBuffer.current) motorBuffer.current += `\n${line}`;
  if (!motorBuffer.current) return false;
  const notice = motorWiringNotice(motorBuffer.current);
  if (notice) {
    window.clearTimeout(motorTimer.current);
    motorTimer.current = window.setTimeout(() => {
      if (notice !== lastNotice.current) {
        lastNotice.current = notice;
        notify.error(notice, { robot: nickname });
      }
      motorBuffer.current = "";
    }, 150);
    return true;
  }
  if (!motorReportComplete(motorBuffer.current)) return true;
  motorBuffer.current = "";
  return false;
}

function hostReported(ctx: HostEventContext, message: string) {
  const { refs } = ctx;
  ctx.readyReported();
  refs.startConfirmed.current = true;
  refs.awaitingReady.current = false;
  ctx.setIsRobotStarted(true);
  ctx.setStarting(false);
  ctx.setStopping(false);
  refs.startTime.current = 0;
  notify.success(message, { robot: ctx.nickname });
}

function hostStartFailed(ctx: HostEventContext, line: string, message: string) {
  const { refs, nickname } = ctx;
  refs.startError.current = true;
  ctx.setIsRobotStarted(false);
  ctx.setStarting(false);
  refs.startTime.current = 0;
  console.error("Robot start error log:", line);
  if (refs.endTold.current !== null) {
    // The host's end was told first: its cause joins that alert instead of a second notice.
    const detail = refs.endTold.current;
    refs.awaitingReady.current = false;
    ctx.setEnd(`Robot failed to start: ${hostLineText(line, nickname)}${detail ? ` (${detail})` : ""}`, true);
    return;
  }
  notify.error(message, { robot: nickname });
  // The cause stays beside the controls once the notice has gone: the host's own words.
  refs.awaitingReady.current = false;
  ctx.setEnd(`Robot failed to start: ${hostLineText(line, nickname)}`, true);
  if (nickname) void ctx.stopHostAfterError();
}

export function onHostLog(ctx: HostEventContext, line: string) {
  const { refs, nickname } = ctx;
  // A report that comes after the host was taken as running still takes back the silence.
  if ((!nickname || line.includes(`[${nickname}]`)) && classifyStartLine(line)?.kind === "success") ctx.readyReported();
  if (!refs.state.current.starting && refs.startTime.current === 0) return;
  if (nickname && !line.includes(`[${nickname}]`)) return;
  if (motorReportTakes(ctx, line)) return;
  const verdict = classifyStartLine(line);
  if (!verdict || verdict.message === refs.lastNotice.current) return;
  refs.lastNotice.current = verdict.message;
  if (verdict.kind === "success") hostReported(ctx, verdict.message);
  else if (!refs.startConfirmed.current) hostStartFailed(ctx, line, verdict.message);
}
