"use client";
import { isolated } from "@/lib/outsideText";
import { useEffect, useRef, useState } from "react";
import { FaCloudDownloadAlt, FaExclamationTriangle, FaTools } from "react-icons/fa";
import LinkButton from "@/components/LinkButton";
import Spinner from "@/components/Spinner";
import { isInShell, subscribe } from "@/lib/commands";
import { KIOSK_UPDATE_PROGRESS_KEY, KIOSK_UPDATE_STATUS_KEY, startKioskSetup, useKioskUpdateProgress, useKioskUpdateStatus } from "@/lib/kioskUpdate";
import { queryClient } from "@/lib/queryClient";
import type { KioskUpdateCheckResult } from "@/lib/records";
import { appStatusLine, kioskVersionLabel, rolledBackNote, runtimeStatusLine, sectionCheckCause, shownKioskAppPercent, startFailureText } from "./kioskSetupRules";
import { AnsiLines } from "@/components/common/AnsiLine";

type Action = "app" | "modules";

function StatusBadge({ loading, checkError, updatable, failed = false }: { loading: boolean; checkError: boolean; updatable: boolean; failed?: boolean }) {
  const [text, tone] = failed
    ? ["Update failed", "border-red-500 text-red-400"]
    : loading
    ? ["Checking…", "border-slate-500 text-slate-300"]
    : checkError
      ? ["Check unavailable", "border-red-500 text-red-400"]
      : updatable
        ? ["Update available", "border-amber-500 text-amber-300"]
        : ["Up to date", "border-emerald-500 text-emerald-400"];
  return (
    <span data-testid="kiosk-status-badge" className={`inline-flex items-center gap-2 rounded-full border px-4 py-2 text-sm font-semibold ${tone}`}>
      {failed || (!loading && checkError) ? <FaExclamationTriangle aria-hidden /> : null}
      {text}
    </span>
  );
}

function CommandLogs({ lines, streaming }: { lines: string[]; streaming: boolean }) {
  const end = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (streaming) end.current?.scrollIntoView({ block: "end" });
  }, [lines.length, streaming]);
  return (
    <div className="mt-3 rounded-xl border border-slate-700 bg-slate-950" aria-label="Command logs">
      <div className="flex items-center justify-between border-b border-slate-800 px-4 py-2 text-sm font-semibold">
        <span>Command logs</span>
        {streaming ? <span className="animate-pulse text-xs text-emerald-400">Streaming</span> : null}
      </div>
      <div data-testid="kiosk-command-logs" className="overflow-y-auto p-3 font-mono text-sm leading-6" style={{ minHeight: "18rem", maxHeight: "36rem" }}>
        <AnsiLines lines={lines} />
        <div ref={end} />
      </div>
    </div>
  );
}

interface SectionProps {
  sectionLabel: string;
  title: string;
  loading: boolean;
  checkError: string | null;
  checkCause: string | null;
  updatable: boolean;
  statusLine: string;
  installed: string;
  latest: string;
  notice?: string;
  buttonColour: string;
  buttonDisabled: boolean;
  buttonContent: React.ReactNode;
  onStart: () => void;
  expanded: boolean;
  runningHere: boolean;
  lines: string[];
  testId: string;
  failed?: boolean;
}

function Section(p: SectionProps) {
  // A failed run is told in the alert at the top; here the section says where it stands now, never
  // "ready to install" in the failure's red.
  const lineTone = p.checkError ? "text-red-400" : p.failed ? "text-amber-300" : p.loading ? "text-slate-300" : p.updatable ? "text-amber-300" : "text-emerald-400";
  const statusLine = p.failed && !p.checkError && !p.loading ? (p.updatable ? `The update did not finish. ${p.latest !== "unknown" ? `Version ${p.latest}` : "The update"} is still available: press the button to try again.` : "The last update did not finish.") : p.statusLine;
  return (
    <section data-testid={p.testId} className="rounded-2xl border border-slate-700 bg-slate-900/70 p-6">
      <div className="flex items-start justify-between gap-4">
        <div>
          <p className="text-xs font-semibold uppercase tracking-widest text-slate-400">{p.sectionLabel}</p>
          <h2 className="text-2xl font-bold">{p.title}</h2>
        </div>
        <StatusBadge loading={p.loading} checkError={Boolean(p.checkError)} updatable={p.updatable} failed={p.failed} />
      </div>
      <p data-testid="kiosk-status-line" className={`mt-3 text-lg ${lineTone}`}>
        {statusLine}
      </p>
      {/* Beside the check's title, what stopped it: on the robot's small screen a cause further down is never seen. */}
      {p.checkCause && !p.loading ? (
        <p data-testid="kiosk-check-cause" className="mt-1 whitespace-pre-wrap break-words text-sm text-red-300">
          {isolated(p.checkCause)}
        </p>
      ) : null}
      <dl className="mt-4 grid grid-cols-2 gap-3">
        <div className="rounded-xl bg-slate-800/70 p-3">
          <dt className="text-sm text-slate-400">Installed</dt>
          <dd className="break-all font-mono text-lg">{p.installed}</dd>
        </div>
        <div className="rounded-xl bg-slate-800/70 p-3">
          <dt className="text-sm text-slate-400">Latest</dt>
          <dd className="break-all font-mono text-lg">{p.latest}</dd>
        </div>
      </dl>
      {p.notice ? (
        <p className="mt-4 flex items-center gap-2 text-amber-300">
          <FaExclamationTriangle aria-hidden /> {p.notice}
        </p>
      ) : null}
      <button
        type="button"
        disabled={p.buttonDisabled}
        onClick={p.onStart}
        className={`mt-5 flex min-h-16 w-full items-center justify-center gap-3 rounded-xl px-6 py-4 text-lg font-bold text-slate-950 disabled:cursor-not-allowed ${p.buttonColour}`}
      >
        {p.buttonContent}
      </button>
      {p.expanded ? (
        <div className="mt-5">
          <h3 className="text-lg font-semibold">Live update output</h3>
          {p.runningHere && p.notice ? (
            <p className="mt-2 text-amber-300">Update in progress — this can take 40 minutes or longer. Keep the kiosk powered on and leave this app open.</p>
          ) : null}
          <CommandLogs lines={p.lines} streaming={p.runningHere} />
        </div>
      ) : null}
    </section>
  );
}

export default function KioskSetupPage() {
  const status = useKioskUpdateStatus();
  const progress = useKioskUpdateProgress();
  const [running, setRunning] = useState(false);
  const [runningAction, setRunningAction] = useState<Action | null>(null);
  const [expandedAction, setExpandedAction] = useState<Action | null>(null);
  const [errorText, setErrorText] = useState<string | null>(null);
  const [lines, setLines] = useState<string[]>([]);
  const tracked = useRef<Action | null>(null);
  const lastRunning = useRef(false);
  const [now, setNow] = useState(() => Date.now());

  const record = progress.data as
    | { running: boolean; action?: string | null; step?: string | null; percent?: number; stepStartedAt?: number | null; log?: string[]; error?: string | null }
    | undefined;

  // The record is the authority: it decides what runs, what is shown and the outcome.
  useEffect(() => {
    if (!record || !record.action) return;
    const action = record.action as Action;
    tracked.current = record.running ? action : null;
    setRunningAction(record.running ? action : null);
    setExpandedAction(action);
    setRunning(record.running);
    setLines(record.log ?? []);
    setErrorText(record.error ?? null);
    if (lastRunning.current && !record.running) void queryClient.invalidateQueries({ queryKey: KIOSK_UPDATE_STATUS_KEY });
    lastRunning.current = record.running;
  }, [record]);

  // Live output lines between two reads of the record; any step event reads it again at once.
  useEffect(() => {
    if (!isInShell()) return;
    return subscribe("kiosk:setup-progress", ({ payload }) => {
      if (!tracked.current) return;
      if (payload?.status === "log") {
        const message = payload.message ?? "";
        if (message) setLines((old) => [...old, message]);
        return;
      }
      void queryClient.invalidateQueries({ queryKey: KIOSK_UPDATE_PROGRESS_KEY });
      if (payload?.status === "error") {
        setErrorText(payload.message ? payload.message : "Kiosk update failed.");
        setRunning(false);
        setRunningAction(null);
        tracked.current = null;
      }
    });
  }, []);

  useEffect(() => {
    if (!running) return;
    const t = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(t);
  }, [running]);

  const start = async (action: Action) => {
    tracked.current = action;
    setRunningAction(action);
    setExpandedAction(action);
    setRunning(true);
    setErrorText(null);
    setLines([]);
    try {
      await startKioskSetup(action);
      // A run that ends before the next read still counts as this page's run.
      lastRunning.current = true;
      await queryClient.invalidateQueries({ queryKey: KIOSK_UPDATE_PROGRESS_KEY });
    } catch (error) {
      const text = startFailureText(error, action);
      setErrorText(text);
      setLines((old) => [...old, text]);
      setRunning(false);
      setRunningAction(null);
      tracked.current = null;
    }
  };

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

  const checking = (
    <>
      <Spinner color="black" /> Checking…
    </>
  );
  const appButton = appRunning ? (
    <>
      <Spinner color="black" /> {`Updating kiosk app… ~${percent}%`}
    </>
  ) : loading ? (
    checking
  ) : appUpdate ? (
    <>
      <FaCloudDownloadAlt aria-hidden /> {`Update kiosk app${appLatest !== "unknown" ? ` to ${appLatest}` : ""}`}
    </>
  ) : (
    <>
      <FaCloudDownloadAlt aria-hidden /> Reinstall kiosk app
    </>
  );
  const runtimeButton = runtimeRunning ? (
    <>
      <Spinner color="black" /> Updating runtime...
    </>
  ) : loading ? (
    checking
  ) : runtimeUpdate ? (
    <>
      <FaTools aria-hidden /> {`Update runtime${runtimeLatest !== "unknown" ? ` to ${runtimeLatest}` : ""}`}
    </>
  ) : (
    <>
      <FaTools aria-hidden /> {runtimeInstalled === "unknown" ? "Install runtime" : "Refresh runtime"}
    </>
  );

  return (
    <div className="mx-auto flex max-w-5xl flex-col gap-6 p-6">
      <header className="flex items-center justify-between gap-4">
        <div className="flex items-center gap-4">
          <img src="/assets/logo/TandrellLogo.png" alt="Tandrell Logo" width={52} height={52} />
          <div>
            <h1 className="text-3xl font-bold">Kiosk Setup &amp; Updates</h1>
            <p className="text-slate-400">The kiosk app and robot runtime update separately.</p>
          </div>
        </div>
        <LinkButton href="/kiosk/" className="min-h-14 rounded-xl border border-slate-600 px-6 py-3 text-lg font-semibold hover:bg-slate-800">
          Back to home
        </LinkButton>
      </header>

      {errorText ? (
        // At the top, where the eye lands; the cause keeps its own lines.
        <div role="alert" data-testid="kiosk-error" className="rounded-xl border border-red-500 bg-red-950/60 p-4 text-red-200">
          <p className="font-semibold">{failedAction === "modules" ? "The runtime update failed." : "The kiosk update failed."}</p>
          <p className="mt-1 whitespace-pre-wrap break-words">{errorText}</p>
          {rolledBackNote(errorText, failedAction) ? (
            <p data-testid="kiosk-rolled-back" className="mt-2 text-red-100">
              {rolledBackNote(errorText, failedAction)}
            </p>
          ) : null}
        </div>
      ) : null}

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
        buttonContent={appButton}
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
        buttonContent={runtimeButton}
        onStart={() => void start("modules")}
        expanded={expandedAction === "modules"}
        failed={Boolean(errorText) && failedAction === "modules"}
        runningHere={runtimeRunning}
        lines={lines}
      />

    </div>
  );
}
