import {
  downloadDrivenPercent,
  downloadProgress,
  elapsedText,
  formatLerobotRuntimeVersionLabel,
  getLerobotRuntimeStatusMessage,
  setupStepLabel,
  type RuntimeUpdateStatus,
  type SetupProgress,
} from "@/lib/stores/setup";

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

export type Tone = "green" | "amber" | "red" | "grey";
export const TONE: Record<Tone, string> = {
  green: "text-emerald-400",
  amber: "text-amber-400",
  red: "text-red-400",
  grey: "text-slate-400",
};

export interface AppCheck {
  loading: boolean;
  error: string | null;
  update: boolean;
  installable: boolean;
  target: string;
  updaterKnown: boolean;
}

export function appSentenceFor(a: AppCheck): { text: string; tone: Tone } {
  if (a.loading) return { text: "Checking…", tone: "grey" };
  if (a.error) return { text: "The desktop update check could not be completed.", tone: "red" };
  if (a.installable) return { text: `Version ${a.target} is ready to install.`, tone: "amber" };
  if (!a.update) return { text: "Your desktop app is up to date.", tone: "green" };
  return a.updaterKnown
    ? { text: `Version ${a.target} is available, but this build of Pelmor Studio cannot install updates itself.`, tone: "amber" }
    : { text: `Version ${a.target} is available. Checking that it can be installed...`, tone: "grey" };
}

export interface RuntimeView {
  installed: boolean;
  gone: boolean;
  running: boolean;
  update: boolean;
  unknown: boolean;
  current: string;
  latest: string;
}

export function runtimeSentenceFor(r: RuntimeView, rs: RuntimeUpdateStatus | undefined, loading: boolean): string {
  if (r.installed) return getLerobotRuntimeStatusMessage(rs, loading);
  if (r.gone) return "The robot runtime is missing: its folder modules/lerobot-pelmor is gone. Repair the runtime to set it up again.";
  if (r.current === "unknown") {
    // The release Install will take, which need not be the newest one listed.
    const installs = rs?.installTag ? formatLerobotRuntimeVersionLabel(rs.installTag, null) : r.latest;
    return `No robot runtime is installed. Install ${installs !== "unknown" ? `version ${installs}` : "the latest version"}.`;
  }
  return `Runtime files for version ${r.current} were downloaded, but setup is not complete. Finish setup to use them.`;
}

export function runtimeButtonFor(r: RuntimeView, percent: number): string {
  if (r.running) {
    const verb = r.installed ? (r.update ? "Updating" : "Repairing") : r.gone ? "Repairing" : "Installing";
    return `${verb} runtime… ~${percent}%`;
  }
  if (r.installed && r.update) return r.latest !== "unknown" ? `Update runtime to ${r.latest}` : "Update runtime";
  return r.installed || r.gone ? "Repair runtime" : "Install runtime";
}

export function currentStepTextFor(p: SetupProgress | undefined, now: number): string {
  const download = p?.step === "download" ? downloadProgress(p?.log) : null;
  const stepElapsed = elapsedText(typeof p?.stepStartedAt === "number" ? now - p.stepStartedAt : null);
  const totalElapsed = elapsedText(typeof p?.startedAt === "number" ? now - p.startedAt : null);
  return [
    `Step: ${setupStepLabel(p?.step)}`,
    p?.step === "download" ? (download ? `${download.got} of ${download.total} MiB` : "waiting for the first bytes") : null,
    stepElapsed ? `${stepElapsed} in this step` : null,
    totalElapsed ? `${totalElapsed} in all` : null,
  ]
    .filter(Boolean)
    .join(" · ");
}
