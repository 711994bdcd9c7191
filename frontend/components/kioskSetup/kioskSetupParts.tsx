"use client";
import { useEffect, useRef } from "react";
import { FaCloudDownloadAlt, FaExclamationTriangle, FaRedo, FaTools } from "react-icons/fa";
import LinkButton from "@/components/LinkButton";
import Spinner from "@/components/Spinner";
import { AnsiLines } from "@/components/common/AnsiLine";
import { rolledBackNote } from "./kioskSetupRules";
import type { Action } from "./useKioskSetupRun";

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

export function Section(p: SectionProps) {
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
      {/* Beside the check's title, what stopped it and what to do, in plain words: on the robot's small screen a cause further down is never seen. */}
      {p.checkCause && !p.loading ? (
        <p data-testid="kiosk-check-cause" className="mt-1 whitespace-pre-wrap break-words text-sm text-red-300">
          {p.checkCause}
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

/** The page waits on a check asked for before it opened, whose server has not answered yet. */
export function EarlierCheckNote() {
  return (
    <p role="status" data-testid="kiosk-earlier-check" className="rounded-xl border border-slate-600 bg-slate-800/70 p-4 text-lg text-slate-200">
      A check started earlier is still waiting for the update server. Its answer shows here as soon as it comes.
    </p>
  );
}

export function KioskSetupHeader() {
  return (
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
  );
}

// At the top, where the eye lands: what failed and what to do; a developer's text of the failure
// is in the command logs, not here.
export function SetupError({ errorText, sentence, failedAction, lines }: { errorText: string; sentence: string; failedAction: Action | null; lines: readonly string[] }) {
  const rolledBack = rolledBackNote(errorText, lines);
  return (
    <div role="alert" data-testid="kiosk-error" className="rounded-xl border border-red-500 bg-red-950/60 p-4 text-red-200">
      <p className="font-semibold">{failedAction === "modules" ? "The runtime update failed." : "The kiosk update failed."}</p>
      <p className="mt-1 whitespace-pre-wrap break-words">{sentence}</p>
      {rolledBack ? (
        <p data-testid="kiosk-rolled-back" className="mt-2 text-red-100">
          {rolledBack}
        </p>
      ) : null}
    </div>
  );
}

/** A failed check's one action: the check again. */
export function CheckAgainContent({ checking }: { checking: boolean }) {
  return checking ? (
    <Checking />
  ) : (
    <>
      <FaRedo aria-hidden /> Check again
    </>
  );
}

function Checking() {
  return (
    <>
      <Spinner color="black" /> Checking…
    </>
  );
}

export function AppButtonContent({ running, loading, update, latest, percent }: { running: boolean; loading: boolean; update: boolean; latest: string; percent: number }) {
  return running ? (
    <>
      <Spinner color="black" /> {`Updating kiosk app… ~${percent}%`}
    </>
  ) : loading ? (
    <Checking />
  ) : update ? (
    <>
      <FaCloudDownloadAlt aria-hidden /> {`Update kiosk app${latest !== "unknown" ? ` to ${latest}` : ""}`}
    </>
  ) : (
    <>
      <FaCloudDownloadAlt aria-hidden /> Reinstall kiosk app
    </>
  );
}

export function RuntimeButtonContent({ running, loading, update, installed, latest }: { running: boolean; loading: boolean; update: boolean; installed: string; latest: string }) {
  return running ? (
    <>
      <Spinner color="black" /> Updating runtime...
    </>
  ) : loading ? (
    <Checking />
  ) : update ? (
    <>
      <FaTools aria-hidden /> {`Update runtime${latest !== "unknown" ? ` to ${latest}` : ""}`}
    </>
  ) : (
    <>
      <FaTools aria-hidden /> {installed === "unknown" ? "Install runtime" : "Refresh runtime"}
    </>
  );
}
