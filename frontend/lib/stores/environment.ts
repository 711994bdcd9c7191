"use client";
import { useQuery } from "@tanstack/react-query";
import { invoke, isInShell } from "../commands";
import { queryClient } from "../queryClient";
import { ENVIRONMENT_ENDPOINTS, LOCAL_DEFAULT_ENDPOINTS } from "../settings";
import type { DesktopEnvironment, DesktopEnvironmentSettings } from "../records";
export type { DesktopEnvironment, DesktopEnvironmentSettings } from "../records";

export const DESKTOP_ENVIRONMENT_KEY = ["desktop", "environment-settings"] as const;

export interface DesktopEnvironmentSaveRequest {
  environment?: string | null;
  teleopLogLevel?: string | null;
  customGraphqlApiUrl?: string | null;
  customStudioWebUrl?: string | null;
  customUpdaterManifestUrl?: string | null;
}

export function normalizeEnvironmentName(name: string | null | undefined): DesktopEnvironment {
  const value = (name ?? "").trim().toLowerCase();
  if (value === "staging") return "staging";
  if (value === "local" || value === "developer" || value === "dev") return "local";
  return "production";
}

export function normalizeEnvironmentUrl(input: string): string {
  const trimmed = input.trim();
  if (!trimmed) throw new Error("URL cannot be empty");
  const withScheme = trimmed.includes("://") ? trimmed : `http://${trimmed}`;
  let url: URL;
  try {
    url = new URL(withScheme);
  } catch {
    throw new Error("URL must use http or https");
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") throw new Error("URL must use http or https");
  url.hash = "";
  const text = url.toString();
  return text.endsWith("/") ? text.slice(0, -1) : text;
}

export function buildEnvironmentView(
  environment: DesktopEnvironment,
  teleopLogLevel: string,
  custom: { customGraphqlApiUrl: string; customStudioWebUrl: string; customUpdaterManifestUrl: string },
): DesktopEnvironmentSettings {
  const names = { production: "Production", staging: "Staging", local: "Developer" } as const;
  const badges = { production: null, staging: "STAGING", local: "DEV MODE" } as const;
  const effective =
    environment === "local"
      ? {
          graphqlApiUrl: custom.customGraphqlApiUrl,
          studioWebUrl: custom.customStudioWebUrl,
          updaterManifestUrl: custom.customUpdaterManifestUrl,
        }
      : ENVIRONMENT_ENDPOINTS[environment];
  return {
    environment,
    displayName: names[environment],
    badgeLabel: badges[environment],
    teleopLogLevel,
    ...custom,
    ...effective,
  };
}

export function getDefaultDesktopEnvironmentSettings(): DesktopEnvironmentSettings {
  return buildEnvironmentView("production", "warning", {
    customGraphqlApiUrl: LOCAL_DEFAULT_ENDPOINTS.graphqlApiUrl,
    customStudioWebUrl: LOCAL_DEFAULT_ENDPOINTS.studioWebUrl,
    customUpdaterManifestUrl: LOCAL_DEFAULT_ENDPOINTS.updaterManifestUrl,
  });
}

export function resolveClientDesktopEnvironmentSettings(request: DesktopEnvironmentSaveRequest): DesktopEnvironmentSettings {
  const pick = (value: string | null | undefined, fallback: string) => normalizeEnvironmentUrl(value ?? fallback);
  return buildEnvironmentView(
    normalizeEnvironmentName(request.environment),
    request.teleopLogLevel ?? queryClient.getQueryData<DesktopEnvironmentSettings>(DESKTOP_ENVIRONMENT_KEY)?.teleopLogLevel ?? "warning",
    {
      customGraphqlApiUrl: pick(request.customGraphqlApiUrl, LOCAL_DEFAULT_ENDPOINTS.graphqlApiUrl),
      customStudioWebUrl: pick(request.customStudioWebUrl, LOCAL_DEFAULT_ENDPOINTS.studioWebUrl),
      customUpdaterManifestUrl: pick(request.customUpdaterManifestUrl, LOCAL_DEFAULT_ENDPOINTS.updaterManifestUrl),
    },
  );
}

function fetchEnvironmentSettings(): Promise<DesktopEnvironmentSettings> {
  return isInShell() ? invoke("get_desktop_environment_settings") : Promise.resolve(getDefaultDesktopEnvironmentSettings());
}

// Read once per page load: kept for the page's life, and never read again on focus.
const environmentQuery = {
  queryKey: DESKTOP_ENVIRONMENT_KEY,
  queryFn: fetchEnvironmentSettings,
  staleTime: Infinity,
  gcTime: Infinity,
} as const;

/** Answers the view the cache holds, else starts (or joins) the one load. A failed load is tried again next time. */
export function primeDesktopEnvironmentSettings(): Promise<DesktopEnvironmentSettings> {
  // A caller that finds it failed asks again itself.
  return queryClient.ensureQueryData({ ...environmentQuery, retry: false });
}

export function getDesktopEnvironmentSettings(): Promise<DesktopEnvironmentSettings> {
  return primeDesktopEnvironmentSettings();
}

export async function saveDesktopEnvironmentSettings(request: DesktopEnvironmentSaveRequest): Promise<DesktopEnvironmentSettings> {
  // The back end needs the environment; a save of the log level alone keeps the current one.
  const view = isInShell()
    ? await invoke("save_desktop_environment_settings", {
        settings: { ...request, environment: request.environment ?? (await getDesktopEnvironmentSettings()).environment },
      })
    : resolveClientDesktopEnvironmentSettings(request);
  queryClient.setQueryData(DESKTOP_ENVIRONMENT_KEY, view);
  return view;
}

export function useDesktopEnvironmentSettings() {
  return useQuery({ ...environmentQuery, refetchOnWindowFocus: false });
}

/** For tests: forget the loaded view. */
export function resetDesktopEnvironmentMemory(): void {
  queryClient.removeQueries({ queryKey: DESKTOP_ENVIRONMENT_KEY, exact: true });
}
