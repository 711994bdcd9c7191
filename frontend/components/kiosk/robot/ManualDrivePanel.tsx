"use client";
import { useEffect, useState } from "react";
import { createPortal } from "react-dom";
import { FaArrowDown, FaArrowLeft, FaArrowRight, FaArrowUp, FaArrowsLeftRight, FaHand, FaPlay, FaStop } from "react-icons/fa6";
import { KIOSK_PAD_BAR_ID } from "@/components/kiosk/kioskSlots";
import Spinner from "@/components/Spinner";
import RunEndAlert from "@/components/robot/RunEndAlert";
import { dismissRunEnd } from "@/lib/keptRunEnd";
import { bridgeEndShown } from "./kioskRobotRules";
import { BRIDGE_RUN, MOVEMENT, useManualDrive, type DriveButton, type Key } from "./useManualDrive";

const B = (id: string, label: string, keys: Key[], icon?: typeof FaArrowUp): DriveButton => ({ id, label, keys, icon });
const GRID: (DriveButton | null)[] = [
  B("nw", "NW", ["w", "a"]),
  B("n", "N", ["w"], FaArrowUp),
  B("ne", "NE", ["w", "d"]),
  B("w", "W", ["a"], FaArrowLeft),
  null,
  B("e", "E", ["d"], FaArrowRight),
  B("sw", "SW", ["s", "a"]),
  B("s", "S", ["s"], FaArrowDown),
  B("se", "SE", ["s", "d"]),
];
const TURNS = [B("turn-left", "Turn Left (Z)", ["z"], FaArrowsLeftRight), B("turn-right", "Turn Right (X)", ["x"], FaArrowsLeftRight)];
const LIFTS = [B("z-up", "Lift Up (Q)", ["q"], FaArrowUp), B("z-down", "Lift Down (E)", ["e"], FaArrowDown)];
const SPEEDS = ["Slow", "Medium", "Fast"] as const;

// While the pad is live: Stop Robot and a release of every latched button, below the scrolling page
// (the frame's bar slot), so both stay on screen whatever is scrolled into view.
function PadSafetyBar({ onReleaseAll, onStopRobot, anyPressed }: { onReleaseAll: () => void; onStopRobot?: () => void; anyPressed: boolean }) {
  const [slot, setSlot] = useState<HTMLElement | null>(null);
  useEffect(() => setSlot(document.getElementById(KIOSK_PAD_BAR_ID)), []);
  const bar = (
    <div data-testid="pad-safety-bar" className="grid grid-cols-2 gap-3 border-t border-white/10 bg-slate-850 px-4 py-2">
      <button
        type="button"
        data-testid="pad-release-all"
        onClick={onReleaseAll}
        className={`flex min-h-14 select-none items-center justify-center gap-2 rounded-lg border text-lg font-semibold text-white ${anyPressed ? "border-amber-300 bg-amber-700" : "border-white/20 bg-white/10"}`}
      >
        <FaHand aria-hidden /> Stop All Motion
      </button>
      {onStopRobot ? (
        <button type="button" data-testid="pad-stop-robot" onClick={onStopRobot} className="flex min-h-14 select-none items-center justify-center gap-2 rounded-lg bg-red-600 text-lg font-semibold text-white">
          <FaStop aria-hidden /> Stop Robot
        </button>
      ) : null}
    </div>
  );
  // Outside the kiosk frame (no slot) the bar stays in the panel, pinned to the bottom of the view.
  return slot ? createPortal(bar, slot) : <div className="sticky bottom-0 mt-3">{bar}</div>;
}

type Pad = ReturnType<typeof useManualDrive>["pad"];

// The live pad: the latching drive, turn and lift buttons and the speed levels.
function DrivePad({ pad }: { pad: Pad }) {
  const { latched, toggle, speed, changeSpeed } = pad;
  const driveButton = (b: DriveButton) => {
    const Icon = b.icon;
    return (
      <button
        key={b.id}
        type="button"
        data-testid={`drive-${b.id}`}
        aria-pressed={latched(b)}
        onClick={() => toggle(b)}
        onContextMenu={(e) => e.preventDefault()}
        onDragStart={(e) => e.preventDefault()}
        className={`flex min-h-16 select-none items-center justify-center gap-2 rounded-lg border text-lg font-semibold ${latched(b) ? "border-green-400 bg-green-700 text-white" : "border-white/20 bg-white/10 text-white"}`}
      >
        {Icon ? <Icon aria-hidden /> : null}
        {b.label}
      </button>
    );
  };
  return (
    <div className="mt-4 flex flex-col gap-3">
      <div className="grid grid-cols-3 gap-3">
        {GRID.map((b, i) =>
          b ? (
            driveButton(b)
          ) : (
            <div key={`centre-${i}`} className="flex items-center justify-center text-sm text-white/60">
              Tap to Latch
            </div>
          ),
        )}
      </div>
      <div className="grid grid-cols-2 gap-3">{TURNS.map(driveButton)}</div>
      <div className="grid grid-cols-2 gap-3">{LIFTS.map(driveButton)}</div>
      <div className="mt-3 grid grid-cols-3 gap-3 border-t border-white/10 pt-3">
        {SPEEDS.map((label, level) => (
          <button
            key={label}
            type="button"
            aria-pressed={speed === level}
            onClick={() => changeSpeed(level)}
            className={`min-h-14 select-none rounded-lg border text-lg ${speed === level ? "border-blue-400 bg-blue-600 text-white" : "border-white/20 bg-white/10 text-white"}`}
          >
            {label}
          </button>
        ))}
      </div>
    </div>
  );
}

export default function ManualDrivePanel({ nickname, robotStarted, onStopRobot }: { nickname: string; robotStarted: boolean; onStopRobot?: () => void }) {
  const { active, starting, stopping, lastEnd, start, stop, pressed, pad } = useManualDrive(nickname, robotStarted);
  const busy = starting || stopping;
  const shownEnd = lastEnd ? bridgeEndShown(lastEnd) : null;
  const badge = starting ? "Starting..." : stopping ? "Stopping..." : active ? "Ready" : shownEnd ? "Failed" : "Offline";
  return (
    <section className="rounded-xl border border-white/10 bg-white/5 p-5" aria-label="Manual Control">
      <div className="flex items-center justify-between gap-4">
        <div>
          <h2 className="text-xl font-semibold">Manual Control</h2>
          <p className="text-sm text-white/70">Start manual control to enable the drive bridge. Stop it before connecting a teleoperator.</p>
        </div>
        <span data-testid="manual-drive-status" className="rounded-full bg-white/10 px-3 py-1 text-sm">
          {badge}
        </span>
      </div>
      <button
        type="button"
        disabled={!robotStarted || busy}
        onClick={() => (active || starting ? stop() : start())}
        className={`mt-4 flex min-h-14 w-full items-center justify-center gap-2 rounded-lg text-lg font-semibold text-white ${active ? "bg-red-600" : "bg-green-700"}`}
      >
        {busy ? (
          <>
            <Spinner /> {starting ? "Starting..." : "Stopping..."}
          </>
        ) : active ? (
          <>
            <FaStop aria-hidden /> Stop Manual Control
          </>
        ) : (
          <>
            <FaPlay aria-hidden /> Start Manual Control
          </>
        )}
      </button>
      {!active && !busy && shownEnd ? <RunEndAlert className="mt-3" text={shownEnd.text} detail={shownEnd.detail} onDismiss={() => dismissRunEnd(nickname, BRIDGE_RUN)} /> : null}
      {active ? (
        <DrivePad pad={pad} />
      ) : (
        <p className="mt-4 text-sm text-white/70">Manual driving controls are hidden until you start manual control.</p>
      )}
      {active ? <PadSafetyBar onReleaseAll={pad.releaseAll} onStopRobot={onStopRobot} anyPressed={pressed.some((k) => MOVEMENT.has(k))} /> : null}
    </section>
  );
}
