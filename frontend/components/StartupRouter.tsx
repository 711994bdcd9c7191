"use client";
import { useRouter } from "next/navigation";
import { useEffect } from "react";
import { useAppMode } from "@/lib/appMode";
import { safeNavigate } from "@/lib/navigation";
import { decideStartupTarget } from "@/lib/startup";
import Spinner from "./Spinner";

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

  return (
    <div className="fixed inset-0 flex items-center justify-center bg-[#0f172a]" data-testid="startup-router">
      <div className="flex flex-col items-center gap-4 rounded-2xl border border-slate-700 bg-slate-850 px-12 py-10 text-center shadow-xl">
        {/* eslint-disable-next-line @next/next/no-img-element */}
        <img src="/assets/logo/TandrellLogo.png" alt="Tandrell Logo" width={96} height={96} className="logo-glow" />
        <h1 className="text-3xl font-bold text-white">Welcome to Tandrell!</h1>
        <p className="text-slate-300">Loading your journey with intelligent robots!</p>
        <Spinner color="yellow" />
      </div>
    </div>
  );
}
