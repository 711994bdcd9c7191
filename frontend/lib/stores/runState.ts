"use client";
import { useQuery } from "@tanstack/react-query";
import type { RunKind } from "../generated/commands";
import { queryClient } from "../queryClient";

export type RemoteRobotStatus = "none" | "connecting" | "connected" | "disconnecting" | "starting" | "started" | "stopping";
/** The desktop's remote runs, by the back end's names of their kinds. */
export type RemoteRunKind = Extract<RunKind, "teleop" | "record" | "replay" | "rollout" | "inference">;
export type RemoteControlType = "none" | RemoteRunKind;

export interface RemoteRobotState {
  status: RemoteRobotStatus;
  controlType: RemoteControlType;
  controlledRobot: unknown | null;
}

export const EMPTY_RUN_STATE: RemoteRobotState = { status: "none", controlType: "none", controlledRobot: null };

export const runStateKey = (nickname: string | null | undefined) =>
  ["remote-robot-state-config", "state", nickname ?? ""] as const;
export const ALL_RUN_STATE_KEY = ["remote-robot-state-config", "all-state"] as const;

function writeBoth(nickname: string, state: RemoteRobotState, client = queryClient) {
  client.setQueryData(runStateKey(nickname), state);
  client.setQueryData<Record<string, RemoteRobotState>>(ALL_RUN_STATE_KEY, (all) => ({ ...(all ?? {}), [nickname]: state }));
}

export function getRemoteRobotState(nickname: string | null | undefined, client = queryClient): RemoteRobotState {
  return client.getQueryData<RemoteRobotState>(runStateKey(nickname)) ?? EMPTY_RUN_STATE;
}

export function setRemoteRobotState(
  nickname: string | null | undefined,
  status: RemoteRobotStatus | null,
  controlType: RemoteControlType | null,
  controlledRobot: unknown | null,
  client = queryClient,
): RemoteRobotState {
  const nick = nickname ?? "";
  const current = getRemoteRobotState(nick, client);
  const next: RemoteRobotState = {
    status: status ?? current.status,
    controlType: controlType ?? current.controlType,
    controlledRobot: controlledRobot ?? current.controlledRobot,
  };
  writeBoth(nick, next, client);
  return next;
}

/**
 * Clears the robot's run state. With `controlType`, only a run of that kind is cleared: the late end
 * of one run must not clear another kind's run that has started since (its panel would show Idle
 * while it keeps running, with no way to stop it).
 */
export function clearRemoteRobotState(nickname?: string | null, client = queryClient, controlType?: RemoteControlType): void {
  const nick = nickname ?? "";
  if (controlType !== undefined) {
    const current = getRemoteRobotState(nick, client);
    if (current.controlType !== controlType && current.controlType !== "none") return;
  }
  writeBoth(nick, { ...EMPTY_RUN_STATE }, client);
}

export function useGetRemoteRobotState(nickname: string | null | undefined) {
  const key = runStateKey(nickname);
  return useQuery({
    queryKey: key,
    queryFn: () => queryClient.getQueryData<RemoteRobotState>(key) ?? EMPTY_RUN_STATE,
    initialData: () => queryClient.getQueryData<RemoteRobotState>(key),
  });
}
