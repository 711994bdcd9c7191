"use client";
import { invoke, isInShell } from "./commands";
import { SECRET_TABLE } from "./generated/secretTable";
import { neutralBidi } from "./outsideText";
import { ENVIRONMENT_ENDPOINTS } from "./settings";
import type { DesktopEnvironmentSettings, OAuthProvider, SocialResult } from "./records";

export const DESKTOP_OAUTH_RESULT_EVENT = "desktop-oauth-result";
export const DESKTOP_OAUTH_RESULT_STORAGE_KEY = "desktop-oauth-result";
export const DESKTOP_OAUTH_WINDOW_LABEL_PREFIX = "desktop-oauth";
// The attempt a social sign-in window belongs to; a result for any other attempt is ignored.
export const DESKTOP_OAUTH_ATTEMPT_PARAM = "attempt";

export type { OAuthProvider, SocialResult };

const PUBLIC_WEBSITE = {
  production: process.env.NEXT_PUBLIC_PELMOR_PROD_WEBSITE ?? "https://www.pelmor.example",
  staging: process.env.NEXT_PUBLIC_PELMOR_STAGING_WEBSITE ?? "https://www.staging.pelmor.example",
};
const ACCOUNT_SERVICE = {
  production: process.env.NEXT_PUBLIC_PELMOR_PROD_ACCOUNTS ?? "https://accounts.pelmor.example",
  staging: process.env.NEXT_PUBLIC_PELMOR_STAGING_ACCOUNTS ?? "https://accounts.staging.pelmor.example",
};

export function normalizeOAuthProvider(value: unknown): OAuthProvider | null {
  return value === "google" || value === "github" ? value : null;
}

export function providerLabel(p: string | null | undefined): string {
  if (p === "google") return "Google";
  if (p === "github") return "GitHub";
  if (p === "credentials") return "Email & Password";
  return "Unknown";
}

export function publicWebsiteUrl(view: DesktopEnvironmentSettings | undefined): string {
  const env = view?.environment ?? "production";
  if (env === "local") return view?.studioWebUrl ?? ENVIRONMENT_ENDPOINTS.production.studioWebUrl;
  return PUBLIC_WEBSITE[env];
}

export function accountServiceUrl(view: DesktopEnvironmentSettings | undefined): string {
  const env = view?.environment ?? "production";
  if (env === "local" && view) {
    try {
      return new URL(view.graphqlApiUrl).origin;
    } catch {
      return ACCOUNT_SERVICE.production;
    }
  }
  return ACCOUNT_SERVICE[env === "local" ? "production" : env];
}

export function callbackAddress(attempt?: string): string {
  const here = typeof window !== "undefined" ? window.location : null;
  const local = here && (here.protocol === "http:" || here.protocol === "https:") && (here.hostname === "localhost" || here.hostname === "127.0.0.1");
  const base = local ? `${here.origin}/desktop/auth/callback/` : "pelmor://localhost/desktop/auth/callback/";
  return attempt ? `${base}?${DESKTOP_OAUTH_ATTEMPT_PARAM}=${encodeURIComponent(attempt)}` : base;
}

/** A server's text on one line, its bidi controls taken out, cut at 160 characters. */
export function shorten(text: string): string {
  const t = neutralBidi(text).replace(/\s+/g, " ").trim();
  if (t.length <= 160) return t;
  // The cause comes last ("Failed to reach … at <address>: timed out"): keep it whole, cut before it.
  const at = t.lastIndexOf(": ");
  const cause = at > 0 ? t.slice(at + 2) : "";
  if (cause && cause.length <= 100) return `${t.slice(0, 160 - cause.length - 5).trimEnd()}...: ${cause}`;
  return `${t.slice(0, 159).trimEnd()}...`;
}

// The back end's one table of secret words (src/base/secret_table.json).
const SECRET_WORDS: readonly string[] = SECRET_TABLE.words;
const SECRET_WORD = SECRET_WORDS.join("|");
const JSON_SECRET = new RegExp(`("(?:${SECRET_WORD})"\\s*:\\s*")((?:[^"\\\\]|\\\\.)*)(")`, "gi");
const TEXT_SECRET = new RegExp(`\\b(${SECRET_WORD})(\\s*[=:]\\s*)([^\\s&,;"]+)`, "gi");

function stars(text: string): string {
  if (!text) return "***";
  return "*".repeat(Math.min(12, Math.max(3, text.length)));
}

/** Secrets replaced by stars, for log lines. */
export function maskForLog(value: unknown): unknown {
  if (typeof value === "string") {
    return value
      .replace(JSON_SECRET, (_m, a, v, b) => `${a}${stars(v)}${b}`)
      .replace(TEXT_SECRET, (_m, k, sep, v) => `${k}${sep}${stars(v)}`);
  }
  if (Array.isArray(value)) return value.map(maskForLog);
  if (value && typeof value === "object") {
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(value)) {
      const secret = SECRET_WORDS.some((w) => k.toLowerCase().includes(w));
      out[k] = secret ? (typeof v === "string" ? stars(v) : "***") : maskForLog(v);
    }
    return out;
  }
  return value;
}

export class StudioLoginError extends Error {
  constructor(
    message: string,
    public status: number | null,
    public code: string | null,
    public body: unknown,
  ) {
    super(message);
  }
}

export interface StudioReply {
  accountId?: string;
  email?: string;
  role?: string;
  profile?: { name?: string; handle?: string; image?: string } | null;
  created: boolean;
  error?: { message?: string; code?: string; link?: string } | null;
}

const str = (v: unknown) => (typeof v === "string" ? v : undefined);

export function readStudioReply(status: number, body: unknown): StudioReply {
  const b = (body && typeof body === "object" ? body : {}) as Record<string, unknown>;
  const account = (b.account && typeof b.account === "object" ? b.account : {}) as Record<string, unknown>;
  const profile = account.profile && typeof account.profile === "object" ? (account.profile as Record<string, unknown>) : null;
  const error = b.error && typeof b.error === "object" ? (b.error as Record<string, unknown>) : null;
  const reply: StudioReply = {
    accountId: str(account.id),
    email: str(account.email),
    role: str(account.role),
    profile: profile ? { name: str(profile.name), handle: str(profile.handle), image: str(profile.image) } : null,
    created: b.created === true,
    error: error ? { message: str(error.message), code: str(error.code), link: str(error.link) } : null,
  };
  if (status >= 400 || reply.error?.message) {
    throw new StudioLoginError(reply.error?.message || `Studio login failed with status ${status}.`, status, reply.error?.code ?? null, body);
  }
  return reply;
}

export async function loginWithStudio(view: DesktopEnvironmentSettings | undefined, request: { email: string; password: string; provider: number }): Promise<StudioReply> {
  if (isInShell()) {
    const answer = (await invoke("desktop_login_via_studio", { request })) as { status?: unknown; body?: unknown } | null;
    if (!answer || typeof answer.status !== "number") throw new StudioLoginError("Desktop login returned an invalid response.", null, null, answer);
    return readStudioReply(answer.status, answer.body);
  }
  const base = view?.studioWebUrl ?? ENVIRONMENT_ENDPOINTS.production.studioWebUrl;
  let res: Response;
  try {
    res = await fetch(`${base}/api/relay-auth/login`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Accept: "application/json" },
      body: JSON.stringify(request),
      redirect: "error",
    });
  } catch (e) {
    throw new StudioLoginError((e as Error)?.message || "Unable to reach the Studio login service.", null, null, null);
  }
  let body: unknown;
  try {
    body = await res.json();
  } catch {
    throw new StudioLoginError(`Studio login returned an invalid response (${res.status}).`, res.status, null, null);
  }
  return readStudioReply(res.status, body);
}

const CODE_TEXTS = new Map<string, string>([
  ["invalid_credentials", "Invalid email or password."],
  ["account_not_found", "No Studio account exists for that email. Create one on the Studio website first."],
  ["email_not_confirmed", "Email not confirmed. Studio sent a fresh confirmation link."],
  ["email_login_not_set_up", 'Email login is not set up for this account yet. Use "Forgot password?" on the Studio website first.'],
  ["relay_unreachable", "Studio login is unavailable right now. Please try again in a moment."],
  ["proxy_failed", "Studio login is unavailable right now. Please try again in a moment."],
]);

// The status first (404, 401), then a known code, then the failure's own message.
export function studioFailureText(err: unknown): string {
  const f = err as Partial<StudioLoginError> | undefined;
  if (f?.status === 404) return "Studio sign-in endpoint was not found. Check the configured Studio website URL and try again.";
  if (f?.status === 401) return "Studio rejected the desktop login request. Check the Studio auth proxy configuration and try again.";
  const known = CODE_TEXTS.get(String(f?.code ?? "").toLowerCase());
  if (known) return known;
  // Without an answer the text is the client's own (address, then cause): cut, it loses one or the other.
  const noAnswer = f?.status === null || f?.status === undefined;
  const raw = typeof f?.message === "string" ? f.message : typeof err === "string" ? err : "";
  const message = noAnswer ? neutralBidi(raw).replace(/\s+/g, " ").trim() : shorten(raw);
  return message || "Login failed. Please try again.";
}
