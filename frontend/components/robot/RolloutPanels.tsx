"use client";
import { useEffect, useRef, useState } from "react";
import { RUNTIME_MISSING_START_TEXT, RuntimeMissingStartNote, endSetup, shownEndText, useRefusalGoesWithRuntime, useRuntimeMissing } from "@/components/common/RuntimeMissing";
import { errorText } from "@/lib/commands";
import { notify } from "@/lib/notify";
import { toRobotListItem, type OwnedRobotWithRobot, type RemoteConfig, useGetRemoteConfig } from "@/lib/robots";
import { liveRunText, runNickname } from "@/lib/runs";
import AIRuntimeCard from "@/components/models/AIRuntimeCard";
import DownloadModelButton from "@/components/models/DownloadModelButton";
import ModelList from "@/components/models/ModelList";
import { useGetAiModelsInfinite, useSyncAiModelsFromCache, type AiModel } from "@/lib/stores/aiModels";
import { claimOwnRunEnds } from "@/lib/runEnd";
import LiveRunNote from "./LiveRunNote";
import RobotLogs from "./RobotLogs";
import { dismissRunEnd, useKeptRunEnd } from "@/lib/keptRunEnd";
import RunEndAlert from "./RunEndAlert";
import RunStatus, { runButtonClass } from "./RunStatus";
import { RolloutHeading, RolloutRunNotes, RolloutSettingsFields, useRolloutActions } from "./rolloutParts";
import { useRunProcess } from "./useRunProcess";

/** The selected model's panel buttons: its settings shown or hidden, the model let go. */
function PanelButtons({ onSettings, onClear }: { onSettings: () => void; onClear: () => void }) {
  return (
    <div className="flex gap-2">
      <button type="button" className="rounded bg-slate-700 px-3 py-1 text-sm" onClick={onSettings}>
        Rollout Settings
      </button>
      <button type="button" className="rounded bg-slate-700 px-3 py-1 text-sm" onClick={onClear}>
        Clear
      </button>
    </div>
  );
}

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
  useRefusalGoesWithRuntime(lastEnd, nick, "rollout");
  // While this panel shows, its robot's ends of its kind are told here, not as a notice for elsewhere.
  useEffect(() => claimOwnRunEnds("rollout", nick), [nick]);
  const active = running || starting || stopping;
  const liveOther = active ? null : run.liveOther;
  const [path, setPath] = useState(model.model_path);
  const [task, setTask] = useState("Fold the shirt");
  const [duration, setDuration] = useState("3600");
  const [settingsOpen, setSettingsOpen] = useState(false);
  const recordData = remoteConfig?.record_rollout_data ?? true;

  // Another model: a start in progress for the one before is forgotten. Not on mount: a panel shown
  // again keeps the start its run is in.
  const shownModel = useRef(`${model.id}\u0000${model.model_path}`);
  useEffect(() => {
    const key = `${model.id}\u0000${model.model_path}`;
    if (shownModel.current === key) return;
    shownModel.current = key;
    setPath(model.model_path);
    reset();
  }, [model.model_path, model.id, reset]);

  const { start, stop } = useRolloutActions({ run, nick, remoteConfig, path, task, duration, recordData });

  const label = stopping ? (recordData ? "Stopping and saving..." : "Stopping rollout...") : working ? "Working..." : starting ? "Cancel startup" : running ? "Stop Rollout" : "Start Rollout";
  return (
    <div className="mt-4">
      <section className="rounded-2xl border border-slate-700 bg-slate-850 p-5" data-testid="selected-model-panel">
        <div className="flex items-start justify-between">
          <RolloutHeading
            mode={mode}
            model={model}
            remoteConfig={remoteConfig}
            status={<RunStatus running={running} starting={starting} stopping={stopping} runningFor={runningFor} elapsed={elapsed} failed={!active && lastEnd?.failedStart === true} notStarted={!active && lastEnd?.notStarted === true} />}
          />
          <PanelButtons onSettings={() => setSettingsOpen((v) => !v)} onClear={onClear} />
        </div>
        {settingsOpen && (
          <RolloutSettingsFields
            fields={[
              ["Path", path, setPath, undefined],
              ["Task", task, setTask, "Fold the shirt"],
              ["Duration (s)", duration, setDuration, undefined],
            ]}
          />
        )}
        {!active && <RuntimeMissingStartNote className="mt-4" />}
        {liveOther && <LiveRunNote className="mt-4" live={liveOther} starting="rollout" stored={stored} nick={nick} />}
        {!active && <RunEndAlert className="mt-4" text={shownEndText(lastEnd, runtimeMissing)} detail={lastEnd?.detail} setup={endSetup(lastEnd)} onDismiss={() => dismissRunEnd(nick, "rollout")} />}
        <button
          type="button"
          disabled={working || (!active && (runtimeMissing || liveOther !== null))}
          title={!active && runtimeMissing ? RUNTIME_MISSING_START_TEXT : liveOther ? liveRunText(liveOther, nick, "rollout") : undefined}
          data-testid="rollout-button"
          data-kind={active ? "stop" : "start"}
          className={`mt-4 rounded-lg px-5 py-2 font-semibold ${runButtonClass(active)}`}
          onClick={() => (running || starting ? stop() : start())}
        >
          {label}
        </button>
        <RolloutRunNotes stopping={stopping} starting={starting} elapsed={elapsed} recordData={recordData} />
      </section>
      <RobotLogs isControlling={active} nickname={nick} mode="rollout" />
    </div>
  );
}

// The model chosen for each robot while the program runs: back on the tab, it and its run's controls
// are there again.
const chosenModels = new Map<string, AiModel>();

function useChosenModel(stored: string): [AiModel | null, (model: AiModel | null) => void] {
  const [selected, setSelected] = useState<AiModel | null>(() => chosenModels.get(stored) ?? null);
  const choose = (model: AiModel | null) => {
    if (model) chosenModels.set(stored, model);
    else chosenModels.delete(stored);
    setSelected(model);
  };
  return [selected, choose];
}

export function RolloutModelsPanel({ robot }: { robot: OwnedRobotWithRobot }) {
  const stored = toRobotListItem(robot).nickname;
  const config = useGetRemoteConfig(stored || null);
  const models = useGetAiModelsInfinite(20);
  const sync = useSyncAiModelsFromCache();
  const [selected, setSelected] = useChosenModel(stored);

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
