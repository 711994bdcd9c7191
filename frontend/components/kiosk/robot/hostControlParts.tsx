"use client";
import { useEffect, useState } from "react";
import { FaPlay, FaPowerOff, FaStop } from "react-icons/fa6";
import Spinner from "@/components/Spinner";
import RunEndAlert from "@/components/robot/RunEndAlert";
import AnsiLine from "@/components/common/AnsiLine";
import { dismissRunEnd } from "@/lib/keptRunEnd";
import { untorqueKioskRobotArms } from "@/lib/kioskRobot";
import { notify } from "@/lib/notify";
import { screenLogLine } from "@/lib/runs";
import { useRunLog } from "@/lib/stores/runLog";
import { onKioskEvent } from "./kioskEventHub";
import { appendRobotLog } from "./kioskRobotRules";
import { HOST_RUN, HOST_UNKNOWN_TEXT, UPDATE_RUNNING_NOTE, type useKioskHost } from "./useKioskHost";
import { HOST_SILENT_TEXT } from "./useSilentHost";

export function RobotLogPanel({ nickname, live }: { nickname: string; live: boolean }) {
  const [lines, setLines] = useRunLog("kiosk-host-log", nickname);
  const [open, setOpen] = useState(false);
  useEffect(() => {
    if (!live) return;
    return onKioskEvent("kiosk-host-log", (line) => setLines((l) => appendRobotLog(l, String(line), nickname)));
  }, [live, nickname, setLines]);
  return (
    <div className="mt-4 rounded-lg border border-white/10 bg-black/30 p-3">
      {/* On a narrow panel (200 %) the controls go below the title rather than past the edge. */}
      <div className="flex flex-wrap items-center justify-between gap-2">
        <h3 className="font-semibold">Robot Logs</h3>
        <div className="flex flex-wrap items-center gap-2">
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
          {/* A box that scrolls takes focus, so the keys can scroll it too. */}
          <ol data-testid="robot-log-lines" tabIndex={0} aria-label="Robot log lines" className="mt-2 h-[min(500px,45vh)] overflow-y-auto font-mono text-sm focus:outline focus:outline-2 focus:outline-sky-400">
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

type KioskHost = ReturnType<typeof useKioskHost>;

// The host's status, its last bad end, and the one button that starts or stops it.
export function HostControlSection({ nickname, host, updating, untorquing }: { nickname: string; host: KioskHost; updating: boolean; untorquing: boolean }) {
  const { isRobotStarted, starting, stopping, coolingDown, lastEnd, startFailed, start, stop } = host;
  const endText = lastEnd?.text ?? null;
  const busy = starting || stopping;
  const failed = startFailed && !isRobotStarted && !starting;
  const unknown = host.unknown && !busy;
  return (
    <section className="rounded-xl border border-white/10 bg-white/5 p-5" aria-label="Host control">
      <div className="flex items-center justify-between">
        <h2 className="text-xl font-semibold">Robot Control</h2>
        <span data-testid="host-status" className={`rounded-full px-3 py-1 text-sm ${isRobotStarted ? "bg-green-700" : failed ? "bg-red-700" : unknown ? "bg-amber-800" : "bg-white/10"}`}>
          {isRobotStarted ? "Running" : failed ? "Failed" : unknown ? "Not known" : "Stopped"}
        </span>
      </div>
      <p className="text-sm text-white/70">Start or stop the robot host process. Logs will stream below.</p>
      {unknown ? (
        <p role="status" data-testid="host-unknown-note" className="mt-2 text-sm text-amber-300">
          {HOST_UNKNOWN_TEXT}
        </p>
      ) : null}
      {host.silent ? (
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
  );
}

// Untorque both arms; the host's start is read as stopped meanwhile and after.
export function useUntorque(nickname: string, setIsRobotStarted: (v: boolean) => void) {
  const [untorquing, setUntorquing] = useState(false);
  const untorque = async () => {
    setUntorquing(true);
    setIsRobotStarted(false);
    notify.info("Stopping host if needed, then untorquing both arms...", { robot: nickname });
    try {
      await untorqueKioskRobotArms(nickname);
      notify.success("Untorque completed.", { robot: nickname });
    } catch {
      notify.error("Untorque was not complete. Check the logs for details.", { robot: nickname });
    } finally {
      setUntorquing(false);
      setIsRobotStarted(false);
    }
  };
  return { untorquing, untorque };
}

export function ArmTorqueSection({ nickname, busy, untorquing, onUntorque }: { nickname: string; busy: boolean; untorquing: boolean; onUntorque: () => void }) {
  return (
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
        onClick={onUntorque}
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
  );
}
