"use client";
import { useEffect, useRef, useState } from "react";
import { FaEye, FaEyeSlash } from "react-icons/fa6";
import SettingsLinkCard, { SETTINGS_CARD } from "@/components/settings/SettingsLinkCard";
import Spinner from "@/components/Spinner";
import {
  changePiPassword,
  generateSystemPassword,
  getPiUsername,
  connectionFailureText,
  saveAccessPointCredentials,
  setAccessPointEnabled,
  setAccessPointPassword,
  setAccessPointSSID,
  startAccessPoint,
  useGetAccessPointEnabled,
  useGetAccessPointPassword,
  useGetAccessPointSSID,
} from "@/lib/accessPoint";
import { errorText, isInShell } from "@/lib/commands";
import { cancelConnectionSwitch, ownSwitch, switchRunningText, switchUnderWayText, useConnectionSwitch, type SwitchKind } from "@/lib/connectionSwitch";
import { notify } from "@/lib/notify";
import { ipAddressText, useGetSystemInfo, wantFastSystemInfo } from "@/lib/stores/systemInfo";
import { getSavedWiFiSSIDs, startWiFiMode } from "@/lib/wifi";

const card = SETTINGS_CARD;

export default function KioskSettingsPage() {
  const { data: info } = useGetSystemInfo();
  const [username, setUsername] = useState<string | null>(null);
  const [editing, setEditing] = useState(false);
  const [newPassword, setNewPassword] = useState("");
  const [savingPassword, setSavingPassword] = useState(false);
  const enabled = useGetAccessPointEnabled();
  const ssidQuery = useGetAccessPointSSID();
  const passwordQuery = useGetAccessPointPassword();
  const [ssid, setSsid] = useState("");
  const [apPassword, setApPassword] = useState("");
  // The switch this page asked for; the back end's state tells of one asked for before this page load.
  const [switching, setSwitching] = useState<SwitchKind | null>(null);
  const switchState = useConnectionSwitch();
  const runningKind: SwitchKind | null = switching ?? (switchState.data?.running ? (switchState.data.kind ?? "access_point") : null);
  const [savingAp, setSavingAp] = useState(false);
  const [shown, setShown] = useState(false);
  const on = enabled.data === true;

  useEffect(() => {
    if (ssidQuery.data !== undefined) setSsid(ssidQuery.data);
  }, [ssidQuery.data]);
  useEffect(() => {
    if (passwordQuery.data !== undefined) setApPassword(passwordQuery.data);
  }, [passwordQuery.data]);

  useEffect(() => {
    if (!isInShell()) return;
    const release = wantFastSystemInfo();
    getPiUsername()
      .then((name) => setUsername(name))
      .catch(() => {
        console.warn("Could not fetch Raspberry Pi username. Using default.");
        setUsername("unknown");
      });
    return release;
  }, []);

  // A system tool can hang (sudo waiting on something): Cancel stops the page waiting, and the late
  // answer still says how the change ended.
  const passwordAttempt = useRef(0);
  const savePassword = async () => {
    const attempt = ++passwordAttempt.current;
    const current = () => passwordAttempt.current === attempt;
    setSavingPassword(true);
    try {
      await changePiPassword(username ?? "unknown", newPassword);
      notify.success(`Password for ${username ?? "unknown"} updated successfully! Make sure you wrote it down.`);
      if (current()) {
        setEditing(false);
        setNewPassword("");
      }
    } catch (e) {
      console.error("Failed to save password:", e);
      notify.error(`Failed to save password: ${errorText(e)}`);
    } finally {
      if (current()) setSavingPassword(false);
    }
  };
  const cancelPassword = () => {
    ++passwordAttempt.current;
    setSavingPassword(false);
    setEditing(false);
    setNewPassword("");
  };

  const refuse = (): boolean => {
    if (!ssid.trim()) {
      notify.error("SSID is required");
      return true;
    }
    if (!apPassword) {
      notify.error("Password is required");
      return true;
    }
    return false;
  };

  const toggle = async () => {
    // One switch at a time: a second touch is refused with the back end's own words.
    if (runningKind) {
      notify.error(switchUnderWayText(runningKind));
      return;
    }
    if (on) {
      setSwitching("wifi");
      try {
        const answer = await ownSwitch("wifi", () => startWiFiMode(getSavedWiFiSSIDs()[0] ?? ""));
        if (answer === "SUCCESS") {
          setAccessPointEnabled(false);
          notify.success("WiFi mode activated successfully");
        } else {
          setAccessPointEnabled(true);
          notify.error("Failed to set WiFi mode");
        }
      } catch (e) {
        console.error("Failed to set WiFi mode:", e);
        notify.error(`Failed to set WiFi mode: ${connectionFailureText(errorText(e))}`);
      } finally {
        setSwitching(null);
      }
      return;
    }
    if (refuse()) return;
    setSwitching("access_point");
    try {
      await saveAccessPointCredentials(ssid, apPassword);
      const answer = await ownSwitch("access_point", () => startAccessPoint(ssid, apPassword));
      if (answer) {
        setAccessPointEnabled(true);
        notify.success("Access Point mode activated successfully");
      } else {
        setAccessPointEnabled(false);
        notify.error("Failed to set Access Point mode");
      }
    } catch (e) {
      console.error("Failed to set access point mode:", e);
      notify.error(`Failed to set access point mode: ${connectionFailureText(errorText(e))}`);
    } finally {
      setSwitching(null);
    }
  };

  const cancelSwitch = async () => {
    try {
      await cancelConnectionSwitch();
    } catch (e) {
      console.error("Failed to cancel the network switch:", e);
      notify.error(`Failed to cancel the network switch: ${errorText(e)}`);
    }
  };

  const saveAp = async () => {
    if (refuse()) return;
    setSavingAp(true);
    try {
      await saveAccessPointCredentials(ssid, apPassword);
      // Saving runs no script: with the access point off, the values wait for it.
      if (on) notify.success("Access point configured successfully");
      else notify.successWithNote("Access point configured successfully", "Saved. Used when Access Point Mode is on.");
    } catch (e) {
      console.error("Failed to save access point values:", e);
      notify.error(`Failed to save access point values: ${errorText(e)}`);
    } finally {
      setSavingAp(false);
    }
  };

  const row = (label: string, value: React.ReactNode) => (
    <div className="flex justify-between border-b border-slate-800 py-3">
      <span className="text-slate-400">{label}</span>
      <span>{value}</span>
    </div>
  );

  return (
    <div className="kiosk-scroll space-y-4 overflow-y-auto p-6 text-white">
      <div>
        <h1 className="text-2xl font-bold">Kiosk Settings</h1>
        <p className="text-slate-300">Manage your robot&apos;s configuration and credentials</p>
      </div>
      <div className={card}>
        <h2 className="text-lg font-semibold">Robot Credentials</h2>
        <p className="text-sm text-slate-400">Manage your robot&apos;s connection credentials</p>
        {row("IP Address", info?.ipAddress ?? "...")}
        {row("Username", username ?? "Loading…")}
        <div className="py-3">
          <p className="mb-2 text-slate-400">Password</p>
          {!editing ? (
            <>
              <button
                type="button"
                className="rounded-lg bg-sky-700 text-white px-5 py-3 font-semibold"
                onClick={() => {
                  setNewPassword(generateSystemPassword());
                  setEditing(true);
                }}
              >
                Set New Password
              </button>
              <p className="mt-2 text-sm text-slate-400">Click &quot;Set New Password&quot; to generate or enter a new password for SSH access.</p>
            </>
          ) : (
            <>
              <input
                type="text"
                autoComplete="off"
                placeholder="Enter new password (min 8 characters)"
                className="w-full rounded-lg border border-slate-600 bg-slate-950 px-3 py-3 font-mono"
                value={newPassword}
                disabled={savingPassword}
                onChange={(e) => setNewPassword(e.target.value)}
              />
              <div className="mt-3 flex gap-2">
                <button type="button" className="rounded-lg border border-slate-600 px-4 py-3" disabled={savingPassword} onClick={() => setNewPassword(generateSystemPassword())}>
                  Randomize
                </button>
                <button type="button" className="rounded-lg bg-green-700 px-4 py-3 font-semibold text-white" disabled={savingPassword || !newPassword.trim()} onClick={() => void savePassword()}>
                  {savingPassword ? "Saving..." : "Save Password"}
                </button>
                <button type="button" className="rounded-lg border border-slate-600 px-4 py-3" onClick={cancelPassword}>
                  Cancel
                </button>
              </div>
              {newPassword !== "" && (
                <p className="mt-2 text-sm text-amber-300">
                  <strong>⚠ Important:</strong> Write down this password before saving! It will not be stored anywhere. If you lose it, you can always regenerate it from this page.
                </p>
              )}
            </>
          )}
        </div>
      </div>
      <div className={card}>
        <h2 className="text-lg font-semibold">Access Point</h2>
        <p className="text-sm text-slate-400">Manage your robot&apos;s access point configuration</p>
        <div className="flex items-center justify-between py-3">
          <div>
            <p className="flex items-center gap-2">Access Point Mode {runningKind && <Spinner />}</p>
            <p className="text-sm text-slate-400">{on ? "Robot will broadcast its own WiFi network" : "Robot will connect to an existing WiFi network"}</p>
            {runningKind && (
              <p className="text-sm text-amber-300" role="status" data-testid="connection-switch-running">
                {switchRunningText(runningKind, switching ? null : switchState.data?.started_at)}
              </p>
            )}
          </div>
          <div className="flex items-center gap-3">
            {runningKind && (
              <button type="button" className="min-h-11 rounded-lg border border-slate-600 px-4 py-2" onClick={() => void cancelSwitch()}>
                Cancel
              </button>
            )}
            <button
              type="button"
              role="switch"
              aria-checked={on}
              aria-label="Access Point Mode"
              aria-disabled={runningKind !== null}
              className={`h-12 w-24 shrink-0 rounded-full p-1 ${on ? "bg-green-500" : "bg-slate-600"} ${runningKind ? "opacity-60" : ""}`}
              onClick={() => void toggle()}
            >
              <span className={`block h-10 w-10 rounded-full bg-white transition ${on ? "translate-x-12" : ""}`} />
            </button>
          </div>
        </div>
        {on ? row("Access Point Address", <span data-testid="access-point-address">{ipAddressText(info?.ipAddress)}</span>) : null}
        <label className="block py-2 text-sm">
          {on ? "Access Point Name" : "WiFi Network SSID"}
          <input
            className="mt-1 w-full rounded-lg border border-slate-600 bg-slate-950 px-3 py-3"
            placeholder={on ? "Enter access point name" : "Enter WiFi network name"}
            value={ssid}
            disabled={savingAp}
            onChange={(e) => {
              setSsid(e.target.value);
              setAccessPointSSID(e.target.value);
            }}
          />
        </label>
        <label className="block py-2 text-sm">
          {on ? "Access Point Password" : "WiFi Password"}
          <span className="mt-1 flex gap-2">
            <input
              type={shown ? "text" : "password"}
              className="w-full rounded-lg border border-slate-600 bg-slate-950 px-3 py-3"
              placeholder={on ? "Enter access point password" : "Enter WiFi password"}
              value={apPassword}
              disabled={savingAp}
              onChange={(e) => {
                setApPassword(e.target.value);
                setAccessPointPassword(e.target.value);
              }}
            />
            <button type="button" className="min-h-11 min-w-12 rounded-lg border border-slate-600 px-4" aria-label={shown ? "Hide password" : "Show password"} onClick={() => setShown((s) => !s)}>
              {shown ? <FaEyeSlash /> : <FaEye />}
            </button>
          </span>
        </label>
        <button type="button" className="mt-2 rounded-lg bg-sky-700 text-white px-5 py-3 font-semibold" disabled={!ssid || !apPassword || runningKind !== null || savingAp} onClick={() => void saveAp()}>
          {savingAp ? (
            <span className="flex items-center gap-2">
              <Spinner /> Saving...
            </span>
          ) : (
            "Save Access Point"
          )}
        </button>
      </div>
      <SettingsLinkCard title="Developer Settings" text="Choose which Pelmor environment this kiosk should use for cloud registration and websocket relay." textClassName="text-sm text-slate-400" href="/kiosk/settings/developer" buttonClassName="border border-slate-600 px-5 py-3" label="Open Developer Settings" />
      <SettingsLinkCard title="Logs" text="View recent kiosk logs for debugging." textClassName="text-sm text-slate-400" href="/kiosk/settings/logs" buttonClassName="border border-slate-600 px-5 py-3" label="Open Logs" />
      <SettingsLinkCard title="Kiosk Updates" text="Repair the robot runtime or pull the latest kiosk code and run the full setup." textClassName="text-sm text-slate-400" href="/kiosk/setup" buttonClassName="bg-amber-500 px-5 py-3 text-black" label="Open Kiosk Update" />
    </div>
  );
}
