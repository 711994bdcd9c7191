"use client";
import { useEffect, useRef, useState } from "react";
import { isInShell, subscribe } from "@/lib/commands";
import { KIOSK_UPDATE_PROGRESS_KEY, KIOSK_UPDATE_STATUS_KEY, startKioskSetup, useKioskUpdateProgress } from "@/lib/kioskUpdate";
import { queryClient } from "@/lib/queryClient";
import { startFailureText } from "./kioskSetupRules";

export type Action = "app" | "modules";

type ProgressRecord = { running: boolean; action?: string | null; step?: string | null; percent?: number; stepStartedAt?: number | null; log?: string[]; error?: string | null };

// The run of an update: which one runs, its output lines and how it ended, as the back end's record says.
export function useKioskSetupRun() {
  const progress = useKioskUpdateProgress();
  const [running, setRunning] = useState(false);
  const [runningAction, setRunningAction] = useState<Action | null>(null);
  const [expandedAction, setExpandedAction] = useState<Action | null>(null);
  const [errorText, setErrorText] = useState<string | null>(null);
  const [lines, setLines] = useState<string[]>([]);
  const tracked = useRef<Action | null>(null);
  const lastRunning = useRef(false);
  const [now, setNow] = useState(() => Date.now());

  const record = progress.data as ProgressRecord | undefined;

  // The record is the authority: it decides what runs, what is shown and the outcome.
  useEffect(() => {
    if (!record || !record.action) return;
    const action = record.action as Action;
    tracked.current = record.running ? action : null;
    setRunningAction(record.running ? action : null);
    setExpandedAction(action);
    setRunning(record.running);
    setLines(record.log ?? []);
    setErrorText(record.error ?? null);
    if (lastRunning.current && !record.running) void queryClient.invalidateQueries({ queryKey: KIOSK_UPDATE_STATUS_KEY });
    lastRunning.current = record.running;
  }, [record]);

  // Live output lines between two reads of the record; any step event reads it again at once.
  useEffect(() => {
    if (!isInShell()) return;
    return subscribe("kiosk:setup-progress", ({ payload }) => {
      if (!tracked.current) return;
      if (payload?.status === "log") {
        const message = payload.message ?? "";
        if (message) setLines((old) => [...old, message]);
        return;
      }
      void queryClient.invalidateQueries({ queryKey: KIOSK_UPDATE_PROGRESS_KEY });
      if (payload?.status === "error") {
        setErrorText(payload.message ? payload.message : "Kiosk update failed.");
        setRunning(false);
        setRunningAction(null);
        tracked.current = null;
      }
    });
  }, []);

  useEffect(() => {
    if (!running) return;
    const t = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(t);
  }, [running]);

  const start = async (action: Action) => {
    tracked.current = action;
    setRunningAction(action);
    setExpandedAction(action);
    setRunning(true);
    setErrorText(null);
    setLines([]);
    try {
      await startKioskSetup(action);
      // A run that ends before the next read still counts as this page's run.
      lastRunning.current = true;
      await queryClient.invalidateQueries({ queryKey: KIOSK_UPDATE_PROGRESS_KEY });
    } catch (error) {
      const text = startFailureText(error, action);
      setErrorText(text);
      setLines((old) => [...old, text]);
      setRunning(false);
      setRunningAction(null);
      tracked.current = null;
    }
  };

  return { record, running, runningAction, expandedAction, errorText, lines, now, start };
}
