import type { Metadata } from "next";
import DesktopSetupPage from "@/components/setup/DesktopSetupPage";

export const metadata: Metadata = { title: "Setup" };

export default function Page() {
  return <DesktopSetupPage />;
}
