import { QueryClientProvider } from "@tanstack/react-query";
import { act, renderHook } from "@testing-library/react";
import { createElement, type ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { queryClient } from "@/lib/queryClient";
import { handleProcessShutdown, setupProcessShutdownListeners } from "@/lib/shutdown";
import {
  getDesktopEnvironmentSettings,
  normalizeEnvironmentUrl,
  primeDesktopEnvironmentSettings,
  resetDesktopEnvironmentMemory,
  resolveClientDesktopEnvironmentSettings,
  saveDesktopEnvironmentSettings,
} from "@/lib/stores/environment";
import { ALL_RUN_STATE_KEY, clearRemoteRobotState, getRemoteRobotState, runStateKey, setRemoteRobotState } from "@/lib/stores/runState";
import { AUTH_SESSION_KEY, clearAuthSession, setAuthSession } from "@/lib/stores/session";
import { DESKTOP_EXTRAS_KEY, formatLerobotRuntimeVersionLabel, formatSetupInvokeError, getLerobotRuntimeStatusMessage, holdRuntimeRecheck, installDesktopExtras, refreshRuntimeState, useRuntimeInstalled } from "@/lib/stores/setup";
import { installAvailableDesktopUpdate, getDesktopAppInstallProgress } from "@/lib/stores/appUpdate";
import { useGetSystemInfo, useSystemInfoError, useSystemInfoPoll, wantFastSystemInfo } from "@/lib/stores/systemInfo";
import { installFakeBridge } from "../support/fakeBridge";

vi.mock("@/lib/notify", () => ({ notify: { info: vi.fn(), success: vi.fn(), error: vi.fn(), warning: vi.fn() } }));
import { notify } from "@/lib/notify";

beforeEach(() => {
  queryClient.clear();
  resetDesktopEnvironmentMemory();
});
afterEach(() => vi.clearAllMocks());

describe("run state", () => {
  it("merges non-null values into both keys and clears the empty nickname", () => {
    setRemoteRobotState("bot", "starting", "teleop", { id: "r1" });
    setRemoteRobotState("bot", "started", null, null);
    expect(getRemoteRobotState("bot")).toEqual({ status: "started", controlType: "teleop", controlledRobot: { id: "r1" } });
    expect(queryClient.getQueryData<Record<string, unknown>>(ALL_RUN_STATE_KEY)?.bot).toEqual(getRemoteRobotState("bot"));
    setRemoteRobotState(undefined, "started", "replay", null);
    clearRemoteRobotState();
    expect(queryClient.getQueryData(runStateKey(""))).toEqual({ status: "none", controlType: "none", controlledRobot: null });
    expect(getRemoteRobotState("bot").status).toBe("started");
  });

  it("a shutdown event shows the notice and clears the run", async () => {
    setRemoteRobotState("bot", "started", "teleop", null);
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    handleProcessShutdown("Teleop", { nickname: "bot", exit_code: 1, message: "boom" });
    expect(notify.error).toHaveBeenCalledWith("Teleop process failed: boom");
    expect(getRemoteRobotState("bot").status).toBe("none");
    handleProcessShutdown("Rollout", { nickname: "bot", exit_code: null, message: null });
    handleProcessShutdown("Record", { nickname: "bot", exit_code: null, message: "Record process died unexpectedly" });
    handleProcessShutdown("Replay", { nickname: "bot", exit_code: 0, message: null });
    // Without an exit code the run was ended by a signal: an error, never a success.
    expect(notify.error).toHaveBeenCalledWith("Rollout process ended without an exit code.");
    expect(notify.error).toHaveBeenCalledWith("Record process ended without an exit code: Record process died unexpectedly");
    expect(notify.success).not.toHaveBeenCalledWith("Rollout process completed successfully");
    expect(notify.success).toHaveBeenCalledWith("Replay process completed successfully");
  });

  // A late end of one run (a teleop killed a while ago) must not clear the recording started since.
  it.each([
    ["a late teleop end keeps the recording", "record", "Teleop", "started"],
    ["a late recording end keeps the teleop", "teleop", "Recording", "started"],
    ["a late replay end keeps the rollout", "rollout", "Replay", "started"],
    ["the run's own end clears it", "inference", "Inference", "none"],
    ["an end clears a start of its kind", "teleop", "Teleop", "none"],
  ] as const)("%s", (_name, running, ended, after) => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    setRemoteRobotState("bot", "started", running, { id: "r1" });
    setRemoteRobotState("other", "started", "teleop", null);
    handleProcessShutdown(ended, { nickname: "bot", exit_code: null, message: "died", reason: "ended by signal 9 (SIGKILL)", signal: 9 });
    expect(getRemoteRobotState("bot").status).toBe(after);
    expect(queryClient.getQueryData<Record<string, { status: string }>>(ALL_RUN_STATE_KEY)?.bot?.status).toBe(after);
    expect(getRemoteRobotState("other").status).toBe("started");
  });

  it("clearing with a kind leaves another kind's run and clears its own", () => {
    setRemoteRobotState("bot", "starting", "record", null);
    clearRemoteRobotState("bot", undefined, "teleop");
    expect(getRemoteRobotState("bot")).toMatchObject({ status: "starting", controlType: "record" });
    clearRemoteRobotState("bot", undefined, "record");
    expect(getRemoteRobotState("bot").status).toBe("none");
  });

  // An end the run was not asked for is a failure when it came by a signal, with a non-zero code,
  // or from a kind that runs until it is stopped; the notice says how it ended.
  it.each([
    ["Teleop", { exit_code: null, signal: 9, reason: "ended by signal 9 (SIGKILL)", message: "Teleop process died unexpectedly" }, "error", "Teleop process failed: Teleop process died unexpectedly (ended by signal 9 (SIGKILL))"],
    ["Teleop", { exit_code: 0, signal: null, reason: "exited with code 0", message: "Teleop process died unexpectedly" }, "error", "Teleop process failed: Teleop process died unexpectedly (exited with code 0)"],
    ["Inference", { exit_code: 3, signal: null, reason: "exited with code 3", message: "Inference process died unexpectedly" }, "error", "Inference process failed: Inference process died unexpectedly (exited with code 3)"],
    ["Replay", { exit_code: null, signal: 15, reason: "ended by signal 15 (SIGTERM)", message: "Replay process completed" }, "error", "Replay process failed: Replay process completed (ended by signal 15 (SIGTERM))"],
    ["Recording", { exit_code: 0, signal: null, reason: "exited with code 0", message: "Record process died unexpectedly" }, "success", "Recording process completed successfully"],
    // A message that ends where the reason begins says it once.
    ["Replay", { exit_code: 1, signal: null, reason: "exited with code 1", message: "Replay process exited" }, "error", "Replay process failed: Replay process exited with code 1"],
    ["Replay", { exit_code: null, signal: 9, reason: "ended by signal 9 (SIGKILL)", message: "Replay process exited" }, "error", "Replay process failed: Replay process exited (ended by signal 9 (SIGKILL))"],
  ] as const)("%s end %j is a %s notice", (name, payload, kind, text) => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    handleProcessShutdown(name, { nickname: "bot", ...payload });
    expect(notify[kind]).toHaveBeenCalledWith(text);
    if (kind === "error") expect(notify.success).not.toHaveBeenCalled();
  });

  it("subscribes the five shutdown events once, a failed subscription is logged", async () => {
    const bridge = installFakeBridge();
    const ipc = window.__PELMOR_IPC__!;
    const listen = ipc.listen.bind(ipc);
    ipc.listen = (event, handler) => (event === "inference-process-shutdown" ? Promise.reject("no such event") : listen(event, handler));
    const err = vi.spyOn(console, "error").mockImplementation(() => undefined);
    await Promise.all([setupProcessShutdownListeners(), setupProcessShutdownListeners()]);
    await setupProcessShutdownListeners();
    for (const e of ["teleop-process-shutdown", "record-process-shutdown", "replay-process-shutdown", "rollout-process-shutdown"]) expect(bridge.listenerCount(e)).toBe(1);
    expect(err).toHaveBeenCalledWith("Failed to create process shutdown listener for inference-process-shutdown:", "no such event");
    bridge.fire("record-process-shutdown", { nickname: "x", exit_code: 2, message: "bad" });
    expect(notify.error).toHaveBeenCalledWith("Recording process failed: bad");
  });
});

describe("sign-in session", () => {
  it("merges, sets the flag and the time", () => {
    const first = setAuthSession({ email: "a@b.test" });
    expect(first).toMatchObject({ isAuthenticated: true, email: "a@b.test", accountId: null });
    expect(Object.keys(first)).toEqual(["isAuthenticated", "accountId", "email", "provider", "subscriptionTier", "tokenBalance", "profileHandle", "profileName", "accountRole", "updatedAt"]);
    setAuthSession({ provider: "google" });
    expect(queryClient.getQueryData(AUTH_SESSION_KEY)).toMatchObject({ email: "a@b.test", provider: "google", isAuthenticated: true });
    expect(clearAuthSession()).toMatchObject({ isAuthenticated: false, email: null });
    expect(clearAuthSession().updatedAt).not.toBeNull();
  });
});

describe("desktop environment", () => {
  it("shares one load and remembers the view", async () => {
    let calls = 0;
    installFakeBridge({ get_desktop_environment_settings: () => ({ environment: "local", teleopLogLevel: "info", n: ++calls }) });
    const [a, b] = await Promise.all([primeDesktopEnvironmentSettings(), getDesktopEnvironmentSettings()]);
    expect(a).toBe(b);
    await getDesktopEnvironmentSettings();
    expect(calls).toBe(1);
  });

  it("a failed load remembers nothing, so the next call tries again", async () => {
    const bridge = installFakeBridge({ get_desktop_environment_settings: { error: "no settings" } });
    await expect(getDesktopEnvironmentSettings()).rejects.toBe("no settings");
    bridge.set("get_desktop_environment_settings", { value: { environment: "production" } });
    await expect(getDesktopEnvironmentSettings()).resolves.toEqual({ environment: "production" });
  });

  it("resolves requests in the page outside the shell", async () => {
    const view = resolveClientDesktopEnvironmentSettings({ environment: " DeV " });
    expect(view).toMatchObject({ environment: "local", displayName: "Developer", badgeLabel: "DEV MODE", teleopLogLevel: "warning" });
    expect(resolveClientDesktopEnvironmentSettings({ environment: "Staging" }).badgeLabel).toBe("STAGING");
    expect(resolveClientDesktopEnvironmentSettings({ environment: "other" }).environment).toBe("production");
    expect(normalizeEnvironmentUrl(" 127.0.0.1:5200/ ")).toBe("http://127.0.0.1:5200");
    expect(normalizeEnvironmentUrl("https://h.test/a/#frag")).toBe("https://h.test/a");
    expect(() => normalizeEnvironmentUrl("ftp://h.test")).toThrow("URL must use http or https");
    expect(() => normalizeEnvironmentUrl("  ")).toThrow("URL cannot be empty");
    const saved = await saveDesktopEnvironmentSettings({ environment: "local", teleopLogLevel: "error" });
    expect(saved.teleopLogLevel).toBe("error");
  });

  it("saves through the command inside the shell", async () => {
    const bridge = installFakeBridge({ save_desktop_environment_settings: (args) => ({ environment: "production", teleopLogLevel: (args?.settings as { teleopLogLevel: string }).teleopLogLevel }) });
    await saveDesktopEnvironmentSettings({ environment: "production", teleopLogLevel: "info" });
    expect(bridge.callsOf("save_desktop_environment_settings")[0].args).toEqual({ settings: { environment: "production", teleopLogLevel: "info" } });
    await expect(getDesktopEnvironmentSettings()).resolves.toMatchObject({ teleopLogLevel: "info" });
  });
});

describe("desktop extras installer and runtime labels", () => {
  it("skips the runtime install when installed and fails on missing extras", async () => {
    const bridge = installFakeBridge({
      setup_check: { value: { installed: true } },
      setup_desktop_extras_run: { value: null },
      setup_desktop_extras_check: { value: { installed: false, missing: ["torch", "xvla"] } },
    });
    await expect(installDesktopExtras()).rejects.toThrow("AI runtime verification failed. Missing: torch, xvla");
    expect(bridge.callsOf("setup_run")).toHaveLength(0);
    expect(queryClient.getQueryData(DESKTOP_EXTRAS_KEY)).toEqual({ installed: false, missing: ["torch", "xvla"] });
    bridge.set("setup_check", { value: { installed: false } });
    bridge.set("setup_run", { value: null });
    bridge.set("setup_desktop_extras_check", { value: { installed: true, missing: [] } });
    await expect(installDesktopExtras()).resolves.toEqual({ installed: true, missing: [] });
    expect(bridge.callsOf("setup_run")[0].args).toEqual({ force: false });
    bridge.set("setup_desktop_extras_run", { error: "uv failed" });
    await expect(installDesktopExtras()).rejects.toThrow("uv failed");
  });

  it("formats errors and labels", () => {
    expect(formatSetupInvokeError("x")).toBe("x");
    expect(formatSetupInvokeError({ error: "e" })).toBe("e");
    expect(formatSetupInvokeError({ code: 1 })).toBe('{\n  "code": 1\n}');
    expect(formatSetupInvokeError(42)).toBe("Unknown setup error.");
    expect(formatLerobotRuntimeVersionLabel("pelmor/0.1.20", null)).toBe("0.1.20");
    expect(formatLerobotRuntimeVersionLabel(" ", "0123456789abcdef")).toBe("0123456789");
    expect(formatLerobotRuntimeVersionLabel("", "")).toBe("unknown");
    expect(getLerobotRuntimeStatusMessage(undefined, true)).toBe("Checking lerobot-pelmor runtime release status...");
    expect(getLerobotRuntimeStatusMessage({ state: "custom_build", message: " " }, false)).toBe("This runtime is on an untagged local checkout.");
    expect(getLerobotRuntimeStatusMessage({ state: "x", message: " Hi " }, false)).toBe("Hi");
  });
});

describe("the runtime check while the runtime is missing", () => {
  const wrapper = ({ children }: { children: ReactNode }) => createElement(QueryClientProvider, { client: queryClient }, children);
  const pass = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
  const FRESH = { installed: false, missing: ["modules/lerobot-pelmor", "lerobot-pelmor/.venv", "setup marker"] };
  // Set up, then its folder taken away: it may be put back by hand, which nothing tells.
  const GONE = { installed: false, missing: ["modules/lerobot-pelmor", "lerobot-pelmor/.venv"] };

  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("before set-up is asked once, and again only when a set-up ends", async () => {
    const bridge = installFakeBridge({ setup_check: { value: FRESH } });
    const asks = () => bridge.callsOf("setup_check").length;
    renderHook(() => useRuntimeInstalled(), { wrapper });
    await pass(0);
    expect(asks()).toBe(1);
    // An idle window before set-up for ten minutes, the set-up unfinished for ten more: no ask.
    await pass(600_000);
    bridge.set("setup_check", { value: { installed: false, missing: ["setup marker"] } });
    await pass(600_000);
    expect(asks()).toBe(1);
    bridge.set("setup_check", { value: { installed: true, missing: [] } });
    await act(async () => refreshRuntimeState());
    await pass(0);
    expect(asks()).toBe(2);
    await pass(600_000);
    expect(asks()).toBe(2);
  });

  it("with its folder gone is asked ever less often, from 3 s doubling to a minute, and no more once it is back", async () => {
    const bridge = installFakeBridge({ setup_check: { value: GONE } });
    const asks = () => bridge.callsOf("setup_check").length;
    renderHook(() => useRuntimeInstalled(), { wrapper });
    await pass(0);
    expect(asks()).toBe(1);
    // Each wait, and one moment short of it: 3, 6, 12, 24, 48 s, then a minute for good.
    for (const wait of [3_000, 6_000, 12_000, 24_000, 48_000, 60_000, 60_000]) {
      const before = asks();
      await pass(wait - 1);
      expect(asks(), `within ${wait} ms`).toBe(before);
      await pass(1);
      expect(asks(), `after ${wait} ms`).toBe(before + 1);
    }
    // An idle window before set-up for ten minutes: a handful of asks, not one every 3 s.
    const start = asks();
    await pass(600_000);
    expect(asks() - start).toBe(10);

    // A different answer (the folder back without its environment) starts again at 3 s.
    bridge.set("setup_check", { value: { installed: false, missing: ["lerobot-pelmor/.venv"] } });
    await pass(60_000);
    const changed = asks();
    await pass(3_000);
    expect(asks()).toBe(changed + 1);

    bridge.set("setup_check", { value: { installed: true, missing: [] } });
    await pass(6_000);
    const installed = asks();
    await pass(600_000);
    expect(asks()).toBe(installed);
  });

  it("while a refused start shows, is asked every 3 s, at once a slower wait was set; the slow pace after", async () => {
    const bridge = installFakeBridge({ setup_check: { value: GONE } });
    const asks = () => bridge.callsOf("setup_check").length;
    renderHook(() => useRuntimeInstalled(), { wrapper });
    await pass(0);
    await pass(3_000 + 6_000 + 12_000 + 24_000 + 48_000);
    const slow = asks();
    let release = () => undefined as void;
    await act(async () => {
      release = holdRuntimeRecheck();
    });
    await pass(0);
    expect(asks()).toBe(slow + 1);
    for (let i = 2; i <= 5; i++) {
      await pass(3_000);
      expect(asks()).toBe(slow + i);
    }
    // The refusal goes: back to a minute (the last wait set may still run out first).
    await act(async () => release());
    const released = asks();
    await pass(61_000);
    expect(asks() - released).toBeLessThanOrEqual(1);
    const after = asks();
    await pass(120_000);
    expect(asks() - after).toBe(2);
  });

  it("with its folder gone is asked once a step however many parts show it, and an unchanged answer leaves the cache alone", async () => {
    const bridge = installFakeBridge({ setup_check: { value: GONE } });
    const asks = () => bridge.callsOf("setup_check").length;
    const parts = [0, 1, 2].map(() => renderHook(() => useRuntimeInstalled(), { wrapper }));
    await pass(0);
    expect(asks()).toBe(1);
    // Each update of the query wakes every part and writes the persisted cache again.
    let updates = 0;
    const stop = queryClient.getQueryCache().subscribe((e) => {
      if (e.type === "updated" && e.query.queryKey[0] === "setup") updates += 1;
    });
    await pass(3_000 + 6_000 + 12_000 + 24_000);
    expect(asks()).toBe(5);
    expect(updates).toBe(0);

    // A changed answer reaches every part.
    bridge.set("setup_check", { value: { installed: true, missing: [] } });
    await pass(48_000);
    expect(asks()).toBe(6);
    await pass(1_000);
    for (const part of parts) expect(part.result.current.data?.installed).toBe(true);
    stop();

    // With every part gone nothing is asked.
    bridge.set("setup_check", { value: GONE });
    await act(async () => refreshRuntimeState());
    const left = asks();
    for (const part of parts) part.unmount();
    await pass(600_000);
    expect(asks()).toBe(left);
  });
});

describe("desktop application self-update", () => {
  function updater(version: string, events: unknown[], confirm = true) {
    const bridge = installFakeBridge({
      "plugin:updater|check": { value: { version, currentVersion: "0.1.4", body: "Fixes", rawJson: {} } },
      "plugin:dialog|message": { value: null },
      "plugin:dialog|confirm": { value: confirm },
      "plugin:process|restart": { value: null },
      "plugin:updater|download_and_install": (args) => {
        for (const e of events) bridge.fire(args?.channel as string, e);
        return null;
      },
    });
    return bridge;
  }

  it("refuses a changed version, and a declined confirmation ends with the cancel line", async () => {
    const bridge = updater("1.2.1", []);
    expect(await installAvailableDesktopUpdate({ expectedVersion: "1.2.0" })).toBe(false);
    expect(bridge.callsOf("plugin:dialog|message")[0].args).toMatchObject({ title: "Update Refreshed", message: "A newer update (1.2.1) is now available. Please click update again to install the newest version." });
    expect(bridge.callsOf("plugin:updater|download_and_install")).toHaveLength(0);
    updater("1.2.0", [], false);
    expect(await installAvailableDesktopUpdate({ expectedVersion: "1.2.0" })).toBe(false);
    expect(getDesktopAppInstallProgress().logs.at(-1)).toBe("Update cancelled by the user.");
    expect(getDesktopAppInstallProgress().running).toBe(false);
  });

  it("follows the download percent and restarts", async () => {
    const total = 50 * 1024 * 1024;
    const seen: number[] = [];
    const bridge = updater("1.2.0", [
      { event: "Started", data: { contentLength: total } },
      { event: "Progress", data: { chunkLength: total / 2 } },
      { event: "Progress", data: { chunkLength: total / 2 } },
      { event: "Finished" },
    ]);
    const lines: string[] = [];
    const done = installAvailableDesktopUpdate({ expectedVersion: "1.2.0", onLog: (l) => { lines.push(l); seen.push(getDesktopAppInstallProgress().percent); } });
    expect(await installAvailableDesktopUpdate()).toBe(true);
    expect(await done).toBe(true);
    expect(lines).toContain("Downloading 1.2.0 (50.0 MB)...");
    expect(lines).toContain("Download progress: 50% (25.0 MB).");
    expect(lines).toContain("Download progress: 100% (50.0 MB).");
    expect(seen).toContain(1);
    expect(seen).toContain(45);
    expect(seen).toContain(90);
    expect(getDesktopAppInstallProgress().percent).toBe(100);
    expect(bridge.callsOf("plugin:dialog|confirm")[0].args).toEqual({ message: "Install desktop update 1.2.0?\n\nRelease notes:\nFixes", title: "Desktop Update" });
    expect(bridge.callsOf("plugin:process|restart")).toHaveLength(1);
  });
});

describe("system information", () => {
  const answer = (ip: string) => ({ ip_address: ip, temperature: "48.2°C", battery_data: { voltage: 12.6, current_a: -0.5, remaining_capacity_ah: 2, max_capacity_ah: 4, state_of_charge: 60, max_error: 5, error: null } });

  // The frame's poll with two readers, as the kiosk pages have it.
  function kioskFrame() {
    const wrapper = ({ children }: { children: ReactNode }) => createElement(QueryClientProvider, { client: queryClient }, children);
    return renderHook(
      () => {
        useSystemInfoPoll(true);
        return { info: useGetSystemInfo().data, error: useSystemInfoError(), again: useGetSystemInfo().data };
      },
      { wrapper },
    );
  }
  const pass = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("is read at once and every 10 s, every 5 s while a page asks for it sooner, once per beat for all its readers", async () => {
    const bridge = installFakeBridge({ get_system_info: { value: answer("192.168.1.77") } });
    const reads = () => bridge.callsOf("get_system_info").length;
    const view = kioskFrame();
    await pass(0);
    expect(reads()).toBe(1);
    expect(view.result.current.info?.ipAddress).toBe("192.168.1.77");
    await pass(9_999);
    expect(reads()).toBe(1);
    await pass(1);
    expect(reads()).toBe(2);

    let release = () => undefined as void;
    await act(async () => {
      release = wantFastSystemInfo();
    });
    await pass(0);
    expect(reads()).toBe(3);
    await pass(5_000);
    expect(reads()).toBe(4);
    await pass(5_000);
    expect(reads()).toBe(5);

    await act(async () => release());
    await pass(9_999);
    expect(reads()).toBe(5);
    await pass(1);
    expect(reads()).toBe(6);
  });

  it("a failed read keeps what was shown and says why, until a read succeeds", async () => {
    const bridge = installFakeBridge({ get_system_info: { value: answer("192.168.1.77") } });
    const view = kioskFrame();
    await pass(0);
    bridge.set("get_system_info", { error: "  battery gauge not found " });
    await pass(10_000);
    await vi.waitFor(() => expect(view.result.current.error).toBe("battery gauge not found"));
    expect(view.result.current.info?.ipAddress).toBe("192.168.1.77");
    bridge.set("get_system_info", { value: answer("192.168.1.78") });
    await pass(10_000);
    await vi.waitFor(() => expect(view.result.current.error).toBeNull());
    expect(view.result.current.info?.ipAddress).toBe("192.168.1.78");
  });
});
