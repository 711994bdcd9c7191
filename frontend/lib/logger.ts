import { invoke, isInShell } from "./commands";
import { SECRET_TABLE } from "./generated/secretTable";

export const LOG_MESSAGE_LIMIT = 4_000;
const SECRET_WORDS: readonly string[] = [...SECRET_TABLE.words, ...SECRET_TABLE.joinedWords];
const LAST_WORDS: readonly string[] = SECRET_TABLE.lastWords;

/** A name whose value is a secret, by the back end's one table: one of its words however the parts are joined
 * (api_key, X-API-Key), or one of its short words as the name's last word (pwd, db_pass, userPw; not bypass). */
export function isSecretKey(key: string): boolean {
  const lower = key.toLowerCase();
  const joined = lower.replace(/[-_.]/g, "");
  if (SECRET_WORDS.some((w) => joined.includes(w))) return true;
  let last = 0;
  for (let k = 1; k < key.length; k++) {
    if (key[k] === "_" || key[k] === "-" || key[k] === ".") last = k + 1;
    if (/[A-Z]/.test(key[k]) && /[a-z]/.test(key[k - 1])) last = k;
  }
  return LAST_WORDS.includes(lower.slice(last));
}
const LEVELS = ["log", "info", "warn", "error"] as const;
type Level = (typeof LEVELS)[number];

// A request's Cookie header ("theme=dark; sid=…"): every pair is a cookie, so each value goes and each
// name stays, as the back end masks the header; anything else under the key goes whole.
function maskCookies(value: string): string {
  const pairs = value.split(";").map((pair) => /^(\s*[^\s=;]+=)/.exec(pair));
  if (pairs.some((p) => p === null)) return "***";
  return pairs.map((p) => `${(p as RegExpExecArray)[1]}***`).join(";");
}

// Values under secret-looking keys never reach the log file; one masked already (stars only) keeps its stars.
function maskSecrets(_key: string, value: unknown): unknown {
  if (typeof value === "string" && /^\*+$/.test(value)) return value;
  if (!_key || !isSecretKey(_key) || value === null || value === undefined || value === "") return value;
  return typeof value === "string" && _key.toLowerCase() === "cookie" ? maskCookies(value) : "***";
}

export function formatLogValue(value: unknown): string {
  if (value instanceof Error) {
    const head = `${value.name}: ${value.message}`;
    return value.stack ? `${head}\n${value.stack}` : head;
  }
  if (typeof value === "string") return value;
  try {
    const text = JSON.stringify(value, maskSecrets);
    if (text !== undefined) return text;
  } catch {
    // fall through to the plain form
  }
  return String(value);
}

export function formatLogMessage(args: unknown[]): string {
  return args.map(formatLogValue).join(" ");
}

export function cutLogMessage(message: string): string {
  return message.length > LOG_MESSAGE_LIMIT ? `${message.slice(0, LOG_MESSAGE_LIMIT)}...` : message;
}

function send(level: Level, message: string): void {
  if (!message) return;
  try {
    invoke("write_frontend_log", { level, message: cutLogMessage(message) }).catch(() => undefined);
  } catch {
    // dropped
  }
}

let started = false;

/** Copies console output to the back end's front-end log. Once per page load, only inside the shell. */
export function initFrontendLogger(): void {
  if (started || typeof window === "undefined" || !isInShell()) return;
  started = true;
  for (const level of LEVELS) {
    const original = console[level].bind(console);
    console[level] = (...args: unknown[]) => {
      original(...args);
      let message = "";
      try {
        message = formatLogMessage(args);
      } catch {
        return;
      }
      send(level, message);
    };
  }
  window.addEventListener("error", (event: ErrorEvent) => {
    let message = `window.error ${event.message ?? ""}`;
    if (event.filename) message += ` ${event.filename}:${event.lineno}:${event.colno}`;
    if (event.error) message += ` ${formatLogValue(event.error)}`;
    send("error", message);
  });
  window.addEventListener("unhandledrejection", (event: PromiseRejectionEvent) => {
    send("error", `unhandledrejection ${formatLogValue(event.reason)}`);
  });
}
