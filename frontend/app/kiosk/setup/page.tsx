import KioskSetupPage from "@/components/kioskSetup/KioskSetupPage";

export default function Page() {
  return <KioskSetupPage />;
}
