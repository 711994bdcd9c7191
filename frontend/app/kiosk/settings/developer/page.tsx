import KioskDeveloperSettingsPage from "@/components/kiosk/KioskDeveloperSettingsPage";

export default function Page() {
  return <KioskDeveloperSettingsPage />;
}
