"use client";
import { useCallback, useEffect, useRef, useState } from "react";
import { getKioskHostStatus } from "@/lib/kioskRobot";
import { notify } from "@/lib/notify";
import { onKioskEvent } from "./kioskEventHub";
import { classifyStartLine } from "./kioskRobotRules";

// A host's start reports ready within moments; one that has said nothing after this long is told.
export const SILENT_HOST_MS = 15_000;
export const HOST_SILENT_TEXT = "The robot is running but has not reported that it is ready. If it does not respond, check its log below.";

// Each robot's last start as the watch knows it, for the page load rather than the Robot page's
// life: leaving the page and coming back keeps the word, and a report or an end that comes while the
// page is closed is still seen.
interface Watch {
  at: number;
  reported: boolean;
  told: boolean;
}
const watches = new Map<string, Watch>();
const followed = new Set<string>();
// The robots whose start this load has asked the back end about.
const asked = new Set<string>();

function follow(nickname: string): void {
  if (followed.has(nickname)) return;
  followed.add(nickname);
  onKioskEvent("kiosk-host-log", (raw) => {
    const line = String(raw);
    const w = watches.get(nickname);
    if (w && line.includes(`[${nickname}]`) && classifyStartLine(line)?.kind === "success") w.reported = true;
  });
  const ended = (raw: { nickname?: string | null } | null) => {
    if (raw?.nickname === nickname) watches.delete(nickname);
  };
  onKioskEvent("kiosk-host-stop-success", ended);
  onKioskEvent("kiosk-host-stop-error", ended);
}

// A host seen live with no watch of this load (the page was loaded anew since its start): the back
// end says whether it reported ready and how long it has run, and its watch goes on from there.
async function watchFromBackEnd(nickname: string): Promise<Watch | null> {
  if (asked.has(nickname)) return null;
  asked.add(nickname);
  let status;
  try {
    status = await getKioskHostStatus(nickname);
  } catch (error) {
    console.warn("Could not read whether the robot reported ready:", error);
    return null;
  }
  if (watches.has(nickname) || !status.active || status.readyReported !== false || status.runningMs === null) return null;
  follow(nickname);
  const w: Watch = { at: Date.now() - status.runningMs, reported: false, told: false };
  watches.set(nickname, w);
  return w;
}

/**
 * Watches a start for the host's ready report: `silent` once the wait is over with the host still
 * live and no report (told once as a warning), until it reports, ends, or starts again.
 */
export function useSilentHost(nickname: string, live: boolean) {
  const [silent, setSilent] = useState(false);
  const timer = useRef<number | undefined>(undefined);
  const liveRef = useRef(live);
  liveRef.current = live;

  // Until the start's wait is over, then says so if nothing came (once per start).
  const arm = useCallback(
    (w: Watch) => {
      window.clearTimeout(timer.current);
      const fire = () => {
        if (w.reported || !liveRef.current || watches.get(nickname) !== w) return;
        setSilent(true);
        if (!w.told) {
          w.told = true;
          notify.warning(HOST_SILENT_TEXT);
        }
      };
      const left = w.at + SILENT_HOST_MS - Date.now();
      if (left <= 0) fire();
      else timer.current = window.setTimeout(fire, left);
    },
    [nickname],
  );

  const started = useCallback(() => {
    follow(nickname);
    const w: Watch = { at: Date.now(), reported: false, told: false };
    watches.set(nickname, w);
    setSilent(false);
    arm(w);
  }, [nickname, arm]);
  const readyReported = useCallback(() => {
    const w = watches.get(nickname);
    if (w) w.reported = true;
    window.clearTimeout(timer.current);
    setSilent(false);
  }, [nickname]);

  // Opened again, or the host seen live again: the watch of the start before goes on, kept by this
  // load or, after a full load, by the back end.
  useEffect(() => {
    const w = watches.get(nickname);
    if (!live) {
      window.clearTimeout(timer.current);
      setSilent(false);
    } else if (w && !w.reported) arm(w);
    else if (!w) {
      void watchFromBackEnd(nickname).then((fresh) => {
        if (fresh && liveRef.current) arm(fresh);
      });
    }
  }, [live, nickname, arm]);
  useEffect(() => () => window.clearTimeout(timer.current), []);

  return { silent: silent && live, started, readyReported };
}
