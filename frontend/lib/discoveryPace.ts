"use client";
import { useSyncExternalStore } from "react";
import { IDLE_STATUS_REFRESH_MS } from "./eventRefetch";
import { onWatchChange, pageWatch, type WatchChange } from "./pageWatch";

// How often the shared LAN scan runs. A scan costs the whole window a burst of work (the broadcast, the
// answer's trip through the bridge and back into the page: about 55 wake-ups), so while nobody uses
// the window and the answers stay the same it runs every 2 minutes, as the other idle status reads do,
// and not at all once nobody watches the page (see pageWatch). Input or the page becoming visible
// again resumes the normal pace at once, and scans right away when the answer shown is older than the
// normal gap. So a robot that appears or goes away shows within the gap plus one scan (2.5 s): 12.5 s
// while someone works in the window, and 2.5 s after the first input once the answer shown is older
// than 10 s.
const LAN_DISCOVERY_INTERVAL_MS = 10_000;

type DiscoveryPace = "normal" | "idle" | "away" | "hidden";

let lastInputAt = 0;
let lastAnswerAt = 0;
let repeated = false;
let pace: DiscoveryPace = "normal";
let rescan: () => void = () => undefined;
const listeners = new Set<() => void>();

/** Works the pace out anew and tells the subscribers when it changed. */
function updatePace(now: number): void {
  const watch = pageWatch();
  let next: DiscoveryPace = "normal";
  if (watch === "hidden") next = "hidden";
  else if (watch === "away") next = "away";
  else if (repeated && now - lastInputAt >= LAN_DISCOVERY_INTERVAL_MS) next = "idle";
  if (next === pace) return;
  pace = next;
  for (const l of listeners) l();
}

/** Someone is here again: the normal pace, and a scan now when the answer shown is older than its gap. */
function resume(): void {
  const now = Date.now();
  lastInputAt = now;
  const was = pace;
  updatePace(now);
  if (was !== "normal" && pace === "normal" && now - lastAnswerAt >= LAN_DISCOVERY_INTERVAL_MS) rescan();
}

function onChange(change: WatchChange): void {
  if (change.kind === "shown") resume();
  else if (change.kind === "input") {
    if (pace === "idle" || pace === "away" || change.returned) resume();
    else lastInputAt = Date.now();
  } else updatePace(Date.now());
}

let stopWatching: (() => void) | null = null;
function subscribe(listener: () => void): () => void {
  if (listeners.size === 0) {
    stopWatching = onWatchChange(onChange);
    updatePace(Date.now());
  }
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
    if (listeners.size > 0) return;
    stopWatching?.();
    stopWatching = null;
  };
}

/** Records a scan's answer: `same` unless it differs from the one shown before it. */
export function noteDiscoveryAnswer(same: boolean): void {
  const now = Date.now();
  lastAnswerAt = now;
  repeated = same;
  updatePace(now);
}

/** What resuming runs to scan at once (the shared query's refetch). */
export function setDiscoveryRescan(run: () => void): void {
  rescan = run;
}

/** The scan's gap at the current pace; false while nobody watches the page (no timer at all). */
export function useDiscoveryInterval(): number | false {
  const current = useSyncExternalStore(
    subscribe,
    () => pace,
    () => "normal",
  );
  return current === "hidden" || current === "away" ? false : current === "idle" ? IDLE_STATUS_REFRESH_MS : LAN_DISCOVERY_INTERVAL_MS;
}
