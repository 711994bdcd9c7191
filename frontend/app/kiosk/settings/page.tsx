import type { Metadata } from "next";
import KioskSettingsPage from "@/components/kiosk/KioskSettingsPage";

export const metadata: Metadata = { title: "Settings" };

export default function Page() {
  return <KioskSettingsPage />;
}
