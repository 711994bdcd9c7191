"use client";
import type { ReactNode } from "react";
import LinkButton from "@/components/LinkButton";
import AnsiLine from "@/components/common/AnsiLine";
import { useAIRuntimeInstall } from "./useAIRuntimeInstall";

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

type Runtime = ReturnType<typeof useAIRuntimeInstall>;

function runtimeMessage(rt: Runtime): string {
  if (rt.checking) return "Checking the AI runtime...";
  if (rt.failed) return "The AI runtime status needs attention.";
  if (rt.installed) return "The AI runtime is installed and ready to use.";
  return !rt.baseMissing ? "The AI runtime modules need to be installed." : "The robot runtime and AI modules need to be installed. Both will be set up together.";
}

function InstallDetails({ rt }: { rt: Runtime }) {
  const { missing, log, extrasErrorText } = rt;
  if (!(missing.length > 0 || log.length > 0 || rt.installError || extrasErrorText)) return null;
  return (
    <div className="mt-3 rounded bg-slate-900 p-2 text-xs text-slate-300">
      <p className="font-semibold">{rt.installing ? "Running" : "Details"}</p>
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
  );
}

function InstallPanel({ rt }: { rt: Runtime }) {
  const { steps } = rt;
  // A step the install went past without a word was not needed (the runtime was already there).
  const lastReported = INSTALL_STEPS.reduce((last, [id], i) => (steps[id] ? i : last), -1);
  return (
    <div className="mt-4 rounded-lg border border-slate-700 p-3">
      <div className="flex items-center justify-between">
        <p className="font-semibold">Installation steps</p>
        <div className="flex gap-2">
          {rt.log.length > 0 && (
            <button type="button" className="rounded bg-slate-700 px-2 py-1 text-xs" onClick={() => void rt.copyLog()}>
              Copy log
            </button>
          )}
          <button type="button" className="rounded bg-slate-700 px-2 py-1 text-xs" disabled={rt.installing} onClick={rt.hide}>
            Hide
          </button>
        </div>
      </div>
      <ol className="mt-2 space-y-1 text-sm">
        {INSTALL_STEPS.map(([id, label], i) => (
          <li key={id} className="flex justify-between">
            <span>{`${i + 1}. ${label}`}</span>
            <span className="text-slate-400" data-step-state={id}>
              {steps[id] ?? (rt.finished || i < lastReported ? "skipped" : "pending")}
            </span>
          </li>
        ))}
      </ol>
      <InstallDetails rt={rt} />
    </div>
  );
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
  const rt = useAIRuntimeInstall();
  const { checking, failed, installed, installing } = rt;

  if (children && installed && !checking && !failed) return <>{children}</>;

  const badge = checking ? "Checking" : failed ? "Needs attention" : installed ? "Installed" : "Setup required";
  const offerInstall = showInstallButton && !checking && !failed && (!installOnlyWhenMissing || !installed);

  return (
    <section className="rounded-2xl border border-slate-700 bg-slate-850 p-5" data-testid="ai-runtime-card">
      <p className="text-xs uppercase text-slate-400">Setup required</p>
      <div className="flex items-center justify-between gap-2">
        <h2 className="text-xl font-semibold">{title}</h2>
        <span data-testid="ai-runtime-badge" className="rounded-full border border-current px-3 py-1 text-xs font-semibold text-slate-300">
          {badge}
        </span>
      </div>
      <p className="mt-2 text-sm text-slate-400">{runtimeMessage(rt)}</p>
      <div className="mt-3 flex flex-wrap gap-2">
        {offerInstall && (
          <button type="button" className="rounded bg-orange-700 text-white hover:bg-orange-800 px-4 py-2 text-sm font-semibold" disabled={installing || rt.basePending} onClick={() => void rt.runInstall()}>
            {installing ? "Installing AI runtime..." : installed ? "Reinstall AI runtime" : "Install AI runtime"}
          </button>
        )}
        {showSettingsButton && rt.baseMissing && <LinkButton href="/desktop/settings">Open settings</LinkButton>}
        {showModulesButton && installed && (
          <button type="button" className="rounded bg-slate-700 px-4 py-2 text-sm" onClick={() => void rt.openModules()}>
            Open modules
          </button>
        )}
      </div>
      {rt.panel && <InstallPanel rt={rt} />}
      {rt.baseError && <p className="mt-3 text-sm text-red-400">{rt.baseError}</p>}
      {rt.installError && <p className="mt-3 text-sm text-red-400">{rt.installError}</p>}
    </section>
  );
}
