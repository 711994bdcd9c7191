"use client";

/** Whole seconds as "m:ss", or "h:mm:ss" from one hour on. */
export function formatRunTime(totalSeconds: number): string {
  const s = Math.max(0, Math.floor(totalSeconds));
  const h = Math.floor(s / 3_600);
  const m = Math.floor((s % 3_600) / 60);
  const sec = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${sec}` : `${m}:${sec}`;
}

/** Start is the brand's orange, Stop a stop's red; both keep white text above 4.5:1. */
export function runButtonClass(active: boolean): string {
  return active ? "bg-red-700 text-white hover:bg-red-800" : "bg-orange-700 text-white hover:bg-orange-800";
}

/** The run's state at a glance: idle, starting, running with its time, stopping, a start that failed,
 * or a start where nothing ran (no runtime). */
export default function RunStatus({
  running,
  starting,
  stopping,
  runningFor,
  elapsed,
  failed = false,
  notStarted = false,
}: {
  running: boolean;
  starting: boolean;
  stopping: boolean;
  runningFor: number;
  elapsed: number;
  failed?: boolean;
  notStarted?: boolean;
}) {
  let state: "idle" | "starting" | "running" | "stopping" | "failed" | "notStarted" = "idle";
  if (stopping) state = "stopping";
  else if (starting) state = "starting";
  else if (running) state = "running";
  else if (failed) state = "failed";
  else if (notStarted) state = "notStarted";
  const look = {
    idle: "border-slate-600 bg-slate-800 text-slate-300",
    starting: "border-amber-500/60 bg-amber-500/10 text-amber-200",
    running: "border-green-500/60 bg-green-500/10 text-green-200",
    stopping: "border-amber-500/60 bg-amber-500/10 text-amber-200",
    failed: "border-red-500/60 bg-red-500/10 text-red-200",
    notStarted: "border-slate-600 bg-slate-800 text-slate-300",
  }[state];
  const dot = { idle: "bg-slate-500", starting: "bg-amber-400 animate-pulse", running: "bg-green-400 animate-pulse", stopping: "bg-amber-400 animate-pulse", failed: "bg-red-400", notStarted: "bg-slate-500" }[state];
  const text = {
    idle: "Idle",
    starting: `Starting · ${elapsed}s`,
    running: `Running · ${formatRunTime(runningFor)}`,
    stopping: "Stopping…",
    failed: "Failed",
    notStarted: "Not started",
  }[state];
  return (
    <span role="status" data-testid="run-status" data-state={state} className={`inline-flex items-center gap-2 whitespace-nowrap rounded-full border px-3 py-1 text-xs font-semibold ${look}`}>
      <span aria-hidden="true" className={`h-2 w-2 rounded-full ${dot}`} />
      {text}
    </span>
  );
}
