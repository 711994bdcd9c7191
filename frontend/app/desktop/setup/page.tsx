import DesktopSetupPage from "@/components/setup/DesktopSetupPage";

export default function Page() {
  return <DesktopSetupPage />;
}
