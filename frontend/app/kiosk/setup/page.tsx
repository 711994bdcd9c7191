import type { Metadata } from "next";
import KioskSetupPage from "@/components/kioskSetup/KioskSetupPage";

export const metadata: Metadata = { title: "Kiosk Setup & Updates" };

export default function Page() {
  return <KioskSetupPage />;
}
