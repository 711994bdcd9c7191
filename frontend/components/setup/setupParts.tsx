"use client";
import { isolated } from "@/lib/outsideText";
import { useEffect, useRef } from "react";
import { FaArrowRight, FaCheckCircle, FaCircle, FaExclamationTriangle, FaMinusCircle, FaTimesCircle } from "react-icons/fa";
import LinkButton from "@/components/LinkButton";
import Spinner from "@/components/Spinner";
import { plainSetupError, setupStepStates, uvMissingFolder } from "@/lib/stores/setup";
import { AnsiLines } from "@/components/common/AnsiLine";
import { TONE, type Tone } from "./setupWords";

export function Pill({ text, tone, warn }: { text: string; tone: Tone; warn?: boolean }) {
  return (
    <span data-testid="status-pill" className={`inline-flex items-center gap-1 rounded-full border border-current px-3 py-1 text-xs font-semibold ${TONE[tone]}`}>
      {warn ? <FaExclamationTriangle aria-hidden /> : null}
      {text}
    </span>
  );
}

export function OutputPanel({ title, lines, running }: { title: string; lines: string[]; running: boolean }) {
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

export function StepList({ steps }: { steps: ReturnType<typeof setupStepStates> }) {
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
export function SetupFailure({ text, onRetry, disabled }: { text: string; onRetry: () => void; disabled: boolean }) {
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

export function VersionPair({ installedLabel, current, latest }: { installedLabel: string; current: string; latest: string }) {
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

export function SetupHeader() {
  return (
    <header className="flex items-center gap-4">
      <img src="/assets/logo/TandrellLogo.png" alt="Tandrell Logo" width={52} height={52} />
      <div className="flex-1">
        <h1 className="text-2xl font-bold">Desktop Setup &amp; Updates</h1>
        <p className="text-sm text-slate-400">The app and robot runtime update separately.</p>
      </div>
      <LinkButton href="/desktop/">Back to home</LinkButton>
    </header>
  );
}

/** The page's end: everything is up to date. Shown at the top, and brought into view when it comes
 * while the page is scrolled down (to a failure, or a run's output) so "Enter Studio" is in sight. */
export function ReadyBanner() {
  const box = useRef<HTMLElement>(null);
  useEffect(() => {
    const el = box.current;
    // Test DOMs may lack it; the real web view has it. Nothing moves when it is in view already.
    if (el && typeof el.scrollIntoView === "function") el.scrollIntoView({ block: "nearest", behavior: "smooth" });
  }, []);
  return (
    <section ref={box} className="mt-6 scroll-mt-6 rounded-xl border border-emerald-700 bg-emerald-950/40 p-5" data-testid="ready-banner">
      <p className="flex items-center gap-2 text-sm font-semibold text-emerald-400">
        <FaCheckCircle aria-hidden /> Setup complete
      </p>
      <h2 className="mt-1 text-xl font-bold">Your desktop is ready</h2>
      <p className="text-sm text-slate-300">Pelmor Studio and the robot runtime are both up to date.</p>
      <LinkButton href="/desktop/" className="mt-4 inline-flex items-center gap-2 text-lg">
        Enter Studio <FaArrowRight aria-hidden />
      </LinkButton>
    </section>
  );
}
