"use client";
import { useEffect, useState } from "react";
import ClearLogsConfirm from "@/components/common/ClearLogsConfirm";
import { selectCalibrationLines } from "@/lib/calibration";
import { errorText, isInShell } from "@/lib/commands";
import { clearCalibrationLogs, getCalibrationPanelLogs, useCalibrationDebugLogs } from "@/lib/logs";
import { notify } from "@/lib/notify";
import { useCalibrationLogSession } from "@/lib/stores/runLog";
import AnsiLine from "@/components/common/AnsiLine";
import { screenLogLine } from "@/lib/runs";

export interface CalibrationDebugLogsProps {
  nickname?: string | null;
  robotType?: string | null;
  teleopType?: string | null;
  leftPort?: string | null;
  rightPort?: string | null;
  active: boolean;
  running: boolean;
  /** Advanced at the start of every calibration run. */
  runCounter: number;
  /** The log tail read just before the run started. */
  baseline: readonly string[];
  className?: string;
}

/** The run's lines under the panel's header, or what stands in for them. */
function CalibrationLogLines({ lines, pending, running }: { lines: readonly string[]; pending: boolean; running: boolean }) {
  return (
    <div className="mt-2">
      <p className="flex justify-between text-xs text-slate-300">
        <span>Current Calibration Logs</span>
        <span data-testid="calibration-log-count">{`${lines.length} lines`}</span>
      </p>
      <div className="mt-1 max-h-64 overflow-y-auto break-words font-mono text-xs text-slate-200" data-testid="calibration-log-lines">
        {pending ? (
          <p>Loading calibration logs...</p>
        ) : lines.length ? (
          lines.map((l, i) => (
            <div key={`${i}-${l}`}>
              <AnsiLine line={screenLogLine(l)} />
            </div>
          ))
        ) : running ? (
          <p>Waiting for calibration output...</p>
        ) : (
          <p>No calibration log lines were captured for this run.</p>
        )}
      </div>
    </div>
  );
}

/** The lines a calibration run wrote, live while it runs, on the desktop and the kiosk alike. */
export function CalibrationDebugLogs({ nickname, robotType, teleopType, leftPort, rightPort, active, running, runCounter, baseline, className = "" }: CalibrationDebugLogsProps) {
  const [inShell, setInShell] = useState(false);
  const [shown, setShown] = useState(active);
  const [clearing, setClearing] = useState(false);
  const [clearError, setClearError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  useEffect(() => setInShell(isInShell()), []);
  useEffect(() => setShown(active), [active, runCounter]);
  const logs = useCalibrationDebugLogs(inShell && shown && active, running);
  const { refetch } = logs;
  // Read again when the panel opens, a run starts, and once more when it ends.
  useEffect(() => {
    if (inShell && shown && active) void refetch();
  }, [running, runCounter, shown, active, inShell, refetch]);

  const frame = `rounded-xl bg-slate-900 p-4 ${className}`;
  if (!inShell) {
    return (
      <div className={frame} data-testid="calibration-debug-logs">
        <p className="text-sm text-slate-300">Calibration logs are available inside the desktop or kiosk app.</p>
      </div>
    );
  }
  const lines = selectCalibrationLines(logs.data ?? [], baseline, [nickname, robotType, teleopType, leftPort, rightPort]);
  const clear = async () => {
    setConfirming(false);
    if (!isInShell()) {
      notify.error("Calibration logs are only available inside the desktop or kiosk app.");
      return;
    }
    setClearing(true);
    setClearError(null);
    try {
      await clearCalibrationLogs();
      notify.success("Calibration logs cleared.");
    } catch (error) {
      const text = `Failed to clear logs: ${errorText(error).trim() || "Unknown error"}`;
      setClearError(text);
      notify.error(text);
    } finally {
      setClearing(false);
    }
  };
  const button = "min-h-11 min-w-11 rounded-lg bg-slate-700 px-3 py-1 text-sm font-semibold text-white hover:bg-slate-600";
  return (
    <div className={frame} data-testid="calibration-debug-logs">
      <ClearLogsConfirm open={confirming} onCancel={() => setConfirming(false)} onConfirm={() => void clear()} />
      <div className="flex flex-wrap items-center justify-between gap-2">
        <div>
          <p className="font-semibold text-white">Calibration Debug Logs</p>
          <p className="text-xs text-slate-300">{active ? "Logs captured for the current calibration run." : "Run calibration to start a fresh log session."}</p>
        </div>
        <div className="flex gap-2">
          <button type="button" disabled={clearing} className={button} onClick={() => setConfirming(true)}>
            {clearing ? "Clearing..." : "Clear Logs"}
          </button>
          <button type="button" className={button} onClick={() => setShown((v) => !v)}>
            {shown ? "Hide" : "Show"}
          </button>
        </div>
      </div>
      {logs.error ? <p className="mt-2 break-words text-sm text-red-300">{`Failed to load logs: ${errorText(logs.error)}`}</p> : null}
      {clearError && <p className="mt-2 break-words text-sm text-red-300">{clearError}</p>}
      {!active ? (
        <p className="mt-2 text-sm text-slate-300">Run auto calibrate or full calibrate to capture logs for this session.</p>
      ) : (
        shown && <CalibrationLogLines lines={lines} pending={logs.isPending} running={running} />
      )}
    </div>
  );
}

/**
 * The log session of a calibration card: `prepare` marks the logs active, reads the tail as the
 * baseline (empty when that fails) and advances the run number, before the calibration starts.
 * With a robot, the session outlives the card (the last calibration's log stays on coming back).
 */
export function useCalibrationLogRun(robot = "") {
  const [local, setLocal] = useState({ active: false, runCounter: 0, baseline: [] as string[] });
  const [kept, updateKept] = useCalibrationLogSession(robot);
  const session = robot ? kept : local;
  const update = robot ? updateKept : (change: (s: typeof local) => typeof local) => setLocal(change);
  const prepare = async () => {
    update((s) => ({ ...s, active: true }));
    let lines: string[] = [];
    try {
      lines = await getCalibrationPanelLogs();
    } catch {
      lines = [];
    }
    update((s) => ({ active: true, baseline: lines, runCounter: s.runCounter + 1 }));
  };
  return { active: session.active, runCounter: session.runCounter, baseline: session.baseline, prepare };
}
