"use client";
import { useQuery } from "@tanstack/react-query";
import type { RunKind } from "./generated/commands";
import { queryClient } from "./queryClient";
import { withdrawEndNotice, withdrawEndNoticesOf } from "./runEndNotice";

/** What the back end says about a run that ended: the exit watch's and the stop's payloads. */
export interface RunEndPayload {
  nickname?: string | null;
  exit_code?: number | null;
  signal?: number | string | null;
  message?: string | null;
  error?: string | null;
}

/** How the process ended, in plain words, or "" when the payload does not say. */
export function exitDetail(payload: RunEndPayload | null | undefined): string {
  const code = payload?.exit_code;
  if (typeof code === "number") return `exit code ${code}`;
  const signal = payload?.signal;
  if (signal !== null && signal !== undefined && String(signal).trim() !== "") return `ended by signal ${String(signal).trim()}`;
  return "";
}

/** The payload's own words with how it ended, e.g. "Robot process died unexpectedly (exit code 1)". */
export function runEndText(payload: RunEndPayload | null | undefined, fallback: string): string {
  const words = (payload?.message ?? payload?.error ?? "").trim() || fallback;
  const detail = exitDetail(payload);
  return detail && !words.includes(detail) ? `${words} (${detail})` : words;
}

/** True when a kiosk stop event reports a process that ended by itself rather than a failed stop. */
export function reportsProcessEnd(payload: RunEndPayload | null | undefined): boolean {
  if (!payload || typeof payload !== "object") return false;
  if ("exit_code" in payload || "signal" in payload) return true;
  return /died unexpectedly|exited unexpectedly/i.test(`${payload.message ?? ""} ${payload.error ?? ""}`);
}

// The last unasked end of a run, per nickname and run kind (the back end's name), until that kind
// starts again.
export interface RunEnd {
  kind: RunKind;
  text: string;
  at: number;
  /** The status reads failed: the start failed, or the run died (until the next start or a dismissal). */
  failedStart?: boolean;
  /** A warning (the run ended, but not as it should have) rather than an error. */
  tone?: "error" | "warning";
  /** The run's own line that said what went wrong, shown under the text. */
  detail?: string;
  /** Nothing ran: the start found no runtime. The status says so, and the way to Setup is offered. */
  notStarted?: boolean;
}

export type RunEndNote = Partial<Pick<RunEnd, "failedStart" | "tone" | "detail" | "at" | "notStarted">>;

// The page that shows a kind's ends itself (its run's own page) holds a claim while it is open; the
// frame tells those ends only while nobody does.
const claims = new Map<RunKind, number>();

export function claimRunEnds(kind: RunKind): () => void {
  claims.set(kind, (claims.get(kind) ?? 0) + 1);
  let held = true;
  return () => {
    if (!held) return;
    held = false;
    claims.set(kind, (claims.get(kind) ?? 1) - 1);
  };
}

export function runEndsClaimed(kind: RunKind): boolean {
  return (claims.get(kind) ?? 0) > 0;
}

// A desktop run's own panel claims its robot's ends of its kind while it shows (another robot's are
// told apart); the desktop frame holds a claim while it shows, and its pages tell with its robot's
// name every end no panel shows.
const ownClaims = new Map<string, number>();
const ownKey = (kind: RunKind, nickname: string | null | undefined) => `${kind}\u0000${nickname ?? ""}`;
let frames = 0;

export function claimOwnRunEnds(kind: RunKind, nickname: string | null | undefined): () => void {
  const key = ownKey(kind, nickname);
  ownClaims.set(key, (ownClaims.get(key) ?? 0) + 1);
  let held = true;
  return () => {
    if (!held) return;
    held = false;
    ownClaims.set(key, (ownClaims.get(key) ?? 1) - 1);
  };
}

export function ownRunEndsClaimed(kind: RunKind, nickname: string | null | undefined): boolean {
  return (ownClaims.get(ownKey(kind, nickname)) ?? 0) > 0;
}

export function claimFrameRunEnds(): () => void {
  frames += 1;
  let held = true;
  return () => {
    if (!held) return;
    held = false;
    frames -= 1;
  };
}

export function frameTellsRunEnds(): boolean {
  return frames > 0;
}

const runEndKey = (nickname: string, kind: RunKind) => ["run-end", nickname, kind] as const;

// Bumped by every change of a kind's kept end on a nickname, so an answer about the end that comes
// after a newer change (a start cleared it) can tell that it is stale.
const changes = new Map<string, number>();
const changeKey = (nickname: string | null | undefined, kind: RunKind) => `${nickname ?? ""}\u0000${kind}`;
const changed = (nickname: string | null | undefined, kind: RunKind) => changes.set(changeKey(nickname, kind), runEndChanges(nickname, kind) + 1);

export function runEndChanges(nickname: string | null | undefined, kind: RunKind): number {
  return changes.get(changeKey(nickname, kind)) ?? 0;
}

export function setLastRunEnd(nickname: string | null | undefined, kind: RunKind, text: string, note: RunEndNote = {}, client = queryClient): void {
  changed(nickname, kind);
  client.setQueryData<RunEnd>(runEndKey(nickname ?? "", kind), { kind, text, at: Date.now(), ...note });
}

export function getLastRunEnd(nickname: string | null | undefined, kind: RunKind, client = queryClient): RunEnd | null {
  return client.getQueryData<RunEnd | null>(runEndKey(nickname ?? "", kind)) ?? null;
}

export function clearLastRunEnd(nickname: string | null | undefined, kind: RunKind, client = queryClient): void {
  changed(nickname, kind);
  withdrawEndNotice(nickname, kind);
  client.setQueryData<RunEnd | null>(runEndKey(nickname ?? "", kind), null);
}

/** A run of the kind starts on the robot: its kind's last end goes, and every end notice of the robot. */
export function runStarting(nickname: string | null | undefined, kind: RunKind, client = queryClient): void {
  clearLastRunEnd(nickname, kind, client);
  withdrawEndNoticesOf(nickname);
}

export function useLastRunEnd(nickname: string | null | undefined, kind: RunKind): RunEnd | null {
  const key = runEndKey(nickname ?? "", kind);
  return (
    useQuery({
      queryKey: key,
      queryFn: () => queryClient.getQueryData<RunEnd | null>(key) ?? null,
      initialData: () => queryClient.getQueryData<RunEnd | null>(key) ?? null,
      staleTime: Infinity,
      gcTime: Infinity,
    }).data ?? null
  );
}
