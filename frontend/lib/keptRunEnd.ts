"use client";
import { useEffect } from "react";
import { invoke } from "./commands";
import type { RunKind } from "./generated/commands";
import type { KeptRunEnd } from "./records";
import { clearLastRunEnd, getLastRunEnd, runEndChanges, runEndText, runStarting, setLastRunEnd, useLastRunEnd, type RunEnd } from "./runEnd";
import { getCalibrationErrorMessage, getCalibrationToastErrorMessage } from "./calibration";
import { notifyErrorDetail } from "./notifyDetail";
import { FORCED_RECORDING_TEXT, shutdownNotice } from "./shutdownNotice";
import { KIOSK_RUNTIME_MISSING_TEXT, RUNTIME_FOLDER_MISSING_TEXT, saysRuntimeFolderMissing } from "./stores/setup";

// The back end keeps a run's last end until that kind starts again, so a page opened after the end
// (each route is a page load of its own) still shows it.

// The names the desktop's end notices give each remote kind.
const SHUTDOWN_NAME: Partial<Record<RunKind, string>> = { teleop: "Teleop", record: "Recording", replay: "Replay", rollout: "Rollout", inference: "Inference" };

const HOST_START_FAILED = "Failed to start robot. Check connection and try again.";

/** What a page shows of a kept end, as it shows the same end live; null for an end nobody needs told. */
export function keptEndNotice(kind: RunKind, kept: KeptRunEnd | null | undefined): Omit<RunEnd, "kind"> | null {
  if (!kept || kept.how === "stopped" || kept.how === "completed") return null;
  const at = kept.at;
  const cause = kept.cause?.trim() || undefined;
  const payload = { exit_code: kept.exitCode, signal: kept.signal, message: kept.message, reason: kept.reason };
  // A start that found no runtime: nothing ran, told in plain words as the page tells it live.
  if (kept.how === "failedStart" && saysRuntimeFolderMissing(cause)) {
    const kiosk = kind === "kiosk-host" || kind === "kiosk-manual-drive";
    return { text: kiosk ? KIOSK_RUNTIME_MISSING_TEXT : RUNTIME_FOLDER_MISSING_TEXT, at, notStarted: true };
  }
  if (kind === "calibration") {
    // As its failure is told live: the fixed title, the tool's own words under it.
    return { text: getCalibrationToastErrorMessage(), detail: cause ?? (kept.message.trim() || undefined), at, failedStart: true };
  }
  if (kind === "kiosk-host" || kind === "kiosk-manual-drive") {
    if (kept.how === "failedStart") return { text: cause ?? HOST_START_FAILED, at, failedStart: true };
    const fallback = kind === "kiosk-host" ? "Robot process died unexpectedly" : "Manual drive bridge process exited unexpectedly";
    // How it ended as the live alert says it (the signal's number), with the run's own cause below.
    return { text: runEndText({ exit_code: kept.exitCode, signal: kept.signal, message: kept.message }, fallback), detail: cause, at, failedStart: true };
  }
  if (kept.how === "failedStart") return { text: `Error: ${cause ?? "Unknown error occurred"}`, at, failedStart: true };
  if (kept.how === "forced") {
    return { text: kind === "record" ? FORCED_RECORDING_TEXT : kept.message || FORCED_RECORDING_TEXT, at, tone: "warning" };
  }
  const notice = shutdownNotice(SHUTDOWN_NAME[kind] ?? kind, payload);
  if (notice.kind === "success") return null;
  return { text: notice.text, detail: cause, at, failedStart: true };
}

/** The back end's kept end of the kind on the nickname, or null (none, or the page does not run in the shell). */
export async function fetchKeptRunEnd(nickname: string, kind: RunKind): Promise<KeptRunEnd | null> {
  if (!nickname) return null;
  return invoke("get_run_end", { kind, nickname });
}

/** The user has read the end: it is no longer shown here, nor on any page opened later. */
export function dismissRunEnd(nickname: string, kind: RunKind): void {
  clearLastRunEnd(nickname, kind);
  if (nickname) invoke("dismiss_run_end", { kind, nickname }).catch((error) => console.error("Failed to dismiss the run's end:", error));
}

/**
 * useLastRunEnd, with the back end's kept end taken in as the page opens: an end this page did not
 * see (it came while another page was open) is shown as the page would have shown it live.
 */
export function useKeptRunEnd(nickname: string | null | undefined, kind: RunKind): RunEnd | null {
  const shown = useLastRunEnd(nickname, kind);
  useEffect(() => {
    if (!nickname) return;
    let cancelled = false;
    const asked = runEndChanges(nickname, kind);
    fetchKeptRunEnd(nickname, kind).then(
      (kept) => {
        const notice = keptEndNotice(kind, kept);
        // A start (or an end seen here) since the question makes the answer stale.
        if (cancelled || !notice || runEndChanges(nickname, kind) !== asked) return;
        // What the page saw itself since is newer, or says more.
        const own = getLastRunEnd(nickname, kind);
        if (own && own.at >= notice.at) {
          // The same end seen live, before its cause line was known: the kept cause goes with it.
          if (!own.detail && notice.detail && own.text === notice.text) setLastRunEnd(nickname, kind, own.text, { failedStart: own.failedStart, tone: own.tone, detail: notice.detail, at: own.at, notStarted: own.notStarted });
          return;
        }
        setLastRunEnd(nickname, kind, notice.text, { failedStart: notice.failedStart, tone: notice.tone, detail: notice.detail, at: notice.at, notStarted: notice.notStarted });
      },
      (error) => console.error("Failed to read the run's last end:", error),
    );
    return () => {
      cancelled = true;
    };
  }, [nickname, kind]);
  return shown;
}

/** A calibration's end as its section shows it, on both modes: kept from the back end as the page
 * opens, cleared by the next start, a failure told with the tool's own words under the fixed title
 * and kept beside the controls (failed) until the next start or a dismissal. */
export function useCalibrationEnd(nickname: string) {
  const lastEnd = useKeptRunEnd(nickname, "calibration");
  return {
    lastEnd,
    started: () => runStarting(nickname, "calibration"),
    /** Tells the failure and keeps it; answers the title and the tool's words. */
    failed: (error: unknown) => {
      const text = getCalibrationToastErrorMessage();
      const detail = getCalibrationErrorMessage(error);
      notifyErrorDetail(text, detail);
      setLastRunEnd(nickname, "calibration", text, { detail, failedStart: true });
      return { text, detail };
    },
    dismiss: () => dismissRunEnd(nickname, "calibration"),
  };
}

const CAUSE_TRIES_MS = [0, 250, 750];

/** The cause line the back end kept for the run's last end; asked again a moment later while the
 * run's last lines may still be on their way (its exit can outrun them). */
export async function fetchKeptCause(nickname: string, kind: RunKind): Promise<string | undefined> {
  for (const wait of CAUSE_TRIES_MS) {
    if (wait) await new Promise((resolve) => window.setTimeout(resolve, wait));
    try {
      const cause = (await fetchKeptRunEnd(nickname, kind))?.cause?.trim();
      if (cause) return cause;
    } catch {
      return undefined;
    }
  }
  return undefined;
}
