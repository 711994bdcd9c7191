import RobotPage from "@/components/robot/RobotPage";

export default function Page() {
  return <RobotPage />;
}
