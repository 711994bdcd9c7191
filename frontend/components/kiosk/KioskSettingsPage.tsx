"use client";
import SettingsLinkCard from "@/components/settings/SettingsLinkCard";
import { useGetSystemInfo } from "@/lib/stores/systemInfo";
import { AccessPointCard, RobotCredentialsCard } from "./kioskSettingsParts";
import { useAccessPoint, useRobotPassword } from "./useKioskSettings";

export default function KioskSettingsPage() {
  const { data: info } = useGetSystemInfo();
  const ap = useAccessPoint();
  const pw = useRobotPassword();

  return (
    <div className="kiosk-scroll space-y-4 overflow-y-auto p-6 text-white">
      <div>
        <h1 className="text-2xl font-bold">Kiosk Settings</h1>
        <p className="text-slate-300">Manage your robot&apos;s configuration and credentials</p>
      </div>
      <RobotCredentialsCard ipAddress={info?.ipAddress} pw={pw} />
      <AccessPointCard ipAddress={info?.ipAddress} ap={ap} />
      <SettingsLinkCard title="Developer Settings" text="Choose which Pelmor environment this kiosk should use for cloud registration and websocket relay." textClassName="text-sm text-slate-400" href="/kiosk/settings/developer" buttonClassName="border border-slate-600 px-5 py-3" label="Open Developer Settings" />
      <SettingsLinkCard title="Logs" text="View recent kiosk logs for debugging." textClassName="text-sm text-slate-400" href="/kiosk/settings/logs" buttonClassName="border border-slate-600 px-5 py-3" label="Open Logs" />
      <SettingsLinkCard title="Kiosk Updates" text="Repair the robot runtime or pull the latest kiosk code and run the full setup." textClassName="text-sm text-slate-400" href="/kiosk/setup" buttonClassName="bg-amber-500 px-5 py-3 text-black" label="Open Kiosk Update" />
    </div>
  );
}
