"use client";
import SettingsLinkCard, { SETTINGS_CARD } from "@/components/settings/SettingsLinkCard";
import { useDesktopAppUpdateStatus } from "@/lib/stores/appUpdate";
import { useDesktopEnvironmentSettings } from "@/lib/stores/environment";
import { useLerobotUpdateStatus } from "@/lib/stores/setup";

export function updateStatusText(app: { updateAvailable?: boolean; targetVersion?: string | null } | undefined, runtimeState: string | undefined): string {
  if (app?.updateAvailable) return `App update available: ${app.targetVersion || "new version"}`;
  if (runtimeState === "update_available") return "lerobot-pelmor runtime update available";
  if (runtimeState === "custom_build") return "lerobot-pelmor runtime is on a custom local build";
  if (runtimeState === "unknown") return "lerobot-pelmor runtime release metadata needs attention";
  return "Status: No confirmed updates";
}

export default function SettingsHub() {
  const env = useDesktopEnvironmentSettings();
  const app = useDesktopAppUpdateStatus();
  const runtime = useLerobotUpdateStatus();
  const card = SETTINGS_CARD;
  return (
    <div className="space-y-4 p-6 text-white">
      <div className={card}>
        <h1 className="text-2xl font-bold">Settings</h1>
        <p className="text-slate-300">Access diagnostics, update tools, and runtime environment controls for Pelmor Studio.</p>
      </div>
      <div className="grid gap-4 md:grid-cols-3">
        <SettingsLinkCard title="Developer Settings" text="Switch desktop cloud endpoints between production, staging, and developer mode without rebuilding." textClassName="text-slate-300" href="/desktop/settings/developer" buttonClassName="border border-slate-600 px-4 py-2" label="Open Developer Settings">
          <p className="mt-2 text-sm text-slate-400">Active environment: {env.data?.displayName ?? "Loading..."}</p>
        </SettingsLinkCard>
        <SettingsLinkCard title="Logs" text="View recent telemetry and diagnostics from the desktop app." textClassName="text-slate-300" href="/desktop/settings/logs" buttonClassName="border border-slate-600 px-4 py-2" label="Open Logs" />
        <SettingsLinkCard title="Desktop Updates" text="Review desktop app updates and repair or refresh the lerobot-pelmor runtime." textClassName="text-slate-300" href="/desktop/setup" buttonClassName="bg-amber-500 px-4 py-2 text-black" label="Open Desktop Updates">
          <p className="mt-2 text-sm text-slate-400">{updateStatusText(app.data, runtime.data?.state)}</p>
        </SettingsLinkCard>
      </div>
    </div>
  );
}
