import { redirect } from "next/navigation";

export default function RobotsRedirect() {
  redirect("/desktop/robot/");
}
