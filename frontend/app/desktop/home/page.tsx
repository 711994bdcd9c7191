import type { Metadata } from "next";
import DesktopHome from "@/components/desktop/DesktopHome";

export const metadata: Metadata = { title: "Home" };

export default function Page() {
  return <DesktopHome />;
}
