"use client";
import { useSyncExternalStore } from "react";

// Whether someone is looking at the page. The refreshes that only keep a shown page current (the idle
// status reads, the LAN scan) stop while nobody is: when the page is hidden, and when it has had no
// input for a minute and a half, which is less than the idle reads' own gap, so an untouched window
// makes none of them. Input, or the page showing again, makes the page watched at once, and the
// paused refreshes run right away.
export const AWAY_AFTER_MS = 90_000;

export type PageWatch = "watched" | "away" | "hidden";

/** What changed: input ("returned" when it ended a spell away), the page showing or hiding, or the page going unwatched. */
export type WatchChange = { kind: "input"; returned: boolean } | { kind: "shown" } | { kind: "hidden" } | { kind: "away" };

const INPUT_EVENTS = ["pointerdown", "pointermove", "keydown", "wheel", "touchstart"] as const;

// The page's load counts as someone being here.
let activeAt = Date.now();
let state: PageWatch = "watched";
let awayTimer: ReturnType<typeof setTimeout> | undefined;
// Where the pointer last was, as "screenX,screenY".
let pointerAt = "";
const changeListeners = new Set<(change: WatchChange) => void>();
const stateListeners = new Set<() => void>();

function hidden(): boolean {
  return typeof document !== "undefined" && document.visibilityState === "hidden";
}

/** The state at `now`, from the visibility and the last input, whatever the timer has seen so far. */
function stateAt(now: number): PageWatch {
  if (hidden()) return "hidden";
  return now - activeAt >= AWAY_AFTER_MS ? "away" : "watched";
}

function tell(change: WatchChange): void {
  for (const l of Array.from(changeListeners)) l(change);
}

function setState(next: PageWatch): void {
  if (next === state) return;
  state = next;
  for (const l of Array.from(stateListeners)) l();
}

// One timer while watched, for the moment the page would go unwatched; none while away or hidden.
function armAwayTimer(): void {
  if (awayTimer !== undefined || state !== "watched" || typeof window === "undefined") return;
  awayTimer = setTimeout(
    () => {
      awayTimer = undefined;
      const next = stateAt(Date.now());
      if (next === "watched") return armAwayTimer();
      setState(next);
      if (next === "away") tell({ kind: "away" });
    },
    Math.max(0, activeAt + AWAY_AFTER_MS - Date.now()),
  );
}

function clearAwayTimer(): void {
  if (awayTimer !== undefined) clearTimeout(awayTimer);
  awayTimer = undefined;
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
  const now = Date.now();
  const returned = stateAt(now) === "away";
  activeAt = now;
  setState("watched");
  armAwayTimer();
  tell({ kind: "input", returned });
}

function onVisibility(): void {
  if (hidden()) {
    clearAwayTimer();
    setState("hidden");
    tell({ kind: "hidden" });
    return;
  }
  activeAt = Date.now();
  setState("watched");
  armAwayTimer();
  tell({ kind: "shown" });
}

let users = 0;
function retain(): () => void {
  if (users++ === 0 && typeof window !== "undefined") {
    for (const e of INPUT_EVENTS) window.addEventListener(e, onInput, { capture: true, passive: true });
    document.addEventListener("visibilitychange", onVisibility);
    setState(stateAt(Date.now()));
    armAwayTimer();
  }
  return () => {
    if (--users > 0 || typeof window === "undefined") return;
    for (const e of INPUT_EVENTS) window.removeEventListener(e, onInput, { capture: true });
    document.removeEventListener("visibilitychange", onVisibility);
    clearAwayTimer();
  };
}

/** Calls `listener` on each change while subscribed; the page is followed while anyone is. */
export function onWatchChange(listener: (change: WatchChange) => void): () => void {
  const release = retain();
  changeListeners.add(listener);
  return () => {
    changeListeners.delete(listener);
    release();
  };
}

/** The state now (worked out from the clock, so a timer that a hidden page held back cannot leave it behind). */
export function pageWatch(): PageWatch {
  return stateAt(Date.now());
}

function subscribe(listener: () => void): () => void {
  const release = retain();
  stateListeners.add(listener);
  return () => {
    stateListeners.delete(listener);
    release();
  };
}

/** The page's state, re-rendering on each change. */
export function usePageWatch(): PageWatch {
  return useSyncExternalStore(
    subscribe,
    () => state,
    () => "watched",
  );
}
