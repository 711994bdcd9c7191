"use client";
import { useQuery } from "@tanstack/react-query";
import { EMPTY_BATTERY, type BatteryData } from "../battery";
import { queryClient } from "../queryClient";

export const SYSTEM_INFO_KEY = ["system-info", "data"] as const;

export interface SystemInfo {
  ipAddress: string;
  temperature: string;
  batteryData: BatteryData;
}

export const DEFAULT_SYSTEM_INFO: SystemInfo = { ipAddress: "...", temperature: "...", batteryData: { ...EMPTY_BATTERY } };

export function setSystemInfo(info: SystemInfo, client = queryClient): void {
  client.setQueryData(SYSTEM_INFO_KEY, info);
}

export function useGetSystemInfo() {
  return useQuery({
    queryKey: SYSTEM_INFO_KEY,
    queryFn: () => queryClient.getQueryData<SystemInfo>(SYSTEM_INFO_KEY) ?? DEFAULT_SYSTEM_INFO,
    staleTime: 10_000,
  });
}

export function hasLoadedSystemInfo(info: SystemInfo | null | undefined): boolean {
  if (!info) return false;
  const b = info.batteryData;
  if (b && ((typeof b.voltage === "number" && b.voltage >= 0) || (typeof b.state_of_charge === "number" && b.state_of_charge >= 0) || (b.error ?? "").trim() !== "")) {
    return true;
  }
  return (typeof info.ipAddress === "string" && info.ipAddress !== "...") || (typeof info.temperature === "string" && info.temperature !== "...");
}

export function ipAddressText(ip: string | null | undefined): string {
  const trimmed = (ip ?? "").trim();
  if (!trimmed || trimmed.toLowerCase() === "unknown" || trimmed === "...") return "Disconnected";
  return trimmed;
}

/** Renames the back end's snake_case answer for the store. */
export function fromSystemInfoAnswer(answer: { ip_address?: string; temperature?: string; battery_data?: BatteryData }): SystemInfo {
  return {
    ipAddress: answer?.ip_address ?? "...",
    temperature: answer?.temperature ?? "...",
    batteryData: answer?.battery_data ?? { ...EMPTY_BATTERY },
  };
}

export const SYSTEM_INFO_ERROR_KEY = ["system-info", "error"] as const;

/** The text of the last failed `get_system_info`, or null once one succeeded. */
export function setSystemInfoError(text: string | null, client = queryClient): void {
  client.setQueryData(SYSTEM_INFO_ERROR_KEY, text);
}

/** Why the system information could not be read, while nothing has loaded and the last call failed. */
export function useSystemInfoError(): string | null {
  const { data } = useQuery({
    queryKey: SYSTEM_INFO_ERROR_KEY,
    queryFn: () => queryClient.getQueryData<string | null>(SYSTEM_INFO_ERROR_KEY) ?? null,
    initialData: () => queryClient.getQueryData<string | null>(SYSTEM_INFO_ERROR_KEY) ?? null,
    staleTime: Infinity,
  });
  return data ?? null;
}
