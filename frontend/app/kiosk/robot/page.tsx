import type { Metadata } from "next";
import KioskRobotPage from "@/components/kiosk/robot/KioskRobotPage";

export const metadata: Metadata = { title: "Robot" };

export default function Page() {
  return <KioskRobotPage />;
}
