"use client";
import { useEffect } from "react";
import { onKioskEvent } from "@/components/kiosk/robot/kioskEventHub";
import { notify } from "@/lib/notify";
import { reportsProcessEnd, runEndText, runEndsClaimed } from "@/lib/runEnd";

const HOST_DIED = "Robot process died unexpectedly";
const BRIDGE_ENDED = "Manual drive bridge process exited unexpectedly";

/**
 * The host's and the drive bridge's ends nobody asked for, told on whatever kiosk page is open: the
 * run's own page tells them itself while it is open (it claims them), every other page hears them
 * here. Renders nothing.
 */
export default function KioskRunEndNotices() {
  useEffect(() => {
    const hostEnded = (payload: Parameters<typeof runEndText>[0]) => {
      if (runEndsClaimed("kiosk-host")) return;
      notify.error(runEndText(payload, HOST_DIED), payload?.nickname ? { robot: payload.nickname } : undefined);
    };
    const offs = [
      onKioskEvent("kiosk-host-stop-error", (raw) => {
        if (reportsProcessEnd(raw)) hostEnded(raw);
      }),
      // A host's own end may come as a stop's report too; only the crash's words make it one.
      onKioskEvent("kiosk-host-stop-success", (raw) => {
        if (/died unexpectedly/i.test(raw?.message ?? "")) hostEnded(raw);
      }),
      onKioskEvent("kiosk-manual-drive-shutdown", (raw) => {
        if (runEndsClaimed("kiosk-manual-drive")) return;
        notify.error(runEndText(raw, BRIDGE_ENDED), raw?.nickname ? { robot: raw.nickname } : undefined);
      }),
    ];
    return () => {
      for (const off of offs) off();
    };
  }, []);
  return null;
}
