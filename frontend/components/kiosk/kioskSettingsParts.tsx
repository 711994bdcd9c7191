"use client";
import { useState } from "react";
import { FaEye, FaEyeSlash } from "react-icons/fa6";
import { SETTINGS_CARD } from "@/components/settings/SettingsLinkCard";
import Spinner from "@/components/Spinner";
import { setAccessPointPassword, setAccessPointSSID } from "@/lib/accessPoint";
import { switchRunningText } from "@/lib/connectionSwitch";
import { ipAddressText } from "@/lib/stores/systemInfo";
import type { useAccessPoint, useRobotPassword } from "./useKioskSettings";

const card = SETTINGS_CARD;

function SettingsRow({ label, value }: { label: string; value: React.ReactNode }) {
  return (
    <div className="flex justify-between border-b border-slate-800 py-3">
      <span className="text-slate-400">{label}</span>
      <span>{value}</span>
    </div>
  );
}

function NewPasswordForm({ pw }: { pw: ReturnType<typeof useRobotPassword> }) {
  const { newPassword, savingPassword } = pw;
  return (
    <>
      <input
        type="text"
        autoComplete="off"
        placeholder="Enter new password (min 8 characters)"
        className="w-full rounded-lg border border-slate-600 bg-slate-950 px-3 py-3 font-mono"
        value={newPassword}
        disabled={savingPassword}
        onChange={(e) => pw.setNewPassword(e.target.value)}
      />
      <div className="mt-3 flex gap-2">
        <button type="button" className="rounded-lg border border-slate-600 px-4 py-3" disabled={savingPassword} onClick={pw.randomize}>
          Randomize
        </button>
        <button type="button" className="rounded-lg bg-green-700 px-4 py-3 font-semibold text-white" disabled={savingPassword || !newPassword.trim()} onClick={() => void pw.savePassword()}>
          {savingPassword ? "Saving..." : "Save Password"}
        </button>
        <button type="button" className="rounded-lg border border-slate-600 px-4 py-3" onClick={pw.cancelPassword}>
          Cancel
        </button>
      </div>
      {newPassword !== "" && (
        <p className="mt-2 text-sm text-amber-300">
          <strong>⚠ Important:</strong> Write down this password before saving! It will not be stored anywhere. If you lose it, you can always regenerate it from this page.
        </p>
      )}
    </>
  );
}

export function RobotCredentialsCard({ ipAddress, pw }: { ipAddress?: string; pw: ReturnType<typeof useRobotPassword> }) {
  return (
    <div className={card}>
      <h2 className="text-lg font-semibold">Robot Credentials</h2>
      <p className="text-sm text-slate-400">Manage your robot&apos;s connection credentials</p>
      <SettingsRow label="IP Address" value={ipAddress ?? "..."} />
      <SettingsRow label="Username" value={pw.username ?? "Loading…"} />
      <div className="py-3">
        <p className="mb-2 text-slate-400">Password</p>
        {!pw.editing ? (
          <>
            <button type="button" className="rounded-lg bg-sky-700 text-white px-5 py-3 font-semibold" onClick={pw.startEditing}>
              Set New Password
            </button>
            <p className="mt-2 text-sm text-slate-400">Click &quot;Set New Password&quot; to generate or enter a new password for SSH access.</p>
          </>
        ) : (
          <NewPasswordForm pw={pw} />
        )}
      </div>
    </div>
  );
}

type AccessPoint = ReturnType<typeof useAccessPoint>;

function AccessPointModeRow({ ap }: { ap: AccessPoint }) {
  const { on, runningKind } = ap;
  return (
    <div className="flex items-center justify-between py-3">
      <div>
        <p className="flex items-center gap-2">Access Point Mode {runningKind && <Spinner />}</p>
        <p className="text-sm text-slate-400">{on ? "Robot will broadcast its own WiFi network" : "Robot will connect to an existing WiFi network"}</p>
        {runningKind && (
          <p className="text-sm text-amber-300" role="status" data-testid="connection-switch-running">
            {switchRunningText(runningKind, ap.startedAt)}
          </p>
        )}
      </div>
      <div className="flex items-center gap-3">
        {runningKind && (
          <button type="button" className="min-h-11 rounded-lg border border-slate-600 px-4 py-2" onClick={() => void ap.cancelSwitch()}>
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
          onClick={() => void ap.toggle()}
        >
          <span className={`block h-10 w-10 rounded-full bg-white transition ${on ? "translate-x-12" : ""}`} />
        </button>
      </div>
    </div>
  );
}

function AccessPointFields({ ap }: { ap: AccessPoint }) {
  const [shown, setShown] = useState(false);
  const { on, savingAp } = ap;
  return (
    <>
      <label className="block py-2 text-sm">
        {on ? "Access Point Name" : "WiFi Network SSID"}
        <input
          className="mt-1 w-full rounded-lg border border-slate-600 bg-slate-950 px-3 py-3"
          placeholder={on ? "Enter access point name" : "Enter WiFi network name"}
          value={ap.ssid}
          disabled={savingAp}
          onChange={(e) => {
            ap.setSsid(e.target.value);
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
            value={ap.apPassword}
            disabled={savingAp}
            onChange={(e) => {
              ap.setApPassword(e.target.value);
              setAccessPointPassword(e.target.value);
            }}
          />
          <button type="button" className="min-h-11 min-w-12 rounded-lg border border-slate-600 px-4" aria-label={shown ? "Hide password" : "Show password"} onClick={() => setShown((s) => !s)}>
            {shown ? <FaEyeSlash /> : <FaEye />}
          </button>
        </span>
      </label>
    </>
  );
}

export function AccessPointCard({ ipAddress, ap }: { ipAddress?: string; ap: AccessPoint }) {
  const { on, savingAp } = ap;
  return (
    <div className={card}>
      <h2 className="text-lg font-semibold">Access Point</h2>
      <p className="text-sm text-slate-400">Manage your robot&apos;s access point configuration</p>
      <AccessPointModeRow ap={ap} />
      {on ? <SettingsRow label="Access Point Address" value={<span data-testid="access-point-address">{ipAddressText(ipAddress)}</span>} /> : null}
      <AccessPointFields ap={ap} />
      <button type="button" className="mt-2 rounded-lg bg-sky-700 text-white px-5 py-3 font-semibold" disabled={!ap.ssid || !ap.apPassword || ap.runningKind !== null || savingAp} onClick={() => void ap.saveAp()}>
        {savingAp ? (
          <span className="flex items-center gap-2">
            <Spinner /> Saving...
          </span>
        ) : (
          "Save Access Point"
        )}
      </button>
    </div>
  );
}
