"use client";
import { useQuery } from "@tanstack/react-query";
import { connectionFailureText } from "./accessPoint";
import { errorText, invoke, isInShell } from "./commands";
import { queryClient } from "./queryClient";
import type { ConnectionSwitchResult, ConnectionSwitchState } from "./records";

export type SwitchKind = ConnectionSwitchResult["kind"];
export const CONNECTION_SWITCH_KEY = ["connection-switch"] as const;

const KIND_WORDS: Record<SwitchKind, string> = {
  access_point: "turning Access Point Mode on",
  wifi: "turning Access Point Mode off",
  wifi_connect: "joining a Wi-Fi network",
};

/** The back end's own refusal while a switch runs, said before a second one is even asked. */
export function switchUnderWayText(kind: SwitchKind): string {
  return `A network switch is under way (${KIND_WORDS[kind]}). Wait until it has finished, then try again.`;
}

export function isSwitchUnderWay(error: string): boolean {
  return error.startsWith("A network switch is under way (");
}

/** What the Settings page shows beside the switch while one runs. */
export function switchRunningText(kind: SwitchKind, startedAt: string | null | undefined): string {
  const what = { access_point: "Turning Access Point Mode on", wifi: "Turning Access Point Mode off", wifi_connect: "Joining a Wi-Fi network" }[kind];
  const at = startedAt ? new Date(startedAt) : null;
  const since = at && !Number.isNaN(at.getTime()) ? ` since ${at.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit" })}` : "";
  return `${what}…${since}`;
}

// The back end's words for a helper that Cancel ended ("<the program> was stopped by Cancel.").
const CANCELLED = / was stopped by Cancel\.$/;
const CANCELLED_WORDS: Record<SwitchKind, string> = {
  access_point: "The switch to Access Point mode was cancelled.",
  wifi: "The switch to WiFi mode was cancelled.",
  wifi_connect: "Joining the Wi-Fi network was cancelled.",
};

/** A switch the user cancelled ended as asked: no failure, and the program's name is for the log. */
export function cancelledSwitchText(kind: SwitchKind, error: string): string | null {
  return CANCELLED.test(error.trim()) ? CANCELLED_WORDS[kind] : null;
}

/** A switch's end as its own page tells it: the same words on whatever page hears the end. */
export function switchEndNotice(result: ConnectionSwitchResult): { ok: boolean; text: string; cancelled?: boolean } {
  const cancelled = result.ok ? null : cancelledSwitchText(result.kind, result.message);
  if (cancelled) return { ok: false, text: cancelled, cancelled: true };
  if (result.kind === "access_point") {
    return result.ok ? { ok: true, text: "Access Point mode activated successfully" } : { ok: false, text: `Failed to set access point mode: ${connectionFailureText(result.message)}` };
  }
  if (result.kind === "wifi") {
    return result.ok ? { ok: true, text: "WiFi mode activated successfully" } : { ok: false, text: `Failed to set WiFi mode: ${connectionFailureText(result.message)}` };
  }
  return result.ok ? { ok: true, text: result.message } : { ok: false, text: result.message.startsWith("Connection failed") ? result.message : `Connection failed: ${result.message}` };
}

const IDLE: ConnectionSwitchState = { running: false, kind: null, started_at: null, last: null };

export function useConnectionSwitch() {
  return useQuery({
    queryKey: CONNECTION_SWITCH_KEY,
    queryFn: async (): Promise<ConnectionSwitchState> => {
      if (!isInShell()) return IDLE;
      try {
        return await invoke("get_connection_switch");
      } catch (e) {
        console.error("Failed to read the network switch:", e);
        return IDLE;
      }
    },
    refetchOnMount: "always",
  });
}

export const refreshConnectionSwitch = () => queryClient.invalidateQueries({ queryKey: CONNECTION_SWITCH_KEY });

export const cancelConnectionSwitch = () => invoke("cancel_connection_switch");

// Switches this page load asked for and whose end it tells itself from the answer: the page-wide
// notices pass over that many ends of the kind.
const ownEnds: Record<SwitchKind, number> = { access_point: 0, wifi: 0, wifi_connect: 0 };

/** Runs `ask` as this page's own switch of `kind`; its end event then adds no second notice. */
export async function ownSwitch<T>(kind: SwitchKind, ask: () => Promise<T>): Promise<T> {
  ownEnds[kind] += 1;
  try {
    return await ask();
  } catch (e) {
    // A refused switch never ends: no event comes for it.
    if (isSwitchUnderWay(errorText(e))) ownEnds[kind] = Math.max(0, ownEnds[kind] - 1);
    throw e;
  } finally {
    void refreshConnectionSwitch();
  }
}

/** True (and counted) when this page load tells the end itself. */
export function takeOwnEnd(kind: SwitchKind): boolean {
  if (ownEnds[kind] <= 0) return false;
  ownEnds[kind] -= 1;
  return true;
}
