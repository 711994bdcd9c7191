// Pure rules of the kiosk robot page: what a host output line means during a start, the motor
// wiring notice of a motor report, and the short error text of the manual drive panel.

export type StartVerdict = { kind: "success" | "error"; message: string } | null;

const ARMS = "Arms not connected. Check USB/data cables and arm power.";
const NETWORK = "Robot network unavailable. Confirm Wi-Fi/Ethernet and robot IP.";
const PERMISSION = "Permission blocked. Restart app with required system permissions.";
const CALIBRATION = "Calibration missing or invalid. Re-run calibration before starting.";
const INTERNAL = "Robot start failed with an internal error. Check robot service health.";
export const STARTED = "Robot started successfully.";

const anyOf = (s: string, words: string[]) => words.some((w) => s.includes(w));

/** The first matching rule for one start-phase line. */
export function classifyStartLine(line: string): StartVerdict {
  const s = line.toLowerCase();
  if (s.includes("waiting for commands")) return { kind: "success", message: STARTED };
  if (anyOf(s, ["port not found", "failed to open port", "could not connect on port", "there is no status packet", "serialexception"])) {
    return { kind: "error", message: ARMS };
  }
  if (anyOf(s, ["timed out", "connection refused", "network is unreachable", "failed to connect"])) return { kind: "error", message: NETWORK };
  if (anyOf(s, ["permission denied", "access denied"])) return { kind: "error", message: PERMISSION };
  if (s.includes("calibration") && anyOf(s, ["missing", "invalid"])) return { kind: "error", message: CALIBRATION };
  const t = line.trim();
  if (s.includes("traceback (most recent call last):") || t.includes(' File "') || t.startsWith('File "') || (t.length > 0 && /^[~^]+$/.test(t))) {
    return null;
  }
  if (anyOf(s, ["exception", "error"])) return { kind: "error", message: INTERNAL };
  return null;
}

function numbersOf(text: string): number[] {
  return (text.match(/\d+/g) ?? []).map(Number);
}

function blockAfter(text: string, label: RegExp): string | null {
  const m = label.exec(text);
  if (!m) return null;
  const rest = text.slice(m.index + m[0].length);
  const open = rest.indexOf("{");
  if (open < 0) return null;
  const close = rest.indexOf("}", open);
  return close < 0 ? null : rest.slice(open, close + 1);
}

function blockKeys(block: string): number[] {
  const keys: number[] = [];
  const re = /(?:^|[,{\s])([1-9]\d*)\s*:/g;
  for (let m = re.exec(block); m; m = re.exec(block)) keys.push(Number(m[1]));
  return keys;
}

function missingMotors(text: string): number[] {
  const listed: number[] = [];
  for (const line of text.split(/\r?\n/)) {
    const m = /^\s*-\s*(\d+)\s*\(expected model:/.exec(line);
    if (m) listed.push(Number(m[1]));
  }
  if (listed.length) return listed;
  const expected = blockAfter(text, /full expected motor list[^\n]*:/i);
  const found = blockAfter(text, /full found motor list[^\n]*:/i);
  if (expected && found) {
    const have = new Set(blockKeys(found));
    const miss = blockKeys(expected).filter((k) => !have.has(k));
    if (miss.length) return miss;
  }
  const group = (word: string) => {
    const m = new RegExp(`${word}(?: motor)? ids?[^\\d\\[\\]{}]*([\\[{][^\\]}]*[\\]}])`, "i").exec(text);
    return m ? numbersOf(m[1]) : null;
  };
  const exp = group("expected");
  const fnd = group("found");
  if (exp && fnd) {
    const have = new Set(fnd);
    return exp.filter((n) => !have.has(n));
  }
  return [];
}

/** "Check the motor wires on the left arm. Motors 2, 3 are likely not connected." or null. */
export function motorWiringNotice(text: string): string | null {
  const s = text.toLowerCase();
  const reported =
    s.includes("motor check failed") || s.includes("missing motor ids") || (s.includes("expected") && s.includes("found") && (s.includes("motor") || s.includes("id")));
  if (!reported) return null;
  const missing = [...new Set(missingMotors(text))].sort((a, b) => a - b);
  if (!missing.length) return null;
  const arm = /robotleftarm|left[ _-]?arm/.test(s) ? "left arm" : /robotrightarm|right[ _-]?arm/.test(s) ? "right arm" : "affected arm";
  const many = missing.length > 1;
  return `Check the motor wires on the ${arm}. ${many ? "Motors" : "Motor"} ${missing.join(", ")} ${many ? "are" : "is"} likely not connected.`;
}

/** True once a motor report holds its found list with its closing brace. */
export function motorReportComplete(buffer: string): boolean {
  return /full found motor list[\s\S]*\}/i.test(buffer);
}

/** A host output line without the back end's "[[nickname] HOST-ERR] " tag. */
export function hostLineText(line: string, nickname: string): string {
  const tag = new RegExp(`^\\s*\\[\\[${nickname.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}\\] HOST(?:-ERR)?\\]\\s*`);
  return line.replace(tag, "").trim();
}

/** First line, white space collapsed, at most 140 characters. */
export function shortError(error: unknown): string {
  let text = "Unknown error";
  if (typeof error === "string") text = error;
  else if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") text = (error as { message: string }).message;
  const first = (text.split(/\r?\n/)[0] ?? "").trim();
  const collapsed = (first || "Unknown error").replace(/\s+/g, " ").trim();
  return collapsed.length <= 140 ? collapsed : `${collapsed.slice(0, 137)}...`;
}

const EXITED_AT_START = /^Manual drive bridge exited immediately after start: (.+)$/;

/** A refused bridge start as the panel shows it: the bridge's own cause line under the fixed words. */
export function bridgeStartFailure(error: string): { text: string; detail?: string } {
  const early = EXITED_AT_START.exec(error);
  if (early) return { text: "Manual control failed to start: Manual drive bridge exited immediately after start.", detail: early[1] };
  return { text: `Manual control failed to start: ${error}` };
}

/**
 * The bridge's last end as the panel shows it; a kept failed start (its text is the back end's error
 * with the cause line in it) reads as it did live.
 */
export function bridgeEndShown(end: { text: string; detail?: string }): { text: string; detail?: string } {
  if (EXITED_AT_START.test(end.text)) return bridgeStartFailure(end.text);
  return { text: end.text, detail: end.detail };
}

/** The kiosk robot log keeps only lines of its own robot, without blank lines, the last 100. */
/** A line another robot's host wrote: tagged with a bracketed name, but not this robot's. */
export function isOtherRobotLine(line: string, nickname: string): boolean {
  if (!nickname || line.includes(`[${nickname}]`)) return false;
  // The back end's own lines about a start (a missing program, a spawn failure) carry no tag.
  return line.trimStart().startsWith("[");
}

export function appendRobotLog(lines: string[], line: string, nickname: string): string[] {
  if (isOtherRobotLine(line, nickname)) return lines;
  if (!line.trim()) return lines;
  return [...lines, line].slice(-100);
}
