"use client";
import { useQuery, type QueryClient } from "@tanstack/react-query";
import { invoke, isInShell } from "./commands";

export const KIOSK_UPDATE_STATUS_KEY = ["kiosk", "update-status"] as const;
export const KIOSK_UPDATE_PROGRESS_KEY = ["kiosk", "update-progress"] as const;

export function useKioskUpdateStatus(options: { enabled?: boolean } = {}) {
  return useQuery({
    queryKey: KIOSK_UPDATE_STATUS_KEY,
    queryFn: async () =>
      isInShell()
        ? invoke("kiosk_update_check")
        : { updateAvailable: false, appUpdateAvailable: false, lerobotUpdateAvailable: false },
    enabled: options.enabled ?? true,
    staleTime: 3_600_000,
    refetchInterval: 3_600_000,
    refetchOnWindowFocus: false,
    retry: 1,
  });
}

/**
 * The check a person asks for ("Check again"): the back end asks the release servers anew instead of
 * answering a failure it holds for the top bar's plain re-asks. Its answer fills the same query.
 */
export async function recheckKioskUpdates(client: QueryClient): Promise<void> {
  await client
    .fetchQuery({ queryKey: KIOSK_UPDATE_STATUS_KEY, queryFn: () => invoke("kiosk_update_check", { force: true }), staleTime: 0 })
    .catch(() => undefined);
}

export interface KioskUpdateRecord {
  running: boolean;
  action?: string | null;
  step?: string | null;
  status?: string | null;
  percent?: number;
  error?: string | null;
  log?: string[];
}

export function useKioskUpdateProgress() {
  return useQuery({
    queryKey: KIOSK_UPDATE_PROGRESS_KEY,
    queryFn: async () => (isInShell() ? invoke("kiosk_update_progress") : { running: false, percent: 0, log: [] }),
    staleTime: 0,
    refetchInterval: 2_000,
    refetchOnMount: "always",
    refetchOnWindowFocus: true,
  });
}

/** Starts the kiosk's update of the app ("app") or its repair of the modules ("modules"). */
export const startKioskSetup = (action: "app" | "modules") => invoke(action === "app" ? "kiosk_setup_update" : "kiosk_setup_repair");
