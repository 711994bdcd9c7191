"use client";
import { useRouter } from "next/navigation";
import { useEffect } from "react";
import { useAppMode } from "@/lib/appMode";
import { safeNavigate } from "@/lib/navigation";
import { decideStartupTarget } from "@/lib/startup";
import { BootCard } from "./AppBootScreen";

export default function StartupRouter() {
  const router = useRouter();
  const { isKioskMode, isLoading } = useAppMode();

  useEffect(() => {
    if (isLoading) return;
    let cancelled = false;
    decideStartupTarget(isKioskMode).then((target) => {
      if (!cancelled) safeNavigate(router, target);
    });
    return () => {
      cancelled = true;
    };
  }, [isKioskMode, isLoading, router]);

  return <BootCard title="Welcome to Tandrell!" message="Loading your journey with intelligent robots!" testId="startup-router" logoSize={96} />;
}
