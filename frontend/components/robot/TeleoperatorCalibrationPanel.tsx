"use client";
import { useEffect, useRef, useState } from "react";
import Spinner from "@/components/Spinner";
import { detectionLine, portRule, portSaveError, portWarning, type DesktopSerialPortInfo } from "@/lib/calibration";
import { errorText } from "@/lib/commands";
import { notify } from "@/lib/notify";
import { notifyErrorDetail } from "@/lib/notifyDetail";
import { DEFAULT_REMOTE_CONFIG, writeRemoteConfig, type RemoteConfig } from "@/lib/robots";
import { TELEOP_TYPE, calibrateTeleoperator, calibrationNickname, listSerialPorts, stopCalibration, useTeleopCalibrationStatus } from "@/lib/workspace";
import { useCalibrationEnd } from "@/lib/keptRunEnd";
import { CalibrationDebugLogs, useCalibrationLogRun } from "./CalibrationLogPanel";
import RunEndAlert from "./RunEndAlert";
import { inputClass } from "./settingsParts";

const PROBE_TIMED_OUT = /timed out after (\d+) seconds/;

/** A failed port scan: the fixed title, with a probe that never answered said as such, and the back end's words. */
function scanFailureText(cause: string): { text: string; detail: string } {
  const timedOut = PROBE_TIMED_OUT.exec(cause);
  const text = timedOut
    ? `Failed to find serial ports. The port probe did not answer within ${timedOut[1]} seconds and was stopped: check that both leader arms are connected and powered, then try again.`
    : "Failed to find serial ports.";
  return { text, detail: cause.trim() };
}

/** Cancel of a running calibration: `cancelled` tells the failure that follows from a fault. */
function useCalibrationCancel(nick: string) {
  const cancelled = useRef(false);
  const [cancelling, setCancelling] = useState(false);
  const cancel = async () => {
    cancelled.current = true;
    setCancelling(true);
    try {
      await stopCalibration(nick);
    } catch (error) {
      cancelled.current = false;
      setCancelling(false);
      notifyErrorDetail("Failed to cancel the calibration.", errorText(error));
    }
  };
  return { cancelled, cancelling, setCancelling, cancel };
}

/** The leader arm ports: what the fields hold, their scan and their save. */
function useLeaderArmPorts(stored: string, config: RemoteConfig | undefined) {
  const [left, setLeft] = useState("");
  const [right, setRight] = useState("");
  const [probe, setProbe] = useState<DesktopSerialPortInfo[] | null>(null);
  const [scanning, setScanning] = useState(false);
  // The last scan's failure, kept beside its button until the next try.
  const [scanFailure, setScanFailure] = useState<{ text: string; detail: string } | null>(null);
  const [saving, setSaving] = useState(false);
  useEffect(() => {
    setLeft(config?.left_arm_port ?? "");
    setRight(config?.right_arm_port ?? "");
  }, [config]);
  const rule = portRule(stored, left, right, probe);

  const savePorts = async (withNotice: boolean): Promise<boolean> => {
    if (!rule.valid) {
      notify.error(portSaveError(rule));
      return false;
    }
    setSaving(true);
    try {
      await writeRemoteConfig(stored, { ...DEFAULT_REMOTE_CONFIG, ...config, left_arm_port: left.trim(), right_arm_port: right.trim() });
      if (withNotice) notify.success("Teleoperator arm ports saved.");
      return true;
    } catch {
      notify.error("Failed to save teleoperator arm ports.");
      return false;
    } finally {
      setSaving(false);
    }
  };

  const scan = async () => {
    setScanning(true);
    setScanFailure(null);
    try {
      const ports = await listSerialPorts();
      setProbe(ports ?? []);
      if (!ports || ports.length === 0) {
        notify.info("No serial ports were found. Connect both leader arms and try again.");
        return;
      }
      const lefts = ports.filter((p) => p.suggestedArm === "left");
      const rights = ports.filter((p) => p.suggestedArm === "right");
      if (lefts.length === 1) setLeft(lefts[0].port);
      if (rights.length === 1) setRight(rights[0].port);
      if (lefts.length === 1 && rights.length === 1) notify.success("Detected and assigned both leader arms from their motor IDs.");
      else notify.info("Port scan finished. Review the detection details in each arm port box.");
    } catch (error) {
      const failure = scanFailureText(errorText(error));
      notifyErrorDetail(failure.text, failure.detail);
      setScanFailure(failure);
    } finally {
      setScanning(false);
    }
  };

  return { left, setLeft, right, setRight, probe, scanning, scanFailure, setScanFailure, saving, rule, savePorts, scan };
}

type LeaderArmPorts = ReturnType<typeof useLeaderArmPorts>;

/** The calibration run with the ports given: its status, start, cancel and how it last ended. */
function useTeleoperatorCalibrationRun(stored: string, ports: LeaderArmPorts) {
  const status = useTeleopCalibrationStatus(stored);
  const [calibrating, setCalibrating] = useState(false);
  const nick = calibrationNickname(stored);
  const { cancelled, cancelling, setCancelling, cancel } = useCalibrationCancel(nick);
  const logRun = useCalibrationLogRun();
  // How the last calibration ended badly, also when its call answered while another page was open.
  const end = useCalibrationEnd(nick);

  const calibrate = async () => {
    if (!ports.rule.valid) {
      notify.error("Set left and right arm ports in Config before calibrating.");
      return;
    }
    if (!(await ports.savePorts(false))) return;
    await logRun.prepare();
    setCalibrating(true);
    cancelled.current = false;
    end.started();
    try {
      await calibrateTeleoperator(nick, ports.left.trim(), ports.right.trim());
      notify.success("Teleoperator calibration completed.");
    } catch (error) {
      if (cancelled.current) {
        notify.info("Teleoperator calibration cancelled.");
        return;
      }
      // The tool's own words go under the fixed title: a missing runtime or port is named on screen.
      const { text, detail } = end.failed(error);
      console.error(`Desktop teleoperator calibration failed: ${text}`);
      console.debug(detail);
    } finally {
      setCalibrating(false);
      setCancelling(false);
    }
  };

  return { status, calibrating, cancelling, logRun, nick, end, lastEnd: end.lastEnd, calibrate, cancel };
}

function LeaderArmPortFields({ left, setLeft, right, setRight, probe, busy }: { left: string; setLeft: (v: string) => void; right: string; setRight: (v: string) => void; probe: DesktopSerialPortInfo[] | null; busy: boolean }) {
  return (
    <div className="mt-3 grid gap-3 md:grid-cols-2">
      {(
        [
          ["Left Leader Arm Port", left, setLeft, "COM5 or /dev/robotLeftArm", "left"],
          ["Right Leader Arm Port", right, setRight, "COM6 or /dev/robotRightArm", "right"],
        ] as const
      ).map(([label, value, set, placeholder, side]) => (
        <label key={label} className="block text-sm text-slate-300">
          {label}
          <input className={inputClass} value={value} placeholder={placeholder} disabled={busy} onChange={(e) => set(e.target.value)} />
          {detectionLine(value, side, probe) && <span className="mt-1 block text-xs text-slate-400">{detectionLine(value, side, probe)}</span>}
        </label>
      ))}
    </div>
  );
}

export default function TeleoperatorCalibrationPanel({ stored, config }: { stored: string; config: RemoteConfig | undefined }) {
  const ports = useLeaderArmPorts(stored, config);
  const { left, setLeft, right, setRight, probe, scanning, scanFailure, setScanFailure, saving, rule, savePorts, scan } = ports;
  const { status, calibrating, cancelling, logRun, nick, end, lastEnd, calibrate, cancel } = useTeleoperatorCalibrationRun(stored, ports);
  const busy = saving || calibrating;
  const modifiedAt = status.data?.modifiedAt;
  return (
    <div id="teleoperator-calibration-section">
      <h3 className="font-semibold">Teleoperator Calibration</h3>
      <p className="text-sm text-slate-400">Enter the serial port for each leader arm, then calibrate both arms before starting teleoperation.</p>
      <div className="mt-3 grid gap-3 md:grid-cols-2">
        <div className="rounded-lg bg-slate-800 p-3 text-sm">
          {status.isPending ? (
            "Checking calibration status..."
          ) : (
            <>
              <p>{status.data?.isCalibrated ? "Calibrated" : "Calibration Required"}</p>
              <p className="text-slate-400">{`Last Calibrated: ${modifiedAt ? new Date(modifiedAt).toLocaleString("en-US") : "Unknown"}`}</p>
            </>
          )}
        </div>
        <div className="rounded-lg bg-slate-800 p-3 text-sm">
          <p className="text-slate-400">Nickname</p>
          <p>{stored || "Unknown"}</p>
        </div>
      </div>
      <div className="mt-4">
        <p className="font-semibold">Leader arm ports</p>
        <p className="text-sm text-slate-400">Connect and power both leader arms. Discovery reads their motor IDs to identify Left (1–6) and Right (7–12).</p>
        <button type="button" disabled={scanning || busy} className="mt-2 rounded bg-slate-700 px-3 py-1 text-sm" onClick={scan}>
          {scanning ? "Scanning Motors..." : "Find Ports & Motors"}
        </button>
        {scanFailure && !scanning ? <RunEndAlert className="mt-2" text={scanFailure.text} detail={scanFailure.detail} onDismiss={() => setScanFailure(null)} /> : null}
        <LeaderArmPortFields left={left} setLeft={setLeft} right={right} setRight={setRight} probe={probe} busy={busy} />
        {!rule.valid && <p className="mt-2 text-sm text-amber-300">{portWarning(rule)}</p>}
        {!calibrating && <RunEndAlert className="mt-3" text={lastEnd?.text} detail={lastEnd?.detail} onDismiss={end.dismiss} />}
        <div className="mt-3 flex gap-2">
          <button type="button" disabled={busy || !rule.valid} className="rounded bg-slate-700 px-3 py-1 text-sm" onClick={() => savePorts(true)}>
            {saving ? "Saving Ports..." : "Save Arm Ports"}
          </button>
          <button type="button" disabled={busy || !rule.valid} className="flex items-center gap-2 rounded bg-orange-700 text-white hover:bg-orange-800 px-3 py-1 text-sm" onClick={calibrate}>
            {calibrating ? (
              <>
                <Spinner width={14} height={14} /> Calibrating...
              </>
            ) : (
              "Calibrate Teleoperator"
            )}
          </button>
          {calibrating && (
            <button type="button" disabled={cancelling} className="rounded bg-slate-700 px-3 py-1 text-sm" onClick={cancel}>
              {cancelling ? "Cancelling..." : "Cancel"}
            </button>
          )}
        </div>
      </div>
      <CalibrationDebugLogs
        className="mt-4"
        nickname={nick}
        robotType="tandrell"
        teleopType={TELEOP_TYPE}
        leftPort={left}
        rightPort={right}
        active={logRun.active}
        running={calibrating}
        runCounter={logRun.runCounter}
        baseline={logRun.baseline}
      />
    </div>
  );
}

