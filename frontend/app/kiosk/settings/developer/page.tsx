import type { Metadata } from "next";
import KioskDeveloperSettingsPage from "@/components/kiosk/KioskDeveloperSettingsPage";

export const metadata: Metadata = { title: "Developer Settings" };

export default function Page() {
  return <KioskDeveloperSettingsPage />;
}
