"use client";
import { useEffect, useRef, useState, type Dispatch, type SetStateAction } from "react";
import { errorText as callErrorText, isInShell, subscribe } from "@/lib/commands";
import { notify } from "@/lib/notify";
import { queryClient } from "@/lib/queryClient";
import { APP_UPDATE_STATUS_KEY } from "@/lib/stores/appUpdate";
import {
  DESKTOP_SETUP_PROGRESS_KEY,
  LEROBOT_UPDATE_KEY,
  cancelDesktopSetup,
  checkRuntimeSetup,
  plainSetupError,
  runtimeFolderGone,
  startDesktopSetup,
  type SetupProgress,
  type SetupStepEvent,
} from "@/lib/stores/setup";
import { setupWasCancelled } from "./setupWords";

type Progress = SetupProgress | undefined;

/** "task 14 was cancelled" out of "Setup task failed: task 14 was cancelled". */
function cancelledCause(error: string): string {
  return error.replace(/^Setup task failed:\s*/, "");
}

function setupFailureText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") return (error as { message: string }).message;
  return "Setup failed.";
}

/** The clock, ticking each second while a run goes on. */
function useSecondsWhile(running: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!running) return;
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [running]);
  return now;
}

/** The record's log as the page shows it: a failure is its last line, where the eye follows the output. */
function shownLines(p: SetupProgress): string[] {
  const log = p.log ?? [];
  const failed = !p.running && p.error ? (setupWasCancelled(p.error) ? `Setup cancelled: ${cancelledCause(p.error)}` : `Failed: ${plainSetupError(p.error).split("\n")[0]}`) : null;
  return failed && log[log.length - 1] !== failed ? [...log, failed] : log;
}

/** Keeps the back end's step events; each makes the record be read again at once, not at the next poll. */
function useStepEvents(setStepEvents: Dispatch<SetStateAction<SetupStepEvent[]>>) {
  useEffect(() => {
    if (!isInShell()) return;
    return subscribe("setup:progress", ({ payload }) => {
      if (payload && typeof payload.step === "string" && payload.status !== "log") setStepEvents((events) => [...events, payload]);
      void queryClient.invalidateQueries({ queryKey: DESKTOP_SETUP_PROGRESS_KEY });
    });
  }, [setStepEvents]);
}

/** The runtime's setup as this page follows it: the install check, the back end's record and step events, and the run. */
export function useRuntimeSetup(p: Progress) {
  const [ready, setReady] = useState(false);
  const [runtimeRunning, setRuntimeRunning] = useState(false);
  const [runtimeInstalled, setRuntimeInstalled] = useState(false);
  // Set up once, but its folder is gone: said as missing, and repaired.
  const [runtimeGone, setRuntimeGone] = useState(false);
  const [showRuntimeOutput, setShowRuntimeOutput] = useState(false);
  const [errorText, setErrorText] = useState<string | null>(null);
  const [runtimeLines, setRuntimeLines] = useState<string[]>([]);
  const [stepEvents, setStepEvents] = useState<SetupStepEvent[]>([]);
  const recordedComplete = useRef(false);
  const wasRunning = useRef(false);

  const recordAlreadyComplete = () => {
    if (recordedComplete.current) return;
    recordedComplete.current = true;
    setRuntimeInstalled(true);
    setRuntimeLines((lines) => (lines.length === 0 ? ["Setup already complete."] : lines));
  };

  useEffect(() => {
    let cancelled = false;
    (async () => {
      if (!isInShell()) {
        recordAlreadyComplete();
      } else {
        try {
          const check = await checkRuntimeSetup();
          if (!cancelled) {
            setRuntimeInstalled(check.installed);
            setRuntimeGone(runtimeFolderGone(check));
            if (check.installed) recordAlreadyComplete();
          }
        } catch (error) {
          console.error("Setup status check failed:", error);
        }
      }
      if (!cancelled) setReady(true);
    })();
    return () => {
      cancelled = true;
    };
  }, []);

  useStepEvents(setStepEvents);

  useEffect(() => {
    if (!p || !p.action) return;
    setRuntimeRunning(p.running);
    setShowRuntimeOutput(true);
    setRuntimeLines(shownLines(p));
    setErrorText(p.error ?? null);
    if (wasRunning.current && !p.running) {
      void queryClient.invalidateQueries({ queryKey: LEROBOT_UPDATE_KEY });
      void queryClient.invalidateQueries({ queryKey: APP_UPDATE_STATUS_KEY });
      if (!p.error) {
        setRuntimeInstalled(true);
        setRuntimeGone(false);
      }
    }
    wasRunning.current = p.running;
  }, [p]);

  const now = useSecondsWhile(runtimeRunning);

  const startRuntime = async (action: "update" | "repair") => {
    setShowRuntimeOutput(true);
    setRuntimeRunning(true);
    setErrorText(null);
    setRuntimeLines([]);
    setStepEvents([]);
    try {
      await startDesktopSetup(action, runtimeInstalled);
      // A run that ends before the next read still counts as this page's run.
      wasRunning.current = true;
      await queryClient.invalidateQueries({ queryKey: DESKTOP_SETUP_PROGRESS_KEY });
    } catch (error) {
      const text = setupFailureText(error);
      setErrorText(text);
      setRuntimeRunning(false);
      setRuntimeLines((lines) => [...lines, `[${new Date().toLocaleTimeString()}] ${text}`]);
    }
  };

  return { ready, runtimeRunning, runtimeInstalled, runtimeGone, showRuntimeOutput, errorText, runtimeLines, stepEvents, now, startRuntime };
}

/** Ends the running setup operation: nothing is swapped in, the runtime stays as it was. */
export function useCancelRuntime() {
  const [cancelling, setCancelling] = useState(false);
  const cancelRuntime = async () => {
    setCancelling(true);
    try {
      await cancelDesktopSetup();
    } catch (error) {
      notify.error(`Could not cancel the setup: ${callErrorText(error)}`);
    } finally {
      setCancelling(false);
    }
  };
  return { cancelling, cancelRuntime };
}
