"use client";
import Link from "next/link";
import { ENFORCE_CHECKSUM_SETTING, NO_CHECKSUM_NOTICE, setupStepStates } from "@/lib/stores/setup";
import { OutputPanel, Pill, SetupFailure, StepList, VersionPair } from "./setupParts";
import { TONE, type RuntimeView, type Tone } from "./setupWords";

export interface RuntimeSectionProps {
  r: RuntimeView;
  loading: boolean;
  failed: boolean;
  cancelled: boolean;
  errorText: string | null;
  sentence: string;
  button: string;
  disabled: boolean;
  currentStep: string;
  cancelling: boolean;
  skippedChecksum: string | null | undefined;
  steps: ReturnType<typeof setupStepStates> | null;
  output: string[] | null;
  onStart: () => void;
  onCancel: () => void;
}

function RuntimePill({ r, loading, failed, cancelled }: Pick<RuntimeSectionProps, "r" | "loading" | "failed" | "cancelled">) {
  if (cancelled) return <Pill text="Setup cancelled" tone="grey" />;
  if (failed) return <Pill text="Setup failed" tone="red" warn />;
  if (loading) return <Pill text="Checking" tone="grey" />;
  if (r.unknown && r.installed) return <Pill text="Check unavailable" tone="grey" warn />;
  if (!r.installed && r.gone) return <Pill text="Runtime missing" tone="red" warn />;
  if (!r.installed) return <Pill text="Setup required" tone="amber" />;
  if (r.update) return <Pill text="Update available" tone="amber" />;
  return <Pill text="Up to date" tone="green" />;
}

function RuntimeButton({ primary, button, disabled, onStart }: { primary: boolean; button: string; disabled: boolean; onStart: () => void }) {
  if (primary)
    return (
      <button type="button" className="mt-4 w-full rounded-lg bg-orange-700 text-white hover:bg-orange-800 px-4 py-2 font-semibold" disabled={disabled} onClick={onStart}>
        {button}
      </button>
    );
  return (
    <div className="mt-4 flex items-center justify-between gap-3 text-sm text-slate-400">
      <span>Only repair the runtime if robot features are not working correctly.</span>
      <button type="button" className="rounded-md border border-slate-600 px-3 py-1 text-slate-200" disabled={disabled} onClick={onStart}>
        {button}
      </button>
    </div>
  );
}

function CurrentStep({ text, cancelling, onCancel }: { text: string; cancelling: boolean; onCancel: () => void }) {
  return (
    <div className="mt-2 flex items-start justify-between gap-3">
      <p className="text-sm text-slate-300" data-testid="current-step" aria-live="polite">
        {text}
      </p>
      <button type="button" className="shrink-0 rounded-md border border-slate-500 px-3 py-1 text-sm text-slate-200 hover:bg-slate-800" disabled={cancelling} onClick={onCancel}>
        {cancelling ? "Cancelling…" : "Cancel"}
      </button>
    </div>
  );
}

function ChecksumSkipped({ message }: { message: string }) {
  return (
    <p className="mt-2 text-xs text-amber-300" data-testid="checksum-skipped">
      {NO_CHECKSUM_NOTICE} ({message}) To refuse such a release, set {ENFORCE_CHECKSUM_SETTING}=1; see{" "}
      <Link className="underline" href="/desktop/settings/developer/">
        Developer settings
      </Link>
      .
    </p>
  );
}

/** Section 2: the robot runtime, installed, updated or repaired by the back end's setup task. */
export default function RuntimeSection(props: RuntimeSectionProps) {
  const { r, errorText, button, disabled, onStart } = props;
  const tone: Tone = r.unknown && r.installed ? "grey" : r.update || !r.installed ? "amber" : "green";
  return (
    <section className="mt-6 rounded-xl border border-slate-800 p-5" aria-labelledby="section-runtime">
      <p className="text-xs uppercase tracking-wide text-slate-400">Section 2</p>
      <div className="flex items-center justify-between">
        <h2 id="section-runtime" className="text-lg font-semibold">
          Robot runtime
        </h2>
        <RuntimePill r={r} loading={props.loading} failed={props.failed} cancelled={props.cancelled} />
      </div>
      <p className={`mt-2 text-sm ${TONE[tone]}`} data-testid="runtime-sentence">
        {props.sentence}
      </p>
      <VersionPair installedLabel={r.installed ? "Installed" : "Downloaded"} current={!r.installed && r.current === "unknown" ? "not downloaded yet" : r.current} latest={r.latest} />
      <p className="mt-3 text-xs text-amber-300">Runtime installation or updates can take 40 minutes or longer. Keep Pelmor Studio open and the computer powered on.</p>
      <RuntimeButton primary={!r.installed || r.update} button={button} disabled={disabled} onStart={onStart} />
      {r.running ? <CurrentStep text={props.currentStep} cancelling={props.cancelling} onCancel={props.onCancel} /> : null}
      {props.failed && errorText ? <SetupFailure text={errorText} onRetry={onStart} disabled={disabled} /> : null}
      {props.cancelled ? (
        <p className="mt-4 rounded-lg border border-slate-600 bg-slate-800/60 p-3 text-sm text-slate-200" data-testid="setup-cancelled" role="status">
          Setup cancelled. {r.installed ? "The runtime installed before stays in use." : "No runtime is installed yet."}
        </p>
      ) : null}
      {props.skippedChecksum ? <ChecksumSkipped message={props.skippedChecksum} /> : null}
      {props.steps ? <StepList steps={props.steps} /> : null}
      {props.output ? (
        <>
          <h3 className="mt-5 text-sm font-semibold">Live runtime output</h3>
          <OutputPanel title="Command logs" lines={props.output} running={r.running} />
        </>
      ) : null}
    </section>
  );
}
