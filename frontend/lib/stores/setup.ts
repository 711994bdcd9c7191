"use client";
import { focusManager, useMutation, useQuery } from "@tanstack/react-query";
import { useEffect, useRef } from "react";
import { invoke, isInShell, subscribe } from "../commands";
import { useRefetchOnEvent, useStatusPoll } from "../eventRefetch";
import { queryClient } from "../queryClient";
import type { DesktopExtrasStatus, RuntimeUpdateStatus, SetupProgress, SetupStepEvent } from "../records";
import { RuntimeRecheck } from "./runtimeRecheck";
export type { DesktopExtrasStatus, RuntimeUpdateStatus, SetupProgress, SetupStepEvent } from "../records";

export const DESKTOP_EXTRAS_KEY = ["setup", "desktop-extras"] as const;
export const LEROBOT_UPDATE_KEY = ["lerobot", "update-status"] as const;
export const DESKTOP_SETUP_PROGRESS_KEY = ["desktop", "setup-progress"] as const;
export const LEROBOT_PELMOR_DIR_KEY = ["setup", "lerobot-pelmor-dir"] as const;

export function useDesktopExtrasStatus() {
  return useQuery({
    queryKey: DESKTOP_EXTRAS_KEY,
    queryFn: async (): Promise<DesktopExtrasStatus> => {
      if (!isInShell()) return { installed: true, missing: [] };
      return invoke("setup_desktop_extras_check");
    },
    staleTime: 0,
    gcTime: Infinity,
    refetchOnMount: "always",
    refetchOnWindowFocus: true,
  });
}

export function formatSetupInvokeError(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object") {
    const record = error as Record<string, unknown>;
    if (typeof record.message === "string") return record.message;
    if (typeof record.error === "string") return record.error;
    try {
      return JSON.stringify(error, null, 2);
    } catch {
      return "Unknown setup error.";
    }
  }
  return "Unknown setup error.";
}

export async function installDesktopExtras(): Promise<DesktopExtrasStatus> {
  if (!isInShell()) return { installed: true, missing: [] };
  let result: DesktopExtrasStatus;
  try {
    const check = await invoke("setup_check");
    if (check?.installed === false) await invoke("setup_run", { force: false });
    await invoke("setup_desktop_extras_run");
    result = await invoke("setup_desktop_extras_check");
  } catch (error) {
    throw new Error(formatSetupInvokeError(error));
  } finally {
    refreshRuntimeState();
  }
  queryClient.setQueryData(DESKTOP_EXTRAS_KEY, result);
  if (!result.installed) {
    throw new Error(`AI runtime verification failed. Missing: ${(result.missing ?? []).join(", ")}`);
  }
  return result;
}

/** Whether the Python runtime is installed, asked anew. */
export const checkRuntimeSetup = () => invoke("setup_check");

/** Starts a runtime update or repair; `force` sets up again what is already there. */
export const startDesktopSetup = (action: "update" | "repair", force: boolean) => invoke("desktop_setup_start", { action, force });
/** Ends the running runtime operation; the runtime stays as it was. */
export const cancelDesktopSetup = () => invoke("desktop_setup_start", { action: "cancel" });

export function useInstallDesktopExtras() {
  return useMutation({ mutationFn: installDesktopExtras });
}

export function useLerobotUpdateStatus() {
  return useQuery({
    queryKey: LEROBOT_UPDATE_KEY,
    queryFn: async (): Promise<RuntimeUpdateStatus> => {
      if (!isInShell()) return { state: "up_to_date", upToDate: true };
      return invoke("check_lerobot_update");
    },
    staleTime: 60_000,
    refetchOnMount: true,
    refetchOnWindowFocus: true,
    retry: 1,
  });
}

// A runtime operation starts only from the setup page, which reads the progress again at once; its
// steps come as "setup:progress" events. So the progress is polled while an operation runs (its log
// lines and its end come no other way) and otherwise read on each step event.
export function useDesktopSetupProgress() {
  useRefetchOnEvent("setup:progress", DESKTOP_SETUP_PROGRESS_KEY);
  const refetchInterval = useStatusPoll(DESKTOP_SETUP_PROGRESS_KEY, 2_000);
  return useQuery({
    queryKey: DESKTOP_SETUP_PROGRESS_KEY,
    queryFn: async (): Promise<SetupProgress> => {
      if (!isInShell()) return { running: false, percent: 0, log: [] };
      return invoke("desktop_setup_progress");
    },
    staleTime: 0,
    refetchInterval,
    refetchIntervalInBackground: true,
    refetchOnMount: true,
    refetchOnWindowFocus: true,
  });
}

export function useGetLerobotPelmorDir() {
  return useQuery({
    queryKey: LEROBOT_PELMOR_DIR_KEY,
    queryFn: async (): Promise<string | null> => (isInShell() ? invoke("get_lerobot_pelmor_dir") : null),
    staleTime: 60_000,
  });
}

export function formatLerobotRuntimeVersionLabel(tag: string | null | undefined, commit: string | null | undefined): string {
  if (tag && tag.trim()) {
    let label = tag.trim();
    if (label.startsWith("pelmor/")) label = label.slice("pelmor/".length);
    if (label.startsWith("kiosk/")) label = label.slice("kiosk/".length);
    return label;
  }
  if (commit && commit.trim()) return commit.trim().slice(0, 10);
  return "unknown";
}

export function getLerobotRuntimeStatusMessage(status: RuntimeUpdateStatus | null | undefined, isLoading: boolean): string {
  if (isLoading) return "Checking lerobot-pelmor runtime release status...";
  if (!status) return "lerobot-pelmor runtime release status is unavailable.";
  if (status.message && status.message.trim()) return status.message.trim();
  switch (status.state) {
    case "update_available":
      return "A newer lerobot-pelmor runtime release tag is available.";
    case "custom_build":
      return "This runtime is on an untagged local checkout.";
    case "unknown":
      return "lerobot-pelmor runtime release metadata is unavailable.";
    default:
      return "Your lerobot-pelmor runtime is on the latest released tag.";
  }
}

export const RUNTIME_CHECK_KEY = ["setup", "runtime-check"] as const;
// The timed re-check while the runtime is missing: one for the whole page.
const runtimeRecheck = new RuntimeRecheck({
  client: queryClient,
  key: RUNTIME_CHECK_KEY,
  ask: () => invoke("setup_check"),
  isFocused: () => focusManager.isFocused(),
});

/** While the returned function is not called, a start refused for a missing runtime is on screen. */
export function holdRuntimeRecheck(): () => void {
  const release = runtimeRecheck.holdRefusal();
  // A wait already set at a slower pace is set again from a fresh answer.
  const state = queryClient.getQueryState<DesktopExtrasStatus>(RUNTIME_CHECK_KEY);
  if (state?.data?.installed === false && state.fetchStatus === "idle") void queryClient.refetchQueries({ queryKey: RUNTIME_CHECK_KEY });
  return release;
}

/**
 * Whether the Python runtime is installed (`setup_check`), for the notes that point to the setup
 * page. Outside the shell there is no runtime to miss. A failed check says nothing either way.
 */
export function useRuntimeInstalled() {
  // A runtime folder put back by hand sends no event: while it is missing the check is asked again,
  // ever less often (a set-up ends with its own event, which reads it again at once).
  useEffect(() => (isInShell() ? runtimeRecheck.retain() : undefined), []);
  return useQuery({
    queryKey: RUNTIME_CHECK_KEY,
    queryFn: async (): Promise<DesktopExtrasStatus> => {
      if (!isInShell()) return { installed: true, missing: [] };
      const check: DesktopExtrasStatus = await invoke("setup_check");
      runtimeRecheck.note(check);
      return check;
    },
    staleTime: 30_000,
    refetchOnWindowFocus: true,
    retry: 1,
  });
}

/** The steps of a runtime setup as the page lists them, in the order the back end runs them. */
export const SETUP_STEP_LABELS: { step: string; label: string }[] = [
  { step: "reset", label: "Reset the old runtime" },
  { step: "download", label: "Download the runtime" },
  { step: "verify", label: "Check the download" },
  { step: "extract", label: "Unpack the runtime" },
  { step: "uv", label: "Prepare uv" },
  { step: "venv", label: "Create the Python environment" },
  { step: "deps", label: "Install the runtime packages" },
  { step: "post-install", label: "Finish the installation" },
  { step: "complete", label: "Done" },
];

export function setupStepLabel(step: string | null | undefined): string {
  return SETUP_STEP_LABELS.find((s) => s.step === step)?.label ?? (step ? step : "Starting");
}

export type SetupStepState = "done" | "running" | "failed" | "skipped" | "cancelled" | "waiting";

/**
 * Each listed step's state from the step events seen and the record's current step. Steps before the
 * current one count as done even when their events were missed (a page opened mid-run).
 */
export function setupStepStates(events: SetupStepEvent[], current: { step?: string | null; status?: string | null; running: boolean; error?: string | null; cancelled?: boolean }): { step: string; label: string; state: SetupStepState; message: string | null }[] {
  const order = SETUP_STEP_LABELS.map((s) => s.step);
  const currentIndex = current.step ? order.indexOf(current.step) : -1;
  const seen = new Map<string, SetupStepEvent>();
  for (const e of events) if (order.includes(e.step)) seen.set(e.step, e);
  return SETUP_STEP_LABELS.filter((s) => s.step !== "reset" || seen.has("reset") || current.step === "reset").map(({ step, label }) => {
    const index = order.indexOf(step);
    const e = seen.get(step);
    let state: SetupStepState = "waiting";
    if (e?.status === "success") state = checksumSkipped(e.message) ? "skipped" : "done";
    else if (e?.status === "error") state = "failed";
    else if (e?.status === "started") state = "running";
    if (step === current.step && current.cancelled) {
      state = "cancelled";
    } else if (step === current.step) {
      if (current.status === "error" || (!current.running && current.error)) state = "failed";
      else if (current.status === "success") state = state === "skipped" ? "skipped" : "done";
      else if (current.running) state = "running";
    } else if (currentIndex >= 0 && index < currentIndex && (state === "waiting" || state === "running")) {
      state = "done";
    }
    if (state === "running" && !current.running) state = current.cancelled ? "cancelled" : current.error ? "failed" : "done";
    return { step, label, state, message: e?.message ?? null };
  });
}

// What the setup page says, before anything is unpacked, of a release that publishes no checksum.
export const NO_CHECKSUM_NOTICE = "No checksum is published for this release: the download cannot be verified.";
// The environment setting that makes a missing checksum an error instead.
export const ENFORCE_CHECKSUM_SETTING = "TANDRELL_ENFORCE_LEROBOT_CHECKSUM";

export function checksumSkipped(message: string | null | undefined): boolean {
  return typeof message === "string" && message.startsWith("Checksum verification skipped");
}

const DOWNLOADED_LINE = /Downloaded ([\d.]+) of ([\d.]+) MiB \((\d+)%\)/;

/** The latest download line of the log: how far the archive download has come. */
export function downloadProgress(log: string[] | undefined): { got: string; total: string; percent: number } | null {
  for (let i = (log?.length ?? 0) - 1; i >= 0; i--) {
    const m = DOWNLOADED_LINE.exec(log![i]);
    if (m) return { got: m[1], total: m[2], percent: Math.min(100, Number(m[3])) };
  }
  return null;
}

const DOWNLOAD_SPAN = { from: 7, to: 20 };

/** The button's percent: during the download the bytes drive it, across the download's share. */
export function downloadDrivenPercent(step: string | null | undefined, percent: number, log: string[] | undefined): number {
  if (step !== "download") return percent;
  const d = downloadProgress(log);
  if (!d) return percent;
  return Math.max(percent, DOWNLOAD_SPAN.from + Math.floor(((DOWNLOAD_SPAN.to - DOWNLOAD_SPAN.from) * d.percent) / 100));
}

/** "m:ss" (or "h:mm:ss") of a span in milliseconds; nothing for a negative or unknown span. */
export function elapsedText(ms: number | null | undefined): string | null {
  if (typeof ms !== "number" || !Number.isFinite(ms) || ms < 0) return null;
  const s = Math.floor(ms / 1000);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${ss}` : `${m}:${ss}`;
}

/**
 * A failure text as a person reads it: an address the text already named is not repeated by the
 * HTTP client's own "error sending request for url (…)" part.
 */
export function plainSetupError(text: string): string {
  return text.replace(/error sending request for url \(([^)]*)\): /g, (whole, address: string, offset: number) =>
    text.slice(0, offset).includes(address) ? "" : whole,
  );
}

const UV_MISSING = /^Bundled uv binary not found for this platform\. Install uv or add it to (.+)\.$/;

/** When setup found no uv: the folder a packaged uv is read from (the text names it). */
export function uvMissingFolder(text: string | null | undefined): string | null {
  const m = typeof text === "string" ? UV_MISSING.exec(text.trim()) : null;
  return m ? m[1] : null;
}

// Every answer a page keeps about the runtime's state, read again when an install, repair or update
// ends: until then a page would go on saying what was true before it.
const RUNTIME_STATE_KEYS = [RUNTIME_CHECK_KEY, LEROBOT_UPDATE_KEY, DESKTOP_EXTRAS_KEY, LEROBOT_PELMOR_DIR_KEY];

export function refreshRuntimeState(): void {
  for (const queryKey of RUNTIME_STATE_KEYS) void queryClient.invalidateQueries({ queryKey });
}

/** A setup step event that ends the operation: its last step done, or any step failed. */
export function endsRuntimeOperation(event: SetupStepEvent | null | undefined): boolean {
  return !!event && (event.status === "error" || (event.step === "complete" && event.status === "success"));
}

/**
 * While mounted (the desktop frame, on every desktop page), the runtime's state is read again when an
 * operation ends: by its end event, or by the progress record that stops running (an end whose event
 * went out before the page listened).
 */
export function useRuntimeStateRefresh(): void {
  useEffect(() => {
    if (!isInShell()) return;
    const onStep = ({ payload }: { payload: SetupStepEvent }) => {
      if (endsRuntimeOperation(payload)) refreshRuntimeState();
    };
    const stops = [subscribe("setup:progress", onStep), subscribe("setup:desktop-extras-progress", onStep)];
    return () => stops.forEach((stop) => stop());
  }, []);
  const running = useDesktopSetupProgress().data?.running === true;
  const wasRunning = useRef(running);
  useEffect(() => {
    if (wasRunning.current && !running) refreshRuntimeState();
    wasRunning.current = running;
  }, [running]);
}

// The run layer's words when the runtime's folder is not where the installation put it.
const PROJECT_ROOT_MISSING = /Project root not found\. Expected modules\/lerobot-pelmor in one of:/;

export const RUNTIME_FOLDER_MISSING_TEXT = "The lerobot-pelmor runtime is missing, so this run cannot start. Repair it from Desktop Setup.";

/** The robot screen's words for a start that found no runtime: nothing ran, and where to set it up. */
export const KIOSK_RUNTIME_MISSING_TEXT = "The robot runtime is not installed, so the robot did not start. Set it up on the Setup page.";

/** A failure that says the runtime's folder is gone. */
export function saysRuntimeFolderMissing(text: string | null | undefined): boolean {
  return PROJECT_ROOT_MISSING.test(text ?? "");
}

/** The setup check's answer for a runtime that was set up (its marker is there) but whose folder, and
 * the environment in it, are gone. */
export function runtimeFolderGone(check: DesktopExtrasStatus | null | undefined): boolean {
  const missing = check?.missing ?? [];
  return check?.installed === false && missing.includes("modules/lerobot-pelmor") && missing.includes("lerobot-pelmor/.venv") && !missing.includes("setup marker");
}
