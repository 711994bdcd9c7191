"use client";
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { errorText } from "@/lib/commands";
import { notify } from "@/lib/notify";
import { notifyErrorDetail } from "@/lib/notifyDetail";
import {
  BASE_OWNED_ROBOT_KEY,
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
import { useWorkspaceContent } from "@/lib/workspace";
import { CollapsibleSection, inputClass } from "./settingsParts";
import TeleoperatorCalibrationPanel from "./TeleoperatorCalibrationPanel";

/** FPS is a whole number of 0 or more; an empty input counts as 0. */
export function parseFpsInput(text: string): number | null {
  const trimmed = text.trim();
  if (trimmed === "") return 0;
  return /^\d+$/.test(trimmed) ? Number(trimmed) : null;
}

/** Saving the robot's name (its cached config follows it), its remote config and the teleop log level. */
function useSettingsSaves(robot: OwnedRobotWithRobot, working: RemoteConfig | null, fpsText: string, name: string, environment: string | undefined) {
  const client = useQueryClient();
  const item = toRobotListItem(robot);
  const stored = item.nickname;
  const [savingConfig, setSavingConfig] = useState(false);
  const [savingName, setSavingName] = useState(false);
  const [savingLevel, setSavingLevel] = useState(false);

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
      await saveDesktopEnvironmentSettings({ environment, teleopLogLevel: level });
      notify.success("Teleop log level updated.");
    } catch {
      notify.error("Failed to update teleop log level.");
    } finally {
      setSavingLevel(false);
    }
  };

  return { saveName, saveConfig, saveLevel, savingName, savingConfig, savingLevel };
}

/** The robot's address with whether it answers on the LAN and whether its host runs. */
function connectionStatusLine(host: string, discovered: Parameters<typeof findDiscoveredByAddress>[0]): string {
  const found = findDiscoveredByAddress(discovered, host);
  return !host
    ? "Robot IP not configured yet"
    : [host, discovered === undefined ? "Checking LAN..." : found ? "Online" : "Offline", discovered === undefined ? null : found ? (found.hostRunning === true ? "Host running" : "Host stopped") : "Host unknown"]
        .filter(Boolean)
        .join(" · ");
}

/** Which sections are open; asked to show calibration, that section opens and scrolls into view once. */
function useOpenSections(content: ReturnType<typeof useWorkspaceContent>) {
  const [open, setOpen] = useState<Record<string, boolean>>({ calibration: content === "calibration" });
  const scrolled = useRef(false);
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
  return { open, toggle };
}

/** Whether control sessions show live data and whether a rollout records its episode. */
function ControlSettingsSection({
  working,
  setWorking,
  open,
  onToggle,
  savingConfig,
  saveConfig,
}: {
  working: RemoteConfig;
  setWorking: (next: RemoteConfig) => void;
  open: boolean;
  onToggle: () => void;
  savingConfig: boolean;
  saveConfig: (success: string) => Promise<unknown>;
}) {
  return (
    <CollapsibleSection title="Control settings" description="Choose how control sessions display and save data." open={open} onToggle={onToggle}>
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
  );
}

export default function RobotSettingsPanel({ robot }: { robot: OwnedRobotWithRobot }) {
  const item = toRobotListItem(robot);
  const stored = item.nickname;
  const content = useWorkspaceContent();
  const config = useGetRemoteConfig(stored || null);
  const discovery = useLanRobotDiscovery(!!stored);
  const env = useDesktopEnvironmentSettings();
  const [working, setWorking] = useState<RemoteConfig | null>(null);
  const [fpsText, setFpsText] = useState("30");
  const [name, setName] = useState(stored);

  useEffect(() => {
    if (config.data) {
      setWorking(config.data);
      setFpsText(String(config.data.fps ?? 0));
    }
  }, [config.data]);
  useEffect(() => setName(stored), [stored]);
  const { open, toggle } = useOpenSections(content);

  const { saveName, saveConfig, saveLevel, savingName, savingConfig, savingLevel } = useSettingsSaves(robot, working, fpsText, name, env.data?.environment);

  const host = (working?.remote_ip ?? "").trim();
  const statusLine = connectionStatusLine(host, discovery.data);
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
        <ControlSettingsSection working={working} setWorking={setWorking} open={!!open.control} onToggle={() => toggle("control")} savingConfig={savingConfig} saveConfig={saveConfig} />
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
