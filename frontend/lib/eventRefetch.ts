"use client";
import { useEffect } from "react";
import type { QueryKey } from "@tanstack/react-query";
import { isInShell, subscribe, type EventName } from "./commands";
import { queryClient } from "./queryClient";

// How often a status that the back end pushes by event is read anyway while nothing runs: a safety
// net for an event that went out before the page listened, not the path a change normally takes.
export const IDLE_STATUS_REFRESH_MS = 120_000;

/**
 * The poll of a status pushed by event: every `runningMs` while an operation runs (its lines and its
 * end come no other way) or after a failed read, else only the idle safety read.
 */
export function pollWhileRunning(runningMs: number) {
  return (query: { state: { data?: { running?: boolean }; status: string } }): number =>
    query.state.data?.running || query.state.status === "error" ? runningMs : IDLE_STATUS_REFRESH_MS;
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
