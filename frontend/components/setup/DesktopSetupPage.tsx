"use client";
import { useMemo } from "react";
import { queryClient } from "@/lib/queryClient";
import { APP_UPDATE_STATUS_KEY, installAvailableDesktopUpdate, useDesktopAppInstallProgress, useDesktopAppUpdateStatus, useUpdaterReadiness } from "@/lib/stores/appUpdate";
import { checksumSkipped, formatLerobotRuntimeVersionLabel, setupStepStates, useDesktopSetupProgress, useLerobotUpdateStatus } from "@/lib/stores/setup";
import AppUpdateSection from "./AppUpdateSection";
import RuntimeSection from "./RuntimeSection";
import { ReadyBanner, SetupHeader } from "./setupParts";
import { currentStepTextFor, runtimeButtonFor, runtimeSentenceFor, setupWasCancelled, shownRuntimePercent, type AppCheck, type RuntimeView } from "./setupWords";
import { useCancelRuntime, useRuntimeSetup } from "./useRuntimeSetup";

/** What the app's own update check says, and whether this build can install what it found. */
function useAppCheck(appStatus: ReturnType<typeof useDesktopAppUpdateStatus>) {
  const app = appStatus.data;
  const appError = app?.error && app.error.trim() ? app.error.trim() : null;
  const appUpdate = Boolean(app?.updateAvailable && app?.targetVersion);
  const updater = useUpdaterReadiness(appUpdate);
  // An update is offered for install only when this build can verify and install it.
  const appCheck: AppCheck = {
    loading: appStatus.isLoading,
    error: appError,
    update: appUpdate,
    installable: appUpdate && updater.data?.ready === true,
    target: formatLerobotRuntimeVersionLabel(app?.targetVersion, null),
    updaterKnown: Boolean(updater.data),
  };
  return { appCheck, updater };
}

export default function DesktopSetupPage() {
  const runtimeStatus = useLerobotUpdateStatus();
  const appStatus = useDesktopAppUpdateStatus();
  const progress = useDesktopSetupProgress();
  const install = useDesktopAppInstallProgress();
  const p = progress.data;
  const setup = useRuntimeSetup(p);
  const { runtimeRunning, runtimeInstalled, errorText, stepEvents, now } = setup;

  const rs = runtimeStatus.data;
  const runtimeState = rs?.state ?? "unknown";
  const r: RuntimeView = {
    installed: runtimeInstalled,
    gone: setup.runtimeGone,
    running: runtimeRunning,
    update: runtimeState === "update_available",
    unknown: runtimeState === "unknown",
    current: formatLerobotRuntimeVersionLabel(rs?.currentTag, rs?.currentCommit),
    latest: formatLerobotRuntimeVersionLabel(rs?.latestTag, rs?.latestCommit),
  };
  const app = appStatus.data;
  const { appCheck, updater } = useAppCheck(appStatus);
  const runtimeAction: "update" | "repair" = runtimeInstalled && r.update ? "update" : "repair";
  const percent = useMemo(() => shownRuntimePercent(runtimeRunning ? { ...p, running: true } : undefined, now), [p, runtimeRunning, now]);
  const allUpToDate = !runtimeRunning && !install.running && !runtimeStatus.isLoading && !appStatus.isLoading && !appCheck.error && !appCheck.update && runtimeInstalled && !r.unknown && !r.update;
  const { cancelling, cancelRuntime } = useCancelRuntime();

  const startAppUpdate = async () => {
    if (!app?.targetVersion || !appCheck.installable || install.running || runtimeRunning) return;
    try {
      await installAvailableDesktopUpdate({ expectedVersion: app.targetVersion });
    } finally {
      await queryClient.invalidateQueries({ queryKey: APP_UPDATE_STATUS_KEY });
    }
  };

  if (!setup.ready) return <div className="min-h-screen bg-slate-950" data-testid="setup-loading" />;

  const runtimeCancelled = !runtimeRunning && setupWasCancelled(errorText);
  const runtimeFailed = !runtimeRunning && Boolean(errorText) && !runtimeCancelled;
  const steps = setupStepStates(stepEvents, { step: p?.step, status: p?.status, running: runtimeRunning, error: errorText, cancelled: runtimeCancelled });
  const skippedMessage = [...stepEvents].reverse().find((e) => e.step === "verify")?.message ?? (p?.step === "verify" ? p?.message : null);

  return (
    <main className="min-h-screen bg-slate-950 px-6 py-10 text-slate-100">
      <div className="mx-auto max-w-3xl rounded-2xl border border-slate-800 bg-slate-900 p-8 shadow-xl">
        <SetupHeader />

        {allUpToDate ? <ReadyBanner /> : null}

        <AppUpdateSection
          check={appCheck}
          current={formatLerobotRuntimeVersionLabel(app?.currentVersion, null)}
          updater={updater}
          install={install}
          runtimeRunning={runtimeRunning}
          onUpdate={() => void startAppUpdate()}
        />

        <RuntimeSection
          r={r}
          loading={runtimeStatus.isLoading}
          failed={runtimeFailed}
          cancelled={runtimeCancelled}
          errorText={errorText}
          sentence={runtimeSentenceFor(r, rs, runtimeStatus.isLoading)}
          button={runtimeButtonFor(r, percent)}
          disabled={runtimeRunning || install.running}
          currentStep={currentStepTextFor(p, now)}
          cancelling={cancelling}
          skippedChecksum={checksumSkipped(skippedMessage) ? skippedMessage : null}
          steps={setup.showRuntimeOutput && (runtimeRunning || stepEvents.length > 0 || p?.step) ? steps : null}
          output={setup.showRuntimeOutput ? setup.runtimeLines : null}
          onStart={() => void setup.startRuntime(runtimeAction)}
          onCancel={() => void cancelRuntime()}
        />
      </div>
    </main>
  );
}
