// Every page of the export; a mode guard only navigates to a counterpart that exists.
export const ROUTES = [
  "/",
  "/desktop",
  "/desktop/home",
  "/desktop/robot",
  "/desktop/models",
  "/desktop/setup",
  "/desktop/account",
  "/desktop/auth/callback",
  "/desktop/settings",
  "/desktop/settings/developer",
  "/desktop/settings/logs",
  "/desktop/robots",
  "/robots",
  "/kiosk",
  "/kiosk/home",
  "/kiosk/robot",
  "/kiosk/setup",
  "/kiosk/settings",
  "/kiosk/settings/developer",
  "/kiosk/settings/logs",
] as const;

export function hasRoute(path: string): boolean {
  const trimmed = path.replace(/\/+$/, "") || "/";
  return (ROUTES as readonly string[]).includes(trimmed);
}

export function counterpartOrFallback(counterpart: string | null, fallback: string): string {
  if (!counterpart || !hasRoute(counterpart)) return fallback;
  return counterpart.endsWith("/") ? counterpart : `${counterpart}/`;
}
