"use client";
import { isolated } from "@/lib/outsideText";
import { useRef, useState } from "react";
import { createPortal } from "react-dom";
import { FaBatteryEmpty, FaBatteryFull, FaBatteryHalf, FaBatteryQuarter, FaBatteryThreeQuarters, FaBolt, FaXmark } from "react-icons/fa6";
import {
  batteryFailure,
  calculateBatteryPercent,
  formatBatteryTime,
  getBatteryChargeState,
  getBatteryLevelStep,
  getBatteryStatusSurfaceClasses,
  getBatteryTimeEstimate,
  type BatteryData,
} from "@/lib/battery";
import { useDialogFocus } from "./useDialogFocus";

export function BatteryIcon({ step, className }: { step: number; className?: string }) {
  const Icon = step >= 100 ? FaBatteryFull : step >= 75 ? FaBatteryThreeQuarters : step >= 50 ? FaBatteryHalf : step >= 25 ? FaBatteryQuarter : FaBatteryEmpty;
  return <Icon className={className} />;
}

const fmt = (v: number | null | undefined, unit: string, decimals = 2) =>
  typeof v === "number" && Number.isFinite(v) && v >= 0 ? `${v.toFixed(decimals)} ${unit}` : "Unavailable";

/** The gauge's capacity figures under the tiles. */
function BatteryCapacity({ battery }: { battery: BatteryData | null | undefined }) {
  return (
    <dl className="mt-4 space-y-1 text-sm">
      {[
        ["Remaining capacity", fmt(battery?.remaining_capacity_ah, "Ah")],
        ["Full capacity", fmt(battery?.max_capacity_ah, "Ah")],
        ["Gauge state of charge", fmt(battery?.state_of_charge, "%", 0)],
        [
          "Gauge uncertainty",
          typeof battery?.max_error === "number" && Number.isFinite(battery.max_error) && battery.max_error >= 0
            ? `+/-${battery.max_error.toFixed(0)}%`
            : "Unavailable",
        ],
      ].map(([k, v]) => (
        <div key={k} className="flex justify-between">
          <dt className="text-slate-400">{k}</dt>
          <dd>{v}</dd>
        </div>
      ))}
    </dl>
  );
}

export function BatteryModal({
  battery,
  open,
  onClose,
  title = "Battery",
  subtitle = "Live power and capacity information",
}: {
  battery: BatteryData | null | undefined;
  open: boolean;
  onClose: () => void;
  title?: string;
  subtitle?: string;
}) {
  const dialog = useRef<HTMLDivElement>(null);
  useDialogFocus(open, dialog, onClose);
  if (!open || typeof document === "undefined") return null;
  const percent = calculateBatteryPercent(battery);
  const state = getBatteryChargeState(battery);
  const estimate = getBatteryTimeEstimate(battery);
  // A failed reading has no estimate to wait for.
  const failure = batteryFailure(battery);
  const current = battery?.current_a;
  const currentText =
    state === "unknown" || typeof current !== "number" || !Number.isFinite(current) ? "Unavailable" : `${current > 0 ? "+" : ""}${current.toFixed(2)} A`;
  const power =
    battery && typeof battery.voltage === "number" && battery.voltage >= 0 && typeof current === "number" && Number.isFinite(current)
      ? Math.abs(battery.voltage * current)
      : null;
  const stateLabel = { charging: "Charging", discharging: "On battery", idle: "Idle", unknown: "Unavailable" }[state];
  const timeTitle = state === "charging" ? "Until full" : state === "discharging" ? "Time left" : "Time estimate";
  const tiles: [string, string][] = [
    ["Voltage", fmt(battery?.voltage, "V")],
    ["Current", currentText],
    [timeTitle, failure ? "Unavailable" : formatBatteryTime(estimate)],
    ["Power", fmt(power, "W")],
  ];
  return createPortal(
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/60 p-4" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div ref={dialog} role="dialog" aria-modal="true" aria-label={title} tabIndex={-1} className="w-full max-w-lg rounded-2xl border border-slate-700 bg-slate-850 p-6 outline-none">
        <div className="mb-4 flex items-start justify-between">
          <div>
            <h2 className="text-xl font-bold">{title}</h2>
            <p className="text-sm text-slate-400">{subtitle}</p>
          </div>
          <button type="button" aria-label="Close battery information" className="-m-2 flex h-11 w-11 shrink-0 items-center justify-center" onClick={onClose}>
            <FaXmark />
          </button>
        </div>
        {battery?.error && (
          <p className="mb-3 rounded-lg bg-amber-500/15 p-2 text-sm text-amber-300" data-testid="battery-error">
            {failure ? <>Unavailable: {isolated(failure)}</> : isolated(battery.error)}
          </p>
        )}
        <div className="mb-4">
          <div className="flex justify-between text-sm">
            <span>Charge level</span>
            <span>{percent >= 0 ? `${percent}%` : "--"}</span>
          </div>
          <p className="text-xs text-slate-400">{stateLabel}</p>
          <div className="mt-1 h-2 rounded bg-slate-700">
            <div className="h-2 rounded bg-green-500" style={{ width: `${Math.max(0, percent)}%` }} />
          </div>
        </div>
        <div className="grid grid-cols-2 gap-2">
          {tiles.map(([k, v]) => (
            <div key={k} className="rounded-lg bg-slate-800 p-3">
              <p className="text-xs text-slate-400">{k}</p>
              <p className="font-semibold">{v}</p>
            </div>
          ))}
        </div>
        <BatteryCapacity battery={battery} />
      </div>
    </div>,
    document.body,
  );
}

export function BatteryBadge({ battery, robotName = "Robot", variant = "badge" }: { battery: BatteryData | null | undefined; robotName?: string; variant?: "badge" | "navbar" }) {
  const [open, setOpen] = useState(false);
  const percent = calculateBatteryPercent(battery);
  const hasError = !!(battery?.error && battery.error.trim());
  const available = percent >= 0 || hasError;
  const text = percent >= 0 ? `${percent}%` : "--";
  return (
    <>
      <button
        type="button"
        disabled={!available}
        aria-label={available ? `View ${robotName} battery information` : `${robotName} battery information unavailable`}
        title={available ? "View battery details" : "Battery telemetry unavailable"}
        className={`flex items-center gap-1 rounded-full border px-2 py-0.5 text-xs ${getBatteryStatusSurfaceClasses(percent)}`}
        onClick={() => setOpen(true)}
      >
        <BatteryIcon step={getBatteryLevelStep(percent)} />
        {getBatteryChargeState(battery) === "charging" && <FaBolt className="text-yellow-300" />}
        {variant === "navbar" ? `Battery ${text}` : text}
      </button>
      <BatteryModal battery={battery} open={open} onClose={() => setOpen(false)} title={`${robotName} battery`} subtitle="Live telemetry from the robot over your LAN" />
    </>
  );
}
