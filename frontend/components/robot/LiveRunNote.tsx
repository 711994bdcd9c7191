"use client";
import { useState } from "react";
import Spinner from "@/components/Spinner";
import { listen, type Unlisten } from "@/lib/commands";
import { notify } from "@/lib/notify";
import { LIVE_RUN_KINDS, liveRunText, stopLiveRun } from "@/lib/runs";
import { clearRemoteRobotState, type RemoteControlType } from "@/lib/stores/runState";
import { failureMessage } from "./useRunProcess";

type Kind = Exclude<RemoteControlType, "none">;

/**
 * Why this panel cannot start while another kind's run is live on the robot, and a stop for that
 * run. A run that saves after its stop is cleared only once its saving is reported.
 */
export default function LiveRunNote({ live, starting, stored, nick, className = "" }: { live: Kind; starting: Kind; stored: string; nick: string; className?: string }) {
  const [stopping, setStopping] = useState(false);
  const kind = LIVE_RUN_KINDS[live];

  const stop = async () => {
    setStopping(true);
    let unlisten: Unlisten | null = null;
    let timer: number | undefined;
    try {
      let saved: () => void = () => undefined;
      const finished = new Promise<void>((resolve) => {
        saved = resolve;
      });
      if (kind.finalized) {
        unlisten = await listen(kind.finalized.event, ({ payload }) => {
          if (payload?.nickname === nick) saved();
        });
      }
      const reply = String((await stopLiveRun(kind, nick)) ?? "");
      if (kind.finalized && reply.includes(kind.finalized.replyHas)) {
        const limit = kind.finalized.timeoutMs;
        await Promise.race([
          finished,
          new Promise<never>((_, reject) => {
            timer = window.setTimeout(() => reject(new Error(`${kind.running} did not finish saving in ${limit / 1_000} s. Check its logs.`)), limit);
          }),
        ]);
      }
      clearRemoteRobotState(stored, undefined, live);
      notify.success(reply || `${kind.running} stopped.`);
    } catch (error) {
      notify.error(`Error: ${failureMessage(error)}`);
    } finally {
      if (timer !== undefined) window.clearTimeout(timer);
      unlisten?.();
      setStopping(false);
    }
  };

  return (
    <div className={`flex items-center justify-between gap-3 rounded-lg border border-amber-600/40 bg-amber-500/10 p-3 ${className}`} role="note" data-testid="live-run">
      <p className="text-sm text-amber-200">{liveRunText(live, nick, starting)}</p>
      <button type="button" disabled={stopping} className="flex shrink-0 items-center gap-2 rounded-lg bg-red-700 px-3 py-1 text-sm font-semibold text-white disabled:opacity-50" onClick={() => void stop()}>
        {stopping ? <Spinner /> : null}
        {kind.stopLabel}
      </button>
    </div>
  );
}
