"use client";
import { useQuery } from "@tanstack/react-query";
import Link from "next/link";
import { useCallback, useEffect, useState, type ReactNode } from "react";
import { FaArrowsRotate, FaBolt, FaGear, FaHouse, FaRobot, FaWifi, FaBatteryFull } from "react-icons/fa6";
import AppBootScreen from "@/components/AppBootScreen";
import { BatteryIcon, BatteryModal } from "@/components/common/Battery";
import LinkButton from "@/components/LinkButton";
import WifiDialog from "@/components/kiosk/WifiDialog";
import { calculateBatteryPercent, getBatteryLevelStep, getBatteryStatusSurfaceClasses, isBatteryCharging } from "@/lib/battery";
import { errorText, invoke, isInShell } from "@/lib/commands";
import { useFrameMode } from "@/lib/frameMode";
import { isNavEntryActive } from "@/lib/navigation";
import { useDesktopAppUpdateStatus } from "@/lib/stores/appUpdate";
import { fromSystemInfoAnswer, hasLoadedSystemInfo, ipAddressText, setSystemInfo, setSystemInfoError, useGetSystemInfo, useSystemInfoError } from "@/lib/stores/systemInfo";

export const KIOSK_NAV_ENTRIES = [
  { label: "Home", target: "/kiosk/", icon: FaHouse, exact: true },
  { label: "Robot", target: "/kiosk/robot/", icon: FaRobot, exact: false },
  { label: "Settings", target: "/kiosk/settings/", icon: FaGear, exact: false },
] as const;

export const KIOSK_UPDATE_STATUS_KEY = ["kiosk", "update-status"] as const;
export const KIOSK_UPDATE_PROGRESS_KEY = ["kiosk", "update-progress"] as const;

export function useKioskUpdateStatus(options: { enabled?: boolean } = {}) {
  return useQuery({
    queryKey: KIOSK_UPDATE_STATUS_KEY,
    queryFn: async () =>
      isInShell()
        ? invoke("kiosk_update_check")
        : { updateAvailable: false, appUpdateAvailable: false, lerobotUpdateAvailable: false },
    enabled: options.enabled ?? true,
    staleTime: 3_600_000,
    refetchInterval: 3_600_000,
    refetchOnWindowFocus: false,
    retry: 1,
  });
}

export function useKioskUpdateProgress() {
  return useQuery({
    queryKey: KIOSK_UPDATE_PROGRESS_KEY,
    queryFn: async () => (isInShell() ? invoke("kiosk_update_progress") : { running: false, percent: 0, log: [] }),
    staleTime: 0,
    refetchInterval: 2_000,
    refetchOnMount: "always",
    refetchOnWindowFocus: true,
  });
}

function useDeferredEnable(): boolean {
  const [enabled, setEnabled] = useState(false);
  useEffect(() => {
    let timer: number | undefined;
    let idle: number | undefined;
    const w = window as Window & { requestIdleCallback?: (cb: () => void) => number; cancelIdleCallback?: (id: number) => void };
    if (typeof w.requestIdleCallback === "function") {
      idle = w.requestIdleCallback(() => {
        timer = window.setTimeout(() => setEnabled(true), 250);
      });
    } else {
      timer = window.setTimeout(() => setEnabled(true), 750);
    }
    return () => {
      if (idle !== undefined) w.cancelIdleCallback?.(idle);
      if (timer !== undefined) window.clearTimeout(timer);
    };
  }, []);
  return enabled;
}

function KioskTopBar() {
  const { data: info } = useGetSystemInfo();
  const loaded = hasLoadedSystemInfo(info);
  // Nothing loaded and the call failed: say so instead of a placeholder that never resolves.
  const infoError = useSystemInfoError();
  const failed = !loaded && infoError !== null;
  const updatesEnabled = useDeferredEnable();
  const kioskUpdate = useKioskUpdateStatus({ enabled: updatesEnabled });
  const appUpdate = useDesktopAppUpdateStatus({ enabled: updatesEnabled });
  const [batteryOpen, setBatteryOpen] = useState(false);
  const [wifiOpen, setWifiOpen] = useState(false);
  const closeWifi = useCallback(() => setWifiOpen(false), []);
  const percent = calculateBatteryPercent(info?.batteryData);
  const showUpdate = kioskUpdate.data?.lerobotUpdateAvailable === true || appUpdate.data?.updateAvailable === true;
  return (
    <header className="flex h-20 shrink-0 items-center justify-between border-b border-slate-800 bg-slate-850 px-4">
      <Link href="/kiosk/" className="flex items-center gap-3">
        {/* eslint-disable-next-line @next/next/no-img-element */}
        <img src="/assets/logo/TandrellLogo.png" alt="Tandrell Logo" width={48} height={48} loading="eager" className="logo-glow" />
        <span className="bg-gradient-to-r from-red-500 via-orange-400 to-yellow-400 bg-clip-text text-2xl font-bold text-transparent">Tandrell</span>
      </Link>
      <div className="flex items-center gap-3">
        {showUpdate && (
          <LinkButton href="/kiosk/setup" tooltip="Open kiosk update and repair" className="flex items-center gap-2 rounded-xl bg-amber-500/20 px-4 py-3 text-amber-300">
            <FaArrowsRotate /> <span className="hidden sm:inline">Update</span>
          </LinkButton>
        )}
        <button
          type="button"
          title="Battery information"
          className={`flex items-center gap-2 rounded-xl border px-4 py-3 ${loaded ? getBatteryStatusSurfaceClasses(percent) : "border-slate-700"}`}
          onClick={() => setBatteryOpen(true)}
        >
          {loaded ? (
            <>
              <span className="relative">
                <BatteryIcon step={getBatteryLevelStep(percent)} />
                {isBatteryCharging(info?.batteryData) && <FaBolt className="absolute -top-2 left-1 text-xs text-yellow-300" />}
              </span>
              <span>{percent < 0 ? "Off" : `${percent}%`}</span>
            </>
          ) : (
            <>
              <FaBatteryFull />
              {failed ? <span className="text-sm text-red-300">Unavailable</span> : <span className="shimmer inline-block h-4 w-10 rounded" />}
            </>
          )}
        </button>
        <button type="button" title="WiFi Settings" className="flex items-center gap-2 rounded-xl border border-slate-700 px-4 py-2" onClick={() => setWifiOpen(true)}>
          <FaWifi />
          <span className="flex flex-col text-left">
            <span>Wi-Fi</span>
            <span className="hidden text-xs text-slate-400 sm:block">{loaded ? ipAddressText(info?.ipAddress) : failed ? <span className="text-red-300">Unavailable</span> : <span className="shimmer inline-block h-3 w-20 rounded" />}</span>
          </span>
        </button>
      </div>
      <BatteryModal battery={info?.batteryData} open={batteryOpen} onClose={() => setBatteryOpen(false)} />
      <WifiDialog isOpen={wifiOpen} onClose={closeWifi} ipAddress={info?.ipAddress} />
    </header>
  );
}

function KioskSideNav({ pathname }: { pathname: string }) {
  const entry = (e: (typeof KIOSK_NAV_ENTRIES)[number]) => {
    const active = isNavEntryActive(pathname, e.target, e.exact);
    const Icon = e.icon;
    return (
      <Link
        key={e.label}
        href={e.target}
        data-active={active ? "true" : "false"}
        className={`flex flex-col items-center gap-1 rounded-xl px-3 py-4 text-sm font-semibold ${
          active ? "bg-gradient-to-r from-red-700 via-orange-700 to-amber-700 text-white" : "text-slate-400 hover:bg-slate-800 hover:text-white"
        }`}
      >
        <Icon className="text-2xl" /> {e.label}
      </Link>
    );
  };
  return (
    <nav aria-label="Kiosk navigation" className="flex h-full w-28 shrink-0 flex-col justify-between border-r border-slate-800 bg-slate-850 p-2">
      <div className="flex flex-col gap-2">{KIOSK_NAV_ENTRIES.slice(0, 2).map(entry)}</div>
      <div>{KIOSK_NAV_ENTRIES.slice(2).map(entry)}</div>
    </nav>
  );
}

function useSystemInfoRefresh(active: boolean) {
  useEffect(() => {
    if (!active) return;
    const load = () =>
      invoke("get_system_info")
        .then((answer) => {
          setSystemInfo(fromSystemInfoAnswer(answer));
          setSystemInfoError(null);
        })
        .catch((error) => {
          console.error("Failed to get system info:", error);
          setSystemInfoError(errorText(error).trim() || "Unknown error");
        });
    void load();
    const timer = window.setInterval(load, 10_000);
    return () => window.clearInterval(timer);
  }, [active]);
}

export default function KioskFrame({ children }: { children: ReactNode }) {
  const { pathname, isLoading, inMode } = useFrameMode(true);

  const showFrame = !isLoading && inMode;
  useSystemInfoRefresh(showFrame);

  if (isLoading) return <AppBootScreen message="Preparing kiosk controls..." />;
  if (!inMode) return <AppBootScreen message="Switching to desktop mode..." />;
  const setup = pathname.startsWith("/kiosk/setup");
  return (
    <div className="flex h-screen flex-col" data-kiosk-frame="true">
      <KioskTopBar />
      <div className="flex min-h-0 flex-1">
        {!setup && <KioskSideNav pathname={pathname} />}
        <main className="min-w-0 flex-1 overflow-y-auto overflow-x-hidden">{children}</main>
      </div>
    </div>
  );
}
