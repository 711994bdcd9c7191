export interface BatteryData {
  voltage: number;
  current_a: number;
  remaining_capacity_ah: number;
  max_capacity_ah: number;
  state_of_charge: number;
  max_error: number;
  error: string | null;
}

export const EMPTY_BATTERY: BatteryData = {
  voltage: -1,
  current_a: -1,
  remaining_capacity_ah: -1,
  max_capacity_ah: -1,
  state_of_charge: -1,
  max_error: -1,
  error: null,
};

const known = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v) && v >= 0;
const clamp = (v: number) => Math.max(0, Math.min(100, Math.round(v)));

export function voltagePercent(voltage: number): number {
  return clamp(((voltage - 11.5) / 2.1) * 100);
}

/** The first line of a failed reading's error: the reader's own words; null for a reading. */
export function batteryFailure(b: BatteryData | null | undefined): string | null {
  if (!b || calculateBatteryPercent(b) >= 0) return null;
  const first = (b.error ?? "").trim().split(/\r?\n/)[0]?.trim() ?? "";
  return first === "" ? null : first;
}

export type ChargeState = "charging" | "discharging" | "idle" | "unknown";

export function getBatteryChargeState(b: BatteryData | null | undefined): ChargeState {
  if (!b) return "unknown";
  const anyReading = known(b.voltage) || known(b.state_of_charge) || known(b.remaining_capacity_ah);
  if (!anyReading || typeof b.current_a !== "number" || !Number.isFinite(b.current_a)) return "unknown";
  if (b.current_a > 0.05) return "charging";
  if (b.current_a < -0.05) return "discharging";
  return "idle";
}

export function calculateBatteryPercent(b: BatteryData | null | undefined): number {
  if (!b) return -1;
  const hasVoltage = known(b.voltage);
  if (hasVoltage && b.state_of_charge === 0 && b.voltage > 11.5) return voltagePercent(b.voltage);
  if (hasVoltage && typeof b.max_error === "number" && b.max_error > 80) return voltagePercent(b.voltage);
  if (known(b.state_of_charge)) return clamp(b.state_of_charge);
  if (hasVoltage) return voltagePercent(b.voltage);
  return -1;
}

export function getBatteryLevelStep(percent: number): 0 | 25 | 50 | 75 | 100 {
  if (!Number.isFinite(percent) || percent < 10) return 0;
  if (percent < 25) return 25;
  if (percent < 50) return 50;
  if (percent < 75) return 75;
  return 100;
}

/** Desktop badge colours: above 75 green, from 10 neutral, below 10 red. */
export function getBatteryStatusSurfaceClasses(percent: number): string {
  if (percent > 75) return "bg-green-500/15 text-green-300 border-green-600/50";
  if (percent >= 10) return "bg-slate-700/60 text-slate-100 border-slate-600";
  if (percent >= 0) return "bg-red-500/15 text-red-300 border-red-600/50";
  return "bg-slate-800 text-slate-400 border-slate-700";
}

export function getBatteryTimeEstimate(b: BatteryData | null | undefined): number | null {
  if (!b || typeof b.current_a !== "number" || !Number.isFinite(b.current_a) || Math.abs(b.current_a) < 0.05) return null;
  const state = getBatteryChargeState(b);
  const current = Math.abs(b.current_a);
  if (state === "discharging" && known(b.remaining_capacity_ah)) return b.remaining_capacity_ah / current;
  if (state === "charging" && known(b.remaining_capacity_ah) && known(b.max_capacity_ah) && b.max_capacity_ah >= b.remaining_capacity_ah) {
    return (b.max_capacity_ah - b.remaining_capacity_ah) / current;
  }
  return null;
}

export function formatBatteryTime(hours: number | null): string {
  if (hours === null) return "Calculating";
  const minutes = Math.round(hours * 60);
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  return h > 0 ? `${h}h ${m}m` : `${m}m`;
}

export function isBatteryCharging(b: BatteryData | null | undefined): boolean {
  return getBatteryChargeState(b) === "charging";
}
