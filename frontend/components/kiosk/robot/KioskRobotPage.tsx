"use client";
import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import { FaPlay, FaPowerOff, FaStop } from "react-icons/fa6";
import Spinner from "@/components/Spinner";
import { useAppMode } from "@/lib/appMode";
import { CalibrationDebugLogs, useCalibrationLogRun } from "@/components/robot/CalibrationLogPanel";
import RunEndAlert from "@/components/robot/RunEndAlert";
import { errorText } from "@/lib/commands";
import { calibrateKioskRobot, isKioskHostActive, startKioskHost, stopKioskHost, untorqueKioskRobotArms, useControlCalibration } from "@/lib/kioskRobot";
import { useKioskUpdateProgress, type KioskUpdateRecord } from "@/lib/kioskUpdate";
import { notify } from "@/lib/notify";
import { notifyErrorDetail } from "@/lib/notifyDetail";
import { dismissRunEnd, useCalibrationEnd, useKeptRunEnd } from "@/lib/keptRunEnd";
import { claimRunEnds, clearLastRunEnd, exitDetail, getLastRunEnd, reportsProcessEnd, runEndText, setLastRunEnd, type RunEndPayload } from "@/lib/runEnd";
import type { Calibration } from "@/lib/records";
import { useRobotStatus } from "@/lib/stores/robotStatus";
import { clearRunLog, useRunLog } from "@/lib/stores/runLog";
import { useSelectedRobot } from "@/lib/stores/session";
import { calibrationNickname } from "@/lib/workspace";
import { onKioskEvent } from "./kioskEventHub";
import { appendRobotLog, classifyStartLine, hostLineText, motorReportComplete, motorWiringNotice } from "./kioskRobotRules";
import ManualDrivePanel from "./ManualDrivePanel";
import { HOST_SILENT_TEXT, useSilentHost } from "./useSilentHost";
import AnsiLine from "@/components/common/AnsiLine";
import { screenLogLine } from "@/lib/runs";

type Readout = { answered: boolean; map: Calibration };

// The run kind under which the host's last bad end is kept.
const HOST_RUN = "kiosk-host";
const UPDATE_RUNNING_NOTE = "A kiosk update is running. The robot can start once it has finished.";

function useCalibrationRead(type: string, id: string): Readout {
  const q = useControlCalibration(type, id);
  return { answered: q.isSuccess, map: (q.data ?? {}) as Calibration };
}

function useRobotIdentity() {
  const { isKioskMode: kiosk } = useAppMode();
  const { data: selected } = useSelectedRobot();
  const fallback = kiosk ? "tandrell" : "";
  return { nickname: selected?.nickname || fallback, robotType: selected?.robotType || fallback };
}

function RobotLogPanel({ nickname, live }: { nickname: string; live: boolean }) {
  const [lines, setLines] = useRunLog("kiosk-host-log", nickname);
  const [open, setOpen] = useState(false);
  useEffect(() => {
    if (!live) return;
    return onKioskEvent("kiosk-host-log", (line) => setLines((l) => appendRobotLog(l, String(line), nickname)));
  }, [live, nickname, setLines]);
  return (
    <div className="mt-4 rounded-lg border border-white/10 bg-black/30 p-3">
      <div className="flex items-center justify-between">
        <h3 className="font-semibold">Robot Logs</h3>
        <div className="flex items-center gap-2">
          {/* The dot pulses, not the word: a fading word drops below a readable contrast. */}
          <span data-testid="robot-log-state" className={`flex items-center gap-1.5 ${live ? "text-green-400" : "text-red-400"}`}>
            {live && <span aria-hidden="true" className="h-2 w-2 animate-pulse rounded-full bg-green-400" />}
            {live ? "Live" : "Inactive"}
          </span>
          <button type="button" className="min-h-11 min-w-11 rounded bg-white/10 px-3 py-2" disabled={lines.length === 0} onClick={() => setLines([])}>
            Clear
          </button>
          <button type="button" className="min-h-11 min-w-11 rounded bg-white/10 px-3 py-2" onClick={() => setOpen((o) => !o)}>
            {open ? "Hide" : "Show"}
          </button>
        </div>
      </div>
      {open ? (
        <div>
          <ol data-testid="robot-log-lines" className="mt-2 h-[min(500px,45vh)] overflow-y-auto font-mono text-sm">
            {lines.length === 0 ? (
              <li>{live ? "Waiting for host output..." : "Robot host is not running yet"}</li>
            ) : (
              lines.slice(-50).map((l, i) => (
                <li key={i}>
                  <AnsiLine line={screenLogLine(l)} />
                </li>
              ))
            )}
          </ol>
          <p className="mt-1 text-xs text-white/60">ENTRIES: {lines.length}</p>
        </div>
      ) : null}
    </div>
  );
}

function HostControl({
  nickname,
  onUntorquingChange,
  stopRef,
}: {
  nickname: string;
  onUntorquingChange: (busy: boolean) => void;
  stopRef: RefObject<() => void>;
}) {
  const { isRobotStarted, setIsRobotStarted } = useRobotStatus();
  const [starting, setStarting] = useState(false);
  const [stopping, setStopping] = useState(false);
  const [untorquing, setUntorquing] = useState(false);
  const stopInFlight = useRef(false);
  const coolDown = useRef(0);
  // While the pause after a stop lasts, in which Start does nothing; the button carries it.
  const [coolingDown, setCoolingDown] = useState(false);
  const startTime = useRef(0);
  const lastNotice = useRef("");
  const startError = useRef(false);
  const startConfirmed = useRef(false);
  const motorBuffer = useRef("");
  const motorTimer = useRef<number | undefined>(undefined);
  // Why the last run or start ended badly, and whether it was the start that failed (the status then
  // reads failed), until the next start: kept past this view.
  // An end that came while another page was open is taken in from the back end as the page opens.
  const lastEnd = useKeptRunEnd(nickname, HOST_RUN);
  const endText = lastEnd?.text ?? null;
  const startFailed = lastEnd?.failedStart === true;
  const failedRef = useRef(startFailed);
  // Set when a start ended before it reported ready and that end was told: how it ended.
  const endTold = useRef<string | null>(null);
  failedRef.current = startFailed;
  const setEnd = useCallback(
    (text: string | null, failedStart = false) => {
      failedRef.current = text !== null && failedStart;
      if (text === null) clearLastRunEnd(nickname, HOST_RUN);
      else setLastRunEnd(nickname, HOST_RUN, text, { failedStart });
    },
    [nickname],
  );
  // From a touch of Start until the host reports ready (or is taken as running).
  const awaitingReady = useRef(false);
  // The stop the page makes itself after a failed start: no stop the user asked for, never a success.
  const cleanupStop = useRef(false);
  // The page's own stop after a failed start is answered by an event too, which may reach the page
  // after the stop's answer: the first stop event after it still belongs to it. A new start forgets it.
  const cleanupEcho = useRef(false);
  const state = useRef({ starting, stopping });
  state.current = { starting, stopping };
  const silentHost = useSilentHost(isRobotStarted || starting);
  const { started: silentStarted, readyReported } = silentHost;

  const stoppedReset = useCallback(() => {
    stopInFlight.current = false;
    setStopping(false);
    setStarting(false);
    setIsRobotStarted(false);
    startConfirmed.current = false;
    startTime.current = 0;
    coolDown.current = Date.now() + 800;
    setCoolingDown(true);
  }, [setIsRobotStarted]);
  useEffect(() => {
    if (!coolingDown) return;
    let timer: number | undefined;
    const check = () => {
      const left = coolDown.current - Date.now();
      if (left > 0) timer = window.setTimeout(check, left);
      else setCoolingDown(false);
    };
    check();
    return () => window.clearTimeout(timer);
  }, [coolingDown]);

  const stopHostAfterError = useCallback(async () => {
    stopInFlight.current = true;
    cleanupStop.current = true;
    cleanupEcho.current = true;
    setStopping(true);
    try {
      await stopKioskHost(nickname);
    } catch (error) {
      console.error("Failed to auto-stop robot after start error:", error);
    } finally {
      stopInFlight.current = false;
      cleanupStop.current = false;
      setStopping(false);
    }
  }, [nickname]);

  // This page tells the host's ends itself; the frame tells them only while it is not open.
  useEffect(() => claimRunEnds(HOST_RUN), []);

  const hostEnded = useCallback((payload: RunEndPayload) => {
    console.error("Robot host ended unexpectedly:", payload);
    if (failedRef.current) {
      // The failed start is on screen with its cause already: the end adds how the process ended.
      const detail = exitDetail(payload);
      const shown = getLastRunEnd(nickname, HOST_RUN)?.text;
      if (detail && shown && !shown.includes(detail)) setEnd(`${shown} (${detail})`, true);
      return;
    }
    const text = runEndText(payload, "Robot process died unexpectedly");
    // A host that ends before it ever reported ready is a start that failed; its cause may still be
    // on its way in the log (the exit can outrun the last lines).
    if (awaitingReady.current) endTold.current = exitDetail(payload) ?? "";
    // Failed until the next start or until the user dismisses it, as on a page opened after the end.
    setEnd(text, true);
    awaitingReady.current = false;
    notify.error(text, { robot: nickname });
  }, [nickname, setEnd]);

  // Events of this robot.
  useEffect(() => {
    const mine = (payload: { nickname?: string | null } | null) => payload?.nickname === nickname;
    const offs = [
      onKioskEvent("kiosk-host-start-success", (raw) => {
        if (!mine(raw)) return;
        startError.current = false;
        awaitingReady.current = true;
        endTold.current = null;
        setStarting(true);
        setStopping(false);
        setIsRobotStarted(false);
        startConfirmed.current = false;
        startTime.current = Date.now();
        silentStarted();
      }),
      onKioskEvent("kiosk-host-stop-success", (raw) => {
        if (!mine(raw)) return;
        // Only a stop the user asked for is a success; a host that ended by itself crashed, and the
        // page's own clean-up after a failed start is part of that failure.
        const cleanup = cleanupStop.current || cleanupEcho.current;
        cleanupEcho.current = false;
        const asked = stopInFlight.current || cleanup;
        if (!asked) hostEnded(raw);
        stoppedReset();
        if (asked && !cleanup) notify.success("Robot stopped successfully", { robot: nickname });
      }),
      onKioskEvent("kiosk-host-stop-error", (raw) => {
        if (!mine(raw)) return;
        if ((!stopInFlight.current || cleanupStop.current) && reportsProcessEnd(raw)) {
          hostEnded(raw);
          stoppedReset();
          return;
        }
        const cleanup = cleanupStop.current || cleanupEcho.current;
        cleanupEcho.current = false;
        if (cleanup) {
          // The failed host was gone before the page's own stop reached it: nothing more to tell.
          console.error("Auto-stop after a start error found no host:", raw);
          return;
        }
        stopInFlight.current = false;
        setStopping(false);
        notify.error(raw?.error || "Failed to stop robot.", { robot: nickname });
      }),
      onKioskEvent("kiosk-host-log", (raw) => {
        const line = String(raw);
        // A report that comes after the host was taken as running still takes back the silence.
        if ((!nickname || line.includes(`[${nickname}]`)) && classifyStartLine(line)?.kind === "success") readyReported();
        if (!state.current.starting && startTime.current === 0) return;
        if (nickname && !line.includes(`[${nickname}]`)) return;
        if (line.toLowerCase().includes("motor check failed")) motorBuffer.current = line;
        else if (motorBuffer.current) motorBuffer.current += `\n${line}`;
        if (motorBuffer.current) {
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
            return;
          }
          if (!motorReportComplete(motorBuffer.current)) return;
          motorBuffer.current = "";
        }
        const verdict = classifyStartLine(line);
        if (!verdict || verdict.message === lastNotice.current) return;
        lastNotice.current = verdict.message;
        if (verdict.kind === "success") {
          readyReported();
          startConfirmed.current = true;
          awaitingReady.current = false;
          setIsRobotStarted(true);
          setStarting(false);
          setStopping(false);
          startTime.current = 0;
          notify.success(verdict.message, { robot: nickname });
        } else if (!startConfirmed.current) {
          startError.current = true;
          setIsRobotStarted(false);
          setStarting(false);
          startTime.current = 0;
          console.error("Robot start error log:", line);
          if (endTold.current !== null) {
            // The host's end was told first: its cause joins that alert instead of a second notice.
            const detail = endTold.current;
            awaitingReady.current = false;
            setEnd(`Robot failed to start: ${hostLineText(line, nickname)}${detail ? ` (${detail})` : ""}`, true);
            return;
          }
          notify.error(verdict.message, { robot: nickname });
          // The cause stays beside the controls once the notice has gone: the host's own words.
          awaitingReady.current = false;
          setEnd(`Robot failed to start: ${hostLineText(line, nickname)}`, true);
          if (nickname) void stopHostAfterError();
        }
      }),
    ];
    return () => {
      for (const off of offs) off();
      window.clearTimeout(motorTimer.current);
    };
  }, [nickname, setIsRobotStarted, stoppedReset, stopHostAfterError, hostEnded, setEnd, silentStarted, readyReported]);

  // The host poll: at once, then every 3 s; anew whenever started or stopping changes.
  useEffect(() => {
    let cancelled = false;
    const poll = async () => {
      try {
        const active = await isKioskHostActive(nickname);
        if (cancelled) return;
        if (!active) {
          startError.current = false;
          startConfirmed.current = false;
          startTime.current = 0;
          setStarting(false);
          setIsRobotStarted(false);
          // A stop this page asked for ends with its own answer or event: the host leaves the list before
          // its stop is reported, and ending the stop here would read that report as a crash.
          if (stopInFlight.current) return;
          if (state.current.stopping) stoppedReset();
          else setStopping(false);
        } else if (!isRobotStarted && !state.current.stopping && !startError.current) {
          if (startTime.current !== 0 && Date.now() - startTime.current < 5_000) {
            setStarting(true);
          } else {
            startConfirmed.current = true;
            awaitingReady.current = false;
            startTime.current = 0;
            setStarting(false);
            setIsRobotStarted(true);
          }
        }
      } catch {
        if (cancelled || stopInFlight.current) return;
        setStarting(false);
        setStopping(false);
        setIsRobotStarted(false);
        startTime.current = 0;
      }
    };
    void poll();
    const timer = window.setInterval(poll, 3_000);
    return () => {
      cancelled = true;
      window.clearInterval(timer);
    };
  }, [nickname, isRobotStarted, stopping, setIsRobotStarted, stoppedReset]);

  const start = async () => {
    if (coolDown.current > Date.now() || starting || stopping || stopInFlight.current) return;
    cleanupEcho.current = false;
    setStarting(true);
    setStopping(false);
    setIsRobotStarted(false);
    startError.current = false;
    startConfirmed.current = false;
    startTime.current = Date.now();
    lastNotice.current = "Robot is starting...";
    clearRunLog(nickname, "kiosk-host-log");
    setEnd(null);
    awaitingReady.current = true;
    notify.info("Robot is starting...", { robot: nickname });
    silentHost.started();
    try {
      await startKioskHost(nickname);
    } catch (error) {
      setIsRobotStarted(false);
      setStarting(false);
      startTime.current = 0;
      console.error("Failed to start robot:", error);
      const cause = errorText(error).trim();
      const wiring = motorWiringNotice(cause);
      const title = "Failed to start robot. Check connection and try again.";
      // The back end's words (a missing program or runtime, an update in progress) stay on screen under
      // the fixed title; the update refusal is its own title.
      const updateRefusal = cause.includes("kiosk update is running");
      if (updateRefusal) notify.error(cause, { robot: nickname });
      else if (wiring) notify.error(wiring, { robot: nickname });
      else notifyErrorDetail(title, cause);
      // Beside the controls the update refusal reads as the page's own note on it.
      setEnd(updateRefusal ? UPDATE_RUNNING_NOTE : cause || title, true);
      awaitingReady.current = false;
    }
  };
  const stop = async () => {
    if (stopping || starting || stopInFlight.current) return;
    stopInFlight.current = true;
    awaitingReady.current = false;
    setStopping(true);
    setStarting(false);
    try {
      await stopKioskHost(nickname);
      stoppedReset();
    } catch (error) {
      stopInFlight.current = false;
      setStopping(false);
      console.error("Failed to stop robot:", error);
      notify.error("Failed to stop robot.", { robot: nickname });
    }
  };
  // The drive pad's own Stop Robot is this one.
  stopRef.current = () => void stop();
  const untorque = async () => {
    setUntorquing(true);
    onUntorquingChange(true);
    setIsRobotStarted(false);
    notify.info("Stopping host if needed, then untorquing both arms...", { robot: nickname });
    try {
      await untorqueKioskRobotArms(nickname);
      notify.success("Untorque completed.", { robot: nickname });
    } catch {
      notify.error("Untorque was not complete. Check the logs for details.", { robot: nickname });
    } finally {
      setUntorquing(false);
      onUntorquingChange(false);
      setIsRobotStarted(false);
    }
  };

  const busy = starting || stopping;
  const failed = startFailed && !isRobotStarted && !starting;
  // The update reinstalls what the host runs: no start until it has finished (the back end refuses too).
  const updating = (useKioskUpdateProgress().data as KioskUpdateRecord | undefined)?.running === true;
  return (
    <>
      <section className="rounded-xl border border-white/10 bg-white/5 p-5" aria-label="Host control">
        <div className="flex items-center justify-between">
          <h2 className="text-xl font-semibold">Robot Control</h2>
          <span data-testid="host-status" className={`rounded-full px-3 py-1 text-sm ${isRobotStarted ? "bg-green-700" : failed ? "bg-red-700" : "bg-white/10"}`}>
            {isRobotStarted ? "Running" : failed ? "Failed" : "Stopped"}
          </span>
        </div>
        <p className="text-sm text-white/70">Start or stop the robot host process. Logs will stream below.</p>
        {silentHost.silent ? (
          <p role="status" data-testid="host-silent-note" className="mt-2 text-sm text-amber-300">
            {HOST_SILENT_TEXT}
          </p>
        ) : null}
        {!isRobotStarted && !starting && (!stopping || failed) && !(updating && endText === UPDATE_RUNNING_NOTE) ? (
          <RunEndAlert className="mt-3" text={endText} detail={lastEnd?.detail} onDismiss={() => dismissRunEnd(nickname, HOST_RUN)} />
        ) : null}
        <button
          type="button"
          disabled={busy || (updating && !isRobotStarted)}
          data-cooling-down={coolingDown ? "true" : undefined}
          onClick={() => (isRobotStarted ? stop() : start())}
          className={`mt-4 flex min-h-16 w-full items-center justify-center gap-2 rounded-lg text-xl font-semibold text-white ${isRobotStarted ? "bg-red-600" : "bg-green-700"}`}
        >
          {busy ? (
            <>
              <Spinner /> {starting ? "Starting..." : "Stopping..."}
            </>
          ) : isRobotStarted ? (
            <>
              <FaStop aria-hidden /> Stop Robot
            </>
          ) : (
            <>
              <FaPlay aria-hidden /> Start Robot
            </>
          )}
        </button>
        {updating && !isRobotStarted ? (
          <p data-testid="host-update-refusal" className="mt-2 text-amber-300">
            {UPDATE_RUNNING_NOTE}
          </p>
        ) : null}
        <RobotLogPanel nickname={nickname} live={isRobotStarted || starting || stopping || untorquing} />
      </section>
      <section className="rounded-xl border border-white/10 bg-white/5 p-5" aria-label="Arm Torque">
        <div className="flex items-center justify-between">
          <h2 className="text-xl font-semibold">Arm Torque</h2>
          <span data-testid="torque-status" className="rounded-full bg-white/10 px-3 py-1 text-sm">
            {untorquing ? "Untorquing..." : "Ready"}
          </span>
        </div>
        <p className="text-sm text-white/70">
          Untorque both arms for manual repositioning. If the host is running, it will be stopped first so the arm serial ports can be reopened safely.
        </p>
        <button
          type="button"
          disabled={!nickname || busy || untorquing}
          onClick={untorque}
          className="mt-4 flex min-h-14 w-full items-center justify-center gap-2 rounded-lg bg-amber-700 text-lg font-semibold text-white"
        >
          {untorquing ? (
            <>
              <Spinner /> Untorquing...
            </>
          ) : (
            <>
              <FaPowerOff aria-hidden /> Untorque Arms
            </>
          )}
        </button>
      </section>
    </>
  );
}

type CalibrationEnd = ReturnType<typeof useCalibrationEnd>;

function CalibrationCard({
  nickname,
  robotType,
  calibration,
  end,
  onDone,
}: {
  nickname: string;
  robotType: string;
  calibration: Calibration | null;
  end: CalibrationEnd;
  onDone: () => void;
}) {
  const [running, setRunning] = useState<"auto" | "full" | null>(null);
  const logRun = useCalibrationLogRun(`${robotType}\u0000${nickname}`);
  const run = async (kind: "auto" | "full") => {
    // Running first: a second touch while the baseline loads starts nothing.
    setRunning(kind);
    end.started();
    await logRun.prepare();
    const label = kind === "full" ? "Full Calibrate" : "Auto calibrate";
    try {
      await calibrateKioskRobot({ nickname, robot_type: robotType, full_reset: kind === "full" });
      notify.success(`${label} completed successfully!`);
      onDone();
    } catch (error) {
      const { text, detail } = end.failed(error);
      console.error(`Calibration failed: ${text}`);
      console.error(detail);
    } finally {
      setRunning(null);
    }
  };
  const disabled = running !== null || !nickname || !robotType;
  const entries = calibration ? Object.keys(calibration) : [];
  // As the host's status: failed until the next start or a dismissal.
  const failed = running === null && end.lastEnd?.failedStart === true;
  return (
    <section className="rounded-xl border border-white/10 bg-white/5 p-5" aria-label="Calibration">
      <div className="flex items-center justify-between">
        <h2 className="text-xl font-semibold">Calibration</h2>
        {failed ? (
          <span data-testid="calibration-status" className="rounded-full bg-red-700 px-3 py-1 text-sm">
            Failed
          </span>
        ) : null}
      </div>
      <div className="mt-3 grid grid-cols-2 gap-3 text-sm">
        <div className="rounded-lg bg-white/5 p-3">
          <h3 className="font-semibold">Auto calibrate</h3>
          <p>Quick calibration that does not move the robot arms through full range.</p>
        </div>
        <div className="rounded-lg bg-white/5 p-3">
          <h3 className="font-semibold">Full Calibrate</h3>
          <p>Complete calibration reset. Moves arms through full range to detect motion limits.</p>
        </div>
      </div>
      <p className="mt-3 text-sm font-semibold">Current Calibration</p>
      {entries.length > 0 ? (
        <div className="rounded-lg bg-white/5 p-3 text-sm">
          <h3 className="font-semibold">Calibration Configuration</h3>
          <ul data-testid="calibration-entries">
            {entries.map((e) => (
              <li key={e}>{e}</li>
            ))}
          </ul>
        </div>
      ) : (
        <p className="text-sm text-white/70">No calibration file found for the selected robot yet.</p>
      )}
      {running === null ? <RunEndAlert className="mt-3" text={end.lastEnd?.text} detail={end.lastEnd?.detail} onDismiss={end.dismiss} /> : null}
      <div className="mt-4 grid grid-cols-2 gap-3">
        {(["auto", "full"] as const).map((kind) => (
          <button key={kind} type="button" disabled={disabled} onClick={() => run(kind)} className="flex min-h-14 items-center justify-center gap-2 rounded-lg bg-blue-600 font-semibold text-white">
            {running === kind ? (
              <>
                <Spinner /> Calibrating...
              </>
            ) : kind === "full" ? (
              "Full Calibrate"
            ) : (
              "Auto calibrate"
            )}
          </button>
        ))}
      </div>
      <CalibrationDebugLogs
        className="mt-4"
        nickname={nickname}
        robotType={robotType}
        active={logRun.active}
        running={running !== null}
        runCounter={logRun.runCounter}
        baseline={logRun.baseline}
      />
    </section>
  );
}

export default function KioskRobotPage() {
  const { nickname, robotType } = useRobotIdentity();
  const { isRobotStarted } = useRobotStatus();
  const right = useCalibrationRead(robotType ? `${robotType}_follower` : "", nickname ? `${nickname}_right` : "");
  const left = useCalibrationRead(robotType ? `${robotType}_follower` : "", nickname ? `${nickname}_left` : "");
  const whole = useCalibrationRead(robotType, nickname);
  let calibration: Calibration | null = null;
  if (left.answered || right.answered) {
    calibration = {};
    for (const [k, v] of Object.entries(left.map)) calibration[`left_${k}`] = v;
    for (const [k, v] of Object.entries(right.map)) calibration[`right_${k}`] = v;
  } else if (whole.answered) {
    calibration = whole.map;
  }
  const calibrated = calibration !== null && Object.keys(calibration).length > 0;
  // Asked here, not in the card: the page opens on the calibration a kept failure belongs to.
  const calibrationEnd = useCalibrationEnd(calibrationNickname(nickname));
  const endShown = calibrationEnd.lastEnd !== null;
  const [view, setView] = useState<"control" | "calibration">(calibrated && !endShown ? "control" : "calibration");
  const wasCalibrated = useRef(calibrated);
  useEffect(() => {
    if (calibrated && !wasCalibrated.current && !endShown) setView("control");
    if (!calibrated) setView("calibration");
    wasCalibrated.current = calibrated;
  }, [calibrated, endShown]);
  const endAt = calibrationEnd.lastEnd?.at;
  useEffect(() => {
    if (endAt !== undefined) setView("calibration");
  }, [endAt]);
  const [, setUntorquing] = useState(false);
  const stopHost = useRef<() => void>(() => undefined);

  if (!nickname) {
    return (
      <main className="p-6">
        <section className="rounded-xl border border-white/10 bg-white/5 p-5">
          <h2 className="text-xl font-semibold">Robot Control</h2>
          <p>Select a robot to manage calibration and start controls.</p>
        </section>
      </main>
    );
  }
  const switchLabel = view === "control" ? "Calibration" : calibrated ? "Back to Control" : "Control (Calibrate first)";
  return (
    <main className="flex flex-col gap-4 p-6">
      <div className="flex items-center justify-between">
        <h1 className="text-2xl font-bold">Robot Control</h1>
        <button
          type="button"
          disabled={!calibrated}
          onClick={() => setView((v) => (v === "control" ? "calibration" : "control"))}
          className="min-h-12 rounded-lg bg-white/10 px-4"
        >
          {switchLabel}
        </button>
      </div>
      {calibrated && view === "control" ? (
        <HostControl nickname={nickname} onUntorquingChange={setUntorquing} stopRef={stopHost} />
      ) : (
        <CalibrationCard nickname={nickname} robotType={robotType} calibration={calibration} end={calibrationEnd} onDone={() => setView("control")} />
      )}
      {isRobotStarted ? <ManualDrivePanel nickname={nickname} robotStarted={isRobotStarted} onStopRobot={() => stopHost.current()} /> : null}
    </main>
  );
}
