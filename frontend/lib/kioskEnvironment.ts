"use client";
import { useQuery } from "@tanstack/react-query";
import { invoke, isInShell, type ArgsOf } from "./commands";
import { queryClient } from "./queryClient";
import type { KioskEnvironmentSettingsView } from "./records";

export const KIOSK_ENVIRONMENT_KEY = ["kiosk", "environment-settings"] as const;

export const KIOSK_PRODUCTION_ENDPOINTS = {
  app: process.env.NEXT_PUBLIC_PELMOR_PROD_STUDIO ?? "https://studio.pelmor.example",
  api: process.env.NEXT_PUBLIC_PELMOR_PROD_API ?? "https://api.pelmor.example",
};

/** The kiosk's environment; outside the shell, production. */
export function useKioskEnvironment() {
  const prod = KIOSK_PRODUCTION_ENDPOINTS;
  return useQuery({
    queryKey: KIOSK_ENVIRONMENT_KEY,
    queryFn: async (): Promise<KioskEnvironmentSettingsView> =>
      isInShell()
        ? invoke("get_kiosk_environment_settings")
        : { environment: "production", displayName: "Production", badgeLabel: null, customAppBaseUrl: prod.app, customApiBaseUrl: prod.api, appBaseUrl: prod.app, apiBaseUrl: prod.api },
    staleTime: Infinity,
    refetchOnWindowFocus: false,
  });
}

/** Saves the environment and keeps the view the back end answers with. */
export async function saveKioskEnvironment(settings: ArgsOf<"save_kiosk_environment_settings">["settings"]): Promise<KioskEnvironmentSettingsView> {
  const view = await invoke("save_kiosk_environment_settings", { settings });
  queryClient.setQueryData(KIOSK_ENVIRONMENT_KEY, view);
  return view;
}

/** The kiosk's pairing with the cloud, which follows its environment. */
export const getKioskCloudPairingStatus = () => invoke("get_kiosk_cloud_pairing_status");
