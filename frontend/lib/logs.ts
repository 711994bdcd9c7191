"use client";
import { useQuery } from "@tanstack/react-query";
import { calibrationDebugLogsKey, type CalibrationLogTailArgs } from "./calibration";
import { invoke, isInShell } from "./commands";
import { queryClient } from "./queryClient";

// The log folder as the logs page and the calibration panels read it.

/** The newest lines of every log file, merged. */
export const getLogTail = (maxLines: number, maxLinesPerFile: number) => invoke("get_log_tail_all", { maxLines, maxLinesPerFile });
export const getLogDir = () => invoke("get_log_dir");
export const clearLogDir = () => invoke("clear_log_dir");

const PANEL_MAX_LINES = 400;
const PANEL_MAX_LINES_PER_FILE = 200;
const PANEL_LOGS_KEY = calibrationDebugLogsKey(PANEL_MAX_LINES, PANEL_MAX_LINES_PER_FILE);

/** The tail of every log file; an empty list outside the shell. */
export async function getCalibrationDebugLogs({ maxLines = 300, maxLinesPerFile = 150 }: CalibrationLogTailArgs = {}): Promise<string[]> {
  if (!isInShell()) return [];
  return (await getLogTail(maxLines, maxLinesPerFile)) ?? [];
}

/** The tail a calibration panel shows. */
export const getCalibrationPanelLogs = () => getCalibrationDebugLogs({ maxLines: PANEL_MAX_LINES, maxLinesPerFile: PANEL_MAX_LINES_PER_FILE });

/** Never fresh: every mount and every trigger reads the files again. */
export function useCalibrationDebugLogs(enabled: boolean, running: boolean) {
  return useQuery({
    queryKey: PANEL_LOGS_KEY,
    queryFn: getCalibrationPanelLogs,
    enabled,
    staleTime: 0,
    retry: 1,
    refetchInterval: enabled && running ? 2_000 : false,
  });
}

/** Clears the log folder; the panels show no lines after it. */
export async function clearCalibrationLogs(): Promise<void> {
  await clearLogDir();
  queryClient.setQueryData(PANEL_LOGS_KEY, []);
}
