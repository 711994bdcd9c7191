"use client";
import { useCallback, useEffect, useRef, useState } from "react";
import { notify } from "@/lib/notify";

// A host's start reports ready within moments; one that has said nothing after this long is told.
export const SILENT_HOST_MS = 15_000;
export const HOST_SILENT_TEXT = "The robot is running but has not reported that it is ready. If it does not respond, check its log below.";

/**
 * Watches a start for the host's ready report: `silent` once the wait is over with the host still
 * live and no report (told once as a warning), until it reports, ends, or starts again.
 */
export function useSilentHost(live: boolean) {
  const [silent, setSilent] = useState(false);
  const reported = useRef(false);
  const timer = useRef<number | undefined>(undefined);
  const liveRef = useRef(live);
  liveRef.current = live;

  const started = useCallback(() => {
    reported.current = false;
    setSilent(false);
    window.clearTimeout(timer.current);
    timer.current = window.setTimeout(() => {
      if (reported.current || !liveRef.current) return;
      setSilent(true);
      notify.warning(HOST_SILENT_TEXT);
    }, SILENT_HOST_MS);
  }, []);
  const readyReported = useCallback(() => {
    reported.current = true;
    window.clearTimeout(timer.current);
    setSilent(false);
  }, []);

  useEffect(() => {
    if (live) return;
    window.clearTimeout(timer.current);
    setSilent(false);
  }, [live]);
  useEffect(() => () => window.clearTimeout(timer.current), []);

  return { silent: silent && live, started, readyReported };
}
