"use client";
import type { ReactNode } from "react";
import { notify } from "@/lib/notify";
import type { RemoteConfig } from "@/lib/robots";
import { startRemoteRollout, stopRemoteRollout, validateRollout } from "@/lib/runs";
import { setLastRunEnd } from "@/lib/runEnd";
import type { AiModel } from "@/lib/stores/aiModels";
import { PageError, failRun, type useRunProcess } from "./useRunProcess";

/** Starting and stopping a model's rollout; with recorded data the stop waits for the saved episode. */
export function useRolloutActions({
  run,
  nick,
  remoteConfig,
  path,
  task,
  duration,
  recordData,
}: {
  run: ReturnType<typeof useRunProcess>;
  nick: string;
  remoteConfig: RemoteConfig | undefined;
  path: string;
  task: string;
  duration: string;
  recordData: boolean;
}) {
  const fail = (error: unknown) => failRun(run, error, "Failed to toggle rollout:");

  const start = async () => {
    const invalid = validateRollout(remoteConfig?.remote_ip, path, task, duration);
    if (invalid) {
      notify.error(invalid);
      return;
    }
    await run.busyWhile(async () => {
      try {
        run.markStarting();
        await run.awaitReady();
        await startRemoteRollout({
          nickname: nick,
          remote_ip: remoteConfig?.remote_ip ?? "",
          model_path: path.trim(),
          task: task.trim(),
          duration: Number(duration.trim()),
          display_data: remoteConfig?.display_data ?? false,
          record_data: recordData,
        });
      } catch (error) {
        const { text, note } = fail(error);
        setLastRunEnd(nick, "rollout", text, note);
      }
    });
  };

  const stop = () =>
    run.busyWhile(async () => {
      try {
        await run.stopAndFinalize({
          stop: () => stopRemoteRollout(nick),
          finalizedEvent: "rollout-process-finalized",
          waitWhenReplyHas: "stop sent",
          timeoutMs: 65_000,
          timeoutText: "Rollout took too long to finish saving. Check the rollout logs.",
          done: (finalized) => {
            if (finalized?.forced === true) throw new PageError("Rollout had to be forced closed before the recorded dataset finished saving.");
            run.ended();
            notify.success(recordData ? "Rollout stopped and dataset saved." : "Rollout stopped.");
          },
        });
      } catch (error) {
        fail(error);
      }
    });

  return { start, stop };
}

/** The panel's title: the rollout with its model, or the model with the robot's address. */
export function RolloutHeading({ mode, model, remoteConfig, status }: { mode: "rollout" | "ai"; model: AiModel; remoteConfig: RemoteConfig | undefined; status: ReactNode }) {
  const rollout = mode === "rollout";
  return (
    <div>
      <div className="flex items-center gap-3">
        <h3 className="text-lg font-semibold">{rollout ? "Rollout" : model.name}</h3>
        {status}
      </div>
      <p className="text-sm text-slate-400">{rollout ? model.name : `Robot IP: ${(remoteConfig?.remote_ip ?? "").trim() || "unknown"}`}</p>
    </div>
  );
}

type Field = readonly [string, string, (s: string) => void, string | undefined];

export function RolloutSettingsFields({ fields }: { fields: readonly Field[] }) {
  return (
    <div className="mt-3 grid gap-3 md:grid-cols-3">
      {fields.map(([l, v, set, ph]) => (
        <label key={l} className="block text-sm text-slate-300">
          {l}
          <input className="mt-1 w-full rounded-lg border border-slate-600 bg-slate-900 px-3 py-2 text-white" value={v} placeholder={ph} onChange={(e) => set(e.target.value)} />
        </label>
      ))}
    </div>
  );
}

export function RolloutRunNotes({ stopping, starting, elapsed, recordData }: { stopping: boolean; starting: boolean; elapsed: number; recordData: boolean }) {
  return (
    <>
      {stopping && (
        <div className="mt-3 rounded-lg bg-slate-800 p-3">
          <p>Stopping rollout and saving the recorded episode...</p>
          <p className="text-sm text-slate-400">Finalizing actions, metadata, and video files. Keep Pelmor Studio open until this finishes.</p>
        </div>
      )}
      {starting && (
        <div className="mt-3 rounded-lg bg-slate-800 p-3">
          <p>{`Starting rollout... ${elapsed}s`}</p>
          <p className="text-sm text-slate-400">
            {recordData ? "Loading the model, connecting to the robot, and preparing the recorded episode." : "Loading the model and connecting to the robot. Waiting for the rollout loop to start."}
          </p>
          {elapsed >= 60 && <p className="text-sm text-amber-300">Startup is taking longer than expected. Check the logs below, or cancel and retry.</p>}
        </div>
      )}
    </>
  );
}
