"use client";
import LinkButton from "@/components/LinkButton";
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
  const card = "rounded-2xl border border-slate-800 bg-slate-900 p-5";
  return (
    <div className="space-y-4 p-6 text-white">
      <div className={card}>
        <h1 className="text-2xl font-bold">Settings</h1>
        <p className="text-slate-300">Access diagnostics, update tools, and runtime environment controls for Pelmor Studio.</p>
      </div>
      <div className="grid gap-4 md:grid-cols-3">
        <div className={card}>
          <h2 className="text-lg font-semibold">Developer Settings</h2>
          <p className="text-slate-300">Switch desktop cloud endpoints between production, staging, and developer mode without rebuilding.</p>
          <LinkButton href="/desktop/settings/developer" className="mt-3 rounded-lg border border-slate-600 px-4 py-2">
            Open Developer Settings
          </LinkButton>
          <p className="mt-2 text-sm text-slate-400">Active environment: {env.data?.displayName ?? "Loading..."}</p>
        </div>
        <div className={card}>
          <h2 className="text-lg font-semibold">Logs</h2>
          <p className="text-slate-300">View recent telemetry and diagnostics from the desktop app.</p>
          <LinkButton href="/desktop/settings/logs" className="mt-3 rounded-lg border border-slate-600 px-4 py-2">
            Open Logs
          </LinkButton>
        </div>
        <div className={card}>
          <h2 className="text-lg font-semibold">Desktop Updates</h2>
          <p className="text-slate-300">Review desktop app updates and repair or refresh the lerobot-pelmor runtime.</p>
          <LinkButton href="/desktop/setup" className="mt-3 rounded-lg bg-amber-500 px-4 py-2 text-black">
            Open Desktop Updates
          </LinkButton>
          <p className="mt-2 text-sm text-slate-400">{updateStatusText(app.data, runtime.data?.state)}</p>
        </div>
      </div>
    </div>
  );
}
