"use client";
import { useEffect } from "react";
import Spinner from "@/components/Spinner";
import { RUNTIME_MISSING_START_TEXT, RuntimeMissingStartNote, endSetup, shownEndText, useRefusalGoesWithRuntime, useRuntimeMissing } from "@/components/common/RuntimeMissing";
import { toRobotListItem, useGetRemoteConfig, type OwnedRobotWithRobot } from "@/lib/robots";
import { defaultDatasetRepoId, liveRunText, runNickname, validateReplay } from "@/lib/runs";
import { claimOwnRunEnds } from "@/lib/runEnd";
import LiveRunNote from "./LiveRunNote";
import RobotLogs from "./RobotLogs";
import { dismissRunEnd, useKeptRunEnd } from "@/lib/keptRunEnd";
import RunEndAlert from "./RunEndAlert";
import RunStatus, { runButtonClass } from "./RunStatus";
import { LocalDatasetList, ReplayFormFields, useReplayDatasets, useReplayToggle } from "./replayParts";
import { useRunProcess } from "./useRunProcess";

/** Why Start Replay is refused, beside the form: no dataset to replay, or what the form lacks. */
function ReplayBlocked({ noDatasetText, validation }: { noDatasetText: string | null; validation: string | null }) {
  if (noDatasetText !== null) {
    return (
      <p className="mt-4 text-sm text-amber-300" data-testid="replay-start-reason">
        Start Replay needs a recorded dataset: {noDatasetText}
      </p>
    );
  }
  if (!validation) return null;
  return (
    <p className="mt-4 text-sm text-amber-300" data-testid="replay-blocked">
      {validation}
    </p>
  );
}

function ReplayStarting({ elapsed }: { elapsed: number }) {
  return (
    <div className="mt-4 rounded-lg bg-slate-800 p-3">
      <p>{`Starting replay... ${elapsed}s`}</p>
      <p className="text-sm text-slate-400">Loading the dataset and connecting to the robot.</p>
    </div>
  );
}

export default function ReplayPanel({ robot }: { robot: OwnedRobotWithRobot }) {
  const item = toRobotListItem(robot);
  const stored = item.nickname;
  const nick = runNickname(stored);
  const config = useGetRemoteConfig(stored || null);
  const run = useRunProcess(robot, stored, nick, {
    controlType: "replay",
    logEvent: "replay-log",
    readyText: "Replay ready: action loop is running.",
    readyNotice: "Dataset replay is running.",
  });
  const { working, starting, running, elapsed, runningFor } = run;
  const runtimeMissing = useRuntimeMissing();
  const lastEnd = useKeptRunEnd(nick, "replay");
  useRefusalGoesWithRuntime(lastEnd, nick, "replay");
  // While this panel shows, its robot's ends of its kind are told here, not as a notice for elsewhere.
  useEffect(() => claimOwnRunEnds("replay", nick), [nick]);
  const defaultRepo = defaultDatasetRepoId(robot.robot?.name, stored);
  const { form, setForm, datasets, loading, loadError, load } = useReplayDatasets(defaultRepo);

  const busy = run.status !== "none" && !run.ours;
  const liveOther = running || starting ? null : run.liveOther;

  const active = running || starting;
  const chosen = form.root.trim() === "" ? datasets.find((d) => d.repoId === form.repoId.trim()) : undefined;
  const validation = validateReplay(config.data?.remote_ip, form, chosen?.totalEpisodes);
  const toggle = useReplayToggle({ run, active, validation, form, nick, remoteIp: config.data?.remote_ip });

  const selected = datasets.find((d) => d.repoId === form.repoId);
  // Nothing recorded yet: a start would replay a dataset that is not there. A root typed by hand
  // names a dataset outside the list, which can still be replayed.
  const noDataset = !loading && datasets.length === 0 && form.root.trim() === "";
  const noDatasetText = loadError ? `The local datasets could not be listed: ${loadError}` : "No completed datasets were found in the local pelmor-studio folder.";
  const disabled = working || (!active && (runtimeMissing || busy || validation !== null || noDataset));
  const tooltip =
    disabled && !working
      ? runtimeMissing
        ? RUNTIME_MISSING_START_TEXT
        : busy
          ? liveOther
            ? liveRunText(liveOther, nick, "replay")
            : "Stop the active robot operation before starting a replay."
          : (validation ?? (noDataset ? noDatasetText : undefined))
      : undefined;
  const locked = active;

  return (
    <div>
      <section className="rounded-2xl border border-slate-700 bg-slate-850 p-5" data-testid="replay-panel">
        <div className="flex flex-wrap items-center justify-between gap-3">
          <div className="flex flex-wrap items-center gap-3">
            <h2 className="text-xl font-semibold">Replay</h2>
            <RunStatus running={running} starting={starting} stopping={false} runningFor={runningFor} elapsed={elapsed} failed={!active && lastEnd?.failedStart === true} notStarted={!active && lastEnd?.notStarted === true} />
          </div>
          <span title={tooltip}>
            <button
              type="button"
              disabled={disabled}
              data-testid="replay-button"
              data-kind={active ? "stop" : "start"}
              className={`whitespace-nowrap rounded-lg px-5 py-2 font-semibold ${runButtonClass(active)}`}
              onClick={toggle}
            >
              {working ? <Spinner /> : starting ? "Cancel startup" : running ? "Stop Replay" : "Start Replay"}
            </button>
          </span>
        </div>
        {!active && <RuntimeMissingStartNote className="mt-4" />}
        {liveOther && <LiveRunNote className="mt-4" live={liveOther} starting="replay" stored={stored} nick={nick} />}
        {!active && !runtimeMissing && !busy ? <ReplayBlocked noDatasetText={noDataset ? noDatasetText : null} validation={validation} /> : null}
        {!active && <RunEndAlert className="mt-4" text={shownEndText(lastEnd, runtimeMissing)} detail={lastEnd?.detail} setup={endSetup(lastEnd)} onDismiss={() => dismissRunEnd(nick, "replay")} />}
        <p className="mt-2 text-sm text-slate-400">Select a dataset recorded in the local pelmor-studio folder, then choose the episode to replay.</p>
        <LocalDatasetList datasets={datasets} loading={loading} loadError={loadError} locked={locked} form={form} setForm={setForm} load={load} />
        <ReplayFormFields form={form} setForm={setForm} locked={locked} selected={selected} />
        {starting && <ReplayStarting elapsed={elapsed} />}
      </section>
      <RobotLogs isControlling={active} nickname={nick} mode="replay" />
    </div>
  );
}
