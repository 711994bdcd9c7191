"use client";
import { useCallback, useEffect, useState, type ReactNode } from "react";
import LinkButton from "@/components/LinkButton";
import AnsiLine from "@/components/common/AnsiLine";
import { openPath, subscribe } from "@/lib/commands";
import { notify } from "@/lib/notify";
import { formatSetupInvokeError, useDesktopExtrasStatus, useGetLerobotPelmorDir, useInstallDesktopExtras, useRuntimeInstalled, type SetupStepEvent } from "@/lib/stores/setup";

export const INSTALL_STEPS = [
  ["check", "Verify runtime"],
  ["download", "Download runtime"],
  ["verify", "Verify archive"],
  ["extract", "Extract modules"],
  ["uv", "Prepare uv runtime"],
  ["venv", "Create environment"],
  ["deps", "Install Tandrell packages"],
  ["post-install", "Configure desktop runtime"],
  ["xvla", "Verify AI bindings"],
  ["complete", "Finalize setup"],
] as const;

type StepStatus = "pending" | "started" | "success" | "error" | "skipped";

function stamp(text: string): string {
  return `[${new Date().toLocaleTimeString()}] ${text}`;
}

export default function AIRuntimeCard({
  children,
  title = "AI Runtime",
  showInstallButton = true,
  installOnlyWhenMissing = false,
  showModulesButton = true,
  showSettingsButton = true,
}: {
  children?: ReactNode;
  title?: string;
  showInstallButton?: boolean;
  installOnlyWhenMissing?: boolean;
  showModulesButton?: boolean;
  showSettingsButton?: boolean;
}) {
  const extras = useDesktopExtrasStatus();
  const runtimeDir = useGetLerobotPelmorDir();
  const install = useInstallDesktopExtras();
  // The base runtime's check is the one every page shares: read again when an operation ends.
  const base = useRuntimeInstalled();
  const baseInstalled = base.data?.installed !== false;
  const basePending = base.isPending;
  const baseError = base.isError ? "The base runtime status could not be checked." : null;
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
    const status: StepStatus =
      payload.status === "success" && message.startsWith("Checksum verification skipped")
        ? "skipped"
        : payload.status === "started" || payload.status === "success" || payload.status === "error"
          ? payload.status
          : "pending";
    const step = payload.step;
    if (step) setSteps((s) => ({ ...s, [step]: status }));
    if (message) setLog((l) => [...l, stamp(message)]);
  }, []);

  useEffect(() => {
    const offs = (["setup:progress", "setup:desktop-extras-progress"] as const).map((name) => subscribe(name, (evt) => onProgress(evt.payload)));
    return () => offs.forEach((off) => off());
  }, [onProgress]);

  // A step the install went past without a word was not needed (the runtime was already there).
  const lastReported = INSTALL_STEPS.reduce((last, [id], i) => (steps[id] ? i : last), -1);
  const missing = extras.data?.missing ?? [];
  const baseMissing = !baseInstalled || missing.some((m) => m.includes("modules/lerobot-pelmor") || m.includes(".venv"));
  const checking = basePending || extras.isPending;
  const failed = baseError !== null || extras.isError;
  const installed = !baseMissing && extras.data?.installed === true;
  const installing = install.isPending;
  const extrasErrorText = extras.isError ? formatSetupInvokeError(extras.error) : null;

  if (children && installed && !checking && !failed) return <>{children}</>;

  const badge = checking ? "Checking" : failed ? "Needs attention" : installed ? "Installed" : "Setup required";
  const message = checking
    ? "Checking the AI runtime..."
    : failed
      ? "The AI runtime status needs attention."
      : installed
        ? "The AI runtime is installed and ready to use."
        : !baseMissing
          ? "The AI runtime modules need to be installed."
          : "The robot runtime and AI modules need to be installed. Both will be set up together.";
  const offerInstall = showInstallButton && !checking && !failed && (!installOnlyWhenMissing || !installed);

  const runInstall = async () => {
    setPanel(true);
    setLog([]);
    setInstallError(null);
    setFinished(false);
    setSteps(installed || !baseMissing ? { check: "success" } : {});
    setLog([stamp("Starting AI runtime installation.")]);
    try {
      await install.mutateAsync();
      await extras.refetch();
      setFinished(true);
      setLog((l) => [...l, stamp("AI runtime installation and verification completed.")]);
      notify.success("AI runtime modules installed.");
    } catch (error) {
      const text = formatSetupInvokeError(error) || "Failed to install AI runtime modules.";
      console.error("AI runtime installation failed:", error);
      setInstallError(text);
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

  return (
    <section className="rounded-2xl border border-slate-700 bg-slate-850 p-5" data-testid="ai-runtime-card">
      <p className="text-xs uppercase text-slate-400">Setup required</p>
      <div className="flex items-center justify-between gap-2">
        <h2 className="text-xl font-semibold">{title}</h2>
        <span data-testid="ai-runtime-badge" className="rounded-full border border-current px-3 py-1 text-xs font-semibold text-slate-300">
          {badge}
        </span>
      </div>
      <p className="mt-2 text-sm text-slate-400">{message}</p>
      <div className="mt-3 flex flex-wrap gap-2">
        {offerInstall && (
          <button type="button" className="rounded bg-orange-700 text-white hover:bg-orange-800 px-4 py-2 text-sm font-semibold" disabled={installing || basePending} onClick={() => void runInstall()}>
            {installing ? "Installing AI runtime..." : installed ? "Reinstall AI runtime" : "Install AI runtime"}
          </button>
        )}
        {showSettingsButton && baseMissing && <LinkButton href="/desktop/settings">Open settings</LinkButton>}
        {showModulesButton && installed && (
          <button type="button" className="rounded bg-slate-700 px-4 py-2 text-sm" onClick={() => void openModules()}>
            Open modules
          </button>
        )}
      </div>
      {panel && (
        <div className="mt-4 rounded-lg border border-slate-700 p-3">
          <div className="flex items-center justify-between">
            <p className="font-semibold">Installation steps</p>
            <div className="flex gap-2">
              {log.length > 0 && (
                <button type="button" className="rounded bg-slate-700 px-2 py-1 text-xs" onClick={() => void copyLog()}>
                  Copy log
                </button>
              )}
              <button
                type="button"
                className="rounded bg-slate-700 px-2 py-1 text-xs"
                disabled={installing}
                onClick={() => {
                  setPanel(false);
                  setLog([]);
                  setSteps({});
                  setInstallError(null);
                }}
              >
                Hide
              </button>
            </div>
          </div>
          <ol className="mt-2 space-y-1 text-sm">
            {INSTALL_STEPS.map(([id, label], i) => (
              <li key={id} className="flex justify-between">
                <span>{`${i + 1}. ${label}`}</span>
                <span className="text-slate-400" data-step-state={id}>
                  {steps[id] ?? (finished || i < lastReported ? "skipped" : "pending")}
                </span>
              </li>
            ))}
          </ol>
          {(missing.length > 0 || log.length > 0 || installError || extrasErrorText) && (
            <div className="mt-3 rounded bg-slate-900 p-2 text-xs text-slate-300">
              <p className="font-semibold">{installing ? "Running" : "Details"}</p>
              {missing.length > 0 && <p>{`Missing: ${missing.join(", ")}`}</p>}
              {log.map((line, i) => (
                <p key={i} className="whitespace-pre-wrap">
                  <AnsiLine line={line} />
                </p>
              ))}
              {extrasErrorText && (
                <>
                  <p>Runtime status error:</p>
                  <p className="whitespace-pre-wrap">{extrasErrorText}</p>
                </>
              )}
            </div>
          )}
        </div>
      )}
      {baseError && <p className="mt-3 text-sm text-red-400">{baseError}</p>}
      {installError && <p className="mt-3 text-sm text-red-400">{installError}</p>}
    </section>
  );
}
