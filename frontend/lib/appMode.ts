"use client";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { usePathname } from "next/navigation";
import { invoke } from "./commands";
import { queryClient as sharedClient } from "./queryClient";

export const APP_MODE_KEY = ["app-mode"] as const;

export function pathModeHint(pathname: string | null | undefined): boolean | null {
  if (!pathname) return null;
  if (pathname.startsWith("/kiosk")) return true;
  if (pathname.startsWith("/desktop")) return false;
  return null;
}

export async function fetchAppMode(client = sharedClient): Promise<boolean> {
  const cached = client.getQueryData<boolean>(APP_MODE_KEY);
  if (typeof cached === "boolean") return cached;
  try {
    return (await invoke("get_app_mode")) === true;
  } catch (error) {
    console.error("Failed to get app mode:", error);
    return pathModeHint(typeof window === "undefined" ? null : window.location.pathname) ?? false;
  }
}

export function resolveAppMode(answer: boolean | undefined, hint: boolean | null, queryLoading: boolean) {
  const isKioskMode = typeof answer === "boolean" ? answer : (hint ?? false);
  const isLoading = queryLoading && hint === null;
  return { isKioskMode, isLoading };
}

export function useAppMode(): { isKioskMode: boolean; isLoading: boolean } {
  const pathname = usePathname();
  const client = useQueryClient();
  const query = useQuery({
    queryKey: APP_MODE_KEY,
    queryFn: () => fetchAppMode(client),
    staleTime: Infinity,
    gcTime: Infinity,
    refetchOnMount: false,
    refetchOnWindowFocus: false,
    retry: false,
  });
  return resolveAppMode(query.data, pathModeHint(pathname), query.isPending);
}
