import { invoke, isInShell } from "./commands";

export const LOG_MESSAGE_LIMIT = 4_000;
const SECRET_KEY = /password|passwd|passphrase|passwort|kennwort|token|secret|authorization|cookie|api[-_.]?key|access[-_.]?key|private[-_.]?key|session[-_.]?id|sessid|mot[-_.]?de[-_.]?passe/i;
// Short spellings count only as the last word of a name: pwd, db_pass, userPw, wifi_pin (not bypass, passCount, spin).
const SHORT_SECRET_TAIL = /(^|[-_.])(pass|pwd|pw|passe|auth|key|jwt|pin)$/i;
const CAMEL_SECRET_TAIL = /[a-z0-9](Pass|Pwd|Pw|Auth|Key|Jwt|Pin)$/;

export function isSecretKey(key: string): boolean {
  return SECRET_KEY.test(key) || SHORT_SECRET_TAIL.test(key) || CAMEL_SECRET_TAIL.test(key);
}
const LEVELS = ["log", "info", "warn", "error"] as const;
type Level = (typeof LEVELS)[number];

// Values under secret-looking keys never reach the log file.
function maskSecrets(_key: string, value: unknown): unknown {
  if (_key && isSecretKey(_key) && value !== null && value !== undefined && value !== "") return "***";
  return value;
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
