"use client";
import { useKioskUpdateStatus } from "@/lib/kioskUpdate";
import type { KioskUpdateCheckResult } from "@/lib/records";
import { appStatusLine, kioskVersionLabel, runtimeStatusLine, sectionCheckCause, shownKioskAppPercent } from "./kioskSetupRules";
import { AppButtonContent, KioskSetupHeader, RuntimeButtonContent, Section, SetupError } from "./kioskSetupParts";
import { useKioskSetupRun, type Action } from "./useKioskSetupRun";

export default function KioskSetupPage() {
  const status = useKioskUpdateStatus();
  const { record, running, runningAction, expandedAction, errorText, lines, now, start } = useKioskSetupRun();

  const s = status.data as Partial<KioskUpdateCheckResult> | undefined;
  // Nothing is said of the versions until a check has answered: the page drawn before its first
  // answer (the exported page included) reads "Checking…", never "Up to date".
  const loading = status.data === undefined && !status.isError;
  const rawError = typeof s?.error === "string" ? s.error.trim() : "";
  const checkError = rawError ? rawError : status.isError ? String(status.error) : null;
  const appInstalled = kioskVersionLabel(s?.appCurrent, s?.appCurrentCommit);
  const appLatest = kioskVersionLabel(s?.appRemote, s?.appRemoteCommit);
  const runtimeInstalled = kioskVersionLabel(s?.lerobotCurrent, s?.lerobotCurrentCommit);
  const runtimeLatest = kioskVersionLabel(s?.lerobotRemote, s?.lerobotRemoteCommit);
  const appUpdate = s?.appUpdateAvailable === true;
  const runtimeUpdate = s?.lerobotUpdateAvailable === true;
  // The clock is read at render; the one-second tick only makes the render happen.
  const percent = shownKioskAppPercent(running ? { ...record, running: true } : undefined, Math.max(now, Date.now()));
  const appRunning = running && runningAction === "app";
  // The action whose failure is shown: the one the page last ran or the record last reported.
  const failedAction: Action | null = expandedAction;
  const runtimeRunning = running && runningAction === "modules";

  return (
    <div className="mx-auto flex max-w-5xl flex-col gap-6 p-6">
      <KioskSetupHeader />

      {errorText ? <SetupError errorText={errorText} failedAction={failedAction} lines={lines} /> : null}

      <Section
        testId="kiosk-section-app"
        sectionLabel="Section 1"
        title="Pelmor Studio kiosk"
        loading={loading}
        checkError={checkError}
        checkCause={sectionCheckCause(checkError, "app")}
        updatable={appUpdate}
        statusLine={appStatusLine(loading, checkError, appUpdate, appLatest)}
        installed={loading ? "Checking…" : appInstalled}
        latest={loading ? "Checking…" : appLatest}
        notice="This update can take 40 minutes or longer. Keep the kiosk powered on and do not close the app."
        buttonColour="bg-yellow-400 hover:bg-yellow-300"
        buttonDisabled={running || (loading && !appRunning)}
        buttonContent={<AppButtonContent running={appRunning} loading={loading} update={appUpdate} latest={appLatest} percent={percent} />}
        onStart={() => void start("app")}
        expanded={expandedAction === "app"}
        failed={Boolean(errorText) && failedAction === "app"}
        runningHere={appRunning}
        lines={lines}
      />
      <Section
        testId="kiosk-section-runtime"
        sectionLabel="Section 2"
        title="Robot runtime"
        loading={loading}
        checkError={checkError}
        checkCause={sectionCheckCause(checkError, "runtime")}
        updatable={runtimeUpdate || runtimeInstalled === "unknown"}
        statusLine={runtimeStatusLine(loading, checkError, runtimeUpdate, runtimeInstalled, runtimeLatest)}
        installed={loading ? "Checking…" : runtimeInstalled}
        latest={loading ? "Checking…" : runtimeLatest}
        buttonColour="bg-orange-500 hover:bg-orange-400"
        buttonDisabled={running || (loading && !runtimeRunning)}
        buttonContent={<RuntimeButtonContent running={runtimeRunning} loading={loading} update={runtimeUpdate} installed={runtimeInstalled} latest={runtimeLatest} />}
        onStart={() => void start("modules")}
        expanded={expandedAction === "modules"}
        failed={Boolean(errorText) && failedAction === "modules"}
        runningHere={runtimeRunning}
        lines={lines}
      />
    </div>
  );
}
