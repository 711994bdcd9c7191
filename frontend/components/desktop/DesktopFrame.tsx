"use client";
import { useEffect, type ReactNode } from "react";
import { FaGear, FaHouse, FaMicrochip, FaRobot } from "react-icons/fa6";
import AppBootScreen from "@/components/AppBootScreen";
import LinkButton from "@/components/LinkButton";
import { useFrameMode } from "@/lib/frameMode";
import { useNoticeSlot } from "@/lib/noticeSlot";
import { isNavEntryActive } from "@/lib/navigation";
import { claimFrameRunEnds } from "@/lib/runEnd";
import { useRuntimeStateRefresh } from "@/lib/stores/setup";
import DesktopTopBar from "./DesktopTopBar";

export const DESKTOP_NAV_ENTRIES = [
  { label: "Home", target: "/desktop", icon: FaHouse, exact: true },
  { label: "Robots", target: "/desktop/robot", icon: FaRobot, exact: false },
  { label: "AI Models", target: "/desktop/models", icon: FaMicrochip, exact: false },
  { label: "Settings", target: "/desktop/settings", icon: FaGear, exact: false },
] as const;

// Notices stack in the side bar's free middle, between its two groups of entries, where they cover no
// control of any page. Without the frame (setup) they keep their corner.
function SideNav({ pathname }: { pathname: string }) {
  const noticeSlot = useNoticeSlot("desktop", { marked: true });
  const entry = (e: (typeof DESKTOP_NAV_ENTRIES)[number]) => {
    const active = isNavEntryActive(pathname, e.target, e.exact);
    const Icon = e.icon;
    return (
      <LinkButton
        key={e.label}
        href={e.target}
        data-active={active ? "true" : "false"}
        aria-current={active ? "page" : undefined}
        className={`flex w-full items-center gap-3 rounded-lg px-4 py-3 text-left text-sm font-semibold ${
          active
            ? "bg-gradient-to-r from-red-500/50 via-orange-500/50 to-yellow-500/50 text-white shadow-lg"
            : "text-slate-300 hover:bg-slate-800 hover:text-white"
        }`}
      >
        <Icon /> {e.label}
      </LinkButton>
    );
  };
  return (
    <nav aria-label="Main navigation" className="flex h-full w-64 shrink-0 flex-col border-r border-slate-800 bg-slate-850 p-3">
      <div className="flex flex-col gap-1">{DESKTOP_NAV_ENTRIES.slice(0, 3).map(entry)}</div>
      <div ref={noticeSlot} data-testid="desktop-notice-slot" className="min-h-0 flex-1" aria-hidden />
      <div className="flex flex-col gap-1">{DESKTOP_NAV_ENTRIES.slice(3).map(entry)}</div>
    </nav>
  );
}

export default function DesktopFrame({ children }: { children: ReactNode }) {
  const { pathname, isLoading, inMode } = useFrameMode(false);
  useRuntimeStateRefresh();
  // A run's end is told on this frame's pages with its robot's name, as no run panel shows it.
  useEffect(() => claimFrameRunEnds(), []);

  if (isLoading) return <AppBootScreen message="Preparing desktop controls..." />;
  if (!inMode) return <AppBootScreen message="Switching to kiosk mode..." />;
  // The setup page, and the sign-in callback in its small child window, are drawn alone.
  if (pathname.startsWith("/desktop/setup") || pathname.startsWith("/desktop/auth/callback")) return <div className="min-h-screen">{children}</div>;
  return (
    <div className="flex h-screen flex-col" data-desktop-frame="true">
      <DesktopTopBar />
      <div className="flex min-h-0 flex-1">
        <SideNav pathname={pathname} />
        <main className="min-w-0 flex-1 overflow-y-auto">{children}</main>
      </div>
    </div>
  );
}
