"use client";
import { useEffect, useState } from "react";
import Spinner from "@/components/Spinner";
import { RUNTIME_MISSING_START_TEXT, RuntimeMissingStartNote, endSetup, shownEndText, useRefusalGoesWithRuntime, useRuntimeMissing } from "@/components/common/RuntimeMissing";
import { useSyncModuleMissing } from "@/lib/stores/runLog";
import { toRobotListItem, useGetRemoteConfig, type OwnedRobotWithRobot } from "@/lib/robots";
import { defaultDatasetRepoId, fallbackText, followsDefaultRepoId, liveRunText, readinessChecks, runNickname, validateRecordSettings, type RecordSettings } from "@/lib/runs";
import { claimOwnRunEnds } from "@/lib/runEnd";
import { useTeleopCalibrationStatus } from "@/lib/workspace";
import LiveRunNote from "./LiveRunNote";
import RobotLogs from "./RobotLogs";
import { dismissRunEnd, useKeptRunEnd } from "@/lib/keptRunEnd";
import RunEndAlert from "./RunEndAlert";
import RunStatus, { runButtonClass } from "./RunStatus";
import { RecordSettingsSection, RemoteRunNotes } from "./remoteControlParts";
import { useRemoteControlActions } from "./useRemoteControlActions";
import { useTeleopKeys } from "./useTeleopKeys";
import { useRunProcess, type RunPanelKind } from "./useRunProcess";

type Mode = "teleoperation" | "recording";

const RUN_KINDS = {
  recording: { controlType: "record", logEvent: "record-log", readyText: "Recording ready: capture loop is running.", readyNotice: "Recording is ready." },
  teleoperation: { controlType: "teleop", logEvent: "teleop-log", readyText: "Teleop ready: control loop is running.", readyNotice: "Teleop is ready." },
} as const satisfies Record<Mode, RunPanelKind>;

/** The start button's words and why it is greyed, from the run and the robot's setup. */
function startButtonState(o: {
  working: boolean;
  starting: boolean;
  running: boolean;
  stopping: boolean;
  recording: boolean;
  calibrationPending: boolean;
  disabled: boolean;
  runtimeMissing: boolean;
  liveOtherText: string | null;
  readiness: ReturnType<typeof readinessChecks>;
  recordMessage: string | null;
}) {
  const active = o.starting || o.running;
  const tooltip =
    o.disabled && !o.working
      ? o.runtimeMissing
        ? RUNTIME_MISSING_START_TEXT
        : o.liveOtherText
          ? o.liveOtherText
          : !o.readiness.ready
          ? o.readiness.blockingMessage
          : o.recordMessage ?? "Teleoperation setup is incomplete."
      : undefined;
  // Why the start is greyed, on screen beside it (a title alone never shows): the missing runtime and
  // another live run have notes of their own.
  const blockedReason = o.disabled && !o.working && !o.runtimeMissing && !o.liveOtherText && !o.calibrationPending ? tooltip : undefined;

  let label: React.ReactNode;
  if (o.stopping) label = (<><Spinner /> Stopping Recording...</>);
  else if (o.working || (o.calibrationPending && !active)) label = <Spinner />;
  else if (o.starting) label = "Cancel startup";
  else if (o.running) label = o.recording ? "Stop Recording" : "Stop Control";
  else label = o.recording ? "Start Recording" : "Start Control";
  return { tooltip, blockedReason, label };
}

function useRecordSettings(robot: OwnedRobotWithRobot, stored: string) {
  const defaultRepo = defaultDatasetRepoId(robot.robot?.name, stored);
  const [settings, setSettings] = useState<RecordSettings>({ repoId: defaultRepo, numEpisodes: "1", episodeTimeS: "600", resetTimeS: "5", task: "Fold the shirt" });

  useEffect(() => {
    setSettings((s) => (followsDefaultRepoId(s.repoId) ? { ...s, repoId: defaultRepo } : s));
  }, [defaultRepo]);
  return [settings, setSettings] as const;
}

/** The panel's start or stop, with why a start is refused beside it. */
function ControlButton({
  mode,
  tooltip,
  blockedReason,
  disabled,
  active,
  stopping,
  label,
  onClick,
}: {
  mode: Mode;
  tooltip: string | undefined;
  blockedReason: string | null | undefined;
  disabled: boolean;
  active: boolean;
  stopping: boolean;
  label: React.ReactNode;
  onClick: () => void;
}) {
  return (
    <span title={tooltip} className="flex items-center gap-3">
      {blockedReason ? (
        <span id={`start-blocked-${mode}`} data-testid="start-blocked" className="max-w-xs text-right text-sm text-amber-200">
          {blockedReason}
        </span>
      ) : null}
      <button
        type="button"
        disabled={disabled}
        aria-describedby={blockedReason ? `start-blocked-${mode}` : undefined}
        data-testid="control-button"
        data-kind={active ? "stop" : "start"}
        className={`flex items-center gap-2 rounded-lg px-5 py-2 font-semibold ${runButtonClass(active || stopping)}`}
        onClick={onClick}
      >
        {label}
      </button>
    </span>
  );
}

export default function RemoteControlPanel({ robot, mode }: { robot: OwnedRobotWithRobot; mode: Mode }) {
  const item = toRobotListItem(robot);
  const stored = item.nickname;
  const nick = runNickname(stored);
  const recording = mode === "recording";
  const { controlType } = RUN_KINDS[mode];
  const config = useGetRemoteConfig(stored || null);
  const calibration = useTeleopCalibrationStatus(stored);
  const run = useRunProcess(robot, stored, nick, RUN_KINDS[mode]);
  const { working, starting, stopping, elapsed, running, runningFor } = run;
  const runtimeMissing = useRuntimeMissing();
  const lastEnd = useKeptRunEnd(nick, controlType);
  useRefusalGoesWithRuntime(lastEnd, nick, controlType);
  // While this panel shows, its robot's ends of its kind are told here, not as a notice for elsewhere.
  useEffect(() => claimOwnRunEnds(controlType, nick), [nick, controlType]);

  const [settings, setSettings] = useRecordSettings(robot, stored);

  const controlling = (run.status === "starting" || run.status === "started") && run.ours;

  // Key forwarding while this panel's run is running.
  useTeleopKeys(running, nick);

  const syncMissing = useSyncModuleMissing();
  const remote = config.data;
  const readiness = readinessChecks(remote);
  const calibrated = calibration.data?.isCalibrated === true;
  const fallback = readiness.portsMissing || !calibrated;
  const validation = validateRecordSettings(settings);
  const recordMessage = recording && !validation.ok ? validation.message : null;

  const { start, stop } = useRemoteControlActions({ run, recording, controlType, nick, robotId: item.id, remote, readiness, validation, fallback });

  const active = starting || running;
  const liveOther = active || stopping ? null : run.liveOther;
  const disabled = working || (!active && (runtimeMissing || liveOther !== null || calibration.isPending || !readiness.ready || recordMessage !== null));
  const liveOtherText = liveOther ? liveRunText(liveOther, nick, controlType) : null;
  const { tooltip, blockedReason, label } = startButtonState({ working, starting, running, stopping, recording, calibrationPending: calibration.isPending, disabled, runtimeMissing, liveOtherText, readiness, recordMessage });

  // What a recording was started with stays as it is until it ends.
  const settingsLocked = active || stopping;
  // "… will still start" beside a start the missing runtime refuses would say both.
  const fallbackMessage = fallback && !runtimeMissing ? fallbackText(readiness.portsMissing, calibrated, recording) : null;

  return (
    <div>
      <section className="rounded-2xl border border-slate-700 bg-slate-850 p-5" data-testid={`control-panel-${mode}`}>
        {/* On a narrow window (a zoomed one) the button goes under the heading rather than past the edge. */}
        <div className="flex flex-wrap items-center justify-between gap-3">
          <div className="flex flex-wrap items-center gap-3">
            <h2 className="text-xl font-semibold">{recording ? "Record Data" : "Teleoperate Robot"}</h2>
            <RunStatus running={running} starting={starting} stopping={stopping} runningFor={runningFor} elapsed={elapsed} failed={!active && lastEnd?.failedStart === true} notStarted={!active && lastEnd?.notStarted === true} />
          </div>
          <ControlButton mode={mode} tooltip={tooltip} blockedReason={blockedReason} disabled={disabled} active={active} stopping={stopping} label={label} onClick={() => (active ? stop() : start())} />
        </div>
        {!active && !stopping && <RuntimeMissingStartNote className="mt-4" />}
        {liveOther && <LiveRunNote className="mt-4" live={liveOther} starting={controlType} stored={stored} nick={nick} />}
        {recording && syncMissing ? (
          <p role="status" data-testid="sync-missing" className="mt-4 rounded-lg border border-slate-600 bg-slate-800 p-3 text-sm text-slate-200">
            Dataset sync is not set up: the LeRobot Dataset Sync module is not installed, so completed recordings stay on this computer and are not queued for sync.
          </p>
        ) : null}
        {!active && !stopping && <RunEndAlert className="mt-4" text={shownEndText(lastEnd, runtimeMissing)} tone={lastEnd?.tone} detail={lastEnd?.detail} setup={endSetup(lastEnd)} onDismiss={() => dismissRunEnd(nick, controlType)} />}
        {recording && <RecordSettingsSection locked={settingsLocked} settings={settings} setSettings={setSettings} />}
        <RemoteRunNotes
          recording={recording}
          stopping={stopping}
          starting={starting}
          running={running}
          elapsed={elapsed}
          fallbackMessage={fallbackMessage && !calibration.isPending ? fallbackMessage : null}
        />
      </section>
      <RobotLogs isControlling={controlling} nickname={nick} mode={mode} />
    </div>
  );
}
