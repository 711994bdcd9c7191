"use client";
import { useQuery } from "@tanstack/react-query";
import { EMPTY_BATTERY, type BatteryData } from "../battery";
import { queryClient } from "../queryClient";
import { errorText, invoke } from "../commands";

export const SYSTEM_INFO_KEY = ["system-info", "data"] as const;

export interface SystemInfo {
  ipAddress: string;
  temperature: string;
  batteryData: BatteryData;
}

export const DEFAULT_SYSTEM_INFO: SystemInfo = { ipAddress: "...", temperature: "...", batteryData: { ...EMPTY_BATTERY } };

export const SYSTEM_INFO_POLL_MS = 10_000;
/** The pace while a page that wants the readings sooner is open. */
export const SYSTEM_INFO_FAST_POLL_MS = 5_000;
// How many such pages are open.
const SYSTEM_INFO_FAST_KEY = ["system-info", "fast-readers"] as const;

/**
 * One read of the system information. A failure keeps what is shown and records its text; a
 * success is shown before the text of an earlier failure goes.
 */
async function readSystemInfo(client = queryClient): Promise<SystemInfo> {
  try {
    const info = fromSystemInfoAnswer(await invoke("get_system_info"));
    client.setQueryData(SYSTEM_INFO_KEY, info);
    setSystemInfoError(null, client);
    return info;
  } catch (error) {
    console.error("Failed to get system info:", error);
    setSystemInfoError(errorText(error).trim() || "Unknown error", client);
    return client.getQueryData<SystemInfo>(SYSTEM_INFO_KEY) ?? DEFAULT_SYSTEM_INFO;
  }
}

/** The last system information read; the placeholders until the first read. Reads nothing itself. */
export function useGetSystemInfo() {
  return useQuery({
    queryKey: SYSTEM_INFO_KEY,
    queryFn: () => readSystemInfo(),
    enabled: false,
    placeholderData: DEFAULT_SYSTEM_INFO,
  });
}

/** Reads the system information while `active`: at once, then at the poll's pace. */
export function useSystemInfoPoll(active: boolean) {
  const { data: fastReaders } = useQuery({
    queryKey: SYSTEM_INFO_FAST_KEY,
    queryFn: () => queryClient.getQueryData<number>(SYSTEM_INFO_FAST_KEY) ?? 0,
    initialData: () => queryClient.getQueryData<number>(SYSTEM_INFO_FAST_KEY) ?? 0,
    staleTime: Infinity,
  });
  useQuery({
    queryKey: SYSTEM_INFO_KEY,
    queryFn: () => readSystemInfo(),
    enabled: active,
    staleTime: 0,
    refetchOnMount: "always",
    refetchOnWindowFocus: false,
    refetchOnReconnect: false,
    refetchInterval: (fastReaders ?? 0) > 0 ? SYSTEM_INFO_FAST_POLL_MS : SYSTEM_INFO_POLL_MS,
    refetchIntervalInBackground: true,
    // A failed read is recorded, not thrown: the next poll is the retry.
    retry: false,
  });
}

/** Asks for the faster pace, and a read at once, until the returned release is called. */
export function wantFastSystemInfo(client = queryClient): () => void {
  const readers = () => client.getQueryData<number>(SYSTEM_INFO_FAST_KEY) ?? 0;
  client.setQueryData(SYSTEM_INFO_FAST_KEY, readers() + 1);
  void client.refetchQueries({ queryKey: SYSTEM_INFO_KEY, type: "active" }, { cancelRefetch: false });
  let released = false;
  return () => {
    if (released) return;
    released = true;
    client.setQueryData(SYSTEM_INFO_FAST_KEY, Math.max(0, readers() - 1));
  };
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
