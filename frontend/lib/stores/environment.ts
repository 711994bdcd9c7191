"use client";
import { useQuery } from "@tanstack/react-query";
import { invoke, isInShell } from "../commands";
import { queryClient } from "../queryClient";
import { ENVIRONMENT_ENDPOINTS, LOCAL_DEFAULT_ENDPOINTS } from "../settings";

export const DESKTOP_ENVIRONMENT_KEY = ["desktop", "environment-settings"] as const;

export type DesktopEnvironment = "production" | "staging" | "local";

export interface DesktopEnvironmentSettings {
  environment: DesktopEnvironment;
  displayName: string;
  badgeLabel: string | null;
  teleopLogLevel: string;
  customGraphqlApiUrl: string;
  customStudioWebUrl: string;
  customUpdaterManifestUrl: string;
  graphqlApiUrl: string;
  studioWebUrl: string;
  updaterManifestUrl: string;
}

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

let remembered: DesktopEnvironmentSettings | null = null;
let inFlight: Promise<DesktopEnvironmentSettings> | null = null;

export function resolveClientDesktopEnvironmentSettings(request: DesktopEnvironmentSaveRequest): DesktopEnvironmentSettings {
  const pick = (value: string | null | undefined, fallback: string) => normalizeEnvironmentUrl(value ?? fallback);
  return buildEnvironmentView(
    normalizeEnvironmentName(request.environment),
    request.teleopLogLevel ?? remembered?.teleopLogLevel ?? "warning",
    {
      customGraphqlApiUrl: pick(request.customGraphqlApiUrl, LOCAL_DEFAULT_ENDPOINTS.graphqlApiUrl),
      customStudioWebUrl: pick(request.customStudioWebUrl, LOCAL_DEFAULT_ENDPOINTS.studioWebUrl),
      customUpdaterManifestUrl: pick(request.customUpdaterManifestUrl, LOCAL_DEFAULT_ENDPOINTS.updaterManifestUrl),
    },
  );
}

async function fetchEnvironmentSettings(): Promise<DesktopEnvironmentSettings> {
  const view = isInShell()
    ? await invoke("get_desktop_environment_settings")
    : getDefaultDesktopEnvironmentSettings();
  remembered = view;
  return view;
}

export function setDesktopEnvironmentSettings(view: DesktopEnvironmentSettings): DesktopEnvironmentSettings {
  remembered = view;
  return view;
}

/** Answers the remembered view, else starts (or joins) the one load. */
export function primeDesktopEnvironmentSettings(): Promise<DesktopEnvironmentSettings> {
  if (remembered) return Promise.resolve(remembered);
  if (!inFlight) {
    inFlight = fetchEnvironmentSettings().finally(() => {
      inFlight = null;
    });
  }
  return inFlight;
}

export function getDesktopEnvironmentSettings(): Promise<DesktopEnvironmentSettings> {
  return remembered ? Promise.resolve(remembered) : primeDesktopEnvironmentSettings();
}

export function getRememberedDesktopEnvironmentSettings(): DesktopEnvironmentSettings | null {
  return remembered;
}

export async function saveDesktopEnvironmentSettings(request: DesktopEnvironmentSaveRequest): Promise<DesktopEnvironmentSettings> {
  // The back end needs the environment; a save of the log level alone keeps the current one.
  const view = isInShell()
    ? await invoke("save_desktop_environment_settings", {
        settings: { ...request, environment: request.environment ?? (await getDesktopEnvironmentSettings()).environment },
      })
    : resolveClientDesktopEnvironmentSettings(request);
  remembered = view;
  queryClient.setQueryData(DESKTOP_ENVIRONMENT_KEY, view);
  return view;
}

export function useDesktopEnvironmentSettings() {
  return useQuery({
    queryKey: DESKTOP_ENVIRONMENT_KEY,
    queryFn: () => (remembered ? Promise.resolve(remembered) : primeDesktopEnvironmentSettings()),
    staleTime: Infinity,
    refetchOnWindowFocus: false,
  });
}

/** For tests: forget the module-wide view. */
export function resetDesktopEnvironmentMemory(): void {
  remembered = null;
  inFlight = null;
}
