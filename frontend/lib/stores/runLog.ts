"use client";
import { useQuery } from "@tanstack/react-query";
import { useCallback } from "react";
import { queryClient } from "../queryClient";

// The lines of the last run of each kind (by its log event) per robot, kept past the panel that
// showed them, until a new run of that kind starts or the user clears them.
const runLogKey = (event: string, nickname: string | null | undefined) => ["run-log", event, nickname ?? ""] as const;
const NONE: string[] = [];

export function clearRunLog(nickname: string | null | undefined, event: string, client = queryClient): void {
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
