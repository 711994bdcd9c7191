import type { Metadata } from "next";
import DeveloperSettingsPage from "@/components/settings/DeveloperSettingsPage";

export const metadata: Metadata = { title: "Developer Settings" };

export default function Page() {
  return <DeveloperSettingsPage />;
}
