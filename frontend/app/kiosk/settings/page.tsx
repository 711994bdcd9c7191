import KioskSettingsPage from "@/components/kiosk/KioskSettingsPage";

export default function Page() {
  return <KioskSettingsPage />;
}
