"use client";
import { usePathname, useRouter } from "next/navigation";
import { useEffect, useRef } from "react";
import { useAppMode } from "@/lib/appMode";
import { initFrontendLogger } from "@/lib/logger";
import { getAppModeRedirectPath, safeNavigate } from "@/lib/navigation";
import { counterpartOrFallback } from "@/lib/routes";

// A mode's frame starts the logger and, once the mode is known to be the other one, moves to the
// same page in that mode's tree (once per target, so a slow router is not asked twice).
export function useFrameMode(kioskFrame: boolean) {
  const home = kioskFrame ? "/kiosk/" : "/desktop/";
  const pathname = usePathname() ?? home;
  const router = useRouter();
  const { isKioskMode, isLoading } = useAppMode();
  const redirected = useRef<string | null>(null);

  useEffect(() => {
    initFrontendLogger();
  }, []);

  useEffect(() => {
    if (isLoading || isKioskMode === kioskFrame) return;
    const fallback = kioskFrame ? "/desktop/" : "/kiosk/";
    const target = counterpartOrFallback(getAppModeRedirectPath(pathname, isKioskMode), fallback);
    if (redirected.current === target) return;
    redirected.current = target;
    safeNavigate(router, target);
  }, [isKioskMode, isLoading, kioskFrame, pathname, router]);

  return { pathname, isLoading, inMode: isKioskMode === kioskFrame };
}
