"use client";
import { useCallback, useEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { FaArrowDown, FaArrowLeft, FaArrowRight, FaArrowUp, FaArrowsLeftRight, FaHand, FaPlay, FaStop } from "react-icons/fa6";
import { KIOSK_PAD_BAR_ID } from "@/components/kiosk/kioskSlots";
import Spinner from "@/components/Spinner";
import RunEndAlert from "@/components/robot/RunEndAlert";
import { fetchKeptCause } from "@/lib/keptRunEnd";
import { setManualDriveKeys, startManualDrive, stopManualDrive } from "@/lib/kioskRobot";
import { notify } from "@/lib/notify";
import { claimRunEnds } from "@/lib/runEnd";
import { onKioskEvent } from "./kioskEventHub";
import { shortError } from "./kioskRobotRules";

const KEYS = ["w", "a", "s", "d", "z", "x", "q", "e", "r", "f"] as const;
type Key = (typeof KEYS)[number];
const MOVEMENT = new Set<Key>(["w", "a", "s", "d", "z", "x", "q", "e"]);
type Holders = Record<Key, string[]>;
const noHolders = (): Holders => Object.fromEntries(KEYS.map((k) => [k, []])) as unknown as Holders;

interface DriveButton {
  id: string;
  label: string;
  keys: Key[];
  icon?: typeof FaArrowUp;
}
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
// A bridge that ends this soon after its start never really ran: its start failed.
const START_FAILURE_MS = 1_500;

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

export default function ManualDrivePanel({ nickname, robotStarted, onStopRobot }: { nickname: string; robotStarted: boolean; onStopRobot?: () => void }) {
  const [active, setActive] = useState(false);
  const [starting, setStarting] = useState(false);
  const [stopping, setStopping] = useState(false);
  const [speed, setSpeed] = useState(1);
  const [holders, setHolders] = useState<Holders>(noHolders);
  const lastError = useRef<string | null>(null);
  const pulses = useRef<number[]>([]);
  const startedAt = useRef(0);
  // Why the last start failed or the last bridge ended by itself, until the next start, with the
  // bridge's own line that said why.
  const [startFailure, setStartFailure] = useState<string | null>(null);
  const [failureCause, setFailureCause] = useState<string | undefined>(undefined);
  const [failedStart, setFailedStart] = useState(false);
  // The pad was used since the start: the bridge had really started.
  const drove = useRef(false);
  const startCount = useRef(0);

  const reset = useCallback(() => {
    for (const t of pulses.current) window.clearTimeout(t);
    pulses.current = [];
    setStarting(false);
    setActive(false);
    setStopping(false);
    setHolders(noHolders());
  }, []);

  // Leaving the page, or another robot: the bridge of this nickname is stopped.
  useEffect(() => {
    return () => {
      for (const t of pulses.current) window.clearTimeout(t);
      pulses.current = [];
      stopManualDrive(nickname).catch(() => undefined);
    };
  }, [nickname]);

  // This panel tells its bridge's ends; the frame tells them only while it is not open.
  useEffect(() => claimRunEnds("kiosk-manual-drive"), []);

  useEffect(
    () =>
      onKioskEvent("kiosk-manual-drive-shutdown", (raw) => {
        if (raw?.nickname !== nickname) return;
        reset();
        const cause = shortError(raw.message || "Unknown failure");
        notify.error(`Manual drive process stopped: ${cause}`, { robot: nickname });
        const code = typeof raw.exit_code === "number" ? ` (exit code ${raw.exit_code})` : "";
        // Ended before it ever ran (no use of the pad, within moments of its start): its start failed.
        const failed = !drove.current && Date.now() - startedAt.current < START_FAILURE_MS;
        const how = cause.includes("exit code") ? "" : code;
        setFailedStart(failed);
        setStartFailure(failed ? `Manual control failed to start: ${cause}${how}` : `Manual drive process stopped: ${cause}${how}`);
        setFailureCause(undefined);
        const run = startCount.current;
        void fetchKeptCause(nickname, "kiosk-manual-drive").then((line) => {
          if (line && run === startCount.current) setFailureCause(line);
        });
      }),
    [nickname, reset],
  );

  const pressed = KEYS.filter((k) => holders[k].length > 0);
  // Every holder change sends anew, even when the pressed set stays the same.
  useEffect(() => {
    if (!active) return;
    const keys = KEYS.filter((k) => holders[k].length > 0);
    const send = () =>
      setManualDriveKeys(nickname, keys).then(
        () => {
          lastError.current = null;
        },
        (error) => {
          const text = shortError(error);
          if (text !== lastError.current) {
            lastError.current = text;
            notify.error(`Manual drive update failed: ${text}`);
          }
        },
      );
    void send();
    if (!keys.some((k) => MOVEMENT.has(k))) return;
    const timer = window.setInterval(send, 100);
    return () => window.clearInterval(timer);
  }, [active, holders, nickname]);

  const start = async () => {
    if (!robotStarted || active || starting || stopping) return;
    setStarting(true);
    setStartFailure(null);
    setFailureCause(undefined);
    setFailedStart(false);
    drove.current = false;
    startCount.current += 1;
    try {
      await startManualDrive(nickname);
      startedAt.current = Date.now();
      setActive(true);
      lastError.current = null;
    } catch (error) {
      notify.error(`Failed to start manual drive: ${shortError(error)}`, { robot: nickname });
      setFailedStart(true);
      setStartFailure(`Manual control failed to start: ${shortError(error)}`);
    } finally {
      setStarting(false);
    }
  };
  const stop = async () => {
    if (stopping) return;
    setStopping(true);
    try {
      await stopManualDrive(nickname);
    } catch (error) {
      notify.error(`Failed to stop manual drive: ${shortError(error)}`);
    } finally {
      reset();
    }
  };

  const toggle = (b: DriveButton) => {
    drove.current = true;
    const tag = `btn:${b.id}`;
    setHolders((h) => {
      const next = Object.fromEntries(KEYS.map((k) => [k, [...h[k]]])) as unknown as Holders;
      if (b.keys.every((k) => h[k].includes(tag))) {
        for (const k of b.keys) next[k] = next[k].filter((t) => t !== tag);
        return next;
      }
      for (const k of KEYS) next[k] = next[k].filter((t) => !t.startsWith("btn:"));
      for (const k of b.keys) next[k].push(tag);
      return next;
    });
  };
  const latched = (b: DriveButton) => b.keys.every((k) => holders[k].includes(`btn:${b.id}`));
  // Every latched button let go at once; the speed pulses in flight finish by themselves.
  const releaseAll = () =>
    setHolders((h) => {
      const next = Object.fromEntries(KEYS.map((k) => [k, h[k].filter((t) => !t.startsWith("btn:"))])) as unknown as Holders;
      return next;
    });

  const changeSpeed = (target: number) => {
    if (target === speed) return;
    drove.current = true;
    const diff = target - speed;
    const key: Key = diff > 0 ? "r" : "f";
    for (let i = 0; i < Math.abs(diff); i++) {
      const tag = `spd:${target}:${i}:${Date.now()}`;
      const add = window.setTimeout(() => {
        setHolders((h) => ({ ...h, [key]: [...h[key], tag] }));
        const remove = window.setTimeout(() => setHolders((h) => ({ ...h, [key]: h[key].filter((t) => t !== tag) })), 180);
        pulses.current.push(remove);
      }, 140 * i);
      pulses.current.push(add);
    }
    setSpeed(target);
  };

  const busy = starting || stopping;
  const badge = starting ? "Starting..." : stopping ? "Stopping..." : active ? "Ready" : startFailure && failedStart ? "Failed" : "Offline";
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
      {!active && !busy ? <RunEndAlert className="mt-3" text={startFailure} detail={failureCause} /> : null}
      {active ? (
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
      ) : (
        <p className="mt-4 text-sm text-white/70">Manual driving controls are hidden until you start manual control.</p>
      )}
      {active ? <PadSafetyBar onReleaseAll={releaseAll} onStopRobot={onStopRobot} anyPressed={pressed.some((k) => MOVEMENT.has(k))} /> : null}
    </section>
  );
}
