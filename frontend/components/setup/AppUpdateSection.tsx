"use client";
import { isolated } from "@/lib/outsideText";
import { FaCheckCircle, FaDownload, FaExclamationTriangle } from "react-icons/fa";
import Spinner from "@/components/Spinner";
import type { DesktopAppInstallProgress, UpdaterReadiness } from "@/lib/stores/appUpdate";
import { OutputPanel, Pill, VersionPair } from "./setupParts";
import { TONE, appSentenceFor, type AppCheck } from "./setupWords";

interface AppUpdateProps {
  check: AppCheck;
  current: string;
  updater: { data?: UpdaterReadiness; isLoading: boolean };
  install: DesktopAppInstallProgress;
  runtimeRunning: boolean;
  onUpdate: () => void;
}

function AppPill({ check }: { check: AppCheck }) {
  if (check.loading) return <Pill text="Checking…" tone="grey" />;
  if (check.error) return <Pill text="Could not check" tone="red" warn />;
  if (check.update) return <Pill text="Update available" tone="amber" />;
  return <Pill text="Up to date" tone="green" />;
}

function AppButtonContent({ check, install, updaterLoading }: { check: AppCheck; install: DesktopAppInstallProgress; updaterLoading: boolean }) {
  if (check.loading && !install.running)
    return (
      <>
        <Spinner /> Checking…
      </>
    );
  if (install.running)
    return (
      <>
        <Spinner /> Installing app update… {install.percent}%
      </>
    );
  if (check.installable)
    return (
      <>
        <FaDownload aria-hidden /> Update app to {check.target}
      </>
    );
  if (check.update) return <>{updaterLoading ? "Checking the updater…" : "Install the new version from a new package"}</>;
  if (check.error)
    return (
      <>
        <FaExclamationTriangle aria-hidden /> Could not check for updates
      </>
    );
  return (
    <>
      <FaCheckCircle aria-hidden /> App is up to date
    </>
  );
}

/** Section 1: the desktop app's own update, checked and installed apart from the runtime. */
export default function AppUpdateSection({ check, current, updater, install, runtimeRunning, onUpdate }: AppUpdateProps) {
  const sentence = appSentenceFor(check);
  return (
    <section className="mt-6 rounded-xl border border-slate-800 p-5" aria-labelledby="section-app">
      <p className="text-xs uppercase tracking-wide text-slate-400">Section 1</p>
      <div className="flex items-center justify-between">
        <h2 id="section-app" className="text-lg font-semibold">
          Pelmor Studio app
        </h2>
        <AppPill check={check} />
      </div>
      <p className={`mt-2 text-sm ${TONE[sentence.tone]}`} data-testid="app-sentence">
        {sentence.text}
      </p>
      {check.error ? (
        <p className="mt-1 text-xs text-red-300" data-testid="app-check-cause">
          Could not check: {isolated(check.error)}
        </p>
      ) : null}
      {/* While the check runs nothing is known yet: no versions, no answer. */}
      {check.loading ? null : <VersionPair installedLabel="Installed" current={current} latest={check.target} />}
      {check.update && updater.data && !updater.data.ready ? (
        <p className="mt-2 rounded-md border border-amber-700 bg-amber-950/40 p-2 text-xs text-amber-200" data-testid="updater-unavailable">
          {updater.data.reason}
        </p>
      ) : null}
      <button
        type="button"
        className="mt-4 flex w-full items-center justify-center gap-2 rounded-lg bg-sky-700 text-white px-4 py-2 font-semibold"
        disabled={!check.installable || install.running || runtimeRunning}
        onClick={onUpdate}
      >
        <AppButtonContent check={check} install={install} updaterLoading={updater.isLoading} />
      </button>
      {install.running || install.logs.length > 0 ? <OutputPanel title="Live app update output" lines={install.logs} running={install.running} /> : null}
    </section>
  );
}
