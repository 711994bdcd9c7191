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

/** What a section's check was told: the answer's causes as far as the page reads them. */
export interface SectionCheckAnswer {
  error?: string | null;
  appError?: string | null;
  lerobotError?: string | null;
}

/**
 * The causes of one section's failed check: the answer's own for that section, so a section whose
 * listing answered is shown as found whatever stopped the other. An answer that names no section's
 * causes (one from a check that failed whole) gives its whole error to each section.
 */
export function sectionCheckError(answer: SectionCheckAnswer | undefined, section: "app" | "runtime"): string | null {
  const own = section === "app" ? answer?.appError : answer?.lerobotError;
  const named = answer !== undefined && (answer.appError !== undefined || answer.lerobotError !== undefined);
  const text = named ? own : answer?.error;
  return typeof text === "string" && text.trim() ? text.trim() : null;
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

// What the robot's screen says where the back end's text is a developer's (setting names, the
// client's or git's own words, paths): what failed and what to do; the text itself goes to the log.
const CHECK_AGAIN = "then press Check again.";

/** A failed check's cause in plain words. */
export function plainCheckCause(cause: string): string {
  if (/did not answer within|timed out/i.test(cause)) return `The update server did not answer. Check the robot's internet connection, ${CHECK_AGAIN}`;
  if (/^Failed to download tags/.test(cause)) return `The update server could not be reached. Check the robot's internet connection, ${CHECK_AGAIN}`;
  if (/^Tag request failed/.test(cause)) return `The update server refused to list the versions. Wait a few minutes, ${CHECK_AGAIN}`;
  if (/^Invalid tag payload/.test(cause)) return `The update server's list of versions could not be read. Wait a few minutes, ${CHECK_AGAIN}`;
  return `The versions could not be checked. Press Check again; if it keeps failing, the robot's log says why.`;
}

/** The plain words of a section's failed check: each cause once. */
export function plainCheckCauses(causes: string | null): string | null {
  if (!causes) return null;
  return [...new Set(causes.split("\n").map(plainCheckCause))].join("\n");
}

/** Whether a failure's text is already plain words for the screen (no names, paths, codes or program output). */
export function isPlainText(text: string): boolean {
  return !/[:\n\\_]|\bexit\b|\d{3}|(^|\s)\/|\/[^\s/]*\//.test(text.trim());
}

/**
 * A failed update in plain words; `detail` is the text for the log, null when the text is plain
 * already. A plain first line (the back end's own words, before program output) leads the sentence.
 */
export function plainUpdateFailure(error: string): { sentence: string; detail: string | null } {
  if (isPlainText(error)) return { sentence: error, detail: null };
  const first = error.trim().split("\n")[0].trim();
  const lead = first !== error.trim() && isPlainText(first) ? `${first} ` : "";
  const said = (sentence: string) => ({ sentence: lead + sentence, detail: error });
  if (/could not be restored/.test(error)) return said(lead ? "The version before it could not be put back. Keep the robot powered on and press the button to try again." : "The update failed and the version before it could not be put back. Keep the robot powered on and press the button to try again.");
  if (/unable to access|could not resolve|timed out|connection|access rights|could not read from remote|not appear to be a git repository|\bfetch\b|download/i.test(error))
    return said("The update could not download its files. Check the robot's internet connection, then press the button to try again.");
  return said("The update stopped before it finished. Press the button to try again; the command logs below say what went wrong.");
}

/** A version the failed check could not tell reads as not known rather than as a version named "unknown". */
export function shownVersion(label: string, checkFailed: boolean): string {
  return checkFailed && label === "unknown" ? "Not known" : label;
}

/** The latest version after a failed check is not known, whatever part of the answer came back. */
export function shownLatest(label: string, checkFailed: boolean): string {
  return checkFailed ? "Not known" : label;
}
