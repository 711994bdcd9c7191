"use client";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import type { EventsCarrying } from "@/lib/commands";
import type { RunKind } from "@/lib/generated/commands";
import { useLastRunEnd } from "@/lib/runEnd";
import { SHOWN_LOG_LINES, lineLevel } from "@/lib/runs";
import { useDesktopEnvironmentSettings } from "@/lib/stores/environment";
import { clearRunLog, collectRunLog, stopRunLog, useRunLog } from "@/lib/stores/runLog";

// Text colours by level, each above 4.5:1 on the log's near-black background.
const LEVEL_CLASS: Record<string, string> = { error: "text-red-300", warning: "text-amber-300", debug: "text-slate-400", info: "text-slate-200" };

/** Within this many pixels of the bottom the panel counts as following the newest line. */
const FOLLOW_SLACK_PX = 24;

export type RobotLogsMode = "teleoperation" | "recording" | "replay" | "rollout" | "inference";

const MODES: Record<RobotLogsMode, { title: string; active: string; idle: string; failed: string; kind: RunKind; waiting: string; inactive: string; event: EventsCarrying<string> }> = {
  teleoperation: { title: "Teleoperation Logs", active: "Live teleop output", idle: "Teleop idle", failed: "Teleop failed", kind: "teleop", waiting: "Waiting for teleop output...", inactive: "Teleop log stream is inactive", event: "teleop-log" },
  recording: { title: "Recording Logs", active: "Live recording output", idle: "Recording idle", failed: "Recording failed", kind: "record", waiting: "Waiting for recording output...", inactive: "Recording log stream is inactive", event: "record-log" },
  replay: { title: "Replay Logs", active: "Live replay output", idle: "Replay idle", failed: "Replay failed", kind: "replay", waiting: "Waiting for replay output...", inactive: "Replay log stream is inactive", event: "replay-log" },
  rollout: { title: "Rollout Logs", active: "Live rollout output", idle: "Rollout idle", failed: "Rollout failed", kind: "rollout", waiting: "Waiting for rollout output...", inactive: "Rollout log stream is inactive", event: "rollout-log" },
  inference: { title: "Inference Logs", active: "Live inference output", idle: "Inference idle", failed: "Inference failed", kind: "inference", waiting: "Waiting for inference output...", inactive: "Inference log stream is inactive", event: "inference-log" },
};

export default function RobotLogs({ isControlling, nickname, mode, embedded = false }: { isControlling: boolean; nickname: string; mode: RobotLogsMode; embedded?: boolean }) {
  const spec = MODES[mode];
  const env = useDesktopEnvironmentSettings();
  const level = env.data?.teleopLogLevel ?? "warning";
  const [kept] = useRunLog(spec.event, nickname);
  // The same state as the run's pill: a run that failed is not idle.
  const failed = useLastRunEnd(nickname, spec.kind)?.failedStart === true;
  // Open again on coming back to a run's kept log.
  const [expanded, setExpanded] = useState(isControlling || kept.length > 0);
  const scroller = useRef<HTMLDivElement>(null);
  // Follows the newest line until the user scrolls up; scrolling back to the bottom follows again.
  const following = useRef(true);

  useEffect(() => {
    if (isControlling) setExpanded(true);
  }, [isControlling]);

  // The run's lines are taken in while it is live, also while another tab shows.
  useEffect(() => {
    if (isControlling) collectRunLog(spec.event, nickname, level);
    else stopRunLog(spec.event, nickname);
  }, [isControlling, nickname, level, spec.event]);

  const shown = kept.slice(-SHOWN_LOG_LINES);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (el && following.current) el.scrollTop = el.scrollHeight;
  }, [kept, expanded]);

  const onScroll = () => {
    const el = scroller.current;
    if (el) following.current = el.scrollHeight - el.scrollTop - el.clientHeight <= FOLLOW_SLACK_PX;
  };
  return (
    <section className={`${embedded ? "" : "mt-6"} rounded-2xl border border-slate-700 bg-slate-900 p-4`} data-testid={`robot-logs-${mode}`}>
      <header className="flex items-center justify-between">
        <div>
          <h3 className="font-semibold">{spec.title}</h3>
          <p className="text-xs text-slate-400" data-testid="log-state">{isControlling ? spec.active : failed ? spec.failed : spec.idle}</p>
        </div>
        <div className="flex gap-2">
          {expanded && kept.length > 0 && (
            <button
              type="button"
              className="rounded bg-slate-700 px-2 py-1 text-xs"
              onClick={() => {
                following.current = true;
                clearRunLog(nickname, spec.event);
              }}
            >
              Clear
            </button>
          )}
          <button type="button" className="rounded bg-slate-700 px-2 py-1 text-xs" onClick={() => setExpanded((v) => !v)}>
            {expanded ? "Hide" : "Show"}
          </button>
        </div>
      </header>
      {expanded && (
        <>
          <div ref={scroller} onScroll={onScroll} data-testid="log-scroller" className="mt-3 max-h-[500px] overflow-y-auto rounded-lg bg-black/40 p-3 font-mono text-xs">
            {shown.length === 0 ? (
              <p className="text-slate-400">{isControlling ? spec.waiting : spec.inactive}</p>
            ) : (
              shown.map((line, i) => {
                const level = lineLevel(line) ?? "none";
                return (
                  <div key={`${i}-${line}`} className={`whitespace-pre-wrap break-words ${LEVEL_CLASS[level] ?? "text-slate-200"}`} data-testid="log-line" data-level={level}>
                    {line}
                  </div>
                );
              })
            )}
          </div>
          <p className="mt-2 font-mono text-xs text-slate-400" data-testid="log-count">{`${shown.length} recent entries shown`}</p>
        </>
      )}
    </section>
  );
}
