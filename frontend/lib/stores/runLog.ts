"use client";
import { useQuery } from "@tanstack/react-query";
import { useCallback, useEffect } from "react";
import { subscribe, type EventsCarrying } from "../commands";
import { queryClient } from "../queryClient";
import { mergeLogLines, passesLevel } from "../runs";

// The lines of the last run of each kind (by its log event) per robot, kept past the panel that
// showed them, until a new run of that kind starts or the user clears them.
const runLogKey = (event: string, nickname: string | null | undefined) => ["run-log", event, nickname ?? ""] as const;
const NONE: string[] = [];

// A live run's lines are taken in whether or not a panel shows them (the user may be on another
// tab), a few at a time, each with its robot's tag and at the chosen level or above.
interface Collector {
  queue: string[];
  timer: number | null;
  level: string;
  flush: () => void;
  stop: () => void;
}
const collectors = new Map<string, Collector>();
const collectorKey = (event: string, nickname: string) => `${event}\u0000${nickname}`;

// The hand-off's words when the sync module is not installed: the back end says them once, with the
// first recording that meets it; the record panel keeps them as a state of the setup.
const SYNC_MODULE_MISSING = "Completed dataset was not queued: the LeRobot Dataset Sync module is not installed";
const SYNC_MODULE_MISSING_KEY = ["setup", "dataset-sync-missing"] as const;

/** True once a recording's hand-off said the LeRobot Dataset Sync module is not installed (heard
 * by a live run's collector, or here while the record panel shows). */
export function useSyncModuleMissing(): boolean {
  useEffect(
    () =>
      subscribe("record-log", ({ payload }) => {
        if (typeof payload === "string" && payload.includes(SYNC_MODULE_MISSING)) queryClient.setQueryData(SYNC_MODULE_MISSING_KEY, true);
      }),
    [],
  );
  return (
    useQuery({
      queryKey: SYNC_MODULE_MISSING_KEY,
      queryFn: () => queryClient.getQueryData<boolean>(SYNC_MODULE_MISSING_KEY) ?? false,
      initialData: () => queryClient.getQueryData<boolean>(SYNC_MODULE_MISSING_KEY) ?? false,
      staleTime: Infinity,
      gcTime: Infinity,
    }).data === true
  );
}

export function collectRunLog(event: EventsCarrying<string>, nickname: string, level: string): void {
  const id = collectorKey(event, nickname);
  const running = collectors.get(id);
  if (running) {
    running.level = level;
    return;
  }
  const c: Collector = {
    queue: [],
    timer: null,
    level,
    flush: () => {
      if (c.timer !== null) window.clearTimeout(c.timer);
      c.timer = null;
      const pending = c.queue;
      c.queue = [];
      if (pending.length) queryClient.setQueryData<string[]>(runLogKey(event, nickname), (current) => mergeLogLines(current ?? [], pending));
    },
    stop: () => undefined,
  };
  const tag = `[${nickname}]`;
  const unsubscribe = subscribe(event, ({ payload }) => {
    const line = typeof payload === "string" ? payload : JSON.stringify(payload);
    if (nickname && !line.includes(tag)) return;
    if (line.includes(SYNC_MODULE_MISSING)) queryClient.setQueryData(SYNC_MODULE_MISSING_KEY, true);
    if (!passesLevel(line, c.level)) return;
    c.queue.push(line);
    if (c.timer === null) c.timer = window.setTimeout(c.flush, 200);
  });
  c.stop = () => {
    unsubscribe();
    c.flush();
    collectors.delete(id);
  };
  collectors.set(id, c);
}

/** The run is over: what has arrived is kept, nothing more is taken in. */
export function stopRunLog(event: string, nickname: string): void {
  collectors.get(collectorKey(event, nickname))?.stop();
}

export function clearRunLog(nickname: string | null | undefined, event: string, client = queryClient): void {
  const c = collectors.get(collectorKey(event, nickname ?? ""));
  if (c) {
    if (c.timer !== null) window.clearTimeout(c.timer);
    c.timer = null;
    c.queue = [];
  }
  client.setQueryData<string[]>(runLogKey(event, nickname), []);
}

export function useRunLog(event: string, nickname: string | null | undefined) {
  const key = runLogKey(event, nickname);
  const lines =
    useQuery({
      queryKey: key,
      queryFn: () => queryClient.getQueryData<string[]>(key) ?? [],
      initialData: () => queryClient.getQueryData<string[]>(key) ?? [],
      staleTime: Infinity,
      gcTime: Infinity,
    }).data ?? NONE;
  const setLines = useCallback(
    (next: string[] | ((current: string[]) => string[])) =>
      queryClient.setQueryData<string[]>(runLogKey(event, nickname), (current) => (typeof next === "function" ? next(current ?? []) : next)),
    [event, nickname],
  );
  return [lines, setLines] as const;
}

// The log session of a calibration card (whether a run has been made, its number, the log tail read
// just before it), kept past the card by robot until the next calibration or a clear of the logs.
export interface CalibrationLogSession {
  active: boolean;
  runCounter: number;
  baseline: string[];
}

const NO_SESSION: CalibrationLogSession = { active: false, runCounter: 0, baseline: [] };
const sessionKey = (robot: string) => ["calibration-log-session", robot] as const;

export function useCalibrationLogSession(robot: string) {
  const key = sessionKey(robot);
  const session =
    useQuery({
      queryKey: key,
      queryFn: () => queryClient.getQueryData<CalibrationLogSession>(key) ?? NO_SESSION,
      initialData: () => queryClient.getQueryData<CalibrationLogSession>(key) ?? NO_SESSION,
      staleTime: Infinity,
      gcTime: Infinity,
    }).data ?? NO_SESSION;
  const update = useCallback(
    (change: (current: CalibrationLogSession) => CalibrationLogSession) =>
      queryClient.setQueryData<CalibrationLogSession>(sessionKey(robot), (current) => change(current ?? NO_SESSION)),
    [robot],
  );
  return [session, update] as const;
}
