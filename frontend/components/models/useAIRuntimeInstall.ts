"use client";
import { useCallback, useEffect, useState } from "react";
import { openPath, subscribe } from "@/lib/commands";
import { notify } from "@/lib/notify";
import { formatSetupInvokeError, useDesktopExtrasStatus, useGetLerobotPelmorDir, useInstallDesktopExtras, useRuntimeInstalled, type SetupStepEvent } from "@/lib/stores/setup";

export type StepStatus = "pending" | "started" | "success" | "error" | "skipped";

function stamp(text: string): string {
  return `[${new Date().toLocaleTimeString()}] ${text}`;
}

function stepStatusOf(payload: SetupStepEvent, message: string): StepStatus {
  if (payload.status === "success" && message.startsWith("Checksum verification skipped")) return "skipped";
  return payload.status === "started" || payload.status === "success" || payload.status === "error" ? payload.status : "pending";
}

/** The install panel's record: the steps and lines the setup events report. */
function useInstallRecord() {
  const [panel, setPanel] = useState(false);
  const [log, setLog] = useState<string[]>([]);
  const [steps, setSteps] = useState<Record<string, StepStatus>>({});
  const [installError, setInstallError] = useState<string | null>(null);
  // A finished install passed over every step it did not report (the runtime was already there).
  const [finished, setFinished] = useState(false);

  const onProgress = useCallback((payload: SetupStepEvent | undefined) => {
    if (!payload) return;
    const message = typeof payload.message === "string" ? payload.message : "";
    if (payload.status === "log") {
      if (message) setLog((l) => [...l, stamp(message)]);
      return;
    }
    const status = stepStatusOf(payload, message);
    const step = payload.step;
    if (step) setSteps((s) => ({ ...s, [step]: status }));
    if (message) setLog((l) => [...l, stamp(message)]);
  }, []);

  useEffect(() => {
    const offs = (["setup:progress", "setup:desktop-extras-progress"] as const).map((name) => subscribe(name, (evt) => onProgress(evt.payload)));
    return () => offs.forEach((off) => off());
  }, [onProgress]);

  const hide = () => {
    setPanel(false);
    setLog([]);
    setSteps({});
    setInstallError(null);
  };

  return { panel, setPanel, log, setLog, steps, setSteps, installError, setInstallError, finished, setFinished, hide };
}

/** The AI runtime's state as the card shows it, and its install, log copy and modules folder. */
export function useAIRuntimeInstall() {
  const extras = useDesktopExtrasStatus();
  const runtimeDir = useGetLerobotPelmorDir();
  const install = useInstallDesktopExtras();
  // The base runtime's check is the one every page shares: read again when an operation ends.
  const base = useRuntimeInstalled();
  const baseInstalled = base.data?.installed !== false;
  const basePending = base.isPending;
  const baseError = base.isError ? "The base runtime status could not be checked." : null;
  const record = useInstallRecord();
  const { log, setLog } = record;

  const missing = extras.data?.missing ?? [];
  const baseMissing = !baseInstalled || missing.some((m) => m.includes("modules/lerobot-pelmor") || m.includes(".venv"));
  const checking = basePending || extras.isPending;
  const failed = baseError !== null || extras.isError;
  const installed = !baseMissing && extras.data?.installed === true;
  const extrasErrorText = extras.isError ? formatSetupInvokeError(extras.error) : null;

  const runInstall = async () => {
    record.setPanel(true);
    record.setInstallError(null);
    record.setFinished(false);
    record.setSteps(installed || !baseMissing ? { check: "success" } : {});
    setLog([stamp("Starting AI runtime installation.")]);
    try {
      await install.mutateAsync();
      await extras.refetch();
      record.setFinished(true);
      setLog((l) => [...l, stamp("AI runtime installation and verification completed.")]);
      notify.success("AI runtime modules installed.");
    } catch (error) {
      const text = formatSetupInvokeError(error) || "Failed to install AI runtime modules.";
      console.error("AI runtime installation failed:", error);
      record.setInstallError(text);
      setLog((l) => [...l, stamp("Installation failed:"), text]);
      notify.error(text);
    }
  };

  const copyLog = async () => {
    const lines = [...log];
    if (extrasErrorText) lines.push("Runtime status error:", extrasErrorText);
    try {
      await navigator.clipboard.writeText(lines.join("\n"));
      notify.success("AI runtime log copied.");
    } catch (error) {
      notify.error(`Failed to copy AI runtime log: ${formatSetupInvokeError(error)}`);
    }
  };

  const openModules = async () => {
    if (!runtimeDir.data) {
      notify.error("Modules folder is not available yet.");
      return;
    }
    try {
      await openPath(runtimeDir.data);
    } catch {
      notify.error("Failed to open modules folder.");
    }
  };

  return { ...record, basePending, baseError, missing, baseMissing, checking, failed, installed, installing: install.isPending, extrasErrorText, runInstall, copyLog, openModules };
}
