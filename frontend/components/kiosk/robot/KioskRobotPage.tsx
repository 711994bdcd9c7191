"use client";
import { useEffect, useRef, useState, type RefObject } from "react";
import Spinner from "@/components/Spinner";
import { useAppMode } from "@/lib/appMode";
import { CalibrationDebugLogs, useCalibrationLogRun } from "@/components/robot/CalibrationLogPanel";
import RunEndAlert from "@/components/robot/RunEndAlert";
import { calibrateKioskRobot, useControlCalibration } from "@/lib/kioskRobot";
import { useKioskUpdateProgress, type KioskUpdateRecord } from "@/lib/kioskUpdate";
import { notify } from "@/lib/notify";
import { useCalibrationEnd } from "@/lib/keptRunEnd";
import type { Calibration } from "@/lib/records";
import { useRobotStatus } from "@/lib/stores/robotStatus";
import { useSelectedRobot } from "@/lib/stores/session";
import { calibrationNickname } from "@/lib/workspace";
import { ArmTorqueSection, HostControlSection, useUntorque } from "./hostControlParts";
import ManualDrivePanel from "./ManualDrivePanel";
import { useKioskHost } from "./useKioskHost";

type Readout = { answered: boolean; map: Calibration };

function useCalibrationRead(type: string, id: string): Readout {
  const q = useControlCalibration(type, id);
  return { answered: q.isSuccess, map: (q.data ?? {}) as Calibration };
}

function useRobotIdentity() {
  const { isKioskMode: kiosk } = useAppMode();
  const { data: selected } = useSelectedRobot();
  const fallback = kiosk ? "tandrell" : "";
  return { nickname: selected?.nickname || fallback, robotType: selected?.robotType || fallback };
}

function HostControl({ nickname, stopRef }: { nickname: string; stopRef: RefObject<() => void> }) {
  const host = useKioskHost(nickname);
  const { untorquing, untorque } = useUntorque(nickname, host.setIsRobotStarted);
  // The drive pad's own Stop Robot is this one.
  stopRef.current = () => void host.stop();
  // The update reinstalls what the host runs: no start until it has finished (the back end refuses too).
  const updating = (useKioskUpdateProgress().data as KioskUpdateRecord | undefined)?.running === true;
  return (
    <>
      <HostControlSection nickname={nickname} host={host} updating={updating} untorquing={untorquing} />
      <ArmTorqueSection nickname={nickname} busy={host.starting || host.stopping} untorquing={untorquing} onUntorque={untorque} />
    </>
  );
}

/** The robot's calibration file as the card lists it. */
function CurrentCalibration({ calibration }: { calibration: Calibration | null }) {
  const entries = calibration ? Object.keys(calibration) : [];
  return (
    <>
      <p className="mt-3 text-sm font-semibold">Current Calibration</p>
      {entries.length > 0 ? (
        <div className="rounded-lg bg-white/5 p-3 text-sm">
          <h3 className="font-semibold">Calibration Configuration</h3>
          <ul data-testid="calibration-entries">
            {entries.map((e) => (
              <li key={e}>{e}</li>
            ))}
          </ul>
        </div>
      ) : (
        <p className="text-sm text-white/70">No calibration file found for the selected robot yet.</p>
      )}
    </>
  );
}

type CalibrationEnd = ReturnType<typeof useCalibrationEnd>;

function CalibrationCard({
  nickname,
  robotType,
  calibration,
  end,
  onDone,
}: {
  nickname: string;
  robotType: string;
  calibration: Calibration | null;
  end: CalibrationEnd;
  onDone: () => void;
}) {
  const [running, setRunning] = useState<"auto" | "full" | null>(null);
  const logRun = useCalibrationLogRun(`${robotType}\u0000${nickname}`);
  const run = async (kind: "auto" | "full") => {
    // Running first: a second touch while the baseline loads starts nothing.
    setRunning(kind);
    end.started();
    await logRun.prepare();
    const label = kind === "full" ? "Full Calibrate" : "Auto calibrate";
    try {
      await calibrateKioskRobot({ nickname, robot_type: robotType, full_reset: kind === "full" });
      notify.success(`${label} completed successfully!`);
      onDone();
    } catch (error) {
      const { text, detail } = end.failed(error);
      console.error(`Calibration failed: ${text}`);
      console.error(detail);
    } finally {
      setRunning(null);
    }
  };
  const disabled = running !== null || !nickname || !robotType;
  // As the host's status: failed until the next start or a dismissal.
  const failed = running === null && end.lastEnd?.failedStart === true;
  return (
    <section className="rounded-xl border border-white/10 bg-white/5 p-5" aria-label="Calibration">
      <div className="flex items-center justify-between">
        <h2 className="text-xl font-semibold">Calibration</h2>
        {failed ? (
          <span data-testid="calibration-status" className="rounded-full bg-red-700 px-3 py-1 text-sm">
            Failed
          </span>
        ) : null}
      </div>
      <div className="mt-3 grid grid-cols-2 gap-3 text-sm">
        <div className="rounded-lg bg-white/5 p-3">
          <h3 className="font-semibold">Auto calibrate</h3>
          <p>Quick calibration that does not move the robot arms through full range.</p>
        </div>
        <div className="rounded-lg bg-white/5 p-3">
          <h3 className="font-semibold">Full Calibrate</h3>
          <p>Complete calibration reset. Moves arms through full range to detect motion limits.</p>
        </div>
      </div>
      <CurrentCalibration calibration={calibration} />
      {running === null ? <RunEndAlert className="mt-3" text={end.lastEnd?.text} detail={end.lastEnd?.detail} onDismiss={end.dismiss} /> : null}
      <div className="mt-4 grid grid-cols-2 gap-3">
        {(["auto", "full"] as const).map((kind) => (
          <button key={kind} type="button" disabled={disabled} onClick={() => run(kind)} className="flex min-h-14 items-center justify-center gap-2 rounded-lg bg-blue-600 font-semibold text-white">
            {running === kind ? (
              <>
                <Spinner /> Calibrating...
              </>
            ) : kind === "full" ? (
              "Full Calibrate"
            ) : (
              "Auto calibrate"
            )}
          </button>
        ))}
      </div>
      <CalibrationDebugLogs
        className="mt-4"
        nickname={nickname}
        robotType={robotType}
        active={logRun.active}
        running={running !== null}
        runCounter={logRun.runCounter}
        baseline={logRun.baseline}
      />
    </section>
  );
}

export default function KioskRobotPage() {
  const { nickname, robotType } = useRobotIdentity();
  const { isRobotStarted } = useRobotStatus();
  const right = useCalibrationRead(robotType ? `${robotType}_follower` : "", nickname ? `${nickname}_right` : "");
  const left = useCalibrationRead(robotType ? `${robotType}_follower` : "", nickname ? `${nickname}_left` : "");
  const whole = useCalibrationRead(robotType, nickname);
  let calibration: Calibration | null = null;
  if (left.answered || right.answered) {
    calibration = {};
    for (const [k, v] of Object.entries(left.map)) calibration[`left_${k}`] = v;
    for (const [k, v] of Object.entries(right.map)) calibration[`right_${k}`] = v;
  } else if (whole.answered) {
    calibration = whole.map;
  }
  const calibrated = calibration !== null && Object.keys(calibration).length > 0;
  // Asked here, not in the card: the page opens on the calibration a kept failure belongs to.
  const calibrationEnd = useCalibrationEnd(calibrationNickname(nickname));
  const endShown = calibrationEnd.lastEnd !== null;
  const [view, setView] = useState<"control" | "calibration">(calibrated && !endShown ? "control" : "calibration");
  const wasCalibrated = useRef(calibrated);
  useEffect(() => {
    if (calibrated && !wasCalibrated.current && !endShown) setView("control");
    if (!calibrated) setView("calibration");
    wasCalibrated.current = calibrated;
  }, [calibrated, endShown]);
  const endAt = calibrationEnd.lastEnd?.at;
  useEffect(() => {
    if (endAt !== undefined) setView("calibration");
  }, [endAt]);
  const stopHost = useRef<() => void>(() => undefined);

  if (!nickname) {
    return (
      <div className="p-6">
        <section className="rounded-xl border border-white/10 bg-white/5 p-5">
          <h2 className="text-xl font-semibold">Robot Control</h2>
          <p>Select a robot to manage calibration and start controls.</p>
        </section>
      </div>
    );
  }
  const switchLabel = view === "control" ? "Calibration" : calibrated ? "Back to Control" : "Control (Calibrate first)";
  // Inside the frame's own main landmark.
  return (
    <div className="flex flex-col gap-4 p-6">
      <div className="flex items-center justify-between">
        <h1 className="text-2xl font-bold">Robot Control</h1>
        <button
          type="button"
          disabled={!calibrated}
          onClick={() => setView((v) => (v === "control" ? "calibration" : "control"))}
          className="min-h-12 rounded-lg bg-white/10 px-4"
        >
          {switchLabel}
        </button>
      </div>
      {calibrated && view === "control" ? (
        <HostControl nickname={nickname} stopRef={stopHost} />
      ) : (
        <CalibrationCard nickname={nickname} robotType={robotType} calibration={calibration} end={calibrationEnd} onDone={() => setView("control")} />
      )}
      {isRobotStarted ? <ManualDrivePanel nickname={nickname} robotStarted={isRobotStarted} onStopRobot={() => stopHost.current()} /> : null}
    </div>
  );
}
