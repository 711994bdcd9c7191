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

// The end of the JSON object that starts at `from` (its closing brace), or -1.
function objectEnd(line: string, from: number): number {
  let depth = 0;
  let quoted = false;
  for (let i = from; i < line.length; ++i) {
    const c = line[i];
    if (quoted) {
      if (c === "\\") ++i;
      else if (c === '"') quoted = false;
    } else if (c === '"') quoted = true;
    else if (c === "{" || c === "[") ++depth;
    else if ((c === "}" || c === "]") && --depth === 0) return c === "}" ? i : -1;
  }
  return -1;
}

function words(value: unknown, key: string, out: string[]): void {
  if (value && typeof value === "object" && !Array.isArray(value)) {
    const entries = Object.entries(value);
    if (entries.length === 0) out.push(key ? `${key}: none` : "none");
    for (const [k, v] of entries) words(v, key ? `${key} ${k}` : k, out);
  } else if (Array.isArray(value)) {
    out.push(`${key}: ${value.length === 0 ? "none" : value.map((v) => (v && typeof v === "object" ? JSON.stringify(v) : String(v))).join(", ")}`);
  } else {
    out.push(`${key}: ${value === null ? "none" : String(value)}`);
  }
}

/** A log line with the JSON objects the page's logger wrote into it read out as "name: value" words. */
export function logLineWords(line: string): string {
  let out = "";
  let at = 0;
  for (let start = line.indexOf("{"); start >= 0; start = line.indexOf("{", start + 1)) {
    if (start < at) continue;
    const end = objectEnd(line, start);
    if (end < 0) continue;
    let parsed: unknown;
    try {
      parsed = JSON.parse(line.slice(start, end + 1));
    } catch {
      continue;
    }
    const said: string[] = [];
    words(parsed, "", said);
    out += line.slice(at, start) + said.join(", ");
    at = end + 1;
  }
  return out + line.slice(at);
}
