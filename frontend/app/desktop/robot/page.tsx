import type { Metadata } from "next";
import RobotPage from "@/components/robot/RobotPage";

export const metadata: Metadata = { title: "Robots" };

export default function Page() {
  return <RobotPage />;
}
