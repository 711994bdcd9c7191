"use client";
import { useSyncExternalStore } from "react";
import { IDLE_STATUS_REFRESH_MS } from "./eventRefetch";

// How often the shared LAN scan runs. A scan costs the whole window a burst of work (the broadcast, the
// answer's trip through the bridge and back into the page: about 55 wake-ups), so while nobody uses
// the window and the answers stay the same it runs every 2 minutes, as the other idle status reads do.
// Input or the page becoming visible again resumes the normal pace at once, and scans right away when
// the answer shown is older than the normal gap. So a robot that appears or goes away shows within the
// gap plus one scan (2.5 s): 12.5 s while someone works in the window, 122.5 s while it sits untouched,
// and 2.5 s after the first input once the answer shown is older than 10 s.
const LAN_DISCOVERY_INTERVAL_MS = 10_000;

type DiscoveryPace = "normal" | "idle" | "hidden";

const INPUT_EVENTS = ["pointerdown", "pointermove", "keydown", "wheel", "touchstart"] as const;

let lastInputAt = 0;
let lastAnswerAt = 0;
let repeated = false;
let pace: DiscoveryPace = "normal";
let rescan: () => void = () => undefined;
// Where the pointer last was, as "screenX,screenY".
let pointerAt = "";
const listeners = new Set<() => void>();

function hidden(): boolean {
  return typeof document !== "undefined" && document.visibilityState === "hidden";
}

/** Works the pace out anew and tells the subscribers when it changed. */
function updatePace(now: number): void {
  let next: DiscoveryPace = "normal";
  if (hidden()) next = "hidden";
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

function onInput(event: Event): void {
  if (event.type === "pointermove") {
    // The engine also sends moves of a resting pointer after the page's layout changes, and when
    // another window opens or closes over it: only a pointer that went somewhere is someone using the
    // window. The page's first move only says where the pointer rests.
    const { screenX, screenY } = event as PointerEvent;
    const at = `${screenX},${screenY}`;
    if (at === pointerAt) return;
    const first = pointerAt === "";
    pointerAt = at;
    if (first) return;
  }
  if (pace === "idle") resume();
  else lastInputAt = Date.now();
}

function onVisibility(): void {
  if (hidden()) updatePace(Date.now());
  else resume();
}

function subscribe(listener: () => void): () => void {
  if (listeners.size === 0 && typeof window !== "undefined") {
    for (const e of INPUT_EVENTS) window.addEventListener(e, onInput, { capture: true, passive: true });
    document.addEventListener("visibilitychange", onVisibility);
    updatePace(Date.now());
  }
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
    if (listeners.size > 0 || typeof window === "undefined") return;
    for (const e of INPUT_EVENTS) window.removeEventListener(e, onInput, { capture: true });
    document.removeEventListener("visibilitychange", onVisibility);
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

/** The scan's gap at the current pace; false while the page is hidden (no timer at all). */
export function useDiscoveryInterval(): number | false {
  const current = useSyncExternalStore(
    subscribe,
    () => pace,
    () => "normal",
  );
  return current === "hidden" ? false : current === "idle" ? IDLE_STATUS_REFRESH_MS : LAN_DISCOVERY_INTERVAL_MS;
}
