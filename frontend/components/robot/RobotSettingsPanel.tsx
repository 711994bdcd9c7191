"use client";
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { FaChevronDown, FaChevronRight } from "react-icons/fa6";
import Spinner from "@/components/Spinner";
import { detectionLine, portRule, portSaveError, portWarning, type DesktopSerialPortInfo } from "@/lib/calibration";
import { errorText } from "@/lib/commands";
import { notify } from "@/lib/notify";
import { notifyErrorDetail } from "@/lib/notifyDetail";
import {
  BASE_OWNED_ROBOT_KEY,
  DEFAULT_REMOTE_CONFIG,
  REMOTE_CONFIG_KEY,
  findDiscoveredByAddress,
  setSelectedOwnedRobot,
  toRobotListItem,
  updateOwnedRobotNickname,
  useGetRemoteConfig,
  useLanRobotDiscovery,
  writeRemoteConfig,
  type OwnedRobotWithRobot,
  type RemoteConfig,
} from "@/lib/robots";
import { saveDesktopEnvironmentSettings, useDesktopEnvironmentSettings } from "@/lib/stores/environment";
import { CalibrationDebugLogs, useCalibrationLogRun } from "./CalibrationLogPanel";
import { TELEOP_TYPE, calibrateTeleoperator, calibrationNickname, listSerialPorts, useTeleopCalibrationStatus, useWorkspaceContent } from "@/lib/workspace";
import { useCalibrationEnd } from "@/lib/keptRunEnd";
import RunEndAlert from "./RunEndAlert";

export function CollapsibleSection({ title, description, open, onToggle, children, id }: { title: string; description: string; open: boolean; onToggle: () => void; children: ReactNode; id?: string }) {
  return (
    <section id={id} className="rounded-2xl border border-slate-700 bg-slate-850">
      <button type="button" className="flex w-full items-center gap-3 p-4 text-left" onClick={onToggle} aria-expanded={open}>
        {open ? <FaChevronDown /> : <FaChevronRight />}
        <span>
          <span className="block font-semibold">{title}</span>
          <span className="block text-sm text-slate-400">{description}</span>
        </span>
      </button>
      {open && <div className="border-t border-slate-700 p-4">{children}</div>}
    </section>
  );
}

const PROBE_TIMED_OUT = /timed out after (\d+) seconds/;

/** A failed port scan: the fixed title, with a probe that never answered said as such, and the back end's words. */
function scanFailureText(cause: string): { text: string; detail: string } {
  const timedOut = PROBE_TIMED_OUT.exec(cause);
  const text = timedOut
    ? `Failed to find serial ports. The port probe did not answer within ${timedOut[1]} seconds and was stopped: check that both leader arms are connected and powered, then try again.`
    : "Failed to find serial ports.";
  return { text, detail: cause.trim() };
}

const inputClass = "mt-1 w-full rounded-lg border border-slate-600 bg-slate-900 px-3 py-2 text-white";

function TeleoperatorCalibrationPanel({ stored, config }: { stored: string; config: RemoteConfig | undefined }) {
  const status = useTeleopCalibrationStatus(stored);
  const [left, setLeft] = useState("");
  const [right, setRight] = useState("");
  const [probe, setProbe] = useState<DesktopSerialPortInfo[] | null>(null);
  const [scanning, setScanning] = useState(false);
  // The last scan's failure, kept beside its button until the next try.
  const [scanFailure, setScanFailure] = useState<{ text: string; detail: string } | null>(null);
  const [saving, setSaving] = useState(false);
  const [calibrating, setCalibrating] = useState(false);
  const logRun = useCalibrationLogRun();
  useEffect(() => {
    setLeft(config?.left_arm_port ?? "");
    setRight(config?.right_arm_port ?? "");
  }, [config]);
  const rule = portRule(stored, left, right, probe);
  const nick = calibrationNickname(stored);
  // How the last calibration ended badly, also when its call answered while another page was open.
  const end = useCalibrationEnd(nick);
  const lastEnd = end.lastEnd;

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

  const calibrate = async () => {
    if (!rule.valid) {
      notify.error("Set left and right arm ports in Config before calibrating.");
      return;
    }
    if (!(await savePorts(false))) return;
    await logRun.prepare();
    setCalibrating(true);
    end.started();
    try {
      await calibrateTeleoperator(nick, left.trim(), right.trim());
      notify.success("Teleoperator calibration completed.");
    } catch (error) {
      // The tool's own words go under the fixed title: a missing runtime or port is named on screen.
      const { text, detail } = end.failed(error);
      console.error(`Desktop teleoperator calibration failed: ${text}`);
      console.debug(detail);
    } finally {
      setCalibrating(false);
    }
  };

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

/** FPS is a whole number of 0 or more; an empty input counts as 0. */
export function parseFpsInput(text: string): number | null {
  const trimmed = text.trim();
  if (trimmed === "") return 0;
  return /^\d+$/.test(trimmed) ? Number(trimmed) : null;
}

export default function RobotSettingsPanel({ robot }: { robot: OwnedRobotWithRobot }) {
  const client = useQueryClient();
  const item = toRobotListItem(robot);
  const stored = item.nickname;
  const content = useWorkspaceContent();
  const config = useGetRemoteConfig(stored || null);
  const discovery = useLanRobotDiscovery(!!stored);
  const env = useDesktopEnvironmentSettings();
  const [working, setWorking] = useState<RemoteConfig | null>(null);
  const [fpsText, setFpsText] = useState("30");
  const [name, setName] = useState(stored);
  const [savingConfig, setSavingConfig] = useState(false);
  const [savingName, setSavingName] = useState(false);
  const [savingLevel, setSavingLevel] = useState(false);
  const [open, setOpen] = useState<Record<string, boolean>>({ calibration: content === "calibration" });
  const scrolled = useRef(false);

  useEffect(() => {
    if (config.data) {
      setWorking(config.data);
      setFpsText(String(config.data.fps ?? 0));
    }
  }, [config.data]);
  useEffect(() => setName(stored), [stored]);
  useEffect(() => {
    if (content === "calibration") {
      setOpen((o) => ({ ...o, calibration: true }));
      if (!scrolled.current) {
        scrolled.current = true;
        window.setTimeout(() => document.getElementById("teleoperator-calibration-section")?.scrollIntoView({ behavior: "smooth", block: "start" }), 0);
      }
    }
  }, [content]);

  const toggle = (key: string) => setOpen((o) => ({ ...o, [key]: !o[key] }));

  const saveName = async () => {
    const next = name.trim();
    if (!next) return notify.error("Robot name cannot be empty.");
    if (!item.id) return notify.error("Unable to update this robot name.");
    if (next === stored) return notify.success("Robot name is already up to date.");
    setSavingName(true);
    try {
      await updateOwnedRobotNickname(item.id, next);
      if (working) {
        client.setQueryData(REMOTE_CONFIG_KEY(next), working);
        client.removeQueries({ queryKey: REMOTE_CONFIG_KEY(stored), exact: true });
      }
      setSelectedOwnedRobot({ ...robot, nickname: next, ...(robot.owned_robot ? { owned_robot: { ...robot.owned_robot, nickname: next } } : {}) });
      await client.invalidateQueries({ queryKey: [BASE_OWNED_ROBOT_KEY], exact: true });
      await client.invalidateQueries({ queryKey: [BASE_OWNED_ROBOT_KEY, "id", item.id] });
      notify.success("Robot name updated.");
    } catch (err) {
      notifyErrorDetail("Failed to update robot name.", errorText(err));
    } finally {
      setSavingName(false);
    }
  };

  const saveConfig = async (success: string) => {
    if (!working) return;
    const fps = parseFpsInput(fpsText);
    if (fps === null || fps > 4_294_967_295) return notify.error("FPS must be a whole number of 0 or more.");
    setSavingConfig(true);
    try {
      await writeRemoteConfig(stored, { ...working, fps });
      notify.success(success);
    } catch {
      notify.error("Failed to update remote config.");
    } finally {
      setSavingConfig(false);
    }
  };

  const saveLevel = async (level: string) => {
    setSavingLevel(true);
    try {
      await saveDesktopEnvironmentSettings({ environment: env.data?.environment, teleopLogLevel: level });
      notify.success("Teleop log level updated.");
    } catch {
      notify.error("Failed to update teleop log level.");
    } finally {
      setSavingLevel(false);
    }
  };

  const host = (working?.remote_ip ?? "").trim();
  const found = findDiscoveredByAddress(discovery.data, host);
  const statusLine = !host
    ? "Robot IP not configured yet"
    : [host, discovery.data === undefined ? "Checking LAN..." : found ? "Online" : "Offline", discovery.data === undefined ? null : found ? (found.hostRunning === true ? "Host running" : "Host stopped") : "Host unknown"]
        .filter(Boolean)
        .join(" · ");
  const text = (label: string, key: "remote_ip" | "left_arm_port" | "right_arm_port" | "remote_port" | "keyboard") => (
    <label className="block text-sm text-slate-300">
      {label}
      <input className={inputClass} value={working?.[key] ?? ""} onChange={(e) => working && setWorking({ ...working, [key]: e.target.value })} />
    </label>
  );

  return (
    <div className="space-y-4">
      <CollapsibleSection title="Robot identity" description="Keep the robot name friendly and easy to recognize." open={!!open.identity} onToggle={() => toggle("identity")}>
        <label className="block text-sm text-slate-300">
          Robot name
          <input className={inputClass} value={name} onChange={(e) => setName(e.target.value)} />
        </label>
        <button type="button" disabled={savingName || !name.trim()} className="mt-3 rounded bg-orange-700 text-white hover:bg-orange-800 px-3 py-1 text-sm" onClick={saveName}>
          {savingName ? "Saving..." : "Save Name"}
        </button>
        <p className="mt-2 text-xs text-slate-400">Renaming also carries this robot&apos;s local config and calibration references to the new name.</p>
      </CollapsibleSection>
      {working && (
        <CollapsibleSection title="Connection" description="Keep the common network values close at hand." open={!!open.connection} onToggle={() => toggle("connection")}>
          <p className="mb-3 text-sm text-slate-400" data-testid="connection-status">
            {statusLine}
          </p>
          <div className="grid gap-3 md:grid-cols-3">
            {text("Host", "remote_ip")}
            {text("Left Arm Teleop Port", "left_arm_port")}
            {text("Right Arm Teleop Port", "right_arm_port")}
          </div>
          <div className="mt-3">
            <CollapsibleSection title="Advanced" description="Less common values stay tucked away until you need them." open={!!open.advanced} onToggle={() => toggle("advanced")}>
              <div className="grid gap-3 md:grid-cols-3">
                {text("SSH Port", "remote_port")}
                {text("Keyboard", "keyboard")}
                <label className="block text-sm text-slate-300">
                  FPS
                  <input className={inputClass} inputMode="numeric" value={fpsText} onChange={(e) => /^\d*$/.test(e.target.value) && setFpsText(e.target.value)} />
                </label>
              </div>
            </CollapsibleSection>
          </div>
          <button type="button" disabled={savingConfig} className="mt-3 rounded bg-orange-700 text-white hover:bg-orange-800 px-3 py-1 text-sm" onClick={() => saveConfig("Connection settings updated.")}>
            {savingConfig ? "Saving..." : "Save Connection"}
          </button>
        </CollapsibleSection>
      )}
      {working && (
        <CollapsibleSection title="Control settings" description="Choose how control sessions display and save data." open={!!open.control} onToggle={() => toggle("control")}>
          {(
            [
              ["Display live data", "Open the live visualization while controlling, recording, or running a rollout.", "display_data"],
              ["Record rollout data", "Save each rollout as one episode with camera, robot state, and policy action data.", "record_rollout_data"],
            ] as const
          ).map(([label, description, key]) => (
            <label key={key} className="mb-3 flex items-start gap-3 text-sm">
              <input type="checkbox" role="switch" checked={!!working[key]} onChange={(e) => setWorking({ ...working, [key]: e.target.checked })} />
              <span>
                <span className="block">{label}</span>
                <span className="block text-slate-400">{description}</span>
              </span>
            </label>
          ))}
          <button type="button" disabled={savingConfig} className="rounded bg-orange-700 text-white hover:bg-orange-800 px-3 py-1 text-sm" onClick={() => saveConfig("Control settings updated.")}>
            {savingConfig ? "Saving..." : "Save Control Settings"}
          </button>
        </CollapsibleSection>
      )}
      <CollapsibleSection title="Calibration" description="Set up leader arm ports and calibrate the teleoperator." open={!!open.calibration} onToggle={() => toggle("calibration")}>
        <TeleoperatorCalibrationPanel stored={stored} config={config.data} />
      </CollapsibleSection>
      <CollapsibleSection title="Logs" description="Control how much teleoperation output is shown for this desktop. Default is warning." open={!!open.logs} onToggle={() => toggle("logs")}>
        <label className="block text-sm text-slate-300">
          Log Level
          <select className={inputClass} disabled={!env.data || savingLevel} value={env.data?.teleopLogLevel ?? "warning"} onChange={(e) => saveLevel(e.target.value)}>
            <option value="info">Info</option>
            <option value="warning">Warning</option>
            <option value="error">Error</option>
          </select>
        </label>
      </CollapsibleSection>
    </div>
  );
}
