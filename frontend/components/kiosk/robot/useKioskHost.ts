"use client";
import { useCallback, useEffect, useState } from "react";
import { errorText } from "@/lib/commands";
import { isKioskHostActive, startKioskHost, stopKioskHost } from "@/lib/kioskRobot";
import { notify } from "@/lib/notify";
import { notifyErrorDetail } from "@/lib/notifyDetail";
import { useKeptRunEnd } from "@/lib/keptRunEnd";
import { claimRunEnds, clearLastRunEnd, exitDetail, getLastRunEnd, runEndText, setLastRunEnd, type RunEndPayload } from "@/lib/runEnd";
import { useRobotStatus } from "@/lib/stores/robotStatus";
import { KIOSK_RUNTIME_MISSING_TEXT, saysRuntimeFolderMissing } from "@/lib/stores/setup";
import { clearRunLog } from "@/lib/stores/runLog";
import { onKioskEvent } from "./kioskEventHub";
import { makeHostRefs, onHostLog, onHostStartSuccess, onHostStopError, onHostStopSuccess, type HostEventContext, type HostRefs } from "./hostEvents";
import { motorWiringNotice } from "./kioskRobotRules";
import { useSilentHost } from "./useSilentHost";

// The run kind under which the host's last bad end is kept.
export const HOST_RUN = "kiosk-host";
export const UPDATE_RUNNING_NOTE = "A kiosk update is running. The robot can start once it has finished.";
export const HOST_UNKNOWN_TEXT = "Could not tell whether the robot is running. The page asks again every few seconds.";
// The back end's answer when its process search was cut short: no answer either way.
const SAYS_UNKNOWN = /^Could not tell whether a kiosk host is running/;

type Setter = (v: boolean) => void;

// While the pause after a stop lasts, in which Start does nothing; the button carries it.
function useCoolDown(refs: HostRefs) {
  const [coolingDown, setCoolingDown] = useState(false);
  useEffect(() => {
    if (!coolingDown) return;
    let timer: number | undefined;
    const check = () => {
      const left = refs.coolDown.current - Date.now();
      if (left > 0) timer = window.setTimeout(check, left);
      else setCoolingDown(false);
    };
    check();
    return () => window.clearTimeout(timer);
  }, [coolingDown, refs]);
  return { coolingDown, setCoolingDown };
}

// Why the last run or start ended badly, and whether it was the start that failed (the status then
// reads failed), until the next start: kept past this view.
// An end that came while another page was open is taken in from the back end as the page opens.
function useHostEnd(nickname: string, refs: HostRefs) {
  const lastEnd = useKeptRunEnd(nickname, HOST_RUN);
  const startFailed = lastEnd?.failedStart === true;
  refs.failed.current = startFailed;
  const setEnd = useCallback(
    (text: string | null, failedStart = false) => {
      refs.failed.current = text !== null && failedStart;
      if (text === null) clearLastRunEnd(nickname, HOST_RUN);
      else setLastRunEnd(nickname, HOST_RUN, text, { failedStart });
    },
    [nickname, refs],
  );
  return { lastEnd, startFailed, setEnd };
}

// The host poll: at once, then every 3 s; anew whenever started or stopping changes.
function useHostPoll(nickname: string, refs: HostRefs, isRobotStarted: boolean, stopping: boolean, set: { setStarting: Setter; setStopping: Setter; setIsRobotStarted: Setter; stoppedReset: () => void; setUnknown: Setter }) {
  const { setStarting, setStopping, setIsRobotStarted, stoppedReset, setUnknown } = set;
  useEffect(() => {
    let cancelled = false;
    const poll = async () => {
      try {
        const active = await isKioskHostActive(nickname);
        if (cancelled) return;
        setUnknown(false);
        if (!active) {
          refs.startError.current = false;
          refs.startConfirmed.current = false;
          refs.startTime.current = 0;
          setStarting(false);
          setIsRobotStarted(false);
          // A stop this page asked for ends with its own answer or event: the host leaves the list before
          // its stop is reported, and ending the stop here would read that report as a crash.
          if (refs.stopInFlight.current) return;
          if (refs.state.current.stopping) stoppedReset();
          else setStopping(false);
        } else if (!isRobotStarted && !refs.state.current.stopping && !refs.startError.current) {
          if (refs.startTime.current !== 0 && Date.now() - refs.startTime.current < 5_000) {
            setStarting(true);
          } else {
            refs.startConfirmed.current = true;
            refs.awaitingReady.current = false;
            refs.startTime.current = 0;
            setStarting(false);
            setIsRobotStarted(true);
          }
        }
      } catch (e) {
        if (cancelled || refs.stopInFlight.current) return;
        const unknown = SAYS_UNKNOWN.test(errorText(e));
        if (unknown) console.warn("Robot host check:", errorText(e));
        setUnknown(unknown);
        setStarting(false);
        setStopping(false);
        setIsRobotStarted(false);
        refs.startTime.current = 0;
      }
    };
    void poll();
    const timer = window.setInterval(poll, 3_000);
    return () => {
      cancelled = true;
      window.clearInterval(timer);
    };
  }, [nickname, isRobotStarted, stopping, setIsRobotStarted, stoppedReset, refs, setStarting, setStopping, setUnknown]);
}

// Events of this robot.
function useHostEvents(ctx: HostEventContext) {
  const { refs, nickname, setIsRobotStarted, stoppedReset, stopHostAfterError, hostEnded, setEnd, silentStarted, readyReported, setStarting, setStopping } = ctx;
  useEffect(() => {
    const c: HostEventContext = { refs, nickname, setIsRobotStarted, stoppedReset, stopHostAfterError, hostEnded, setEnd, silentStarted, readyReported, setStarting, setStopping };
    const mine = (payload: { nickname?: string | null } | null) => payload?.nickname === nickname;
    const offs = [
      onKioskEvent("kiosk-host-start-success", (raw) => {
        if (mine(raw)) onHostStartSuccess(c);
      }),
      onKioskEvent("kiosk-host-stop-success", (raw) => {
        if (mine(raw)) onHostStopSuccess(c, raw);
      }),
      onKioskEvent("kiosk-host-stop-error", (raw) => {
        if (mine(raw)) onHostStopError(c, raw);
      }),
      onKioskEvent("kiosk-host-log", (raw) => onHostLog(c, String(raw))),
    ];
    return () => {
      for (const off of offs) off();
      window.clearTimeout(refs.motorTimer.current);
    };
  }, [nickname, setIsRobotStarted, stoppedReset, stopHostAfterError, hostEnded, setEnd, silentStarted, readyReported, refs, setStarting, setStopping]);
}

// A start the back end refused: its words stay on screen under the fixed title; the update refusal is
// its own title, and beside the controls reads as the page's own note on it. No runtime: nothing ran,
// told once beside the controls in plain words (its paths go to the log alone).
function tellStartRefused(nickname: string, error: unknown, setEnd: HostEventContext["setEnd"]) {
  console.error("Failed to start robot:", error);
  const cause = errorText(error).trim();
  if (saysRuntimeFolderMissing(cause)) {
    setEnd(KIOSK_RUNTIME_MISSING_TEXT);
    return;
  }
  const wiring = motorWiringNotice(cause);
  const title = "Failed to start robot. Check connection and try again.";
  const updateRefusal = cause.includes("kiosk update is running");
  if (updateRefusal) notify.error(cause, { robot: nickname });
  else if (wiring) notify.error(wiring, { robot: nickname });
  else notifyErrorDetail(title, cause);
  setEnd(updateRefusal ? UPDATE_RUNNING_NOTE : cause || title, true);
}

// The Start and Stop the user touches.
function useHostButtons(ctx: HostEventContext, starting: boolean, stopping: boolean) {
  const { refs, nickname, setStarting, setStopping, setIsRobotStarted, setEnd, stoppedReset, silentStarted } = ctx;
  const start = async () => {
    if (refs.coolDown.current > Date.now() || starting || stopping || refs.stopInFlight.current) return;
    refs.cleanupEcho.current = false;
    setStarting(true);
    setStopping(false);
    setIsRobotStarted(false);
    refs.startError.current = false;
    refs.startConfirmed.current = false;
    refs.startTime.current = Date.now();
    refs.lastNotice.current = "Robot is starting...";
    clearRunLog(nickname, "kiosk-host-log");
    setEnd(null);
    refs.awaitingReady.current = true;
    notify.info("Robot is starting...", { robot: nickname });
    silentStarted();
    try {
      await startKioskHost(nickname);
    } catch (error) {
      setIsRobotStarted(false);
      setStarting(false);
      refs.startTime.current = 0;
      tellStartRefused(nickname, error, setEnd);
      refs.awaitingReady.current = false;
    }
  };
  const stop = async () => {
    if (stopping || starting || refs.stopInFlight.current) return;
    refs.stopInFlight.current = true;
    refs.awaitingReady.current = false;
    setStopping(true);
    setStarting(false);
    try {
      await stopKioskHost(nickname);
      stoppedReset();
    } catch (error) {
      refs.stopInFlight.current = false;
      setStopping(false);
      console.error("Failed to stop robot:", error);
      notify.error("Failed to stop robot.", { robot: nickname });
    }
  };
  return { start, stop };
}

/** The kiosk host's run: its state, its events and poll, and the Start and Stop that drive it. */
export function useKioskHost(nickname: string) {
  const { isRobotStarted, setIsRobotStarted } = useRobotStatus();
  const [starting, setStarting] = useState(false);
  const [stopping, setStopping] = useState(false);
  // The last poll could not tell whether a host runs (its process search was cut short).
  const [unknown, setUnknown] = useState(false);
  const [refs] = useState(makeHostRefs);
  const { lastEnd, startFailed, setEnd } = useHostEnd(nickname, refs);
  refs.state.current = { starting, stopping };
  const silentHost = useSilentHost(nickname, isRobotStarted || starting);
  const { started: silentStarted, readyReported } = silentHost;
  const { coolingDown, setCoolingDown } = useCoolDown(refs);

  const stoppedReset = useCallback(() => {
    refs.stopInFlight.current = false;
    setStopping(false);
    setStarting(false);
    setIsRobotStarted(false);
    refs.startConfirmed.current = false;
    refs.startTime.current = 0;
    refs.coolDown.current = Date.now() + 800;
    setCoolingDown(true);
  }, [setIsRobotStarted, refs, setCoolingDown]);

  const stopHostAfterError = useCallback(async () => {
    refs.stopInFlight.current = true;
    refs.cleanupStop.current = true;
    refs.cleanupEcho.current = true;
    setStopping(true);
    try {
      await stopKioskHost(nickname);
    } catch (error) {
      console.error("Failed to auto-stop robot after start error:", error);
    } finally {
      refs.stopInFlight.current = false;
      refs.cleanupStop.current = false;
      setStopping(false);
    }
  }, [nickname, refs]);

  // This page tells the host's ends itself; the frame tells them only while it is not open.
  useEffect(() => claimRunEnds(HOST_RUN), []);

  const hostEnded = useCallback(
    (payload: RunEndPayload) => {
      console.error("Robot host ended unexpectedly:", payload);
      if (refs.failed.current) {
        // The failed start is on screen with its cause already: the end adds how the process ended.
        const detail = exitDetail(payload);
        const shown = getLastRunEnd(nickname, HOST_RUN)?.text;
        if (detail && shown && !shown.includes(detail)) setEnd(`${shown} (${detail})`, true);
        return;
      }
      const text = runEndText(payload, "Robot process died unexpectedly");
      // A host that ends before it ever reported ready is a start that failed; its cause may still be
      // on its way in the log (the exit can outrun the last lines).
      if (refs.awaitingReady.current) refs.endTold.current = exitDetail(payload) ?? "";
      // Failed until the next start or until the user dismisses it, as on a page opened after the end.
      setEnd(text, true);
      refs.awaitingReady.current = false;
      notify.error(text, { robot: nickname });
    },
    [nickname, setEnd, refs],
  );

  const ctx: HostEventContext = { refs, nickname, setStarting, setStopping, setIsRobotStarted, stoppedReset, stopHostAfterError, hostEnded, setEnd, silentStarted, readyReported };
  useHostEvents(ctx);
  useHostPoll(nickname, refs, isRobotStarted, stopping, { ...ctx, setUnknown });
  const { start, stop } = useHostButtons(ctx, starting, stopping);
  return { isRobotStarted, setIsRobotStarted, starting, stopping, coolingDown, lastEnd, startFailed, unknown, silent: silentHost.silent, start, stop };
}
