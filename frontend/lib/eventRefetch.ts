"use client";
import { useEffect } from "react";
import type { QueryKey } from "@tanstack/react-query";
import { isInShell, subscribe, type EventName } from "./commands";
import { onWatchChange, usePageWatch } from "./pageWatch";
import { queryClient } from "./queryClient";

// How often a status that the back end pushes by event is read anyway while nothing runs: a safety
// net for an event that went out before the page listened, not the path a change normally takes.
export const IDLE_STATUS_REFRESH_MS = 120_000;

/**
 * The poll of a status pushed by event: every `runningMs` while an operation runs (its lines and its
 * end come no other way) or after a failed read, else only the idle safety read, and that only while
 * someone watches the page.
 */
export function pollWhileRunning(runningMs: number, watched = true) {
  return (query: { state: { data?: { running?: boolean }; status: string } }): number | false =>
    query.state.data?.running || query.state.status === "error" ? runningMs : watched ? IDLE_STATUS_REFRESH_MS : false;
}

const readOnReturn = new Map<string, number>();
let stopReturnWatch: (() => void) | null = null;

// Once someone is back, every status whose safety read was held reads again at once.
function readHeldStatuses(): void {
  for (const keyText of readOnReturn.keys())
    void queryClient.refetchQueries({ queryKey: JSON.parse(keyText) as QueryKey, type: "active" }, { cancelRefetch: false });
}

/** `pollWhileRunning` at the page's watch state; the status under `key` reads again when someone returns. */
export function useStatusPoll(key: QueryKey, runningMs: number) {
  const watched = usePageWatch() === "watched";
  const keyText = JSON.stringify(key);
  useEffect(() => {
    readOnReturn.set(keyText, (readOnReturn.get(keyText) ?? 0) + 1);
    stopReturnWatch ??= onWatchChange((change) => {
      if (change.kind === "shown" || (change.kind === "input" && change.returned)) readHeldStatuses();
    });
    return () => {
      const users = (readOnReturn.get(keyText) ?? 1) - 1;
      if (users > 0) readOnReturn.set(keyText, users);
      else readOnReturn.delete(keyText);
      if (readOnReturn.size > 0) return;
      stopReturnWatch?.();
      stopReturnWatch = null;
    };
  }, [keyText]);
  return pollWhileRunning(runningMs, watched);
}

const shared = new Map<string, { users: number; stop: () => void }>();

/**
 * While mounted, every `event` the back end sends makes the query under `key` read again, so a
 * status can be polled only while it changes. One subscription per event however many components use it.
 */
export function useRefetchOnEvent(event: EventName, key: QueryKey): void {
  // The key's contents name the query: a new array with the same contents is the same query.
  const keyText = JSON.stringify(key);
  useEffect(() => {
    if (!isInShell()) return;
    const id = `${event}\u0000${keyText}`;
    let entry = shared.get(id);
    if (!entry) {
      const queryKey = JSON.parse(keyText) as QueryKey;
      const stop = subscribe(event, () => void queryClient.invalidateQueries({ queryKey }));
      entry = { users: 0, stop };
      shared.set(id, entry);
    }
    entry.users += 1;
    return () => {
      const e = shared.get(id);
      if (!e || --e.users > 0) return;
      shared.delete(id);
      e.stop();
    };
  }, [event, keyText]);
}
