"use client";
import { isolated } from "@/lib/outsideText";
import { useEffect, useState } from "react";
import GeneralModal from "@/components/common/GeneralModal";
import Spinner from "@/components/Spinner";
import { errorText } from "@/lib/commands";
import { notify } from "@/lib/notify";
import { queryClient } from "@/lib/queryClient";
import {
  BASE_OWNED_ROBOT_KEY,
  DEFAULT_REMOTE_CONFIG,
  LAN_DISCOVERY_KEY,
  addLanRobot,
  baseRobotNickname,
  defaultRobotNickname,
  discoverLanRobots,
  getOwnedRobotByNickname,
  invalidateOwnedRobots,
  readRemoteConfig,
  toRobotListItem,
  validateLanRobotDraft,
  writeRemoteConfig,
  setRemoteConfig,
  type DiscoveredRobot,
  type LanRobotDraft,
  type NetworkInfo,
  type OwnedRobotWithRobot,
} from "@/lib/robots";

const EMPTY_DRAFT: LanRobotDraft = { nickname: "tandrell-001", host: "", leftArmPort: "", rightArmPort: "" };

function ownedNicknames(): string[] {
  const list = queryClient.getQueryData<OwnedRobotWithRobot[]>([BASE_OWNED_ROBOT_KEY]) ?? [];
  return list.map((r) => toRobotListItem(r).nickname);
}

/** The first free nickname after "tandrell-001", past owned robots and robots discovery reported. */
export function suggestedManualNickname(): string {
  const discovered = queryClient.getQueryData<NetworkInfo>(LAN_DISCOVERY_KEY)?.hosts ?? [];
  const names = [...ownedNicknames(), ...discovered.map((h) => h.nickname ?? "").filter((n) => n.trim() !== "")];
  // An empty host gives the base name "tandrell-001"; a clash gets "-2", "-3", ...
  return defaultRobotNickname("", names);
}

export function AddLanRobotModal({ open, onClose }: { open: boolean; onClose: () => void }) {
  const [draft, setDraft] = useState<LanRobotDraft>(() => ({ ...EMPTY_DRAFT, nickname: suggestedManualNickname() }));
  const [adding, setAdding] = useState(false);
  const message = validateLanRobotDraft(draft, ownedNicknames());

  const submit = async () => {
    const error = validateLanRobotDraft(draft, ownedNicknames());
    if (error) {
      notify.error(error);
      return;
    }
    setAdding(true);
    try {
      await addLanRobot(draft);
      notify.success("LAN robot added. You can teleoperate it from this desktop now.");
      setAdding(false);
      onClose();
      await invalidateOwnedRobots();
    } catch {
      notify.error("Failed to add LAN robot.");
      setAdding(false);
    }
  };

  const field = (label: string, key: keyof LanRobotDraft, placeholder: string) => (
    <label className="block text-sm text-slate-300">
      {label}
      <input
        className="mt-1 w-full rounded-lg border border-slate-600 bg-slate-900 px-3 py-2 text-white"
        placeholder={placeholder}
        value={draft[key]}
        onChange={(e) => setDraft({ ...draft, [key]: e.target.value })}
      />
    </label>
  );

  return (
    <GeneralModal open={open} onClose={() => !adding && onClose()} title="Add LAN Robot" size="md" onSubmit={() => !adding && message === null && void submit()}>
      <p className="mb-4 text-sm text-slate-400">Add a robot directly on this desktop for LAN teleoperation. Cloud pairing stays on the kiosk for now.</p>
      <div className="space-y-3">
        {field("Robot Nickname", "nickname", "tandrell-001")}
        {field("Robot Host or LAN IP", "host", "192.168.1.50")}
        <p className="text-sm text-slate-400">
          Robot model: <span className="text-white">Tandrell</span>
        </p>
        <p className="text-xs text-slate-400">Teleop arm ports will be requested the first time you open teleoperate for this robot.</p>
        {message && (
          <p className="text-sm text-red-400" data-testid="draft-error">
            {message}
          </p>
        )}
      </div>
      <div className="mt-6 flex justify-end gap-2">
        <button type="button" className="rounded-lg bg-slate-700 px-4 py-2" onClick={() => !adding && onClose()}>
          Cancel
        </button>
        <button type="submit" disabled={adding || message !== null} className="flex items-center gap-2 rounded-lg bg-orange-700 px-4 py-2 font-semibold text-white hover:bg-orange-800">
          {adding ? (
            <>
              <Spinner /> Adding...
            </>
          ) : (
            "Add LAN Robot"
          )}
        </button>
      </div>
    </GeneralModal>
  );
}

/**
 * The dialog's answer says the robot is there right now: the shared discovery result takes it, so
 * the new card shows it online at once instead of waiting for the next periodic scan.
 */
function seedDiscovery(result: NetworkInfo | null) {
  if (!result) return;
  queryClient.setQueryData<NetworkInfo>(LAN_DISCOVERY_KEY, (current) => {
    if (!current) return result;
    const known = new Set((current.hosts ?? []).map((h) => h.ipAddress.trim()));
    const added = (result.hosts ?? []).filter((h) => !known.has(h.ipAddress.trim()));
    return added.length ? { ...current, hosts: [...(current.hosts ?? []), ...added] } : current;
  });
}

async function addFromDiscovery(address: string): Promise<string> {
  const base = baseRobotNickname(address);
  const owned = (queryClient.getQueryData<OwnedRobotWithRobot[]>([BASE_OWNED_ROBOT_KEY]) ?? []).map(toRobotListItem);
  // The database's own answer first: the list on screen may predate a robot added since (or not
  // have loaded). A nickname stored in other letter case is found in the list.
  const known = await getOwnedRobotByNickname(base);
  const match = (known ? toRobotListItem(known) : null) ?? owned.find((r) => r.nickname.trim().toLowerCase() === base.toLowerCase());
  if (match) {
    const config = await readRemoteConfig(match.nickname);
    const stored = (config?.remote_ip ?? "").trim();
    if (stored === "" || stored === address) {
      const next = { ...DEFAULT_REMOTE_CONFIG, ...config, remote_ip: address };
      if (stored === "") await writeRemoteConfig(match.nickname, next);
      else setRemoteConfig(match.nickname, next);
      // The robot may have been added since the list loaded: the list asks again, as after an add.
      await invalidateOwnedRobots();
      return `Connected ${match.nickname} to ${address}.`;
    }
  }
  const nickname = defaultRobotNickname(address, [...owned.map((r) => r.nickname), ...(match ? [match.nickname] : [])]);
  await addLanRobot({ nickname, host: address, leftArmPort: "", rightArmPort: "" });
  await invalidateOwnedRobots();
  return `Added ${nickname} from ${address}.`;
}

/** One robot that answered the scan: its name, whether its host runs, and the button that adds it. */
function DiscoveredRobotItem({ host, adding, onAdd }: { host: DiscoveredRobot; adding: boolean; onAdd: () => void }) {
  const running = host.hostRunning !== false;
  return (
    <li className="rounded-xl border border-slate-700 bg-slate-800 p-4" data-testid="discovered-robot">
      <div className="flex items-center justify-between">
        <span className="font-semibold">{isolated(host.robotName || host.ipAddress)}</span>
        <span className={running ? "text-green-400" : "text-slate-400"}>{running ? "Running" : "Stopped"}</span>
      </div>
      {/* The ports are the host's plumbing: the user adds a robot by its address, said once. */}
      {host.nickname ? (
        <p className="text-sm text-slate-400">
          @{isolated(host.nickname)} on {`${host.ipAddress}.`}
        </p>
      ) : host.robotName ? (
        <p className="text-sm text-slate-400">{`Address: ${host.ipAddress}`}</p>
      ) : null}
      <p className="text-sm text-slate-400">
        {running ? "Robot host is running and ready for LAN control." : "Robot host is stopped right now, but you can still save this LAN address."}
      </p>
      <button
        type="button"
        disabled={adding}
        className="mt-2 rounded-lg bg-orange-700 px-3 py-1 text-sm font-semibold text-white hover:bg-orange-800"
        onClick={onAdd}
      >
        {adding ? "Adding..." : "Add Robot"}
      </button>
    </li>
  );
}

export function DiscoverRobotsModal({ open, onClose }: { open: boolean; onClose: () => void }) {
  const [result, setResult] = useState<NetworkInfo | null>(null);
  const [scanError, setScanError] = useState<string | null>(null);
  const [scanning, setScanning] = useState(false);
  const [adding, setAdding] = useState<string | null>(null);

  const scan = async () => {
    setScanning(true);
    setScanError(null);
    try {
      setResult(await discoverLanRobots());
    } catch (error) {
      setResult(null);
      // The cause stays in the dialog, where the user looks for the scan's answer.
      setScanError(errorText(error));
    } finally {
      setScanning(false);
    }
  };

  useEffect(() => {
    if (open) void scan();
    else {
      setResult(null);
      setScanError(null);
    }
  }, [open]);

  const add = async (address: string) => {
    setAdding(address);
    try {
      seedDiscovery(result);
      const text = await addFromDiscovery(address);
      notify.success(text);
      onClose();
    } catch {
      notify.error("Failed to add LAN robot.");
    } finally {
      setAdding(null);
    }
  };

  const hosts = result?.hosts ?? [];
  return (
    <GeneralModal open={open} onClose={() => !scanning && onClose()} title="Discover Robots on This LAN" size="lg">
      <p className="mb-3 text-sm text-slate-400">
        Discovery sends the Tandrell LAN broadcast and waits for kiosk devices on your local network to reply. A robot can show up here even if its host process is currently stopped.
      </p>
      <div className="mb-4 flex items-center justify-between rounded-lg bg-slate-800 p-3 text-sm">
        <span>
          <span className="text-slate-400">Current Network </span>
          {result ? `${result.localIp} scanning ${result.subnet}` : scanError && !scanning ? "unavailable" : "Looking up your desktop LAN address..."}
        </span>
        <button type="button" disabled={scanning} className="rounded-lg bg-slate-700 px-3 py-1" onClick={scan}>
          {scanning ? "Scanning..." : scanError ? "Retry" : "Scan Again"}
        </button>
      </div>
      {scanning ? null : scanError ? (
        <div className="mb-3 rounded-lg border border-amber-700 bg-amber-950/40 p-3 text-sm text-amber-200" data-testid="discovery-error" role="alert">
          <p className="font-semibold">Discovery cannot run</p>
          <p className="mt-1 break-words">{scanError}</p>
        </div>
      ) : null}
      {scanning ? (
        <p className="text-slate-300">Searching your LAN for reachable robots...</p>
      ) : result && hosts.length === 0 ? (
        <div>
          <p className="text-slate-200">No robots were detected on this scan.</p>
          <p className="text-sm text-slate-400">{result.message || "You can still add the robot manually if you already know its LAN IP address."}</p>
        </div>
      ) : (
        <ul className="space-y-3">
          {hosts.map((host) => (
            <DiscoveredRobotItem key={host.ipAddress} host={host} adding={adding === host.ipAddress} onAdd={() => add(host.ipAddress)} />
          ))}
        </ul>
      )}
    </GeneralModal>
  );
}

const STEPS = [
  ["Discover or add the robot", "Use Discover to look for Tandrell robots on your LAN, or add one manually with its local IP address."],
  ["Review the robot config", "Open Manage Robot and confirm the host plus left and right arm ports. You only need to set this up once."],
  ["Run calibration", "Use the calibration section before teleoperation so movement stays accurate and safe for the operator."],
  ["Start teleoperation", "Once the checklist is green, open Teleoperate and start controlling the robot from this desktop."],
];

export function SetupGuideModal({ open, onClose }: { open: boolean; onClose: () => void }) {
  return (
    <GeneralModal open={open} onClose={onClose} title="How Desktop Robot Setup Works" size="md">
      <p className="mb-4 text-sm text-slate-400">
        Desktop robot setup is LAN-only right now. Cloud pairing still lives on the kiosk, so this desktop connects directly to robots already on your local network.
      </p>
      <ol className="space-y-3">
        {STEPS.map(([title, text], i) => (
          <li key={title} className="rounded-lg bg-slate-800 p-3">
            <p className="text-xs uppercase text-orange-300">{`Step ${i + 1}`}</p>
            <p className="font-semibold">{title}</p>
            <p className="text-sm text-slate-400">{text}</p>
          </li>
        ))}
      </ol>
      <p className="mt-4 text-sm text-slate-400">If Discover does not find the robot, you can still add it manually with the robot&apos;s LAN IP address.</p>
    </GeneralModal>
  );
}
