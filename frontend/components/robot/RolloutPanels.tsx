"use client";
import { useEffect, useState } from "react";
import { RUNTIME_MISSING_START_TEXT, RuntimeMissingStartNote, useRuntimeMissing } from "@/components/common/RuntimeMissing";
import { errorText } from "@/lib/commands";
import { notify } from "@/lib/notify";
import { notifyErrorDetail } from "@/lib/notifyDetail";
import { toRobotListItem, type OwnedRobotWithRobot, type RemoteConfig, useGetRemoteConfig } from "@/lib/robots";
import { liveRunText, runNickname, startRemoteRollout, stopRemoteRollout, validateRollout } from "@/lib/runs";
import AIRuntimeCard from "@/components/models/AIRuntimeCard";
import DownloadModelButton from "@/components/models/DownloadModelButton";
import ModelList from "@/components/models/ModelList";
import { useGetAiModelsInfinite, useSyncAiModelsFromCache, type AiModel } from "@/lib/stores/aiModels";
import { claimOwnRunEnds, setLastRunEnd } from "@/lib/runEnd";
import LiveRunNote from "./LiveRunNote";
import RobotLogs from "./RobotLogs";
import { dismissRunEnd, useKeptRunEnd } from "@/lib/keptRunEnd";
import RunEndAlert from "./RunEndAlert";
import RunStatus, { runButtonClass } from "./RunStatus";
import { PageError, startFailure, useRunProcess } from "./useRunProcess";

export function SelectedModelPanel({
  model,
  robot,
  remoteConfig,
  mode = "ai",
  onClear,
}: {
  model: AiModel;
  robot: OwnedRobotWithRobot;
  remoteConfig: RemoteConfig | undefined;
  mode?: "rollout" | "ai";
  onClear: () => void;
}) {
  const stored = toRobotListItem(robot).nickname;
  const nick = runNickname(stored);
  const run = useRunProcess(robot, stored, nick, {
    controlType: "rollout",
    logEvent: "rollout-log",
    readyText: "Rollout ready: control loop is running.",
    readyNotice: "Rollout is ready.",
  });
  const { working, starting, stopping, elapsed, running, runningFor, reset } = run;
  const runtimeMissing = useRuntimeMissing();
  const lastEnd = useKeptRunEnd(nick, "rollout");
  // While this panel shows, its robot's ends of its kind are told here, not as a notice for elsewhere.
  useEffect(() => claimOwnRunEnds("rollout", nick), [nick]);
  const active = running || starting || stopping;
  const liveOther = active ? null : run.liveOther;
  const [path, setPath] = useState(model.model_path);
  const [task, setTask] = useState("Fold the shirt");
  const [duration, setDuration] = useState("3600");
  const [settingsOpen, setSettingsOpen] = useState(false);
  const recordData = remoteConfig?.record_rollout_data ?? true;

  useEffect(() => {
    setPath(model.model_path);
    reset();
  }, [model.model_path, model.id, reset]);

  const fail = (error: unknown) => {
    run.ended();
    console.error("Failed to toggle rollout:", error);
    const { text, detail } = startFailure(error);
    if (detail) notifyErrorDetail(text, detail);
    else notify.error(text);
    return { text, detail };
  };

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
        const { text, detail } = fail(error);
        setLastRunEnd(nick, "rollout", text, { failedStart: true, detail });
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

  const label = stopping ? (recordData ? "Stopping and saving..." : "Stopping rollout...") : working ? "Working..." : starting ? "Cancel startup" : running ? "Stop Rollout" : "Start Rollout";
  return (
    <div className="mt-4">
      <section className="rounded-2xl border border-slate-700 bg-slate-850 p-5" data-testid="selected-model-panel">
        <div className="flex items-start justify-between">
          {mode === "rollout" ? (
            <div>
              <div className="flex items-center gap-3">
                <h3 className="text-lg font-semibold">Rollout</h3>
                <RunStatus running={running} starting={starting} stopping={stopping} runningFor={runningFor} elapsed={elapsed} failed={!active && lastEnd?.failedStart === true} />
              </div>
              <p className="text-sm text-slate-400">{model.name}</p>
            </div>
          ) : (
            <div>
              <div className="flex items-center gap-3">
                <h3 className="text-lg font-semibold">{model.name}</h3>
                <RunStatus running={running} starting={starting} stopping={stopping} runningFor={runningFor} elapsed={elapsed} failed={!active && lastEnd?.failedStart === true} />
              </div>
              <p className="text-sm text-slate-400">{`Robot IP: ${(remoteConfig?.remote_ip ?? "").trim() || "unknown"}`}</p>
            </div>
          )}
          <div className="flex gap-2">
            <button type="button" className="rounded bg-slate-700 px-3 py-1 text-sm" onClick={() => setSettingsOpen((v) => !v)}>
              Rollout Settings
            </button>
            <button type="button" className="rounded bg-slate-700 px-3 py-1 text-sm" onClick={onClear}>
              Clear
            </button>
          </div>
        </div>
        {settingsOpen && (
          <div className="mt-3 grid gap-3 md:grid-cols-3">
            {[
              ["Path", path, setPath, undefined],
              ["Task", task, setTask, "Fold the shirt"],
              ["Duration (s)", duration, setDuration, undefined],
            ].map(([l, v, set, ph]) => (
              <label key={l as string} className="block text-sm text-slate-300">
                {l as string}
                <input
                  className="mt-1 w-full rounded-lg border border-slate-600 bg-slate-900 px-3 py-2 text-white"
                  value={v as string}
                  placeholder={ph as string | undefined}
                  onChange={(e) => (set as (s: string) => void)(e.target.value)}
                />
              </label>
            ))}
          </div>
        )}
        {!active && <RuntimeMissingStartNote className="mt-4" />}
        {liveOther && <LiveRunNote className="mt-4" live={liveOther} starting="rollout" stored={stored} nick={nick} />}
        {!active && <RunEndAlert className="mt-4" text={lastEnd?.text} detail={lastEnd?.detail} onDismiss={() => dismissRunEnd(nick, "rollout")} />}
        <button
          type="button"
          disabled={working || (!active && (runtimeMissing || liveOther !== null))}
          title={!active && runtimeMissing ? RUNTIME_MISSING_START_TEXT : liveOther ? liveRunText(liveOther, nick, "rollout") : undefined}
          data-testid="rollout-button"
          data-kind={running || starting || stopping ? "stop" : "start"}
          className={`mt-4 rounded-lg px-5 py-2 font-semibold ${runButtonClass(running || starting || stopping)}`}
          onClick={() => (running || starting ? stop() : start())}
        >
          {label}
        </button>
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
      </section>
      <RobotLogs isControlling={running || starting || stopping} nickname={nick} mode="rollout" />
    </div>
  );
}

export function RolloutModelsPanel({ robot }: { robot: OwnedRobotWithRobot }) {
  const stored = toRobotListItem(robot).nickname;
  const config = useGetRemoteConfig(stored || null);
  const models = useGetAiModelsInfinite(20);
  const sync = useSyncAiModelsFromCache();
  const [selected, setSelected] = useState<AiModel | null>(null);

  return (
    <AIRuntimeCard title="AI Runtime" installOnlyWhenMissing showModulesButton={false}>
      <section className="rounded-2xl border border-slate-700 bg-slate-850 p-5">
        <div className="flex items-center justify-between">
          <div>
            <h2 className="text-xl font-semibold">Rollout Models</h2>
            <p className="text-sm text-slate-400">Pick a local model to run on this robot.</p>
          </div>
          <div className="flex gap-2">
            <DownloadModelButton onCompleted={() => void models.refetch()} />
            <button type="button" disabled={sync.isPending} className="rounded bg-slate-700 px-3 py-1 text-sm" onClick={() => sync.mutate(undefined, { onError: (error) => notify.error(`Failed to sync AI models: ${errorText(error)}`) })}>
              {sync.isPending ? "Syncing..." : "Refresh"}
            </button>
          </div>
        </div>
        <ModelList pageSize={20} selectedId={selected?.id ?? null} onSelect={setSelected} shownPath={(m) => m.model_path} selectOnCopy={false} />
      </section>
      {selected && <SelectedModelPanel model={selected} robot={robot} remoteConfig={config.data} mode="rollout" onClear={() => setSelected(null)} />}
    </AIRuntimeCard>
  );
}
