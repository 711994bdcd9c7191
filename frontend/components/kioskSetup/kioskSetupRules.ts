// The pure rules of the kiosk setup and update page: version labels, the shown percentage of the
// application update, and the status lines of both sections.

/** "pelmor/0.1.20" → "0.1.20"; an empty version falls back to "commit abcdef" or "unknown". */
export function kioskVersionLabel(version: string | null | undefined, commit: string | null | undefined): string {
  const v = (version ?? "").trim();
  if (!v) {
    const c = (commit ?? "").trim();
    return c ? `commit ${c.slice(0, 6)}` : "unknown";
  }
  let out = v;
  if (out.startsWith("pelmor/")) out = out.slice("pelmor/".length);
  if (out.startsWith("kiosk/")) out = out.slice("kiosk/".length);
  return out;
}

const SETUP_BASE = 35;
const SETUP_SPAN = 60;
const SETUP_EXPECTED_MS = 2_400_000;

export interface KioskProgressView {
  running?: boolean;
  action?: string | null;
  step?: string | null;
  percent?: number;
  stepStartedAt?: number | null;
}

/** The application button's percentage: the long setup step climbs from 35 towards 95 over 40 minutes. */
export function shownKioskAppPercent(progress: KioskProgressView | undefined, now: number): number {
  if (!progress?.running) return 0;
  const percent = progress.percent ?? 0;
  if (progress.action === "app" && progress.step === "setup" && typeof progress.stepStartedAt === "number") {
    const estimate = SETUP_BASE + Math.floor(((now - progress.stepStartedAt) / SETUP_EXPECTED_MS) * SETUP_SPAN);
    return Math.min(94, Math.max(percent, estimate));
  }
  return percent;
}

export function appStatusLine(loading: boolean, checkError: string | null, update: boolean, latest: string): string {
  if (loading) return "Checking for a kiosk app update...";
  if (checkError) return "The update check could not be completed.";
  if (update) return `Version ${latest} is ready to install.`;
  return "Your kiosk app is up to date.";
}

export function runtimeStatusLine(loading: boolean, checkError: string | null, update: boolean, installed: string, latest: string): string {
  if (loading) return "Checking for a robot runtime update...";
  if (checkError) return "The update check could not be completed.";
  if (installed === "unknown") return `No robot runtime is installed. Install${latest === "unknown" ? " the latest version" : ` version ${latest}`}.`;
  if (update) return `Version ${latest} is ready to install.`;
  return "Your robot runtime is up to date.";
}

/**
 * The part of a failed check's causes that concerns one section: the back end joins them with " | ",
 * and the runtime's name its own settings. A section none of them concerns shows them all.
 */
export function sectionCheckCause(checkError: string | null, section: "app" | "runtime"): string | null {
  const all = (checkError ?? "").trim();
  if (!all) return null;
  const parts = all.split(" | ").map((p) => p.trim()).filter(Boolean);
  const mine = parts.filter((p) => p.includes("TANDRELL_KIOSK_LEROBOT_") === (section === "runtime"));
  return (mine.length ? mine : parts).join("\n");
}

/** The text of a failed start: the error's message, the error when it is text, else the section's fallback. */
export function startFailureText(error: unknown, action: "app" | "modules"): string {
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") return (error as { message: string }).message;
  if (typeof error === "string") return error;
  return action === "modules" ? "Robot runtime update failed." : "Kiosk app update failed.";
}

// The back end names each checkout it puts back in the update's log as it runs the step; a checkout
// that had not moved yet (the update failed before it changed anything) is not touched and not named.
const PUT_BACK_APP = "$ git reset to previous commit";
const PUT_BACK_RUNTIME = "$ git checkout previous lerobot-pelmor commit";

/**
 * What a failed update put back, as its log says: both checkouts, the runtime's or the app's; null
 * when nothing was put back (nothing had moved), when the error says the restore failed, when the
 * update broke off before it could restore, or when the error is a start's word on an update cut
 * short (which names what it put back itself).
 */
export function rolledBackNote(error: string, log: readonly string[]): string | null {
  if (/could not be restored/.test(error) || /^(Kiosk update failed(:|$)|The last update did not finish)/.test(error.trim())) return null;
  const app = log.some((line) => line.trim() === PUT_BACK_APP);
  const runtime = log.some((line) => line.trim() === PUT_BACK_RUNTIME);
  if (app && runtime) return "Both checkouts, the kiosk app and the robot runtime, were put back on the versions they had before the update.";
  if (runtime) return "The robot runtime was put back on the version it had before the update.";
  if (app) return "The kiosk app was put back on the version it had before the update.";
  return null;
}
