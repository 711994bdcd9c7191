import type { RemoteControlType } from "./stores/runState";
import type { RemoteConfig } from "./robots";
import { stripAnsi } from "./ansi";
import { invoke, type ArgsOf } from "./commands";

/** Commands and log matching use the stored nickname with one leading at-sign removed. */
export function runNickname(stored: string | null | undefined): string {
  const nick = stored ?? "";
  return nick.startsWith("@") ? nick.slice(1) : nick;
}

const counts = (v: unknown) => typeof v === "string" && v.trim() !== "";

export interface Readiness {
  ready: boolean;
  blockingMessage: string;
  portsMissing: boolean;
}

export function readinessChecks(config: RemoteConfig | null | undefined): Readiness {
  const c = config ?? ({} as Partial<RemoteConfig>);
  const blocking: string[] = [];
  if (!counts(c.remote_ip)) blocking.push("Set the robot host or IP address in Config.");
  if (!counts(c.keyboard)) blocking.push("Set the keyboard or input device in Config.");
  if (!(typeof c.fps === "number" && Number.isFinite(c.fps) && c.fps > 0)) blocking.push("Set FPS to a value greater than 0.");
  return {
    ready: blocking.length === 0,
    blockingMessage: blocking.join(" "),
    portsMissing: !counts(c.left_arm_port) || !counts(c.right_arm_port),
  };
}

export function fallbackText(portsMissing: boolean, calibrated: boolean, recording: boolean): string | null {
  const run = recording ? "Recording" : "Teleop";
  if (portsMissing && !calibrated) {
    return `No teleoperator ports or desktop teleop calibration file were found. ${run} will still start, but the arms will be down to the side. Go to Setup to add teleop arm ports and run calibration.`;
  }
  if (portsMissing) {
    return `No teleoperator ports were found. ${run} will still start, but the arms will be down to the side. Go to Setup to add teleop arm ports.`;
  }
  if (!calibrated) {
    return `No desktop teleop calibration file was found. ${run} will still start, but the arms will be down to the side until calibration is completed.`;
  }
  return null;
}

export interface RecordSettings {
  repoId: string;
  numEpisodes: string;
  episodeTimeS: string;
  resetTimeS: string;
  task: string;
}

export type RecordValidation =
  | { ok: true; repoId: string; task: string; numEpisodes: number; episodeTimeS: number; resetTimeS: number }
  | { ok: false; message: string };

const num = (text: string) => (text.trim() === "" ? Number.NaN : Number(text.trim()));

export function validateRecordSettings(s: RecordSettings): RecordValidation {
  const repoId = s.repoId.trim();
  if (!repoId) return { ok: false, message: "Record path is required." };
  const episodes = num(s.numEpisodes);
  if (!(Number.isFinite(episodes) && episodes > 0)) return { ok: false, message: "Episodes must be greater than 0." };
  // The back end takes a whole episode count; refuse 1.5 here rather than fail later.
  if (!Number.isInteger(episodes) || episodes > 2_147_483_647) return { ok: false, message: "Episodes must be a whole number greater than 0." };
  const episodeTime = num(s.episodeTimeS);
  if (!(Number.isFinite(episodeTime) && episodeTime > 0)) return { ok: false, message: "Episode time must be greater than 0." };
  const resetTime = num(s.resetTimeS);
  if (!(Number.isFinite(resetTime) && resetTime >= 0)) return { ok: false, message: "Reset time must be 0 or greater." };
  const task = s.task.trim();
  if (!task) return { ok: false, message: "Task is required." };
  return { ok: true, repoId, task, numEpisodes: episodes, episodeTimeS: episodeTime, resetTimeS: resetTime };
}

export function defaultDatasetRepoId(templateName: string | null | undefined, nickname: string | null | undefined): string {
  const source = (templateName && templateName.trim()) || (nickname && nickname.trim()) || "tandrell";
  const slug = source
    .trim()
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
  return `pelmor-studio/${slug || "tandrell"}`;
}

/** A repo id the user did not choose follows the robot's default. */
export function followsDefaultRepoId(repoId: string): boolean {
  return repoId === "" || repoId.startsWith("pelmor-studio/") || repoId.startsWith("local/");
}

export interface ReplayForm {
  repoId: string;
  root: string;
  episode: string;
  fps: string;
  playSounds: boolean;
}

/** `totalEpisodes`: the chosen dataset's count, when the page knows it (a listed dataset, no root typed). */
export function validateReplay(remoteIp: string | null | undefined, form: ReplayForm, totalEpisodes?: number | null): string | null {
  if (!(remoteIp ?? "").trim()) return "Configure the robot IP before replaying.";
  if (!form.repoId.trim()) return "Select or enter a dataset.";
  const episode = num(form.episode);
  if (!(Number.isInteger(episode) && episode >= 0)) return "Episode must be a whole number starting at 0.";
  if (typeof totalEpisodes === "number" && totalEpisodes > 0 && episode >= totalEpisodes) {
    const range = totalEpisodes === 1 ? "only episode 0" : `episodes 0 to ${totalEpisodes - 1}`;
    return `Episode ${episode} is past the end of this dataset: it has ${range}.`;
  }
  const fps = num(form.fps);
  if (!(Number.isInteger(fps) && fps > 0)) return "FPS must be a positive whole number.";
  return null;
}

export function validateRollout(remoteIp: string | null | undefined, path: string, task: string, duration: string): string | null {
  if (!(remoteIp ?? "").trim()) return "Remote IP is required.";
  if (!path.trim()) return "Model path is required.";
  if (!task.trim()) return "Task is required.";
  const d = num(duration);
  if (!(Number.isFinite(d) && d > 0)) return "Duration must be greater than 0.";
  return null;
}

// ---- run log panel

const LEVEL_RANK: Record<string, number> = { debug: 10, info: 20, warning: 30, error: 40 };

// The back end's notice of lines that went past a page that fell behind (they are in the run's log file).
const MISSED_LINES = /(?:1 line of output was|\d+ lines of output were) not shown here because the page fell behind/;

export function isMissedLinesNotice(line: string): boolean {
  return MISSED_LINES.test(line);
}

export function lineLevel(line: string): string | null {
  // A gap in what the page shows is always worth a look, whatever words its log path holds.
  if (isMissedLinesNotice(line)) return "warning";
  const match = /(DEBUG|INFO|WARNING|ERROR)(?![A-Za-z0-9_])/i.exec(line);
  return match ? match[1].toLowerCase() : null;
}

export function passesLevel(line: string, minimum: string | null | undefined): boolean {
  // Never filtered: it is the page's own gap, not the run's chatter.
  if (isMissedLinesNotice(line)) return true;
  const level = lineLevel(line);
  if (!level) return true;
  const floor = LEVEL_RANK[(minimum ?? "warning").toLowerCase()] ?? LEVEL_RANK.warning;
  return LEVEL_RANK[level] >= floor;
}

// ESC [ params(0-9 ; ?) intermediates(space../) final(@..~)
/**
 * A log line as the robot's screen shows it: the host's prefix "[[tandrell] HOST]" as
 * "[tandrell HOST]", and one separator after a calibration stream's name ("stdout: " for the first
 * line and "stdout | " for the rest both read "stdout: ").
 */
export function screenLogLine(line: string): string {
  return line.replace(/^\[\[([^\]]*)\] (HOST(?:-ERR)?)\] /, "[$1 $2] ").replace(/^(.*? (?:stdout|stderr)) \| /, "$1: ");
}

export function cleanLogLine(line: string): string {
  return stripAnsi(line).replace(/\r/g, "").trim();
}

const REPEAT = / \[repeated x(\d+)\]$/;

export const KEPT_LOG_LINES = 60;
export const SHOWN_LOG_LINES = 40;

function bareLogLine(line: string): string {
  const match = REPEAT.exec(line);
  return match ? line.slice(0, match.index) : line;
}

/**
 * Where folding the queued lines alone ends in the same last entries as folding them all after the
 * kept ones: a line that differs from the line before it, both as that line is and without its repeat
 * mark, begins an entry whatever came before, so past the last KEPT_LOG_LINES such lines nothing earlier
 * shows. A burst of thousands of lines is then folded from its tail only.
 */
function foldStart(queued: readonly string[]): number {
  if (queued.length <= KEPT_LOG_LINES) return 0;
  let starts = 0;
  let next: string | null = null; // the nearest later line, cleaned
  let nextIndex = 0;
  for (let i = queued.length - 1; i >= 0; --i) {
    const line = cleanLogLine(queued[i]);
    if (!line) continue;
    if (next !== null && next !== line && next !== bareLogLine(line) && ++starts >= KEPT_LOG_LINES) return nextIndex;
    next = line;
    nextIndex = i;
  }
  return 0;
}

export function mergeLogLines(kept: readonly string[], queued: readonly string[]): string[] {
  const from = foldStart(queued);
  const out = from > 0 ? [] : [...kept];
  for (let i = from; i < queued.length; ++i) {
    const line = cleanLogLine(queued[i]);
    if (!line) continue;
    const last = out[out.length - 1];
    if (last !== undefined) {
      const match = REPEAT.exec(last);
      const bare = match ? last.slice(0, match.index) : last;
      if (bare === line) {
        const n = match ? Number(match[1]) : 1;
        out[out.length - 1] = `${line} [repeated x${n + 1}]`;
        continue;
      }
    }
    out.push(line);
  }
  return out.slice(-KEPT_LOG_LINES);
}

export function isReadyLine(payload: unknown, nickname: string, readyText: string): boolean {
  return typeof payload === "string" && payload.startsWith(`[${nickname}] `) && payload.includes(readyText);
}

export const TELEOP_KEYS = new Set(["w", "a", "s", "d", "q", "e", "z", "x", "r", "f", "n", "m", "space", "arrowleft", "arrowright", "escape"]);

export function keyName(key: string): string {
  return key === " " ? "space" : key.toLowerCase();
}

// ---- one run per robot

/** The live run of another kind, as the refusal names it, and how it is stopped from another panel. */
export interface LiveRunKind {
  running: string;
  starting: string;
  stopLabel: string;
  stop: "stop_remote_teleop" | "stop_remote_record" | "stop_remote_replay" | "stop_remote_rollout" | "stop_remote_inference";
  /** Saving goes on after the stop's reply when it has this text; the event then reports its end. */
  finalized?: { event: "record-process-finalized" | "rollout-process-finalized"; replyHas: string; timeoutMs: number };
}

export const LIVE_RUN_KINDS: Record<Exclude<RemoteControlType, "none">, LiveRunKind> = {
  teleop: { running: "Teleoperation", starting: "teleoperation", stopLabel: "Stop Teleoperation", stop: "stop_remote_teleop" },
  record: {
    running: "A recording",
    starting: "a recording",
    stopLabel: "Stop Recording",
    stop: "stop_remote_record",
    finalized: { event: "record-process-finalized", replyHas: "stop requested", timeoutMs: 35_000 },
  },
  replay: { running: "A replay", starting: "a replay", stopLabel: "Stop Replay", stop: "stop_remote_replay" },
  rollout: {
    running: "A rollout",
    starting: "a rollout",
    stopLabel: "Stop Rollout",
    stop: "stop_remote_rollout",
    finalized: { event: "rollout-process-finalized", replyHas: "stop sent", timeoutMs: 65_000 },
  },
  inference: { running: "Inference", starting: "inference", stopLabel: "Stop Inference", stop: "stop_remote_inference" },
};

/** The back end's own refusal of a start while another kind's run is live on the robot. */
export function liveRunText(live: Exclude<RemoteControlType, "none">, nickname: string, starting: Exclude<RemoteControlType, "none">): string {
  return `${LIVE_RUN_KINDS[live].running} is running on ${nickname}. Stop it before starting ${LIVE_RUN_KINDS[starting].starting}.`;
}

// ---- the run commands

export const startRemoteTeleop = (config: ArgsOf<"start_remote_teleop">["config"]) => invoke("start_remote_teleop", { config });
export const stopRemoteTeleop = (nickname: string) => invoke("stop_remote_teleop", { nickname });
export const setRemoteTeleopKeys = (nickname: string, keys: string[]) => invoke("set_remote_teleop_keys", { nickname, keys });
export const startRemoteRecord = (config: ArgsOf<"start_remote_record">["config"]) => invoke("start_remote_record", { config });
export const stopRemoteRecord = (nickname: string) => invoke("stop_remote_record", { nickname });
export const discoverReplayDatasets = () => invoke("discover_replay_datasets");
export const startRemoteReplay = (config: ArgsOf<"start_remote_replay">["config"]) => invoke("start_remote_replay", { config });
export const stopRemoteReplay = (nickname: string) => invoke("stop_remote_replay", { nickname });
export const startRemoteRollout = (config: ArgsOf<"start_remote_rollout">["config"]) => invoke("start_remote_rollout", { config });
export const stopRemoteRollout = (nickname: string) => invoke("stop_remote_rollout", { nickname });
/** Stops another kind's live run from the panel that found it. */
export const stopLiveRun = (kind: LiveRunKind, nickname: string) => invoke(kind.stop, { nickname });
