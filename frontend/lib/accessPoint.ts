"use client";
import { useQuery } from "@tanstack/react-query";
import { invoke, isInShell } from "./commands";
import { ACCESS_POINT_PASSWORD_KEY, queryClient } from "./queryClient";

export const ACCESS_POINT_ENABLED_KEY = ["access-point", "enabled"] as const;
export const ACCESS_POINT_SSID_KEY = ["access-point", "ssid"] as const;
export { ACCESS_POINT_PASSWORD_KEY };
export const SSH_PASSWORD_CHANGED_KEY = ["ssh", "password-changed"] as const;

export const DEFAULT_ACCESS_POINT_SSID = "tandrell";
export const ACCESS_POINT_PASSWORD_PREFIX = process.env.NEXT_PUBLIC_PELMOR_AP_PASSWORD_PREFIX ?? "tandrl-";

function randomHex(count: number): string {
  const bytes = new Uint8Array(count);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => (b % 16).toString(16)).join("");
}

// Built once per load; never persisted.
export const DEFAULT_ACCESS_POINT_PASSWORD = `${ACCESS_POINT_PASSWORD_PREFIX}${randomHex(6)}`;

export const PASSWORD_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%^&*_-+=";

/** 12 characters by rejection sampling over 24-byte draws. */
export function generateSystemPassword(length = 12): string {
  const limit = 256 - (256 % PASSWORD_ALPHABET.length);
  let out = "";
  while (out.length < length) {
    const bytes = new Uint8Array(24);
    crypto.getRandomValues(bytes);
    for (const b of bytes) {
      if (b < limit && out.length < length) out += PASSWORD_ALPHABET[b % PASSWORD_ALPHABET.length];
    }
  }
  return out;
}

async function loadStoredCredentials(): Promise<void> {
  const ssid = queryClient.getQueryData<string>(ACCESS_POINT_SSID_KEY);
  const password = queryClient.getQueryData<string>(ACCESS_POINT_PASSWORD_KEY);
  if (ssid && password) return;
  if (!isInShell()) return;
  try {
    const stored = await invoke("get_access_point_credentials");
    if (stored && stored.ssid && stored.password) {
      queryClient.setQueryData(ACCESS_POINT_SSID_KEY, stored.ssid);
      queryClient.setQueryData(ACCESS_POINT_PASSWORD_KEY, stored.password);
    }
  } catch (e) {
    console.error("Failed to load saved access point credentials:", e);
  }
}

export function useGetAccessPointEnabled() {
  return useQuery({
    queryKey: ACCESS_POINT_ENABLED_KEY,
    queryFn: async () => {
      if (!isInShell()) return queryClient.getQueryData<boolean>(ACCESS_POINT_ENABLED_KEY) ?? false;
      try {
        return (await invoke("is_access_point_active")) === true;
      } catch (e) {
        console.error("Failed to check if access point is active:", e);
        return false;
      }
    },
    refetchOnMount: "always",
    refetchOnWindowFocus: true,
  });
}

/** One of the stored credentials, read with the others, or its default. */
function useStoredCredential(key: readonly unknown[], fallback: string) {
  return useQuery({
    queryKey: key,
    queryFn: async () => {
      await loadStoredCredentials();
      return queryClient.getQueryData<string>(key) || fallback;
    },
    refetchOnMount: "always",
  });
}

export const useGetAccessPointSSID = () => useStoredCredential(ACCESS_POINT_SSID_KEY, DEFAULT_ACCESS_POINT_SSID);
export const useGetAccessPointPassword = () => useStoredCredential(ACCESS_POINT_PASSWORD_KEY, DEFAULT_ACCESS_POINT_PASSWORD);

export const setAccessPointEnabled = (v: boolean) => queryClient.setQueryData(ACCESS_POINT_ENABLED_KEY, v);
export const setAccessPointSSID = (v: string) => queryClient.setQueryData(ACCESS_POINT_SSID_KEY, v);
export const setAccessPointPassword = (v: string) => queryClient.setQueryData(ACCESS_POINT_PASSWORD_KEY, v);

export async function saveAccessPointCredentials(ssid: string, password: string): Promise<void> {
  const trimmed = ssid.trim();
  if (isInShell()) await invoke("save_access_point_credentials", { ssid: trimmed, password });
  setAccessPointSSID(trimmed);
  setAccessPointPassword(password);
}

/**
 * A connection script's failure as the person at the robot reads it: a missing script or folder is
 * said in words. The robot's folders stay out of it; the page's log line keeps the whole error.
 */
export function connectionFailureText(error: string): string {
  const text = error.trim();
  const missing = /^Script not found at: (.+)$/.exec(text);
  if (missing) {
    const path = missing[1];
    const file = path.split("/").pop() || path;
    return `This robot is missing the program that switches it between Wi-Fi and its own access point (${file}).`;
  }
  if (/^Connection script folder not found at: /.test(text))
    return "This robot is missing the folder of the programs that switch it between Wi-Fi and its own access point.";
  if (/^Working folder of the connection scripts not found at: /.test(text))
    return "This robot is missing the folder that the Wi-Fi and access point programs run in.";
  return error;
}

/** Switches the kiosk to its access point; the answer is falsy when the switch failed. */
export const startAccessPoint = (ssid: string, password: string) => invoke("set_access_point", { ssid, password });

export const getPiUsername = () => invoke("get_pi_username");

/** Sets the robot's login password and records that it was changed from the default. */
export async function changePiPassword(username: string, password: string): Promise<void> {
  await invoke("set_pi_password", { username, password });
  try {
    await invoke("set_ssh_password_changed_status", { changed: true });
  } catch (e) {
    console.error("Failed to set SSH password changed status:", e);
    throw e;
  }
  queryClient.setQueryData(SSH_PASSWORD_CHANGED_KEY, true);
}
