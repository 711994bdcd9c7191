import { isInShell, openUrl } from "./commands";

export interface NavigateRouter {
  push(href: string): void;
}

export const SAFE_NAVIGATE_FALLBACK_MS = 200;
const ABSOLUTE = /^(\/\/|[a-zA-Z][a-zA-Z0-9+.-]*:)/;

export function trimTrailingSlashes(path: string): string {
  const trimmed = path.replace(/\/+$/, "");
  return trimmed === "" ? "/" : trimmed;
}

/** The counterpart of a path in the other mode, or null. */
export function getAppModeRedirectPath(pathname: string, isKioskMode: boolean): string | null {
  let path = pathname === "" ? "/" : pathname;
  if (path.length > 1 && path.endsWith("/")) path = path.slice(0, -1);
  if (isKioskMode && path.startsWith("/desktop")) return `/kiosk${path.slice("/desktop".length)}`;
  if (!isKioskMode && path.startsWith("/kiosk")) return `/desktop${path.slice("/kiosk".length)}`;
  return null;
}

function splitPath(target: string): { path: string; rest: string } {
  const cut = target.search(/[?#]/);
  return cut < 0 ? { path: target, rest: "" } : { path: target.slice(0, cut), rest: target.slice(cut) };
}

export function withTrailingSlash(target: string): string {
  const { path, rest } = splitPath(target);
  const slashed = path === "/" || path.endsWith("/") ? path : `${path}/`;
  return slashed + rest;
}

/** Compares two locations with the trailing slashes of their path parts removed. */
export function sameLocation(a: string, b: string): boolean {
  const pa = splitPath(a);
  const pb = splitPath(b);
  return trimTrailingSlashes(pa.path) === trimTrailingSlashes(pb.path) && pa.rest === pb.rest;
}

export type NavigateTarget = "none" | "fragment" | "absolute" | "path";

export function classifyNavigateTarget(target: string | null | undefined): NavigateTarget {
  if (!target) return "none";
  if (target.startsWith("#")) return "fragment";
  if (ABSOLUTE.test(target)) return "absolute";
  return "path";
}

function currentLocation(): string {
  return `${window.location.pathname}${window.location.search}${window.location.hash}`;
}

// The fallback of the last navigation still pending: a newer one replaces it.
let pendingFallback: number | undefined;

/** Client navigation that tolerates the trailing-slash form of the static pages. */
export function safeNavigate(router: NavigateRouter, target: string | null | undefined): void {
  const kind = classifyNavigateTarget(target);
  if (kind === "none" || !target) return;
  if (kind === "fragment") {
    window.location.hash = target;
    return;
  }
  if (kind === "absolute") {
    // Inside the shell an outside address must never replace the application page.
    if (isInShell()) {
      if (/^(https?:|mailto:|tel:)/i.test(target)) openUrl(target).catch(() => undefined);
      return;
    }
    window.location.assign(target);
    return;
  }
  const href = withTrailingSlash(target);
  const from = currentLocation();
  if (sameLocation(from, href)) return;
  router.push(href);
  // Marks the document while the fallback is pending, so an observer can tell a settled page.
  document.documentElement.dataset.navigating = "true";
  window.clearTimeout(pendingFallback);
  // Loaded in full only when the push left the page where it was: a page the user has gone on to
  // since (a later click) is not taken back to this one.
  pendingFallback = window.setTimeout(() => {
    pendingFallback = undefined;
    const now = currentLocation();
    if (sameLocation(now, from) && !sameLocation(now, href)) window.location.assign(href);
    else delete document.documentElement.dataset.navigating;
  }, SAFE_NAVIGATE_FALLBACK_MS);
}

/** Navigation entry rule: home entries only on an exact match, others also on a sub-path. */
export function isNavEntryActive(currentPath: string, target: string, exactOnly: boolean): boolean {
  const current = trimTrailingSlashes(currentPath);
  const entry = trimTrailingSlashes(target);
  if (current === entry) return true;
  if (exactOnly) return false;
  return current.startsWith(`${entry}/`);
}
