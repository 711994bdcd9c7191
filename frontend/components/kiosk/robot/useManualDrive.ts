"use client";
import { useCallback, useEffect, useRef, useState, type MutableRefObject } from "react";
import type { IconType } from "react-icons";
import type { PayloadOf } from "@/lib/commands";
import { fetchKeptCause, useKeptRunEnd } from "@/lib/keptRunEnd";
import { setManualDriveKeys, startManualDrive, stopManualDrive } from "@/lib/kioskRobot";
import { notify } from "@/lib/notify";
import { claimRunEnds, clearLastRunEnd, getLastRunEnd, runEndText, setLastRunEnd } from "@/lib/runEnd";
import { onKioskEvent } from "./kioskEventHub";
import { bridgeStartFailure, shortError } from "./kioskRobotRules";

export const KEYS = ["w", "a", "s", "d", "z", "x", "q", "e", "r", "f"] as const;
export type Key = (typeof KEYS)[number];
export const MOVEMENT = new Set<Key>(["w", "a", "s", "d", "z", "x", "q", "e"]);
type Holders = Record<Key, string[]>;
const noHolders = (): Holders => Object.fromEntries(KEYS.map((k) => [k, []])) as unknown as Holders;

export interface DriveButton {
  id: string;
  label: string;
  keys: Key[];
  icon?: IconType;
}
// A bridge that ends this soon after its start never really ran: its start failed.
const START_FAILURE_MS = 1_500;
export const BRIDGE_RUN = "kiosk-manual-drive";
const BRIDGE_ENDED = "Manual drive bridge process exited unexpectedly";

// Who holds each key down: latched buttons ("btn:") and the speed pulses in flight ("spd:").
function usePadHolders(drove: MutableRefObject<boolean>) {
  const [speed, setSpeed] = useState(1);
  const [holders, setHolders] = useState<Holders>(noHolders);
  const pulses = useRef<number[]>([]);
  const clearPulses = useCallback(() => {
    for (const t of pulses.current) window.clearTimeout(t);
    pulses.current = [];
  }, []);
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
  return { speed, holders, setHolders, clearPulses, toggle, latched, releaseAll, changeSpeed };
}

// Every holder change sends anew, even when the pressed set stays the same.
function useKeySender(active: boolean, holders: Holders, nickname: string) {
  const lastError = useRef<string | null>(null);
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
  return lastError;
}

// The bridge's own end: told, and kept beside the controls with the bridge's line that said why.
function tellBridgeEnd(nickname: string, raw: PayloadOf<"kiosk-manual-drive-shutdown">, failed: boolean, startCount: MutableRefObject<number>) {
  // How it ended (its exit code or the signal that ended it) with its own words.
  const how = runEndText({ ...raw, message: shortError(raw.message || "Unknown failure") }, BRIDGE_ENDED);
  notify.error(`Manual drive process stopped: ${how}`, { robot: nickname });
  // Ended before it ever ran (no use of the pad, within moments of its start): its start failed.
  const text = failed ? `Manual control failed to start: ${how}` : `Manual drive process stopped: ${how}`;
  setLastRunEnd(nickname, BRIDGE_RUN, text, { failedStart: true });
  const run = startCount.current;
  void fetchKeptCause(nickname, BRIDGE_RUN).then((line) => {
    const shown = getLastRunEnd(nickname, BRIDGE_RUN);
    if (line && run === startCount.current && shown?.text === text) setLastRunEnd(nickname, BRIDGE_RUN, text, { failedStart: true, detail: line, at: shown.at });
  });
}

/** The manual drive bridge of one robot: its start and stop, its ends, and the pad's keys it is sent. */
export function useManualDrive(nickname: string, robotStarted: boolean) {
  const [active, setActive] = useState(false);
  const [starting, setStarting] = useState(false);
  const [stopping, setStopping] = useState(false);
  const startedAt = useRef(0);
  // Why the last start failed or the last bridge ended by itself, with the bridge's own line that
  // said why: Failed until the next start or a dismissal, on a page opened after the end too, as the
  // host's end.
  const lastEnd = useKeptRunEnd(nickname, BRIDGE_RUN);
  // The pad was used since the start: the bridge had really started.
  const drove = useRef(false);
  const startCount = useRef(0);
  const pad = usePadHolders(drove);
  const { setHolders, clearPulses } = pad;

  const reset = useCallback(() => {
    clearPulses();
    setStarting(false);
    setActive(false);
    setStopping(false);
    setHolders(noHolders());
  }, [clearPulses, setHolders]);

  // Leaving the page, or another robot: the bridge of this nickname is stopped.
  useEffect(() => {
    return () => {
      clearPulses();
      stopManualDrive(nickname).catch(() => undefined);
    };
  }, [nickname, clearPulses]);

  // This panel tells its bridge's ends; the frame tells them only while it is not open.
  useEffect(() => claimRunEnds("kiosk-manual-drive"), []);

  useEffect(
    () =>
      onKioskEvent("kiosk-manual-drive-shutdown", (raw) => {
        if (raw?.nickname !== nickname) return;
        reset();
        tellBridgeEnd(nickname, raw, !drove.current && Date.now() - startedAt.current < START_FAILURE_MS, startCount);
      }),
    [nickname, reset],
  );

  const lastError = useKeySender(active, pad.holders, nickname);

  const start = async () => {
    if (!robotStarted || active || starting || stopping) return;
    setStarting(true);
    clearLastRunEnd(nickname, BRIDGE_RUN);
    drove.current = false;
    startCount.current += 1;
    try {
      await startManualDrive(nickname);
      startedAt.current = Date.now();
      setActive(true);
      lastError.current = null;
    } catch (error) {
      notify.error(`Failed to start manual drive: ${shortError(error)}`, { robot: nickname });
      const failure = bridgeStartFailure(shortError(error));
      setLastRunEnd(nickname, BRIDGE_RUN, failure.text, { failedStart: true, detail: failure.detail });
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
  const pressed = KEYS.filter((k) => pad.holders[k].length > 0);
  return { active, starting, stopping, lastEnd, start, stop, pressed, pad };
}
