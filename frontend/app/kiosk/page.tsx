import type { Metadata } from "next";
import KioskHome from "@/components/kiosk/KioskHome";

export const metadata: Metadata = { title: "Home" };

export default function Page() {
  return <KioskHome />;
}
