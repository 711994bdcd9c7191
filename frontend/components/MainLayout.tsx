"use client";
import { usePathname } from "next/navigation";
import type { ReactNode } from "react";
import { useAppMode } from "@/lib/appMode";
import DatabaseNotice from "./common/DatabaseNotice";
import DesktopRunEndNotices from "./desktop/DesktopRunEndNotices";
import KioskRunEndNotices from "./kiosk/KioskRunEndNotices";
import VirtualKeyboard from "./keyboard/VirtualKeyboard";
import Toasts from "./Toasts";

function KioskLayout({ children }: { children: ReactNode }) {
  const { isKioskMode, isLoading } = useAppMode();
  return (
    <>
      {children}
      <VirtualKeyboard enabled={isKioskMode && !isLoading} />
      <Toasts kiosk />
      <KioskRunEndNotices />
      <DatabaseNotice />
    </>
  );
}

function DesktopLayout({ children }: { children: ReactNode }) {
  return (
    <>
      {children}
      <Toasts />
      <DesktopRunEndNotices />
      <DatabaseNotice />
    </>
  );
}

export default function MainLayout({ children }: { children: ReactNode }) {
  const pathname = usePathname() ?? "/";
  return pathname.startsWith("/kiosk") ? <KioskLayout>{children}</KioskLayout> : <DesktopLayout>{children}</DesktopLayout>;
}
