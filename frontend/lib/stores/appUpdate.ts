"use client";
import { useQuery } from "@tanstack/react-query";
import { useSyncExternalStore } from "react";
import { errorText, invoke, isInShell, listen } from "../commands";
import type { DesktopAppUpdateStatus } from "../records";
export type { DesktopAppUpdateStatus } from "../records";

export const APP_UPDATE_STATUS_KEY = ["desktop", "app-update-status"] as const;
export const APP_UPDATE_INTERVAL_MS = 1_800_000;
const MAX_PROGRESS_LINES = 2_000;

export interface DesktopAppInstallProgress {
  running: boolean;
  percent: number;
  logs: string[];
  error: string | null;
}

const NO_UPDATE: DesktopAppUpdateStatus = {
  updateAvailable: false,
  currentVersion: null,
  targetVersion: null,
  releaseNotes: null,
  parityPassed: true,
  force: false,
  error: null,
};

function checkErrorText(error: unknown): string {
  if (error instanceof Error && error.message.trim()) return error.message;
  if (typeof error === "string" && error.trim()) return error;
  return "Unknown desktop update check error";
}

export async function fetchDesktopAppUpdateStatus(): Promise<DesktopAppUpdateStatus> {
  if (!isInShell()) return { ...NO_UPDATE };
  try {
    return await invoke("desktop_update_check");
  } catch (error) {
    let version: string | null = null;
    try {
      version = (await invoke("plugin:app|version")) ?? null;
    } catch {
      version = null;
    }
    return { ...NO_UPDATE, currentVersion: version, error: checkErrorText(error) };
  }
}

export function useDesktopAppUpdateStatus(options: { enabled?: boolean } = {}) {
  return useQuery({
    queryKey: APP_UPDATE_STATUS_KEY,
    queryFn: fetchDesktopAppUpdateStatus,
    enabled: options.enabled ?? true,
    staleTime: APP_UPDATE_INTERVAL_MS,
    refetchInterval: APP_UPDATE_INTERVAL_MS,
    refetchOnWindowFocus: false,
    retry: 1,
  });
}

export const UPDATER_READINESS_KEY = ["desktop", "updater-readiness"] as const;

export interface UpdaterReadiness {
  ready: boolean;
  reason: string | null;
}

/**
 * Why this build cannot install an update at all (no key to verify it with, no usable update
 * address), in plain words; null for any other failure, which an install attempt reports itself.
 */
export function updaterUnavailableReason(error: unknown): string | null {
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : "";
  if (text.startsWith("invalid updater public key"))
    return "This build of Pelmor Studio has no key to verify updates with, so it cannot install them. Install the new version from its package instead.";
  if (text.startsWith("no update endpoint is configured") || text.startsWith("the update endpoint must use HTTPS"))
    return "This build of Pelmor Studio has no usable update address, so it cannot install updates. Install the new version from its package instead.";
  return null;
}

export async function fetchUpdaterReadiness(): Promise<UpdaterReadiness> {
  if (!isInShell()) return { ready: false, reason: null };
  try {
    await invoke("plugin:updater|check");
    return { ready: true, reason: null };
  } catch (error) {
    const reason = updaterUnavailableReason(error);
    return { ready: reason === null, reason };
  }
}

/** Asked only when an update is on offer: whether this build could install it. */
export function useUpdaterReadiness(enabled: boolean) {
  return useQuery({
    queryKey: UPDATER_READINESS_KEY,
    queryFn: fetchUpdaterReadiness,
    enabled,
    staleTime: APP_UPDATE_INTERVAL_MS,
    refetchOnWindowFocus: false,
    retry: false,
  });
}

let progress: DesktopAppInstallProgress = { running: false, percent: 0, logs: [], error: null };
const listeners = new Set<() => void>();
let pending: Promise<boolean> | null = null;

function update(change: Partial<DesktopAppInstallProgress>) {
  progress = { ...progress, ...change };
  for (const listener of listeners) listener();
}

export function getDesktopAppInstallProgress(): DesktopAppInstallProgress {
  return progress;
}

export function subscribeToDesktopAppInstallProgress(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function useDesktopAppInstallProgress(): DesktopAppInstallProgress {
  return useSyncExternalStore(subscribeToDesktopAppInstallProgress, getDesktopAppInstallProgress, getDesktopAppInstallProgress);
}

const mib = (bytes: number) => (bytes / (1024 * 1024)).toFixed(1);

async function message(text: string, title: string, kind: "info" | "error") {
  try {
    await invoke("plugin:dialog|message", { message: text, title, kind });
  } catch {
    // a missing box must not break the flow
  }
}

/** Download progress arrives as events named by the channel text passed to the shell. */
export const updaterChannelEvent = (id: string) => `updater-progress:${id}` as const;

async function runInstallation(expectedVersion: string | undefined, onLog?: (line: string) => void): Promise<boolean> {
  const log = (line: string) => {
    const logs = [...progress.logs, line];
    update({ logs: logs.length > MAX_PROGRESS_LINES ? logs.slice(-MAX_PROGRESS_LINES) : logs });
    onLog?.(line);
  };
  update({ running: true, percent: 0, logs: [], error: null });
  try {
    log("Checking the configured updater endpoint...");
    const found = await invoke("plugin:updater|check");
    if (!found) {
      log("No desktop app update is available.");
      await message("No desktop app update is currently available.", "Up To Date", "info");
      return false;
    }
    const version = found.version;
    log(`Updater found version ${version} (currently ${found.currentVersion ?? "unknown"}).`);
    const expected = (expectedVersion ?? "").trim();
    if (expected && expected !== version) {
      log(`Update metadata changed from ${expected} to ${version}; installation was stopped.`);
      await message(
        `A newer update (${version}) is now available. Please click update again to install the newest version.`,
        "Update Refreshed",
        "info",
      );
      return false;
    }
    if (found.rawJson?.force === true) {
      await message(`Required update ${version} will be installed now.`, "Update Required", "info");
    } else {
      const notes = found.body && found.body.length > 0 ? `\n\nRelease notes:\n${found.body}` : "";
      const yes = await invoke("plugin:dialog|confirm", {
        message: `Install desktop update ${version}?${notes}`,
        title: "Desktop Update",
      });
      if (!yes) {
        log("Update cancelled by the user.");
        return false;
      }
    }
    let total: number | null = null;
    let received = 0;
    let lastLogged: number | null = null;
    const channel = updaterChannelEvent(`${Date.now()}-${Math.random().toString(16).slice(2)}`);
    const unlisten = await listen(channel, ({ payload }) => {
      if (payload.event === "Started") {
        const length = payload.data?.contentLength;
        total = typeof length === "number" && length > 0 ? length : null;
        update({ percent: 1 });
        log(total ? `Downloading ${version} (${mib(total)} MB)...` : `Downloading ${version}...`);
      } else if (payload.event === "Progress") {
        received += payload.data?.chunkLength ?? 0;
        if (total) {
          const p = Math.min(100, Math.floor((received / total) * 100));
          update({ percent: Math.max(1, Math.min(90, Math.floor(0.9 * p))) });
          if (lastLogged === null || p - lastLogged >= 10) {
            lastLogged = p;
            log(`Download progress: ${p}% (${mib(received)} MB).`);
          }
        }
      } else {
        update({ percent: 95 });
        log("Download complete. Verifying signature and installing update...");
      }
    });
    try {
      await invoke("plugin:updater|download_and_install", { channel });
    } finally {
      unlisten();
    }
    update({ percent: 100 });
    log("Update installed successfully. Relaunching Pelmor Studio...");
    await invoke("plugin:process|restart");
    return true;
  } catch (error) {
    const text = errorText(error);
    const unavailable = updaterUnavailableReason(text);
    update({ error: unavailable ?? text });
    log(`Update failed: ${unavailable ?? text}`);
    // A build that cannot install updates says so on the page, not in a system dialog.
    if (!unavailable) await message(`Failed to install desktop update.\n\n${text}`, "Update Failed", "error");
    return false;
  } finally {
    update({ running: false });
  }
}

export function installAvailableDesktopUpdate(options: { expectedVersion?: string; onLog?: (line: string) => void } = {}): Promise<boolean> {
  if (pending) return pending;
  pending = runInstallation(options.expectedVersion, options.onLog).finally(() => {
    pending = null;
  });
  return pending;
}
