"use client";
import { isolated } from "@/lib/outsideText";
import Link from "next/link";
import { useEffect, useMemo, useRef, useState } from "react";
import { FaArrowRight, FaCheckCircle, FaCircle, FaDownload, FaExclamationTriangle, FaMinusCircle, FaTimesCircle } from "react-icons/fa";
import LinkButton from "@/components/LinkButton";
import Spinner from "@/components/Spinner";
import { errorText as callErrorText, isInShell, subscribe } from "@/lib/commands";
import { notify } from "@/lib/notify";
import { queryClient } from "@/lib/queryClient";
import { APP_UPDATE_STATUS_KEY, installAvailableDesktopUpdate, useDesktopAppInstallProgress, useDesktopAppUpdateStatus, useUpdaterReadiness } from "@/lib/stores/appUpdate";
import {
  DESKTOP_SETUP_PROGRESS_KEY,
  cancelDesktopSetup,
  checkRuntimeSetup,
  startDesktopSetup,
  LEROBOT_UPDATE_KEY,
  type SetupStepEvent,
  ENFORCE_CHECKSUM_SETTING,
  NO_CHECKSUM_NOTICE,
  checksumSkipped,
  downloadDrivenPercent,
  downloadProgress,
  elapsedText,
  formatLerobotRuntimeVersionLabel,
  plainSetupError,
  setupStepLabel,
  setupStepStates,
  uvMissingFolder,
  getLerobotRuntimeStatusMessage,
  useDesktopSetupProgress,
  runtimeFolderGone,
  useLerobotUpdateStatus,
} from "@/lib/stores/setup";
import { AnsiLines } from "@/components/common/AnsiLine";

const DEPS_BASE = 52;
const DEPS_SPAN = 37;
const DEPS_EXPECTED_MS = 2_400_000;

/** The percent shown on the runtime button: the "deps" step creeps forward while uv installs. */
export function shownRuntimePercent(progress: { running?: boolean; step?: string | null; percent?: number; stepStartedAt?: number | null; log?: string[] } | undefined, now: number): number {
  if (!progress?.running) return 0;
  const percent = downloadDrivenPercent(progress.step, progress.percent ?? 0, progress.log);
  if (progress.step === "deps" && typeof progress.stepStartedAt === "number") {
    const estimate = DEPS_BASE + Math.floor((DEPS_SPAN * Math.max(0, now - progress.stepStartedAt)) / DEPS_EXPECTED_MS);
    return Math.min(89, Math.max(percent, estimate));
  }
  return percent;
}

/** A setup that the user cancelled ended as it should: the back end reports it as the task's end. */
export function setupWasCancelled(error: string | null | undefined): boolean {
  return typeof error === "string" && /\btask \d+ was cancelled\b/.test(error);
}

/** "task 14 was cancelled" out of "Setup task failed: task 14 was cancelled". */
function cancelledCause(error: string): string {
  return error.replace(/^Setup task failed:\s*/, "");
}

function setupFailureText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") return (error as { message: string }).message;
  return "Setup failed.";
}

type Tone = "green" | "amber" | "red" | "grey";
const TONE: Record<Tone, string> = {
  green: "text-emerald-400",
  amber: "text-amber-400",
  red: "text-red-400",
  grey: "text-slate-400",
};

function Pill({ text, tone, warn }: { text: string; tone: Tone; warn?: boolean }) {
  return (
    <span data-testid="status-pill" className={`inline-flex items-center gap-1 rounded-full border border-current px-3 py-1 text-xs font-semibold ${TONE[tone]}`}>
      {warn ? <FaExclamationTriangle aria-hidden /> : null}
      {text}
    </span>
  );
}

function OutputPanel({ title, lines, running }: { title: string; lines: string[]; running: boolean }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (running && box.current) box.current.scrollTop = box.current.scrollHeight;
  }, [lines.length, running]);
  return (
    <div className="mt-3 rounded-lg border border-slate-700 bg-slate-950" aria-label={title}>
      <div className="flex items-center justify-between border-b border-slate-800 px-3 py-2 text-sm font-semibold">
        <span>{title}</span>
        {running ? <span className="animate-pulse text-xs text-emerald-400">Streaming</span> : null}
      </div>
      <div ref={box} className="overflow-auto p-3 font-mono text-xs" style={{ minHeight: 192, maxHeight: 384 }}>
        <AnsiLines lines={lines} />
      </div>
    </div>
  );
}

const STEP_ICON = {
  done: <FaCheckCircle aria-hidden className="text-emerald-400" />,
  running: <Spinner />,
  failed: <FaTimesCircle aria-hidden className="text-red-400" />,
  skipped: <FaMinusCircle aria-hidden className="text-amber-400" />,
  cancelled: <FaMinusCircle aria-hidden className="text-slate-400" />,
  waiting: <FaCircle aria-hidden className="text-slate-600" />,
} as const;

const STEP_WORD = { done: "done", running: "in progress", failed: "failed", skipped: "skipped", cancelled: "cancelled", waiting: "waiting" } as const;

function StepList({ steps }: { steps: ReturnType<typeof setupStepStates> }) {
  return (
    <ol className="mt-4 space-y-1 text-sm" aria-label="Setup steps">
      {steps.map((s) => (
        <li key={s.step} className="flex items-center gap-2" data-step={s.step} data-state={s.state}>
          <span className="inline-flex w-4 justify-center">{STEP_ICON[s.state]}</span>
          <span className={s.state === "waiting" ? "text-slate-500" : "text-slate-200"}>{s.label}</span>
          <span className="sr-only">{STEP_WORD[s.state]}</span>
          {s.state === "skipped" ? <span className="text-xs text-amber-300">skipped</span> : null}
          {s.state === "cancelled" ? <span className="text-xs text-slate-300">cancelled</span> : null}
        </li>
      ))}
    </ol>
  );
}

/** A failed step, where the user is looking: beside the button, scrolled into view, with a Retry. */
function SetupFailure({ text, onRetry, disabled }: { text: string; onRetry: () => void; disabled: boolean }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = box.current;
    // Test DOMs may lack it; the real web view has it.
    if (el && typeof el.scrollIntoView === "function") el.scrollIntoView({ block: "center", behavior: "smooth" });
  }, [text]);
  const uvFolder = uvMissingFolder(text);
  return (
    <div ref={box} className="mt-4 rounded-lg border border-red-700 bg-red-950/50 p-3 text-sm text-red-300" data-testid="setup-failure">
      <p className="flex items-center gap-2 font-semibold text-red-200">
        <FaExclamationTriangle aria-hidden /> Setup did not finish
      </p>
      <p role="alert" className="mt-1 whitespace-pre-wrap break-words font-mono text-xs">
        {isolated(plainSetupError(text))}
      </p>
      {uvFolder ? (
        <div className="mt-3 text-slate-200" data-testid="uv-missing-help">
          <p>Setup needs uv, the Python package tool, and could not find it on this computer. Install uv, then press Retry.</p>
          <p className="mt-2 text-xs text-slate-400">Folders searched:</p>
          <ul className="ml-4 list-disc font-mono text-xs text-slate-300">
            <li>{uvFolder}</li>
            <li>each folder on PATH</li>
            <li>~/.local/bin</li>
            <li>~/.cargo/bin</li>
            <li>/usr/local/bin</li>
            <li>/usr/bin</li>
          </ul>
        </div>
      ) : null}
      <button type="button" className="mt-3 rounded-md bg-red-700 px-4 py-1.5 font-semibold text-white hover:bg-red-800" disabled={disabled} onClick={onRetry}>
        Retry
      </button>
    </div>
  );
}

function VersionPair({ installedLabel, current, latest }: { installedLabel: string; current: string; latest: string }) {
  return (
    <dl className="mt-3 grid grid-cols-2 gap-3 text-sm">
      <div className="rounded-md bg-slate-800/60 p-2">
        <dt className="text-slate-400">{installedLabel}</dt>
        <dd className="font-semibold">{current}</dd>
      </div>
      <div className="rounded-md bg-slate-800/60 p-2">
        <dt className="text-slate-400">Latest</dt>
        <dd className="font-semibold">{latest}</dd>
      </div>
    </dl>
  );
}

export default function DesktopSetupPage() {
  const [ready, setReady] = useState(false);
  const [runtimeRunning, setRuntimeRunning] = useState(false);
  const [runtimeInstalled, setRuntimeInstalled] = useState(false);
  // Set up once, but its folder is gone: said as missing, and repaired.
  const [runtimeGone, setRuntimeGone] = useState(false);
  const [showRuntimeOutput, setShowRuntimeOutput] = useState(false);
  const [errorText, setErrorText] = useState<string | null>(null);
  const [runtimeLines, setRuntimeLines] = useState<string[]>([]);
  const [stepEvents, setStepEvents] = useState<SetupStepEvent[]>([]);
  const recordedComplete = useRef(false);
  const wasRunning = useRef(false);
  const [now, setNow] = useState(() => Date.now());

  const runtimeStatus = useLerobotUpdateStatus();
  const appStatus = useDesktopAppUpdateStatus();
  const progress = useDesktopSetupProgress();
  const install = useDesktopAppInstallProgress();

  const recordAlreadyComplete = () => {
    if (recordedComplete.current) return;
    recordedComplete.current = true;
    setRuntimeInstalled(true);
    setRuntimeLines((lines) => (lines.length === 0 ? ["Setup already complete."] : lines));
  };

  useEffect(() => {
    let cancelled = false;
    (async () => {
      if (!isInShell()) {
        recordAlreadyComplete();
      } else {
        try {
          const check = await checkRuntimeSetup();
          if (!cancelled) {
            setRuntimeInstalled(check.installed);
            setRuntimeGone(runtimeFolderGone(check));
            if (check.installed) recordAlreadyComplete();
          }
        } catch (error) {
          console.error("Setup status check failed:", error);
        }
      }
      if (!cancelled) setReady(true);
    })();
    return () => {
      cancelled = true;
    };
  }, []);

  // Every step event of the back end makes the record be read again at once, not at the next poll.
  useEffect(() => {
    if (!isInShell()) return;
    return subscribe("setup:progress", ({ payload }) => {
      if (payload && typeof payload.step === "string" && payload.status !== "log") setStepEvents((events) => [...events, payload]);
      void queryClient.invalidateQueries({ queryKey: DESKTOP_SETUP_PROGRESS_KEY });
    });
  }, []);

  const p = progress.data;
  useEffect(() => {
    if (!p || !p.action) return;
    setRuntimeRunning(p.running);
    setShowRuntimeOutput(true);
    const log = p.log ?? [];
    // The failure is the last line of the log, where the eye follows the output.
    const failed = !p.running && p.error ? (setupWasCancelled(p.error) ? `Setup cancelled: ${cancelledCause(p.error)}` : `Failed: ${plainSetupError(p.error).split("\n")[0]}`) : null;
    setRuntimeLines(failed && log[log.length - 1] !== failed ? [...log, failed] : log);
    setErrorText(p.error ?? null);
    if (wasRunning.current && !p.running) {
      void queryClient.invalidateQueries({ queryKey: LEROBOT_UPDATE_KEY });
      void queryClient.invalidateQueries({ queryKey: APP_UPDATE_STATUS_KEY });
      if (!p.error) {
        setRuntimeInstalled(true);
        setRuntimeGone(false);
      }
    }
    wasRunning.current = p.running;
  }, [p]);

  useEffect(() => {
    if (!runtimeRunning) return;
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [runtimeRunning]);

  const rs = runtimeStatus.data;
  const runtimeState = rs?.state ?? "unknown";
  const runtimeCurrent = formatLerobotRuntimeVersionLabel(rs?.currentTag, rs?.currentCommit);
  const runtimeLatest = formatLerobotRuntimeVersionLabel(rs?.latestTag, rs?.latestCommit);
  const runtimeUpdate = runtimeState === "update_available";
  const runtimeUnknown = runtimeState === "unknown";
  const app = appStatus.data;
  const appCurrent = formatLerobotRuntimeVersionLabel(app?.currentVersion, null);
  const appTarget = formatLerobotRuntimeVersionLabel(app?.targetVersion, null);
  const appError = app?.error && app.error.trim() ? app.error.trim() : null;
  const appUpdate = Boolean(app?.updateAvailable && app?.targetVersion);
  const updater = useUpdaterReadiness(appUpdate);
  // An update is offered for install only when this build can verify and install it.
  const appInstallable = appUpdate && updater.data?.ready === true;
  const runtimeAction: "update" | "repair" = runtimeInstalled && runtimeUpdate ? "update" : "repair";
  const runtimePrimary = !runtimeInstalled || runtimeUpdate;
  const percent = useMemo(() => shownRuntimePercent(runtimeRunning ? { ...p, running: true } : undefined, now), [p, runtimeRunning, now]);
  const allUpToDate =
    !runtimeRunning && !install.running && !runtimeStatus.isLoading && !appStatus.isLoading && !appError && !appUpdate && runtimeInstalled && !runtimeUnknown && !runtimeUpdate;

  const startRuntime = async () => {
    setShowRuntimeOutput(true);
    setRuntimeRunning(true);
    setErrorText(null);
    setRuntimeLines([]);
    setStepEvents([]);
    try {
      await startDesktopSetup(runtimeAction, runtimeInstalled);
      // A run that ends before the next read still counts as this page's run.
      wasRunning.current = true;
      await queryClient.invalidateQueries({ queryKey: DESKTOP_SETUP_PROGRESS_KEY });
    } catch (error) {
      const text = setupFailureText(error);
      setErrorText(text);
      setRuntimeRunning(false);
      setRuntimeLines((lines) => [...lines, `[${new Date().toLocaleTimeString()}] ${text}`]);
    }
  };

  // Ends the running setup operation: nothing is swapped in, the runtime stays as it was.
  const [cancelling, setCancelling] = useState(false);
  const cancelRuntime = async () => {
    setCancelling(true);
    try {
      await cancelDesktopSetup();
    } catch (error) {
      notify.error(`Could not cancel the setup: ${callErrorText(error)}`);
    } finally {
      setCancelling(false);
    }
  };

  const startAppUpdate = async () => {
    if (!app?.targetVersion || !appInstallable || install.running || runtimeRunning) return;
    try {
      await installAvailableDesktopUpdate({ expectedVersion: app.targetVersion });
    } finally {
      await queryClient.invalidateQueries({ queryKey: APP_UPDATE_STATUS_KEY });
    }
  };

  if (!ready) return <div className="min-h-screen bg-slate-950" data-testid="setup-loading" />;

  const appPill = appStatus.isLoading ? (
    <Pill text="Checking…" tone="grey" />
  ) : appError ? (
    <Pill text="Could not check" tone="red" warn />
  ) : appUpdate ? (
    <Pill text="Update available" tone="amber" />
  ) : (
    <Pill text="Up to date" tone="green" />
  );
  const runtimeCancelled = !runtimeRunning && setupWasCancelled(errorText);
  const runtimeFailed = !runtimeRunning && Boolean(errorText) && !runtimeCancelled;
  const runtimePill = runtimeCancelled ? (
    <Pill text="Setup cancelled" tone="grey" />
  ) : runtimeFailed ? (
    <Pill text="Setup failed" tone="red" warn />
  ) : runtimeStatus.isLoading ? (
    <Pill text="Checking" tone="grey" />
  ) : runtimeUnknown && runtimeInstalled ? (
    <Pill text="Check unavailable" tone="grey" warn />
  ) : !runtimeInstalled && runtimeGone ? (
    <Pill text="Runtime missing" tone="red" warn />
  ) : !runtimeInstalled ? (
    <Pill text="Setup required" tone="amber" />
  ) : runtimeUpdate ? (
    <Pill text="Update available" tone="amber" />
  ) : (
    <Pill text="Up to date" tone="green" />
  );

  const appSentence = appStatus.isLoading
    ? { text: "Checking…", tone: "grey" as Tone }
    : appError
      ? { text: "The desktop update check could not be completed.", tone: "red" as Tone }
      : appInstallable
        ? { text: `Version ${appTarget} is ready to install.`, tone: "amber" as Tone }
        : appUpdate
          ? updater.data
            ? { text: `Version ${appTarget} is available, but this build of Pelmor Studio cannot install updates itself.`, tone: "amber" as Tone }
            : { text: `Version ${appTarget} is available. Checking that it can be installed...`, tone: "grey" as Tone }
          : { text: "Your desktop app is up to date.", tone: "green" as Tone };

  let runtimeSentence: string;
  if (runtimeInstalled) runtimeSentence = getLerobotRuntimeStatusMessage(rs, runtimeStatus.isLoading);
  else if (runtimeGone) runtimeSentence = "The robot runtime is missing: its folder modules/lerobot-pelmor is gone. Repair the runtime to set it up again.";
  else if (runtimeCurrent === "unknown") {
    // The release Install will take, which need not be the newest one listed.
    const installs = rs?.installTag ? formatLerobotRuntimeVersionLabel(rs.installTag, null) : runtimeLatest;
    runtimeSentence = `No robot runtime is installed. Install ${installs !== "unknown" ? `version ${installs}` : "the latest version"}.`;
  }
  else runtimeSentence = `Runtime files for version ${runtimeCurrent} were downloaded, but setup is not complete. Finish setup to use them.`;
  const runtimeTone: Tone = runtimeUnknown && runtimeInstalled ? "grey" : runtimeUpdate || !runtimeInstalled ? "amber" : "green";

  let runtimeButton: string;
  if (runtimeRunning) {
    const verb = runtimeInstalled ? (runtimeUpdate ? "Updating" : "Repairing") : runtimeGone ? "Repairing" : "Installing";
    runtimeButton = `${verb} runtime… ~${percent}%`;
  } else if (runtimeInstalled && runtimeUpdate) {
    runtimeButton = runtimeLatest !== "unknown" ? `Update runtime to ${runtimeLatest}` : "Update runtime";
  } else {
    runtimeButton = runtimeInstalled || runtimeGone ? "Repair runtime" : "Install runtime";
  }
  const runtimeDisabled = runtimeRunning || install.running;
  const steps = setupStepStates(stepEvents, { step: p?.step, status: p?.status, running: runtimeRunning, error: errorText, cancelled: runtimeCancelled });
  const download = p?.step === "download" ? downloadProgress(p?.log) : null;
  const stepElapsed = elapsedText(typeof p?.stepStartedAt === "number" ? now - p.stepStartedAt : null);
  const totalElapsed = elapsedText(typeof p?.startedAt === "number" ? now - p.startedAt : null);
  const currentStepText = [
    `Step: ${setupStepLabel(p?.step)}`,
    p?.step === "download" ? (download ? `${download.got} of ${download.total} MiB` : "waiting for the first bytes") : null,
    stepElapsed ? `${stepElapsed} in this step` : null,
    totalElapsed ? `${totalElapsed} in all` : null,
  ]
    .filter(Boolean)
    .join(" · ");
  const skippedMessage = [...stepEvents].reverse().find((e) => e.step === "verify")?.message ?? (p?.step === "verify" ? p?.message : null);
  const skippedChecksum = checksumSkipped(skippedMessage) ? skippedMessage : null;

  return (
    <main className="min-h-screen bg-slate-950 px-6 py-10 text-slate-100">
      <div className="mx-auto max-w-3xl rounded-2xl border border-slate-800 bg-slate-900 p-8 shadow-xl">
        <header className="flex items-center gap-4">
          <img src="/assets/logo/TandrellLogo.png" alt="Tandrell Logo" width={52} height={52} />
          <div className="flex-1">
            <h1 className="text-2xl font-bold">Desktop Setup &amp; Updates</h1>
            <p className="text-sm text-slate-400">The app and robot runtime update separately.</p>
          </div>
          <LinkButton href="/desktop/">Back to home</LinkButton>
        </header>

        {allUpToDate ? (
          <section className="mt-6 rounded-xl border border-emerald-700 bg-emerald-950/40 p-5" data-testid="ready-banner">
            <p className="flex items-center gap-2 text-sm font-semibold text-emerald-400">
              <FaCheckCircle aria-hidden /> Setup complete
            </p>
            <h2 className="mt-1 text-xl font-bold">Your desktop is ready</h2>
            <p className="text-sm text-slate-300">Pelmor Studio and the robot runtime are both up to date.</p>
            <LinkButton href="/desktop/" className="mt-4 inline-flex items-center gap-2 text-lg">
              Enter Studio <FaArrowRight aria-hidden />
            </LinkButton>
          </section>
        ) : null}

        <section className="mt-6 rounded-xl border border-slate-800 p-5" aria-labelledby="section-app">
          <p className="text-xs uppercase tracking-wide text-slate-400">Section 1</p>
          <div className="flex items-center justify-between">
            <h2 id="section-app" className="text-lg font-semibold">
              Pelmor Studio app
            </h2>
            {appPill}
          </div>
          <p className={`mt-2 text-sm ${TONE[appSentence.tone]}`} data-testid="app-sentence">
            {appSentence.text}
          </p>
          {appError ? (
            <p className="mt-1 text-xs text-red-300" data-testid="app-check-cause">
              Could not check: {isolated(appError)}
            </p>
          ) : null}
          {/* While the check runs nothing is known yet: no versions, no answer. */}
          {appStatus.isLoading ? null : <VersionPair installedLabel="Installed" current={appCurrent} latest={appTarget} />}
          {appUpdate && updater.data && !updater.data.ready ? (
            <p className="mt-2 rounded-md border border-amber-700 bg-amber-950/40 p-2 text-xs text-amber-200" data-testid="updater-unavailable">
              {updater.data.reason}
            </p>
          ) : null}
          <button
            type="button"
            className="mt-4 flex w-full items-center justify-center gap-2 rounded-lg bg-sky-700 text-white px-4 py-2 font-semibold"
            disabled={!appInstallable || install.running || runtimeRunning}
            onClick={() => void startAppUpdate()}
          >
            {appStatus.isLoading && !install.running ? (
              <>
                <Spinner /> Checking…
              </>
            ) : install.running ? (
              <>
                <Spinner /> Installing app update… {install.percent}%
              </>
            ) : appInstallable ? (
              <>
                <FaDownload aria-hidden /> Update app to {appTarget}
              </>
            ) : appUpdate ? (
              <>{updater.isLoading ? "Checking the updater…" : "Install the new version from a new package"}</>
            ) : appError ? (
              <>
                <FaExclamationTriangle aria-hidden /> Could not check for updates
              </>
            ) : (
              <>
                <FaCheckCircle aria-hidden /> App is up to date
              </>
            )}
          </button>
          {install.running || install.logs.length > 0 ? <OutputPanel title="Live app update output" lines={install.logs} running={install.running} /> : null}
        </section>

        <section className="mt-6 rounded-xl border border-slate-800 p-5" aria-labelledby="section-runtime">
          <p className="text-xs uppercase tracking-wide text-slate-400">Section 2</p>
          <div className="flex items-center justify-between">
            <h2 id="section-runtime" className="text-lg font-semibold">
              Robot runtime
            </h2>
            {runtimePill}
          </div>
          <p className={`mt-2 text-sm ${TONE[runtimeTone]}`} data-testid="runtime-sentence">
            {runtimeSentence}
          </p>
          <VersionPair installedLabel={runtimeInstalled ? "Installed" : "Downloaded"} current={!runtimeInstalled && runtimeCurrent === "unknown" ? "not downloaded yet" : runtimeCurrent} latest={runtimeLatest} />
          <p className="mt-3 text-xs text-amber-300">Runtime installation or updates can take 40 minutes or longer. Keep Pelmor Studio open and the computer powered on.</p>
          {runtimePrimary ? (
            <button
              type="button"
              className="mt-4 w-full rounded-lg bg-orange-700 text-white hover:bg-orange-800 px-4 py-2 font-semibold"
              disabled={runtimeDisabled}
              onClick={() => void startRuntime()}
            >
              {runtimeButton}
            </button>
          ) : (
            <div className="mt-4 flex items-center justify-between gap-3 text-sm text-slate-400">
              <span>Only repair the runtime if robot features are not working correctly.</span>
              <button
                type="button"
                className="rounded-md border border-slate-600 px-3 py-1 text-slate-200"
                disabled={runtimeDisabled}
                onClick={() => void startRuntime()}
              >
                {runtimeButton}
              </button>
            </div>
          )}
          {runtimeRunning ? (
            <div className="mt-2 flex items-start justify-between gap-3">
              <p className="text-sm text-slate-300" data-testid="current-step" aria-live="polite">
                {currentStepText}
              </p>
              <button
                type="button"
                className="shrink-0 rounded-md border border-slate-500 px-3 py-1 text-sm text-slate-200 hover:bg-slate-800"
                disabled={cancelling}
                onClick={() => void cancelRuntime()}
              >
                {cancelling ? "Cancelling…" : "Cancel"}
              </button>
            </div>
          ) : null}
          {runtimeFailed && errorText ? <SetupFailure text={errorText} onRetry={() => void startRuntime()} disabled={runtimeDisabled} /> : null}
          {runtimeCancelled ? (
            <p className="mt-4 rounded-lg border border-slate-600 bg-slate-800/60 p-3 text-sm text-slate-200" data-testid="setup-cancelled" role="status">
              Setup cancelled. {runtimeInstalled ? "The runtime installed before stays in use." : "No runtime is installed yet."}
            </p>
          ) : null}
          {skippedChecksum ? (
            <p className="mt-2 text-xs text-amber-300" data-testid="checksum-skipped">
              {NO_CHECKSUM_NOTICE} ({skippedChecksum}) To refuse such a release, set {ENFORCE_CHECKSUM_SETTING}=1; see{" "}
              <Link className="underline" href="/desktop/settings/developer/">
                Developer settings
              </Link>
              .
            </p>
          ) : null}
          {showRuntimeOutput && (runtimeRunning || stepEvents.length > 0 || p?.step) ? <StepList steps={steps} /> : null}
          {showRuntimeOutput ? (
            <>
              <h3 className="mt-5 text-sm font-semibold">Live runtime output</h3>
              <OutputPanel title="Command logs" lines={runtimeLines} running={runtimeRunning} />
            </>
          ) : null}
        </section>

      </div>
    </main>
  );
}
