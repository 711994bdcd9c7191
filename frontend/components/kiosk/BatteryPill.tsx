"use client";
import { useEffect } from "react";
import { FaBatteryFull, FaBolt } from "react-icons/fa6";
import { BatteryIcon } from "@/components/common/Battery";
import LinkButton from "@/components/LinkButton";
import { calculateBatteryPercent, getBatteryLevelStep, getBatteryStatusSurfaceClasses, isBatteryCharging } from "@/lib/battery";
import type { BatteryData } from "@/lib/records";
import { BATTERY_PENDING, kioskBatteryProblem } from "./kioskBattery";

// Narrower below 640 px (the panel at 200 %), where the bar has room for its states only.
const PILL = "flex min-h-12 items-center gap-2 rounded-xl border px-2 py-2 sm:px-4";
const named = (shown: string, what: string) => (shown ? `${shown}, ${what}` : what);

/**
 * The top bar's battery: its charge, a reader still on its way (no alarm), a runtime not installed
 * yet (the pill leads to the Setup page), or a failed reader in a plain sentence.
 */
export default function BatteryPill({ battery, loaded, failed, onOpen }: { battery: BatteryData | null | undefined; loaded: boolean; failed: boolean; onOpen: () => void }) {
  const percent = calculateBatteryPercent(battery);
  const problem = loaded ? kioskBatteryProblem(battery) : null;
  // The bar is on every page: the reader's own words go to the log once for each failure it tells.
  const detail = problem?.kind === "failed" ? problem.detail : null;
  useEffect(() => {
    if (detail) console.warn("Battery reading failed:", detail);
  }, [detail]);
  if (problem?.kind === "notInstalled") {
    return (
      <LinkButton href="/kiosk/setup" data-testid="battery-not-installed" className={`${PILL} border-amber-500/60`}>
        <FaBatteryFull aria-hidden />
        <span className="flex flex-col text-left">
          <span className="text-amber-300">No runtime </span>
          <span data-testid="battery-cause" className="sr-only max-w-44 text-xs leading-tight text-slate-300 sm:not-sr-only sm:block">
            Set it up on the Setup page
          </span>
        </span>
      </LinkButton>
    );
  }
  // A control's name starts with what it shows, so a voice user can say what is written.
  const shown = !loaded ? (failed ? "Unavailable" : "") : problem?.kind === "pending" ? BATTERY_PENDING : problem?.kind === "failed" ? `Unavailable ${problem.cause.replace(/\.$/, "")}` : percent < 0 ? "Off" : `${percent}%`;
  const surface = loaded && !problem ? getBatteryStatusSurfaceClasses(percent) : "border-slate-700";
  return (
    <button type="button" aria-label={named(shown, "Battery information")} className={`${PILL} ${surface}`} onClick={onOpen}>
      {loaded && problem?.kind === "failed" ? (
        <>
          <FaBatteryFull />
          <span className="flex flex-col text-left">
            <span className="text-red-300">Unavailable </span>
            {/* The cause is in the name and the battery dialog; on a narrow bar only "Unavailable" shows. */}
            <span data-testid="battery-cause" className="sr-only break-words text-xs leading-tight text-slate-300 sm:not-sr-only sm:line-clamp-2 sm:max-w-44 lg:max-w-56">
              {problem.cause}
            </span>
          </span>
        </>
      ) : loaded && problem?.kind === "pending" ? (
        <>
          <FaBatteryFull />
          <span data-testid="battery-pending" className="text-slate-300">
            {BATTERY_PENDING}
          </span>
        </>
      ) : loaded ? (
        <>
          <span className="relative">
            <BatteryIcon step={getBatteryLevelStep(percent)} />
            {isBatteryCharging(battery) && <FaBolt className="absolute -top-2 left-1 text-xs text-yellow-300" />}
          </span>
          <span>{percent < 0 ? "Off" : `${percent}%`}</span>
        </>
      ) : (
        <>
          <FaBatteryFull />
          {failed ? <span className="text-red-300">Unavailable</span> : <span className="shimmer inline-block h-4 w-10 rounded" />}
        </>
      )}
    </button>
  );
}
