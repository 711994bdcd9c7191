import KioskRobotPage from "@/components/kiosk/robot/KioskRobotPage";

export default function Page() {
  return <KioskRobotPage />;
}
