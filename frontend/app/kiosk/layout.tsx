import type { ReactNode } from "react";
import KioskFrame from "@/components/kiosk/KioskFrame";

export default function KioskLayoutRoute({ children }: { children: ReactNode }) {
  return <KioskFrame>{children}</KioskFrame>;
}
