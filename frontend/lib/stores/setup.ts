"use client";
import { useMutation, useQuery } from "@tanstack/react-query";
import { invoke, isInShell } from "../commands";
import { queryClient } from "../queryClient";

export const DESKTOP_EXTRAS_KEY = ["setup", "desktop-extras"] as const;
export const LEROBOT_UPDATE_KEY = ["lerobot", "update-status"] as const;
export const DESKTOP_SETUP_PROGRESS_KEY = ["desktop", "setup-progress"] as const;
export const LEROBOT_PELMOR_DIR_KEY = ["setup", "lerobot-pelmor-dir"] as const;

export interface DesktopExtrasStatus {
  installed: boolean;
  missing: string[];
}

export interface RuntimeUpdateStatus {
  state: "unknown" | "up_to_date" | "update_available" | "custom_build" | string;
  upToDate?: boolean;
  currentTag?: string | null;
  currentCommit?: string | null;
  latestTag?: string | null;
  latestCommit?: string | null;
  message?: string | null;
}

export interface SetupProgress {
  running: boolean;
  action?: string | null;
  step?: string | null;
  status?: string | null;
  percent: number;
  message?: string | null;
  error?: string | null;
  startedAt?: number | null;
  stepStartedAt?: number | null;
  log: string[];
}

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
  }
  queryClient.setQueryData(DESKTOP_EXTRAS_KEY, result);
  if (!result.installed) {
    throw new Error(`AI runtime verification failed. Missing: ${(result.missing ?? []).join(", ")}`);
  }
  return result;
}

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

export function useDesktopSetupProgress() {
  return useQuery({
    queryKey: DESKTOP_SETUP_PROGRESS_KEY,
    queryFn: async (): Promise<SetupProgress> => {
      if (!isInShell()) return { running: false, percent: 0, log: [] };
      return invoke("desktop_setup_progress");
    },
    staleTime: 0,
    refetchInterval: 2_000,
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

export function isLerobotRuntimeUpdateAvailable(status: RuntimeUpdateStatus | null | undefined): boolean {
  return status?.state === "update_available";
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

/**
 * Whether the Python runtime is installed (`setup_check`), for the notes that point to the setup
 * page. Outside the shell there is no runtime to miss. A failed check says nothing either way.
 */
export function useRuntimeInstalled() {
  return useQuery({
    queryKey: RUNTIME_CHECK_KEY,
    queryFn: async (): Promise<DesktopExtrasStatus> => {
      if (!isInShell()) return { installed: true, missing: [] };
      return invoke("setup_check");
    },
    staleTime: 30_000,
    refetchOnWindowFocus: true,
    retry: 1,
  });
}
