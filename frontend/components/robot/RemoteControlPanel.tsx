"use client";
import { useEffect, useState } from "react";
import Spinner from "@/components/Spinner";
import { RUNTIME_MISSING_START_TEXT, RuntimeMissingStartNote, useRuntimeMissing } from "@/components/common/RuntimeMissing";
import { notify } from "@/lib/notify";
import { toRobotListItem, useGetRemoteConfig, type OwnedRobotWithRobot } from "@/lib/robots";
import {
  TELEOP_KEYS,
  defaultDatasetRepoId,
  fallbackText,
  followsDefaultRepoId,
  keyName,
  liveRunText,
  readinessChecks,
  runNickname,
  setRemoteTeleopKeys,
  startRemoteRecord,
  startRemoteTeleop,
  stopRemoteRecord,
  stopRemoteTeleop,
  validateRecordSettings,
  type RecordSettings,
} from "@/lib/runs";
import { setLastRunEnd } from "@/lib/runEnd";
import { FORCED_RECORDING_TEXT } from "@/lib/shutdown";
import { setWorkspaceContent, useTeleopCalibrationStatus } from "@/lib/workspace";
import LiveRunNote from "./LiveRunNote";
import RobotLogs from "./RobotLogs";
import { dismissRunEnd, useKeptRunEnd } from "@/lib/keptRunEnd";
import RunEndAlert from "./RunEndAlert";
import RunStatus, { runButtonClass } from "./RunStatus";
import { PageError, failureMessage, useRunProcess } from "./useRunProcess";

export { PageError, failureMessage };

export { FORCED_RECORDING_TEXT };

function isTextTarget(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement || target.isContentEditable;
}

type Mode = "teleoperation" | "recording";

export default function RemoteControlPanel({ robot, mode }: { robot: OwnedRobotWithRobot; mode: Mode }) {
  const item = toRobotListItem(robot);
  const stored = item.nickname;
  const nick = runNickname(stored);
  const recording = mode === "recording";
  const controlType = recording ? ("record" as const) : ("teleop" as const);
  const config = useGetRemoteConfig(stored || null);
  const calibration = useTeleopCalibrationStatus(stored);
  const run = useRunProcess(
    robot,
    stored,
    nick,
    recording
      ? { controlType, logEvent: "record-log", readyText: "Recording ready: capture loop is running.", readyNotice: "Recording is ready." }
      : { controlType, logEvent: "teleop-log", readyText: "Teleop ready: control loop is running.", readyNotice: "Teleop is ready." },
  );
  const { working, starting, stopping, elapsed, running, runningFor } = run;
  const runtimeMissing = useRuntimeMissing();
  const lastEnd = useKeptRunEnd(nick, controlType);

  const [settingsOpen, setSettingsOpen] = useState(false);
  const defaultRepo = defaultDatasetRepoId(robot.robot?.name, stored);
  const [settings, setSettings] = useState<RecordSettings>({ repoId: defaultRepo, numEpisodes: "1", episodeTimeS: "600", resetTimeS: "5", task: "Fold the shirt" });

  useEffect(() => {
    setSettings((s) => (followsDefaultRepoId(s.repoId) ? { ...s, repoId: defaultRepo } : s));
  }, [defaultRepo]);

  const controlling = (run.status === "starting" || run.status === "started") && run.ours;

  // Key forwarding while this panel's run is running.
  useEffect(() => {
    if (!running || !nick) return;
    const held: string[] = [];
    const send = () => {
      setRemoteTeleopKeys(nick, [...held]).catch(() => undefined);
    };
    const onDown = (e: KeyboardEvent) => {
      if (isTextTarget(e.target)) return;
      const name = keyName(e.key);
      if (!TELEOP_KEYS.has(name)) return;
      e.preventDefault();
      if (held.includes(name)) return;
      held.push(name);
      send();
    };
    const onUp = (e: KeyboardEvent) => {
      if (isTextTarget(e.target)) return;
      const name = keyName(e.key);
      if (!TELEOP_KEYS.has(name)) return;
      e.preventDefault();
      const at = held.indexOf(name);
      if (at < 0) return;
      held.splice(at, 1);
      send();
    };
    const onBlur = () => {
      if (!held.length) return;
      held.length = 0;
      send();
    };
    window.addEventListener("keydown", onDown);
    window.addEventListener("keyup", onUp);
    window.addEventListener("blur", onBlur);
    return () => {
      window.removeEventListener("keydown", onDown);
      window.removeEventListener("keyup", onUp);
      window.removeEventListener("blur", onBlur);
      onBlur();
    };
  }, [running, nick]);

  const remote = config.data;
  const readiness = readinessChecks(remote);
  const calibrated = calibration.data?.isCalibrated === true;
  const fallback = readiness.portsMissing || !calibrated;
  const validation = validateRecordSettings(settings);
  const recordMessage = recording && !validation.ok ? validation.message : null;

  const fail = (error: unknown) => {
    run.ended();
    console.error("Failed to toggle control:", error);
    notify.error(`Error: ${failureMessage(error)}`);
  };

  const start = () =>
    run.busyWhile(async () => {
      run.markStarting();
      try {
        if (!readiness.ready) {
          throw new PageError(readiness.blockingMessage || (recording ? "Recording setup is incomplete." : "Teleoperation setup is incomplete."));
        }
        if (recording && !validation.ok) throw new PageError(validation.message || "Recording settings are incomplete.");
        await run.awaitReady();
        const ports = fallback ? { left_arm_port: "", right_arm_port: "" } : { left_arm_port: remote?.left_arm_port ?? "", right_arm_port: remote?.right_arm_port ?? "" };
        const common = { nickname: nick, remote_ip: remote?.remote_ip ?? "", ...ports, keyboard: remote?.keyboard ?? "" };
        if (recording && validation.ok) {
          await startRemoteRecord({
            // The back end refuses a blank robot id with its own text.
            robot_id: item.id ?? "",
            ...common,
            repo_id: validation.repoId,
            num_episodes: validation.numEpisodes,
            episode_time_s: validation.episodeTimeS,
            reset_time_s: validation.resetTimeS,
            single_task: validation.task,
            display_data: remote?.display_data ?? false,
          });
        } else {
          // Ready only with a frame rate (readiness above), so the fallback is never sent.
          await startRemoteTeleop({ ...common, fps: remote?.fps ?? 0, display_data: remote?.display_data ?? false });
        }
      } catch (error) {
        fail(error);
        // The start failed: its cause stays beside the controls once the notice has gone.
        setLastRunEnd(nick, controlType, `Error: ${failureMessage(error)}`, { failedStart: true });
      }
    });

  const stop = () =>
    run.busyWhile(async () => {
      try {
        if (!recording) {
          const reply = await stopRemoteTeleop(nick);
          run.ended();
          notify.success(`Remote Teleop stopped: ${typeof reply === "string" ? reply : JSON.stringify(reply)}`);
          return;
        }
        await run.stopAndFinalize({
          stop: () => stopRemoteRecord(nick),
          finalizedEvent: "record-process-finalized",
          waitWhenReplyHas: "stop requested",
          timeoutMs: 35_000,
          timeoutText: "Recording took too long to finish saving. Check the record logs.",
          done: (finalized) => {
            run.ended();
            // A forced end (what was being saved may be lost) is told page-wide, from its event.
            if (finalized?.forced !== true) notify.success("Recording stopped and saved.");
          },
        });
      } catch (error) {
        fail(error);
      }
    });

  const active = starting || running;
  const liveOther = active || stopping ? null : run.liveOther;
  const disabled = working || (!active && (runtimeMissing || liveOther !== null || calibration.isPending || !readiness.ready || recordMessage !== null));
  const tooltip =
    disabled && !working
      ? runtimeMissing
        ? RUNTIME_MISSING_START_TEXT
        : liveOther
          ? liveRunText(liveOther, nick, controlType)
          : !readiness.ready
          ? readiness.blockingMessage
          : recordMessage ?? "Teleoperation setup is incomplete."
      : undefined;

  let label: React.ReactNode;
  if (stopping) label = (<><Spinner /> Stopping Recording...</>);
  else if (working || (calibration.isPending && !active)) label = <Spinner />;
  else if (starting) label = "Cancel startup";
  else if (running) label = recording ? "Stop Recording" : "Stop Control";
  else label = recording ? "Start Recording" : "Start Control";

  // What a recording was started with stays as it is until it ends.
  const settingsLocked = active || stopping;
  const field = (labelText: string, key: keyof RecordSettings) => (
    <label className="block text-sm text-slate-300">
      {labelText}
      <input
        className="mt-1 w-full rounded-lg border border-slate-600 bg-slate-900 px-3 py-2 text-white disabled:cursor-not-allowed disabled:bg-slate-800 disabled:text-slate-300"
        value={settings[key]}
        readOnly={settingsLocked}
        disabled={settingsLocked}
        onChange={(e) => setSettings({ ...settings, [key]: e.target.value })}
      />
    </label>
  );
  const fallbackMessage = fallback ? fallbackText(readiness.portsMissing, calibrated, recording) : null;

  return (
    <div>
      <section className="rounded-2xl border border-slate-700 bg-slate-850 p-5" data-testid={`control-panel-${mode}`}>
        <div className="flex items-center justify-between">
          <div className="flex items-center gap-3">
            <h2 className="text-xl font-semibold">{recording ? "Record Data" : "Teleoperate Robot"}</h2>
            <RunStatus running={running} starting={starting} stopping={stopping} runningFor={runningFor} elapsed={elapsed} failed={!active && lastEnd?.failedStart === true} />
          </div>
          <span title={tooltip}>
            <button
              type="button"
              disabled={disabled}
              data-testid="control-button"
              data-kind={active ? "stop" : "start"}
              className={`flex items-center gap-2 rounded-lg px-5 py-2 font-semibold ${runButtonClass(active || stopping)}`}
              onClick={() => (active ? stop() : start())}
            >
              {label}
            </button>
          </span>
        </div>
        {!active && !stopping && <RuntimeMissingStartNote className="mt-4" />}
        {liveOther && <LiveRunNote className="mt-4" live={liveOther} starting={controlType} stored={stored} nick={nick} />}
        {!active && !stopping && <RunEndAlert className="mt-4" text={lastEnd?.text} tone={lastEnd?.tone} detail={lastEnd?.detail} onDismiss={() => dismissRunEnd(nick, controlType)} />}
        {recording && (
          <div className="mt-4">
            <button type="button" className="rounded-lg bg-slate-700 px-3 py-1 text-sm" onClick={() => setSettingsOpen((v) => !v)}>
              Record Settings
            </button>
            {settingsOpen && settingsLocked && (
              <p className="mt-2 text-sm text-slate-300" data-testid="settings-locked">
                Record settings are locked while the recording runs.
              </p>
            )}
            {settingsOpen && (
              <div className="mt-3 grid gap-3 md:grid-cols-2">
                {field("Record Path", "repoId")}
                {field("Episodes", "numEpisodes")}
                {field("Episode Time (s)", "episodeTimeS")}
                {field("Reset Time (s)", "resetTimeS")}
                {field("Task", "task")}
              </div>
            )}
          </div>
        )}
        {stopping && (
          <div className="mt-4 rounded-lg bg-slate-800 p-3">
            <p>Stopping recording and saving the dataset...</p>
            <p className="text-sm text-slate-400">Finalizing frames and video files. Keep Pelmor Studio open until this finishes.</p>
          </div>
        )}
        {starting && (
          <div className="mt-4 rounded-lg bg-slate-800 p-3" data-testid="starting-block">
            <p>{`Starting ${recording ? "recording" : "teleop"}... ${elapsed}s`}</p>
            <p className="text-sm text-slate-400">{`Loading the runtime and connecting to the robot. Waiting for the ${recording ? "capture" : "control"} loop to start.`}</p>
            {elapsed >= 60 && <p className="text-sm text-amber-300">Startup is taking longer than expected. Check the logs below, or cancel and retry.</p>}
          </div>
        )}
        {fallbackMessage && !calibration.isPending && (
          <div className="mt-4 rounded-lg border border-amber-600/40 bg-amber-500/10 p-3">
            <p className="font-semibold text-amber-300">Leader arms in fallback mode</p>
            <p className="text-sm text-slate-300">{fallbackMessage}</p>
            <button type="button" className="mt-2 rounded bg-slate-700 px-3 py-1 text-sm" onClick={() => setWorkspaceContent("calibration")}>
              Set Up Teleoperator
            </button>
          </div>
        )}
        {running && (
          <div className="mt-4 flex items-start gap-3 rounded-lg border border-sky-500/50 bg-sky-500/10 p-3" data-testid="keys-captured" role="note">
            <span aria-hidden="true" className="mt-1 h-2 w-2 shrink-0 animate-pulse rounded-full bg-sky-400" />
            <p className="text-sm text-sky-100">
              This window now sends the drive keys to the robot: W A S D Q E Z X R F N M, Space, the arrow keys and Escape. Typing in a text field is not sent.
            </p>
          </div>
        )}
        {recording && running && (
          <div className="mt-4 rounded-lg bg-slate-800 p-3">
            <p className="font-semibold">Recording keyboard controls</p>
            <p className="text-sm text-slate-400">Press the left arrow key to reset the current run without saving. Press the right arrow key to stop the recording and save it.</p>
          </div>
        )}
      </section>
      <RobotLogs isControlling={controlling} nickname={nick} mode={mode} />
    </div>
  );
}
