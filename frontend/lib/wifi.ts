"use client";
import type { WifiNetwork } from "./records";
import { invoke } from "./commands";
import { queryClient } from "./queryClient";

export type { WifiNetwork };

export const SAVED_SSIDS_KEY = ["wifi", "saved-ssids"] as const;

export const ACCESS_DENIED_TEXT = "Wi-Fi access was denied by the operating system. Check location and network permissions, then try again.";

export function scanWiFiNetworks(): Promise<WifiNetwork[]> {
  return invoke("scan_wifi_networks");
}

export function getCurrentWiFiConnection(): Promise<WifiNetwork | null> {
  return invoke("get_current_wifi_connection");
}

export function connectToWiFi(network: WifiNetwork, password: string): Promise<string> {
  return invoke("connect_to_wifi", { ssid: network.ssid, password, security: network.security });
}

export function disconnectFromWiFi(): Promise<string> {
  return invoke("disconnect_from_wifi");
}

/** Leaves access-point mode for the saved network; the answer is "SUCCESS" when it did. */
export function startWiFiMode(ssid: string): Promise<string> {
  return invoke("set_wifi", { ssid });
}

export function getSavedWiFiSSIDs(client = queryClient): string[] {
  const list = client.getQueryData<string[]>(SAVED_SSIDS_KEY);
  return Array.isArray(list) ? list : [];
}

export function addSavedWiFiSSID(ssid: string, client = queryClient): string[] {
  const next = [ssid, ...getSavedWiFiSSIDs(client).filter((s) => s !== ssid)];
  client.setQueryData(SAVED_SSIDS_KEY, next);
  return next;
}

export function isSecuredNetwork(network: Pick<WifiNetwork, "security">): boolean {
  const s = (network.security ?? "").trim().toLowerCase();
  return !(s === "" || s === "--" || s === "none" || s === "open");
}

export function isAccessDenied(text: string): boolean {
  return text.includes("Access is denied") || text.includes("os error 5");
}

/** The first record of an SSID keeps its place; a later one replaces it only when stronger. */
export function dedupeNetworks(list: WifiNetwork[]): WifiNetwork[] {
  const out: WifiNetwork[] = [];
  for (const n of list) {
    const i = out.findIndex((k) => k.ssid === n.ssid);
    if (i < 0) out.push(n);
    else if (n.signal_strength > out[i].signal_strength) out[i] = n;
  }
  return out;
}

export function sortNetworks(list: WifiNetwork[]): WifiNetwork[] {
  return [...list].sort((a, b) => b.signal_strength - a.signal_strength || (a.ssid < b.ssid ? -1 : a.ssid > b.ssid ? 1 : 0));
}

export function signalBars(strength: number): number {
  if (strength >= 75) return 4;
  if (strength >= 50) return 3;
  if (strength >= 25) return 2;
  return 1;
}
