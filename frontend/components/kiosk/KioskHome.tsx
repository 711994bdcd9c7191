"use client";
import { useEffect } from "react";
import { FaBolt, FaTemperatureHalf, FaWifi } from "react-icons/fa6";
import { BatteryIcon } from "@/components/common/Battery";
import LinkButton from "@/components/LinkButton";
import { calculateBatteryPercent, getBatteryLevelStep, isBatteryCharging } from "@/lib/battery";
import { BATTERY_PENDING, kioskBatteryProblem } from "./kioskBattery";
import { getKioskCloudPairingStatus } from "@/lib/kioskEnvironment";
import { hasLoadedSystemInfo, ipAddressText, useGetSystemInfo, useSystemInfoError } from "@/lib/stores/systemInfo";

export const KIOSK_ROBOT_NICKNAME = "tandrell";

export function kioskBatteryColour(percent: number, loading: boolean): string {
  if (loading) return "text-white";
  if (percent > 75) return "text-green-400";
  if (percent >= 10) return "text-white";
  if (percent >= 0) return "text-red-400";
  return "text-white";
}

export function batteryGrade(percent: number): string | null {
  if (percent < 0) return null;
  if (percent > 50) return "Good";
  if (percent > 20) return "Low";
  return "Critical";
}

function Tile({ label, children, icon }: { label: string; children: React.ReactNode; icon: React.ReactNode }) {
  return (
    <div className="flex-1 rounded-2xl border border-slate-700 bg-slate-800 p-5" data-tile={label}>
      <p className="flex items-center gap-2 text-sm text-slate-400">
        {icon} {label}
      </p>
      <div className="mt-2 text-2xl font-bold">{children}</div>
    </div>
  );
}

export default function KioskHome() {
  const { data: info } = useGetSystemInfo();
  const loaded = hasLoadedSystemInfo(info);
  const infoError = useSystemInfoError();
  const percent = calculateBatteryPercent(info?.batteryData);
  const grade = batteryGrade(percent);
  const colour = kioskBatteryColour(percent, !loaded);
  // A reader that failed is not a battery that is off; one still on its way is no failure.
  const problem = kioskBatteryProblem(info?.batteryData);

  useEffect(() => {
    getKioskCloudPairingStatus().catch((error) => console.error("Failed to get cloud pairing info:", error));
  }, []);

  // A failed read says so (the frame retries every 10 s); only a read still on its way shimmers.
  const placeholder =
    infoError !== null ? (
      <span className="block" role="alert" data-testid="tile-error">
        <span className="text-red-300">Unavailable</span>
        <span className="mt-1 block break-words text-sm font-normal text-slate-300">{infoError}</span>
      </span>
    ) : (
      <span className="shimmer inline-block h-7 w-24 rounded" />
    );
  return (
    <div className="p-3 sm:p-6">
      <section className="rounded-3xl border border-slate-700 bg-slate-850 p-4 sm:p-6">
        {/* On a narrow panel (200 %) the robot's type goes below the greeting rather than past the card's edge. */}
        <div className="flex flex-wrap items-start justify-between gap-x-4 gap-y-2">
          <div className="min-w-0">
            <h1 className="text-3xl font-bold">Welcome back!</h1>
            <p className="text-slate-400">{`Here's what's happening with ${KIOSK_ROBOT_NICKNAME} today.`}</p>
          </div>
          <div className="sm:text-right">
            <p className="text-xs text-slate-400">Robot Type</p>
            <p className="font-semibold">Tandrell</p>
          </div>
        </div>
        <div className="mt-6 flex flex-col gap-4 md:flex-row">
          <Tile
            label="Battery Life"
            icon={
              <span className={`relative ${colour}`}>
                <BatteryIcon step={getBatteryLevelStep(percent)} />
                {isBatteryCharging(info?.batteryData) && <FaBolt className="absolute -top-2 left-1 text-xs text-yellow-300" />}
              </span>
            }
          >
            {loaded && problem?.kind === "notInstalled" ? (
              <span className="block" data-testid="tile-battery-not-installed">
                <span className="block text-xl text-amber-300">{problem.text}</span>
                <LinkButton href="/kiosk/setup" className="mt-2 min-h-12 rounded-lg bg-amber-500 px-4 py-2 text-base font-semibold text-black">
                  Open Setup
                </LinkButton>
              </span>
            ) : loaded && problem?.kind === "failed" ? (
              <span className="block" data-testid="tile-battery-cause">
                <span className="text-red-300">Unavailable</span>
                <span className="mt-1 block break-words text-sm font-normal text-slate-300">{problem.cause}</span>
              </span>
            ) : loaded && problem?.kind === "pending" ? (
              <span className="text-slate-300" data-testid="tile-battery-pending">
                {BATTERY_PENDING}
              </span>
            ) : loaded ? (
              <span className="flex items-baseline gap-2">
                <span className={colour}>{percent < 0 ? "Off" : `${percent}%`}</span>
                {grade && <span className="text-sm text-slate-400">{grade}</span>}
              </span>
            ) : (
              placeholder
            )}
          </Tile>
          <Tile label="Temperature" icon={<FaTemperatureHalf />}>
            {loaded ? (info?.temperature === "..." ? "N/A" : info?.temperature) : placeholder}
          </Tile>
          <Tile label="IP Address" icon={<FaWifi />}>
            {loaded ? <span className="font-mono">{ipAddressText(info?.ipAddress)}</span> : placeholder}
          </Tile>
        </div>
      </section>
    </div>
  );
}
