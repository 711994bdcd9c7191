"use client";
import { useEffect, useRef } from "react";
import { FaTriangleExclamation } from "react-icons/fa6";
import LinkButton from "@/components/LinkButton";
import type { RunKind } from "@/lib/generated/commands";
import { dismissRunEnd } from "@/lib/keptRunEnd";
import type { RunEnd } from "@/lib/runEnd";
import { RUNTIME_FOLDER_MISSING_TEXT, holdRuntimeRecheck, runtimeFolderGone, useRuntimeInstalled } from "@/lib/stores/setup";

/** True only when the check answered that the runtime is not installed. */
export function useRuntimeMissing(): boolean {
  return useRuntimeInstalled().data?.installed === false;
}

/** True when the runtime was set up but its folder is gone: a repair sets it up again. */
function useRuntimeFolderGone(): boolean {
  return runtimeFolderGone(useRuntimeInstalled().data);
}

/** The top bar's chip while no runtime is installed. */
export function RuntimeMissingChip() {
  const missing = useRuntimeMissing();
  const gone = useRuntimeFolderGone();
  if (!missing) return null;
  return (
    <LinkButton
      href="/desktop/setup"
      tooltip={gone ? "The lerobot-pelmor runtime folder is missing. Open Desktop Setup to repair it." : "The lerobot-pelmor runtime is not installed. Open Desktop Setup to install it."}
      className="flex items-center gap-2 rounded-lg border border-red-500/60 bg-red-500/15 px-3 py-1.5 text-xs font-semibold text-red-200"
    >
      <FaTriangleExclamation /> {gone ? "Runtime missing" : "Runtime not installed"}
    </LinkButton>
  );
}

/** The workspace's note while no runtime is installed: runs cannot start until it is set up. */
export function RuntimeMissingNotice() {
  const missing = useRuntimeMissing();
  const gone = useRuntimeFolderGone();
  if (!missing) return null;
  return (
    <div role="alert" data-testid="runtime-missing" className="mb-6 flex flex-wrap items-center justify-between gap-3 rounded-xl border border-red-500/50 bg-red-500/10 p-4">
      <div className="flex items-start gap-3">
        <FaTriangleExclamation className="mt-1 shrink-0 text-red-300" />
        <div>
          <p className="font-semibold text-red-100">{gone ? "The lerobot-pelmor runtime is missing: its folder is gone." : "The lerobot-pelmor runtime is not installed."}</p>
          <p className="text-sm text-red-100">
            {gone ? "Teleoperation, recording, replay and rollout cannot start until it is repaired. Open Desktop Setup and choose Repair runtime." : "Teleoperation, recording, replay and rollout cannot start until it is set up."}
          </p>
        </div>
      </div>
      <LinkButton href="/desktop/setup" className="rounded-lg bg-orange-700 px-4 py-2 text-sm font-semibold text-white hover:bg-orange-800">
        Open Desktop Setup
      </LinkButton>
    </div>
  );
}

export const RUNTIME_MISSING_START_TEXT = "The lerobot-pelmor runtime is not installed, so this run cannot start. Install it from Desktop Setup.";

/** Beside a disabled start button: why it is disabled, and the way to the setup page. */
export function RuntimeMissingStartNote({ className = "" }: { className?: string }) {
  const missing = useRuntimeMissing();
  const gone = useRuntimeFolderGone();
  if (!missing) return null;
  return (
    <div data-testid="runtime-missing-start" className={`flex flex-wrap items-center justify-between gap-3 rounded-lg border border-red-500/50 bg-red-950 p-3 ${className}`}>
      <p className="text-sm text-red-100">{gone ? RUNTIME_FOLDER_MISSING_TEXT : RUNTIME_MISSING_START_TEXT}</p>
      <LinkButton href="/desktop/setup" className="rounded-lg bg-orange-700 px-3 py-1.5 text-sm font-semibold text-white hover:bg-orange-800">
        Open Desktop Setup
      </LinkButton>
    </div>
  );
}

/** A run's kept end as its panel shows it: a start that found no runtime is not told again while the
 * panel's own note says the runtime is missing. */
export function shownEndText(end: RunEnd | null | undefined, runtimeMissing: boolean): string | undefined {
  if (end?.notStarted && runtimeMissing) return undefined;
  return end?.text;
}

/** Where a kept end leads on: the Setup page for a start that found no runtime. */
export function endSetup(end: RunEnd | null | undefined): string | undefined {
  return end?.notStarted ? "/desktop/setup" : undefined;
}

/**
 * A run panel's start refused for a missing runtime: while it shows, the runtime's return is looked
 * for at the quick pace; once the check finds the runtime back, the refusal is over and goes, with the
 * banner (here and in the back end's kept end, so a page opened later does not bring it back).
 */
export function useRefusalGoesWithRuntime(end: RunEnd | null | undefined, nickname: string | null | undefined, kind: RunKind): void {
  const refused = end?.notStarted === true;
  const installed = useRuntimeInstalled().data?.installed;
  useEffect(() => (refused ? holdRuntimeRecheck() : undefined), [refused]);
  const seenMissing = useRef(false);
  useEffect(() => {
    if (!refused) {
      seenMissing.current = false;
      return;
    }
    if (installed === false) seenMissing.current = true;
    else if (installed === true && seenMissing.current) {
      seenMissing.current = false;
      dismissRunEnd(nickname ?? "", kind);
    }
  }, [refused, installed, nickname, kind]);
}
