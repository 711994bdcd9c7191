import type { Metadata } from "next";
import SettingsHub from "@/components/settings/SettingsHub";

export const metadata: Metadata = { title: "Settings" };

export default function Page() {
  return <SettingsHub />;
}
