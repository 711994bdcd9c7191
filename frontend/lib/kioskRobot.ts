"use client";
import { useQuery } from "@tanstack/react-query";
import { invoke, type ArgsOf } from "./commands";
import { queryClient } from "./queryClient";

// The kiosk's own robot: its host, its calibration and the drive pad's bridge.

export const controlCalibrationKey = (robotType: string, nickname: string) => ["control-calibration", robotType, nickname] as const;

/** The stored calibration of one robot part. */
export function useControlCalibration(robotType: string, nickname: string) {
  return useQuery({
    queryKey: controlCalibrationKey(robotType, nickname),
    queryFn: async () => (await invoke("read_calibration", { robotType, nickname }))[0],
    enabled: robotType !== "" && nickname !== "",
  });
}

/** Calibrates the robot; the calibrations it touched are read again afterwards. */
export async function calibrateKioskRobot(config: ArgsOf<"remote_auto_calibrate">["config"]): Promise<void> {
  await invoke("remote_auto_calibrate", { config });
  const { robot_type: robotType, nickname } = config;
  const parts: [string, string][] = [[robotType, nickname]];
  if (robotType === "tandrell" && nickname) parts.push([`${robotType}_follower`, `${nickname}_left`], [`${robotType}_follower`, `${nickname}_right`]);
  await Promise.all(
    parts.flatMap(([t, i]) => [
      queryClient.invalidateQueries({ queryKey: controlCalibrationKey(t, i) }),
      queryClient.invalidateQueries({ queryKey: ["control-calibration-modified-at", t, i] }),
    ]),
  );
}

export const startKioskHost = (nickname: string) => invoke("start_kiosk_host", { nickname });
export const stopKioskHost = (nickname: string) => invoke("stop_kiosk_host", { nickname });
export const isKioskHostActive = (nickname: string) => invoke("is_kiosk_host_active", { nickname });
export const getKioskHostStatus = (nickname: string) => invoke("get_kiosk_host_status", { nickname });
export const untorqueKioskRobotArms = (nickname: string) => invoke("untorque_kiosk_robot_arms", { nickname });

export const startManualDrive = (nickname: string) => invoke("start_kiosk_manual_drive", { nickname });
export const stopManualDrive = (nickname: string) => invoke("stop_kiosk_manual_drive", { nickname });
export const setManualDriveKeys = (nickname: string, keys: string[]) => invoke("set_kiosk_manual_drive_keys", { nickname, keys });
