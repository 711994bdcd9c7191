"use client";
import { useEffect } from "react";
import { TELEOP_KEYS, keyName, setRemoteTeleopKeys } from "@/lib/runs";

function isTextTarget(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement || target.isContentEditable;
}

/** Forwards the held drive keys to the robot while its run is running; typing in a text field is not sent. */
export function useTeleopKeys(running: boolean, nick: string) {
  useEffect(() => {
    if (!running || !nick) return;
    const held: string[] = [];
    const send = () => {
      setRemoteTeleopKeys(nick, [...held]).catch(() => undefined);
    };
    const onDown = (e: KeyboardEvent) => {
      if (isTextTarget(e.target)) return;
      const name = keyName(e.key);
      if (!TELEOP_KEYS.has(name)) return;
      e.preventDefault();
      if (held.includes(name)) return;
      held.push(name);
      send();
    };
    const onUp = (e: KeyboardEvent) => {
      if (isTextTarget(e.target)) return;
      const name = keyName(e.key);
      if (!TELEOP_KEYS.has(name)) return;
      e.preventDefault();
      const at = held.indexOf(name);
      if (at < 0) return;
      held.splice(at, 1);
      send();
    };
    const onBlur = () => {
      if (!held.length) return;
      held.length = 0;
      send();
    };
    window.addEventListener("keydown", onDown);
    window.addEventListener("keyup", onUp);
    window.addEventListener("blur", onBlur);
    return () => {
      window.removeEventListener("keydown", onDown);
      window.removeEventListener("keyup", onUp);
      window.removeEventListener("blur", onBlur);
      onBlur();
    };
  }, [running, nick]);
}
