"use client";
import { useEffect, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { KIOSK_UPDATE_STATUS_KEY, recheckKioskUpdates, useKioskUpdateStatus } from "@/lib/kioskUpdate";
import type { KioskUpdateCheckResult } from "@/lib/records";
import { appStatusLine, kioskVersionLabel, shownLatest, plainCheckCauses, plainUpdateFailure, runtimeStatusLine, sectionCheckCause, sectionCheckError, shownKioskAppPercent, shownVersion } from "./kioskSetupRules";
import { AppButtonContent, CheckAgainContent, EarlierCheckNote, KioskSetupHeader, RuntimeButtonContent, Section, SetupError } from "./kioskSetupParts";
import { useKioskSetupRun, type Action } from "./useKioskSetupRun";

export default function KioskSetupPage() {
  // A check another page asked for (the top bar's, at start-up) may still be waiting for a silent
  // server when this page opens: the page waits for that one instead of asking again, and says so.
  const client = useQueryClient();
  const [earlierCheck] = useState(() => client.getQueryState(KIOSK_UPDATE_STATUS_KEY)?.fetchStatus === "fetching");
  const status = useKioskUpdateStatus();
  const { record, running, runningAction, expandedAction, errorText, lines, now, start } = useKioskSetupRun();

  const s = status.data as Partial<KioskUpdateCheckResult> | undefined;
  // Nothing is said of the versions until a check has answered: the page drawn before its first
  // answer (the exported page included) reads "Checking…", never "Up to date".
  const loading = status.data === undefined && !status.isError;
  const rawError = typeof s?.error === "string" ? s.error.trim() : "";
  const checkError = rawError ? rawError : status.isError ? String(status.error) : null;
  // Each section is told its own causes: one listing's failure never hides what the other found. A
  // check that failed as a whole (no answer) fails both.
  const thrown = !rawError && status.isError ? String(status.error) : null;
  const appError = thrown ?? sectionCheckError(s, "app");
  const runtimeError = thrown ?? sectionCheckError(s, "runtime");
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
  // A failed check offers the check again, not an update it could not weigh; its cause goes to the log.
  const appFailed = Boolean(appError) && !loading;
  const runtimeFailed = Boolean(runtimeError) && !loading;
  const appChecking = appFailed && status.isFetching;
  const runtimeChecking = runtimeFailed && status.isFetching;
  useEffect(() => {
    if (checkError) console.warn("Kiosk update check failed:", checkError);
  }, [checkError]);
  const recheck = () => void recheckKioskUpdates(client);
  const failure = errorText ? plainUpdateFailure(errorText) : null;
  useEffect(() => {
    if (failure?.detail) console.error("Kiosk update failed:", failure.detail);
  }, [failure?.detail]);
  // The failure's own text stays in the update's log, where the screen does not lead with it.
  const shownLines = failure?.detail && !lines.includes(failure.detail) ? [...lines, failure.detail] : lines;

  return (
    <div className="mx-auto flex max-w-5xl flex-col gap-6 p-6">
      <KioskSetupHeader />
      {loading && earlierCheck ? <EarlierCheckNote /> : null}

      {errorText && failure ? <SetupError errorText={errorText} sentence={failure.sentence} failedAction={failedAction} lines={lines} /> : null}

      <Section
        testId="kiosk-section-app"
        sectionLabel="Section 1"
        title="Pelmor Studio kiosk"
        loading={loading}
        checkError={appError}
        checkCause={plainCheckCauses(sectionCheckCause(appError, "app"))}
        updatable={appUpdate}
        statusLine={appStatusLine(loading, appError, appUpdate, appLatest)}
        installed={loading ? "Checking…" : shownVersion(appInstalled, appFailed)}
        latest={loading ? "Checking…" : shownLatest(appLatest, appFailed)}
        notice="This update can take 40 minutes or longer. Keep the kiosk powered on and do not close the app."
        buttonColour="bg-yellow-400 hover:bg-yellow-300"
        buttonDisabled={running || (loading && !appRunning) || appChecking}
        buttonContent={appFailed && !appRunning ? <CheckAgainContent checking={appChecking} /> : <AppButtonContent running={appRunning} loading={loading} update={appUpdate} latest={appLatest} percent={percent} />}
        onStart={appFailed ? recheck : () => void start("app")}
        expanded={expandedAction === "app"}
        failed={Boolean(errorText) && failedAction === "app"}
        runningHere={appRunning}
        lines={shownLines}
      />
      <Section
        testId="kiosk-section-runtime"
        sectionLabel="Section 2"
        title="Robot runtime"
        loading={loading}
        checkError={runtimeError}
        checkCause={plainCheckCauses(sectionCheckCause(runtimeError, "runtime"))}
        updatable={runtimeUpdate || runtimeInstalled === "unknown"}
        statusLine={runtimeStatusLine(loading, runtimeError, runtimeUpdate, runtimeInstalled, runtimeLatest)}
        installed={loading ? "Checking…" : shownVersion(runtimeInstalled, runtimeFailed)}
        latest={loading ? "Checking…" : shownLatest(runtimeLatest, runtimeFailed)}
        buttonColour="bg-orange-500 hover:bg-orange-400"
        buttonDisabled={running || (loading && !runtimeRunning) || runtimeChecking}
        buttonContent={runtimeFailed && !runtimeRunning ? <CheckAgainContent checking={runtimeChecking} /> : <RuntimeButtonContent running={runtimeRunning} loading={loading} update={runtimeUpdate} installed={runtimeInstalled} latest={runtimeLatest} />}
        onStart={runtimeFailed ? recheck : () => void start("modules")}
        expanded={expandedAction === "modules"}
        failed={Boolean(errorText) && failedAction === "modules"}
        runningHere={runtimeRunning}
        lines={shownLines}
      />
    </div>
  );
}
