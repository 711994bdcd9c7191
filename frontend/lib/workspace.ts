"use client";
import { useQuery } from "@tanstack/react-query";
import { invoke, isInShell } from "./commands";
import { queryClient } from "./queryClient";

export const WORKSPACE_CONTENT_KEY = ["owned-robots", "content"] as const;
export const TELEOP_TYPE = "bi_tandrell_leader";
export type WorkspaceContent = "teleoperate" | "recording" | "replay" | "rollout" | "config" | "calibration" | "overview";

export function setWorkspaceContent(content: WorkspaceContent) {
  queryClient.setQueryData(WORKSPACE_CONTENT_KEY, content);
}

export function useWorkspaceContent(): WorkspaceContent {
  const query = useQuery({
    queryKey: WORKSPACE_CONTENT_KEY,
    queryFn: () => queryClient.getQueryData<WorkspaceContent>(WORKSPACE_CONTENT_KEY) ?? "teleoperate",
    initialData: () => queryClient.getQueryData<WorkspaceContent>(WORKSPACE_CONTENT_KEY) ?? "teleoperate",
    staleTime: Infinity,
    gcTime: Infinity,
  });
  return query.data === "overview" ? "teleoperate" : query.data;
}

/** Calibration commands take the nickname without any leading at-signs. */
export function calibrationNickname(stored: string | null | undefined): string {
  return (stored ?? "").trim().replace(/^@+/, "").trim();
}

export interface TeleopCalibrationStatus {
  isCalibrated: boolean;
  leftCalibrated?: boolean;
  rightCalibrated?: boolean;
  modifiedAt: number | null;
  calibrationPath: string | null;
}

export const teleopCalibrationKey = (nickname: string) => ["desktop-teleop-calibration", nickname, TELEOP_TYPE] as const;

export function useTeleopCalibrationStatus(storedNickname: string | null | undefined) {
  const nickname = calibrationNickname(storedNickname);
  return useQuery({
    queryKey: teleopCalibrationKey(nickname),
    queryFn: async (): Promise<TeleopCalibrationStatus> => {
      if (!isInShell()) return { isCalibrated: true, leftCalibrated: true, rightCalibrated: true, modifiedAt: null, calibrationPath: null };
      return invoke("desktop_get_teleop_calibration_status", { config: { nickname, teleop_type: TELEOP_TYPE } });
    },
    enabled: nickname !== "",
    staleTime: 30_000,
    refetchOnWindowFocus: true,
    retry: 1,
  });
}

export const listSerialPorts = () => invoke("desktop_list_serial_ports");

/** Ends the nickname's calibration at once; its calibrate call then fails as cancelled. */
export const stopCalibration = (nickname: string) => invoke("stop_calibration", { nickname });

/** Calibrates the leader arms on the given ports; the nickname's status is read again afterwards. */
export async function calibrateTeleoperator(nickname: string, leftArmPort: string, rightArmPort: string): Promise<void> {
  await invoke("desktop_auto_calibrate_teleoperator", { config: { nickname, teleop_type: TELEOP_TYPE, left_arm_port: leftArmPort, right_arm_port: rightArmPort } });
  await queryClient.invalidateQueries({ queryKey: teleopCalibrationKey(nickname) });
}
