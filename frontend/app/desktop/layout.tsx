import type { ReactNode } from "react";
import DesktopFrame from "@/components/desktop/DesktopFrame";

export default function DesktopLayoutRoute({ children }: { children: ReactNode }) {
  return <DesktopFrame>{children}</DesktopFrame>;
}
