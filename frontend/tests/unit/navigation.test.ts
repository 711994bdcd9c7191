import { afterEach, describe, expect, it, vi } from "vitest";
import { resolveAppMode, pathModeHint } from "@/lib/appMode";
import { classifyNavigateTarget, getAppModeRedirectPath, isNavEntryActive, safeNavigate, sameLocation, withTrailingSlash } from "@/lib/navigation";
import { counterpartOrFallback } from "@/lib/routes";
import { decideStartupTarget } from "@/lib/startup";
import { installFakeBridge } from "../support/fakeBridge";

describe("counterpart paths", () => {
  it.each([
    ["/desktop/settings/logs", true, "/kiosk/settings/logs"],
    ["/desktop/settings/logs/", true, "/kiosk/settings/logs"],
    ["/desktop", true, "/kiosk"],
    ["/desktop/models", true, "/kiosk/models"],
    ["/kiosk/settings/", false, "/desktop/settings"],
    ["/kiosk", false, "/desktop"],
    ["", true, null],
    ["/", false, null],
    ["/kiosk/robot", true, null],
    ["/desktop/robot", false, null],
  ])("%s in kiosk=%s gives %s", (path, kiosk, expected) => {
    expect(getAppModeRedirectPath(path, kiosk)).toBe(expected);
  });

  it("guards fall back when the counterpart has no page", () => {
    expect(counterpartOrFallback("/kiosk/models", "/kiosk/")).toBe("/kiosk/");
    expect(counterpartOrFallback("/kiosk/settings/logs", "/kiosk/")).toBe("/kiosk/settings/logs/");
    expect(counterpartOrFallback(null, "/desktop/")).toBe("/desktop/");
  });
});

describe("navigation targets and entries", () => {
  it.each([
    [undefined, "none"],
    ["", "none"],
    ["#logs", "fragment"],
    ["//example.test/x", "absolute"],
    ["https://example.test", "absolute"],
    ["mailto:a@b.test", "absolute"],
    ["a+b.c-d:thing", "absolute"],
    ["/desktop/robot?id=1", "path"],
    ["desktop", "path"],
  ])("classifies %s as %s", (target, kind) => {
    expect(classifyNavigateTarget(target as string | undefined)).toBe(kind);
  });

  it("adds the trailing slash to the path part only and compares without it", () => {
    expect(withTrailingSlash("/desktop/robot?id=5")).toBe("/desktop/robot/?id=5");
    expect(withTrailingSlash("/")).toBe("/");
    expect(withTrailingSlash("/kiosk/")).toBe("/kiosk/");
    expect(sameLocation("/desktop/robot/?id=5", "/desktop/robot?id=5")).toBe(true);
    expect(sameLocation("/desktop/robot/?id=5", "/desktop/robot/?id=6")).toBe(false);
    expect(sameLocation("/", "")).toBe(true);
  });

  it.each([
    ["/desktop/", "/desktop", true, true],
    ["/desktop/robot/", "/desktop", true, false],
    ["/desktop/robot/", "/desktop/robot", false, true],
    ["/desktop/robots", "/desktop/robot", false, false],
    ["/desktop/settings/logs/", "/desktop/settings", false, true],
    ["/kiosk/robot/", "/kiosk/", true, false],
    ["/kiosk", "/kiosk/", true, true],
  ])("entry rule: %s against %s (exact=%s) is %s", (current, target, exact, active) => {
    expect(isNavEntryActive(current, target, exact)).toBe(active);
  });
});

describe("safeNavigate", () => {
  afterEach(() => {
    vi.useRealTimers();
    window.history.replaceState(null, "", "/");
  });

  it("does nothing for the page already shown, with or without the slash", () => {
    window.history.replaceState(null, "", "/desktop/robot/");
    const push = vi.fn();
    safeNavigate({ push }, "/desktop/robot");
    safeNavigate({ push }, "/desktop/robot/");
    safeNavigate({ push }, null);
    expect(push).not.toHaveBeenCalled();
  });

  it("pushes the slash form of another path", () => {
    vi.useFakeTimers();
    window.history.replaceState(null, "", "/desktop/");
    const push = vi.fn((href: string) => window.history.pushState(null, "", href));
    safeNavigate({ push }, "/desktop/models");
    expect(push).toHaveBeenCalledWith("/desktop/models/");
    vi.advanceTimersByTime(250);
    expect(window.location.pathname).toBe("/desktop/models/");
  });

  it("inside the shell hands outside addresses to the system browser", async () => {
    const bridge = installFakeBridge({ "plugin:opener|open_url": { value: null } });
    const push = vi.fn();
    safeNavigate({ push }, "https://example.test/help");
    expect(push).not.toHaveBeenCalled();
    expect(bridge.callsOf("plugin:opener|open_url")[0].args).toEqual({ url: "https://example.test/help" });
  });
});

describe("application mode", () => {
  it("uses the answer, else the path hint, and loads only without a hint", () => {
    expect(pathModeHint("/kiosk/robot")).toBe(true);
    expect(pathModeHint("/desktop")).toBe(false);
    expect(pathModeHint("/")).toBe(null);
    expect(resolveAppMode(undefined, null, true)).toEqual({ isKioskMode: false, isLoading: true });
    expect(resolveAppMode(undefined, true, true)).toEqual({ isKioskMode: true, isLoading: false });
    expect(resolveAppMode(false, true, false)).toEqual({ isKioskMode: false, isLoading: false });
  });
});

describe("start-up decision", () => {
  const ok = (installed: boolean, updateAvailable: boolean, state: string) => ({
    setup_check: { value: { installed } },
    desktop_update_check: { value: { updateAvailable } },
    check_lerobot_update: { value: { state } },
  });

  it.each([
    [ok(true, false, "up_to_date"), "/desktop/", "Desktop mode: app and runtime are up to date"],
    [ok(true, false, "update_available"), "/desktop/setup", "Desktop mode: update available"],
    [ok(true, true, "up_to_date"), "/desktop/setup", "Desktop mode: update available"],
    [ok(false, false, "up_to_date"), "/desktop/setup", "Desktop mode: runtime setup required"],
  ])("desktop in the shell %#", async (scenario, target, line) => {
    installFakeBridge(scenario);
    const log = vi.spyOn(console, "log").mockImplementation(() => undefined);
    expect(await decideStartupTarget(false)).toBe(target);
    expect(log).toHaveBeenCalledWith(line);
    log.mockRestore();
  });

  const never = () => new Promise<never>(() => undefined);
  it.each([
    ["the network checks never answer", { setup_check: { value: { installed: true } }, desktop_update_check: never, check_lerobot_update: never }, "/desktop/"],
    ["the network checks never answer on a fresh machine", { setup_check: { value: { installed: false } }, desktop_update_check: never, check_lerobot_update: never }, "/desktop/setup"],
    ["no check answers", { setup_check: never, desktop_update_check: never, check_lerobot_update: never }, "/desktop/"],
  ])("stops waiting when %s", async (_name, scenario, target) => {
    installFakeBridge(scenario);
    const log = vi.spyOn(console, "log").mockImplementation(() => undefined);
    expect(await decideStartupTarget(false, 20)).toBe(target);
    log.mockRestore();
  });

  it("a failing check logs and goes home; kiosk goes to the kiosk; outside the shell goes home", async () => {
    installFakeBridge({ ...ok(true, false, "up_to_date"), desktop_update_check: { error: "offline" } });
    const err = vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(await decideStartupTarget(false)).toBe("/desktop/");
    expect(err).toHaveBeenCalledWith("Failed to check startup status:", "offline");
    err.mockRestore();
    const log = vi.spyOn(console, "log").mockImplementation(() => undefined);
    expect(await decideStartupTarget(true)).toBe("/kiosk/");
    expect(log).toHaveBeenCalledWith("Kiosk mode: pushing to /kiosk");
    log.mockRestore();
    delete window.__PELMOR_IPC__;
    expect(await decideStartupTarget(false)).toBe("/desktop/");
  });
});
