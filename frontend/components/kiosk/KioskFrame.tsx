"use client";
import Link from "next/link";
import { useCallback, useEffect, useState, type ReactNode } from "react";
import { FaArrowsRotate, FaBolt, FaGear, FaHouse, FaRobot, FaTriangleExclamation, FaWifi, FaBatteryFull } from "react-icons/fa6";
import AppBootScreen from "@/components/AppBootScreen";
import { BatteryModal } from "@/components/common/Battery";
import BatteryPill from "@/components/kiosk/BatteryPill";
import LinkButton from "@/components/LinkButton";
import { KIOSK_PAD_BAR_ID } from "@/components/kiosk/kioskSlots";
import WifiDialog from "@/components/kiosk/WifiDialog";
import { useFrameMode } from "@/lib/frameMode";
import { useNoticeSlot } from "@/lib/noticeSlot";
import { isNavEntryActive } from "@/lib/navigation";
import { useKioskUpdateProgress, useKioskUpdateStatus, type KioskUpdateRecord } from "@/lib/kioskUpdate";
import { useDesktopAppUpdateStatus } from "@/lib/stores/appUpdate";
import { hasLoadedSystemInfo, ipAddressText, useGetSystemInfo, useSystemInfoError, useSystemInfoPoll } from "@/lib/stores/systemInfo";

export const KIOSK_NAV_ENTRIES = [
  { label: "Home", target: "/kiosk/", icon: FaHouse, exact: true },
  { label: "Robot", target: "/kiosk/robot/", icon: FaRobot, exact: false },
  { label: "Settings", target: "/kiosk/settings/", icon: FaGear, exact: false },
] as const;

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

// The narrowest free middle a notice is read in; a narrower one gives the notice the bar's width.
const NOTICE_SLOT_MIN = 160;
const inset = (bar: DOMRect, free: DOMRect) => new DOMRect(bar.left + 8, free.top, bar.width - 16, free.height);

// Notices sit over the top bar's free middle, where no control is. Where the bar's states leave too
// little room between them (the panel at 200 %), a notice takes the bar's width for its few seconds
// rather than a sliver nobody can read.
const noticeBox = (el: HTMLElement) => {
  const free = el.getBoundingClientRect();
  return free.width >= NOTICE_SLOT_MIN || !el.parentElement ? free : inset(el.parentElement.getBoundingClientRect(), free);
};

function UpdateIndicator({ available }: { available: boolean }) {
  const { data } = useKioskUpdateProgress();
  const record = data as KioskUpdateRecord | undefined;
  if (record?.running) {
    const percent = Math.max(0, Math.min(100, Math.round(record.percent ?? 0)));
    return (
      <LinkButton
        href="/kiosk/setup"
        aria-label={`Updating ${percent}%, kiosk update running`}
        data-testid="topbar-update-running"
        className="flex min-h-12 flex-col justify-center gap-1 rounded-xl bg-sky-500/20 px-2 py-2 text-sky-200 sm:px-4"
      >
        <span className="flex items-center gap-2 font-semibold">
          <FaArrowsRotate className="animate-spin" aria-hidden />
          <span>
            <span className="sr-only sm:not-sr-only">Updating </span>
            {percent}%
          </span>
        </span>
        <span className="block h-1.5 w-full overflow-hidden rounded-full bg-slate-700 sm:w-28" role="progressbar" aria-label="Kiosk update progress" aria-valuenow={percent} aria-valuemin={0} aria-valuemax={100}>
          <span className="block h-full bg-sky-400" style={{ width: `${percent}%` }} />
        </span>
      </LinkButton>
    );
  }
  if (record?.action && record.error) {
    return (
      <LinkButton
        href="/kiosk/setup"
        aria-label="Update failed, kiosk update"
        data-testid="topbar-update-failed"
        className="flex min-h-12 items-center gap-2 rounded-xl bg-red-600/25 px-2 py-1 font-semibold leading-tight text-red-200 sm:px-4 sm:py-3"
      >
        {/* On a narrow bar (the panel at 200 %) the two words take two lines. */}
        <FaTriangleExclamation aria-hidden className="shrink-0" />
        <span className="w-min text-sm sm:w-auto sm:text-base">Update failed</span>
      </LinkButton>
    );
  }
  if (!available) return null;
  return (
    <LinkButton href="/kiosk/setup" aria-label="Update: open kiosk update and repair" className="flex min-h-12 min-w-12 items-center justify-center gap-2 rounded-xl bg-amber-500/20 px-3 py-3 text-amber-300 sm:px-4">
      <FaArrowsRotate /> <span className="hidden sm:inline">Update</span>
    </LinkButton>
  );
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
  const noticeSlot = useNoticeSlot("kiosk", { boxOf: noticeBox });
  const showUpdate = kioskUpdate.data?.lerobotUpdateAvailable === true || appUpdate.data?.updateAvailable === true;
  // A control's name starts with what it shows, so a voice user can say what is written.
  const address = loaded ? ipAddressText(info?.ipAddress) : "";
  const wifiShown = `Wi-Fi ${loaded ? address : failed ? "Unavailable" : ""}`.trim();
  const named = (shown: string, what: string) => (shown ? `${shown}, ${what}` : what);
  return (
    <header className="flex h-20 shrink-0 items-center justify-between gap-2 border-b border-slate-800 bg-slate-850 px-2 sm:gap-3 sm:px-4">
      {/* Below 640 px (the panel at 200 %) the logo gives its room to the bar's states: Home is in the side bar. */}
      <Link href="/kiosk/" className="hidden shrink-0 items-center gap-3 sm:flex">
        <img src="/assets/logo/TandrellLogo.png" alt="Tandrell Logo" width={48} height={48} loading="eager" className="logo-glow" />
        {/* Below 1024 px the name gives its room to the notices. */}
        <span className="hidden bg-gradient-to-r from-red-500 via-orange-400 to-yellow-400 bg-clip-text text-2xl font-bold text-transparent lg:inline">Tandrell</span>
      </Link>
      <div ref={noticeSlot} data-testid="kiosk-notice-slot" className="min-w-0 flex-1 self-stretch py-1.5" aria-hidden />
      <div className="flex shrink-0 items-center gap-2 sm:gap-3">
        <UpdateIndicator available={showUpdate} />
        <BatteryPill battery={info?.batteryData} loaded={loaded} failed={failed} onOpen={() => setBatteryOpen(true)} />
        <button type="button" aria-label={named(wifiShown, "WiFi Settings")} className="flex min-h-12 items-center gap-2 rounded-xl border border-slate-700 px-2 py-2 sm:px-4" onClick={() => setWifiOpen(true)}>
          <FaWifi />
          <span className="flex flex-col text-left">
            {/* The space keeps the two lines two words in the text a voice user reads. */}
            <span>Wi-Fi </span>
            <span className="hidden text-xs text-slate-400 sm:block">{loaded ? address : failed ? <span className="text-red-300">Unavailable</span> : <span className="shimmer inline-block h-3 w-20 rounded" />}</span>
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
        aria-current={active ? "page" : undefined}
        className={`flex flex-col items-center gap-1 rounded-xl px-3 py-4 text-sm font-semibold ${
          active ? "bg-gradient-to-r from-red-700 via-orange-700 to-amber-700 text-white" : "text-slate-400 hover:bg-slate-800 hover:text-white"
        }`}
      >
        <Icon className="text-2xl" /> {e.label}
      </Link>
    );
  };
  return (
    // Scrolls in itself where the panel is short (200 %), so the page below the bar never does.
    <nav aria-label="Kiosk navigation" className="flex h-full w-28 shrink-0 flex-col justify-between overflow-y-auto border-r border-slate-800 bg-slate-850 p-2">
      <div className="flex flex-col gap-2">{KIOSK_NAV_ENTRIES.slice(0, 2).map(entry)}</div>
      <div>{KIOSK_NAV_ENTRIES.slice(2).map(entry)}</div>
    </nav>
  );
}

export default function KioskFrame({ children }: { children: ReactNode }) {
  const { pathname, isLoading, inMode } = useFrameMode(true);

  const showFrame = !isLoading && inMode;
  useSystemInfoPoll(showFrame);

  if (isLoading) return <AppBootScreen message="Preparing kiosk controls..." />;
  if (!inMode) return <AppBootScreen message="Switching to desktop mode..." />;
  const setup = pathname.startsWith("/kiosk/setup");
  return (
    <div className="flex h-screen flex-col" data-kiosk-frame="true">
      <KioskTopBar />
      <div className="flex min-h-0 flex-1">
        {!setup && <KioskSideNav pathname={pathname} />}
        <div className="flex min-w-0 flex-1 flex-col">
          {/* Focusable, so a page with nothing to focus (Home at 200 %) still scrolls by keyboard. */}
          <main tabIndex={0} aria-label="Page" className="min-h-0 min-w-0 flex-1 overflow-y-auto overflow-x-hidden focus-visible:outline focus-visible:outline-2 focus-visible:outline-sky-400">
            {children}
          </main>
          {/* Below the scrolling page: what the drive pad keeps in reach at every scroll position. */}
          <div id={KIOSK_PAD_BAR_ID} className="shrink-0" />
        </div>
      </div>
    </div>
  );
}
