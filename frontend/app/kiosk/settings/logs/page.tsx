import type { Metadata } from "next";
import LogsPage from "@/components/settings/LogsPage";

export const metadata: Metadata = { title: "Logs" };

export default function Page() {
  return <LogsPage mode="kiosk" />;
}
