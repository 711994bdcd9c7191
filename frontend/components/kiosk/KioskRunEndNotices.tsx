"use client";
import { useEffect } from "react";
import { onKioskEvent } from "@/components/kiosk/robot/kioskEventHub";
import { refreshConnectionSwitch, switchEndNotice, takeOwnEnd } from "@/lib/connectionSwitch";
import { notify } from "@/lib/notify";
import { queryClient } from "@/lib/queryClient";
import { ACCESS_POINT_ENABLED_KEY } from "@/lib/accessPoint";
import { reportsProcessEnd, runEndText, runEndsClaimed } from "@/lib/runEnd";

const HOST_DIED = "Robot process died unexpectedly";
const BRIDGE_ENDED = "Manual drive bridge process exited unexpectedly";

/**
 * The host's and the drive bridge's ends nobody asked for, told on whatever kiosk page is open: the
 * run's own page tells them itself while it is open (it claims them), every other page hears them
 * here. The same for a network switch's end: the page that asked for it and still waits tells it,
 * any page loaded since hears it here. Renders nothing.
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
      onKioskEvent("connection-switch-ended", (result) => {
        void refreshConnectionSwitch();
        void queryClient.invalidateQueries({ queryKey: ACCESS_POINT_ENABLED_KEY });
        if (!result || takeOwnEnd(result.kind)) return;
        const { ok, text, cancelled } = switchEndNotice(result);
        if (ok) notify.success(text);
        else if (cancelled) notify.info(text);
        else notify.error(text);
      }),
    ];
    return () => {
      for (const off of offs) off();
    };
  }, []);
  return null;
}
