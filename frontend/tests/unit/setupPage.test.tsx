import { QueryClientProvider } from "@tanstack/react-query";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import DesktopSetupPage from "@/components/setup/DesktopSetupPage";
import { shownRuntimePercent } from "@/components/setup/setupWords";
import { queryClient } from "@/lib/queryClient";
import { updaterUnavailableReason } from "@/lib/stores/appUpdate";
import { downloadDrivenPercent, plainSetupError, setupStepStates, uvMissingFolder } from "@/lib/stores/setup";
import { installFakeBridge, type FakeBridge } from "../support/fakeBridge";

vi.mock("next/navigation", () => ({ useRouter: () => ({ push: vi.fn(), replace: vi.fn() }), usePathname: () => "/desktop/setup/" }));

const MIN = 60_000;

describe("shown runtime percent", () => {
  const now = 100 * MIN;
  it.each([
    ["no operation", { running: false, step: "deps", percent: 60, stepStartedAt: now - 20 * MIN }, 0],
    ["deps for 20 minutes", { running: true, step: "deps", percent: 30, stepStartedAt: now - 20 * MIN }, 70],
    ["deps for 50 minutes", { running: true, step: "deps", percent: 30, stepStartedAt: now - 50 * MIN }, 89],
    ["deps just started", { running: true, step: "deps", percent: 52, stepStartedAt: now }, 52],
    ["deps ahead of the estimate", { running: true, step: "deps", percent: 80, stepStartedAt: now - MIN }, 80],
    ["deps without a start time", { running: true, step: "deps", percent: 52, stepStartedAt: null }, 52],
    ["another step", { running: true, step: "extract", percent: 22, stepStartedAt: now - 50 * MIN }, 22],
  ])("%s", (_what, progress, want) => {
    expect(shownRuntimePercent(progress, now)).toBe(want);
  });
});

describe("setup texts and progress", () => {
  it.each([
    ["an address named twice", "Failed to download http://127.0.0.1:9/a.zip: error sending request for url (http://127.0.0.1:9/a.zip): Couldn't connect", "Failed to download http://127.0.0.1:9/a.zip: Couldn't connect"],
    ["an address named once", "error sending request for url (http://127.0.0.1:9/t): timed out", "error sending request for url (http://127.0.0.1:9/t): timed out"],
    ["resolver lines", "uv pip install failed: × No solution found\n  ╰─▶ Because torch==9 was not found", "uv pip install failed: × No solution found\n  ╰─▶ Because torch==9 was not found"],
  ])("plain error: %s", (_what, text, want) => {
    expect(plainSetupError(text)).toBe(want);
  });

  it.each([
    ["the installed folder", "Bundled uv binary not found for this platform. Install uv or add it to /usr/lib/pelmor-studio/resources/uv.", "/usr/lib/pelmor-studio/resources/uv"],
    ["another failure", "Failed to create bin directory: Permission denied", null],
  ])("uv missing: %s", (_what, text, want) => {
    expect(uvMissingFolder(text)).toBe(want);
  });

  it.each([
    ["no download line yet", "download", 7, [], 7],
    ["half the bytes", "download", 7, ["$ x", "Downloaded 5.0 of 10.0 MiB (50%)"], 13],
    ["all the bytes", "download", 7, ["Downloaded 10.0 of 10.0 MiB (100%)"], 20],
    ["a later step keeps its own", "extract", 22, ["Downloaded 10.0 of 10.0 MiB (100%)"], 22],
  ])("download-driven percent: %s", (_what, step, percent, log, want) => {
    expect(downloadDrivenPercent(step, percent, log)).toBe(want);
  });

  it("step states: earlier steps done, a skipped checksum said, the failed step marked", () => {
    const events = [
      { step: "download", status: "started", message: "Downloading lerobot-pelmor" },
      { step: "verify", status: "success", message: "Checksum verification skipped (TANDRELL_ENFORCE_LEROBOT_CHECKSUM is disabled)" },
    ];
    const states = (current: Parameters<typeof setupStepStates>[1]) => Object.fromEntries(setupStepStates(events, current).map((s) => [s.step, s.state]));
    expect(states({ step: "deps", status: "started", running: true })).toEqual({
      download: "done", verify: "skipped", extract: "done", uv: "done", venv: "done", deps: "running", "post-install": "waiting", complete: "waiting",
    });
    expect(states({ step: "deps", status: "error", running: false, error: "uv pip install failed" }).deps).toBe("failed");
  });

  it.each([
    ["no key", "invalid updater public key: the public key is empty", true],
    ["no address", "no update endpoint is configured", true],
    ["a network failure", "error sending request for url (https://u.example/latest.json): timed out", false],
  ])("updater unavailable: %s", (_what, error, unavailable) => {
    expect(updaterUnavailableReason(error) !== null).toBe(unavailable);
  });
});

const idle = { running: false, action: null, step: null, status: null, percent: 0, message: null, error: null, startedAt: null, stepStartedAt: null, log: [] };
const upToDateRuntime = { state: "up_to_date", upToDate: true, currentTag: "pelmor/0.1.20", currentCommit: null, latestTag: "pelmor/0.1.20", latestCommit: null, message: "Your lerobot-pelmor runtime is on the latest released tag." };
const appCurrent = { updateAvailable: false, currentVersion: "0.1.4", targetVersion: "0.1.4", releaseNotes: null, parityPassed: true, force: false, error: null };

function renderPage(scenario: Parameters<typeof installFakeBridge>[0]): FakeBridge {
  const bridge = installFakeBridge({
    setup_check: { value: { installed: true, missing: [] } },
    check_lerobot_update: { value: upToDateRuntime },
    desktop_update_check: { value: appCurrent },
    desktop_setup_progress: { value: idle },
    ...scenario,
  });
  render(
    <QueryClientProvider client={queryClient}>
      <DesktopSetupPage />
    </QueryClientProvider>,
  );
  return bridge;
}

// Every page gets a cache of its own answers: nothing of an earlier page may come back.
beforeEach(async () => {
  await queryClient.cancelQueries();
  queryClient.clear();
});
afterEach(async () => {
  await queryClient.cancelQueries();
  queryClient.clear();
});

describe("desktop setup page", () => {
  it("shows the ready banner and a small repair button when everything is up to date", async () => {
    const bridge = renderPage({ desktop_setup_start: { value: null } });
    expect(await screen.findByText("Your desktop is ready")).toBeTruthy();
    expect(screen.getByText("Pelmor Studio and the robot runtime are both up to date.")).toBeTruthy();
    expect(screen.getByText("Only repair the runtime if robot features are not working correctly.")).toBeTruthy();
    expect(screen.getByText("Your desktop app is up to date.")).toBeTruthy();
    expect(screen.getByRole("button", { name: /App is up to date/ })).toHaveProperty("disabled", true);
    expect(screen.queryByText("Live runtime output")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Repair runtime" }));
    await waitFor(() => expect(bridge.callsOf("desktop_setup_start")).toHaveLength(1));
    expect(bridge.callsOf("desktop_setup_start")[0].args).toEqual({ action: "repair", force: true });
    expect(screen.getByText("Live runtime output")).toBeTruthy();
  });

  it("names the release Install takes, not the newest one listed", async () => {
    renderPage({
      setup_check: { value: { installed: false, missing: ["modules/lerobot-pelmor"] } },
      check_lerobot_update: { value: { ...upToDateRuntime, state: "unknown", currentTag: null, latestTag: "pelmor/0.1.20", installTag: "pelmor/0.1.15" } },
    });
    expect(await screen.findByText("No robot runtime is installed. Install version 0.1.15.")).toBeTruthy();
    expect(screen.queryByText(/Install version 0\.1\.20/)).toBeNull();
  });

  it("installs a missing runtime with repair and force false, and follows the progress record", async () => {
    let progress: Record<string, unknown> = idle;
    const bridge = renderPage({
      setup_check: { value: { installed: false, missing: ["modules/lerobot-pelmor", "lerobot-pelmor/.venv", "setup marker"] } },
      check_lerobot_update: { value: { ...upToDateRuntime, state: "unknown", currentTag: null, message: "Release metadata is incomplete." } },
      desktop_setup_progress: () => progress,
      desktop_setup_start: () => {
        progress = { ...idle, running: true, action: "repair", step: "extract", status: "started", percent: 22, log: ["$ uv venv"] };
        return null;
      },
    });
    expect(await screen.findByText("No robot runtime is installed. Install version 0.1.20.")).toBeTruthy();
    expect(screen.getByText("Setup required")).toBeTruthy();
    expect(screen.getByText("Downloaded")).toBeTruthy();
    expect(screen.queryByText("Your desktop is ready")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Install runtime" }));
    await waitFor(() => expect(bridge.callsOf("desktop_setup_start")[0]?.args).toEqual({ action: "repair", force: false }));
    expect(await screen.findByRole("button", { name: "Installing runtime… ~22%" })).toHaveProperty("disabled", true);
    expect(await screen.findByText("$ uv venv")).toBeTruthy();
    expect(screen.getByText("Streaming")).toBeTruthy();

    // The operation ends: statuses are read again and the runtime counts as installed.
    progress = { ...progress, running: false, step: "complete", status: "success", percent: 100, log: ["$ uv venv", "uv venv completed"] };
    const before = bridge.callsOf("check_lerobot_update").length;
    act(() => bridge.fire("setup:progress", { step: "complete", status: "success", message: "Setup complete" }));
    expect(await screen.findByText("uv venv completed")).toBeTruthy();
    await waitFor(() => expect(bridge.callsOf("check_lerobot_update").length).toBeGreaterThan(before));
    expect(await screen.findByRole("button", { name: "Repair runtime" })).toBeTruthy();
  });

  it("shows a refused start in the red box and the output, and a failed operation's error", async () => {
    renderPage({
      check_lerobot_update: { value: { ...upToDateRuntime, state: "update_available", latestTag: "pelmor/0.1.21", message: "A newer lerobot-pelmor runtime release tag is available: pelmor/0.1.21." } },
      desktop_setup_start: { error: "A desktop runtime operation is already running." },
    });
    fireEvent.click(await screen.findByRole("button", { name: "Update runtime to 0.1.21" }));
    expect((await screen.findByRole("alert")).textContent).toBe("A desktop runtime operation is already running.");
    expect(await screen.findByText(/\] A desktop runtime operation is already running\.$/)).toBeTruthy();
    expect(screen.getByRole("button", { name: "Update runtime to 0.1.21" })).toHaveProperty("disabled", false);
  });

  it("keeps the runtime uninstalled when the operation ends with an error", async () => {
    renderPage({
      setup_check: { value: { installed: false, missing: ["setup marker"] } },
      desktop_setup_progress: { value: { ...idle, action: "repair", step: "download", status: "error", percent: 7, error: "Download failed (404 Not Found): http://x/y.zip", message: "Download failed (404 Not Found): http://x/y.zip", log: [] } },
    });
    expect((await screen.findByRole("alert")).textContent).toBe("Download failed (404 Not Found): http://x/y.zip");
    expect(screen.getByText("Command logs")).toBeTruthy();
    // The failure is the last line of the output, and the box beside the button offers a Retry.
    expect(screen.getByText("Failed: Download failed (404 Not Found): http://x/y.zip")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Retry" })).toHaveProperty("disabled", false);
    expect(screen.getByText("Setup failed")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Install runtime" })).toBeTruthy();
  });

  it("offers the app update with its target version", async () => {
    renderPage({
      desktop_update_check: { value: { ...appCurrent, updateAvailable: true, targetVersion: "0.2.0" } },
      "plugin:updater|check": { value: { version: "0.2.0", currentVersion: "0.1.4" } },
    });
    expect(await screen.findByText("Version 0.2.0 is ready to install.")).toBeTruthy();
    expect(screen.getByRole("button", { name: /Update app to 0.2.0/ })).toHaveProperty("disabled", false);
    expect(screen.getByText("Update available")).toBeTruthy();
  });
});
