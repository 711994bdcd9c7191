// Failures in the user's words, the back end's own text one look away: a runtime whose folder is
// gone, a port probe that never answers, a calibration killed by a signal, a greyed start's reason,
// a replay past its dataset's end.
import { describe, expect, it } from "vitest";
import { CommandError, waitFor, harnessForFile } from "../support/browser";
import { controlButton, controlButtonText, desktopRobots, openWorkspace, toast } from "../support/robotFixtures";

const h = harnessForFile();

const PROJECT_ROOT_TEXT =
  'Project root not found. Expected modules/lerobot-pelmor in one of: ["/home/u/.local/share/com.pelmorstudio.desktop", "/opt/tandrell/pelmor-studio"]. Set TANDRELL_PROJECT_ROOT to override.';
const GONE_TEXT = "The lerobot-pelmor runtime is missing, so this run cannot start. Repair it from Desktop Setup.";

describe("a runtime whose folder is gone", () => {
  /** Nothing of the back end's developer text reaches the page, and no notice tells it. */
  async function toldOnceInWords(page: import("playwright-core").Page) {
    expect(await page.getByTestId("run-status").first().textContent()).toBe("Not started");
    expect(await page.locator(".Toastify__toast").filter({ hasText: /runtime|Project root/ }).count()).toBe(0);
    expect(await page.locator("body").innerText()).not.toMatch(/TANDRELL_PROJECT_ROOT|Project root not found|com\.pelmorstudio/);
  }

  it("a start says the runtime is missing once, in plain words, with the way to Repair; the status says nothing ran", async () => {
    const backend = desktopRobots([{ id: "r1", nickname: "tandrell-050" }]);
    let gone = false;
    const { page, shell } = await openWorkspace(h, {
      ...backend.scenario,
      setup_check: () => (gone ? { installed: false, missing: ["modules/lerobot-pelmor", "lerobot-pelmor/.venv"] } : { installed: true, missing: [] }),
      start_remote_teleop: () => {
        gone = true;
        throw new CommandError(PROJECT_ROOT_TEXT);
      },
      desktop_setup_start: { value: null },
    });
    await waitFor(async () => (await controlButtonText(page)) === "Start Control", "the start button");
    await controlButton(page).click();
    // The check is asked again: the workspace's note says it, and the start's own alert does not again.
    const note = page.getByTestId("runtime-missing");
    await note.getByText("The lerobot-pelmor runtime is missing: its folder is gone.").waitFor();
    await page.getByTestId("runtime-missing-start").getByText(GONE_TEXT, { exact: true }).waitFor();
    await page.getByRole("button", { name: "Runtime missing" }).waitFor();
    expect(await page.getByTestId("run-end-alert").count()).toBe(0);
    await toldOnceInWords(page);
    await note.getByRole("button", { name: "Open Desktop Setup" }).click();
    await page.waitForURL((u) => u.pathname === "/desktop/setup/");
    await page.getByTestId("runtime-sentence").getByText("The robot runtime is missing: its folder modules/lerobot-pelmor is gone. Repair the runtime to set it up again.").waitFor();
    await page.getByTestId("status-pill").getByText("Runtime missing").waitFor();
    await page.getByRole("button", { name: "Repair runtime" }).click();
    await waitFor(() => shell.callsOf("desktop_setup_start").length === 1, "the repair");
    expect(shell.callsOf("desktop_setup_start")[0].args).toEqual({ action: "repair", force: false });
    await page.close();
  });

  it("put back by hand, the page finds it again on its own: the notes go and the next Start tries", async () => {
    const backend = desktopRobots([{ id: "r1", nickname: "tandrell-050" }]);
    let gone = false;
    let starts = 0;
    const { page, shell } = await openWorkspace(h, {
      ...backend.scenario,
      setup_check: () => (gone ? { installed: false, missing: ["modules/lerobot-pelmor", "lerobot-pelmor/.venv"] } : { installed: true, missing: [] }),
      start_remote_teleop: () => {
        if (++starts > 1) return "Teleop started for nickname: tandrell-050";
        gone = true;
        throw new CommandError(PROJECT_ROOT_TEXT);
      },
    });
    await waitFor(async () => (await controlButtonText(page)) === "Start Control", "the start button");
    await controlButton(page).click();
    await page.getByTestId("runtime-missing-start").getByText(GONE_TEXT, { exact: true }).waitFor();
    await waitFor(() => controlButton(page).isDisabled(), "the start refused while the runtime is missing");
    // The folder is moved back: nothing tells the page, and the page is not left.
    gone = false;
    await waitFor(async () => (await page.getByTestId("runtime-missing").count()) === 0, "the workspace's note gone", 15_000);
    expect(await page.getByTestId("runtime-missing-start").count()).toBe(0);
    expect(await page.getByRole("button", { name: "Runtime missing" }).count()).toBe(0);
    // The refusal goes with the banner: the run box no longer says the runtime is missing, nor that nothing ran.
    await waitFor(async () => (await page.getByTestId("run-end-alert").count()) === 0, "the refusal's alert gone with the banner");
    expect(await page.getByText(GONE_TEXT).count()).toBe(0);
    expect(await page.getByTestId("run-status").first().textContent()).not.toBe("Not started");
    await waitFor(() => shell.callsOf("dismiss_run_end").length === 1, "the kept refusal let go");
    await waitFor(() => controlButton(page).isEnabled(), "the start button enabled again");
    await controlButton(page).click();
    await waitFor(() => shell.callsOf("start_remote_teleop").length === 2, "the second start sent");
    await page.close();
  });

  it.each([
    ["told live while the check still finds it", false],
    ["kept from the back end for a page opened later", true],
  ])("%s: the start's alert alone says it, with the way to Setup", async (_name, kept) => {
    const backend = desktopRobots([{ id: "r1", nickname: "tandrell-050" }]);
    const { page } = await openWorkspace(h, {
      ...backend.scenario,
      setup_check: { value: { installed: true, missing: [] } },
      start_remote_teleop: { error: PROJECT_ROOT_TEXT },
      get_run_end: (args) =>
        kept && args?.kind === "teleop" ? { kind: "teleop", nickname: "tandrell-050", how: "failedStart", exitCode: null, signal: null, reason: null, cause: PROJECT_ROOT_TEXT, message: "", at: Date.now() } : null,
    });
    if (!kept) {
      await waitFor(async () => (await controlButtonText(page)) === "Start Control", "the start button");
      await controlButton(page).click();
    }
    const alert = page.getByTestId("run-end-alert");
    await alert.getByText(GONE_TEXT, { exact: true }).waitFor();
    expect(await alert.getByTestId("run-end-cause").count()).toBe(0);
    await toldOnceInWords(page);
    await alert.getByRole("button", { name: "Open Desktop Setup" }).click();
    await page.waitForURL((u) => u.pathname === "/desktop/setup/");
    await page.close();
  });
});

describe("the Setup tab's failures stay on the page", () => {
  async function openCalibration(scenario: Parameters<typeof openWorkspace>[1]) {
    const { page, shell } = await openWorkspace(h, { get_log_tail_all: { value: [] }, ...scenario });
    await page.getByRole("tab", { name: "Setup", exact: true }).click();
    await page.getByRole("button", { name: /^Calibration/ }).click();
    return { page, shell };
  }

  it("a port probe that never answers is said as a time-out and kept until the next try", async () => {
    const backend = desktopRobots([{ id: "r1", nickname: "tandrell-050" }]);
    let answer: () => never[] = () => {
      throw new CommandError("Failed to list serial ports: the probe timed out after 120 seconds and was stopped");
    };
    const { page } = await openCalibration({ ...backend.scenario, desktop_list_serial_ports: () => answer() });
    await page.getByRole("button", { name: "Find Ports & Motors" }).click();
    const said =
      "Failed to find serial ports. The port probe did not answer within 120 seconds and was stopped: check that both leader arms are connected and powered, then try again.";
    const alert = page.getByTestId("run-end-alert").filter({ hasText: "Failed to find serial ports." });
    await alert.getByText(said, { exact: true }).waitFor();
    await alert.getByText("Failed to list serial ports: the probe timed out after 120 seconds and was stopped").waitFor();
    // Still there once the notice has gone.
    await page.locator(".Toastify__toast", { hasText: "Failed to find serial ports." }).first().waitFor();
    await waitFor(async () => (await page.locator(".Toastify__toast", { hasText: "Failed to find serial ports." }).count()) === 0, "the notice gone", 20_000);
    expect(await alert.count()).toBe(1);
    answer = () => [];
    await page.getByRole("button", { name: "Find Ports & Motors" }).click();
    await toast(page, "No serial ports were found.").waitFor();
    expect(await alert.count()).toBe(0);
    await page.close();
  });

  it("a calibration killed by a signal names the signal", async () => {
    const backend = desktopRobots([{ id: "r1", nickname: "tandrell-050" }]);
    const { page } = await openCalibration({
      ...backend.scenario,
      desktop_auto_calibrate_teleoperator: () => {
        throw new CommandError("Calibration command failed: exit status signal: 9 (SIGKILL)");
      },
    });
    await page.getByRole("button", { name: "Calibrate Teleoperator" }).click();
    const alert = page.getByTestId("run-end-alert").filter({ hasText: "Calibration error. See logs for details." });
    await alert.getByTestId("run-end-cause").getByText("Calibration command failed: exit status signal: 9 (SIGKILL)").waitFor();
    await page.close();
  });
});

describe("a greyed start says why beside it", () => {
  it("Start Recording with episodes that are no number", async () => {
    const backend = desktopRobots([{ id: "r1", nickname: "tandrell-050" }]);
    const { page, shell } = await openWorkspace(h, { ...backend.scenario, start_remote_record: { value: "started" } }, "Record Data");
    await waitFor(async () => (await controlButtonText(page)) === "Start Recording", "the start button");
    await page.getByRole("button", { name: "Record Settings" }).click();
    await page.getByLabel("Episodes", { exact: true }).fill("abc");
    const reason = page.getByTestId("start-blocked");
    await reason.getByText("Episodes must be greater than 0.", { exact: true }).waitFor();
    expect(await reason.isVisible()).toBe(true);
    expect(await controlButton(page).isDisabled()).toBe(true);
    expect(await controlButton(page).getAttribute("aria-describedby")).toBe(await reason.getAttribute("id"));
    await page.getByLabel("Episodes", { exact: true }).fill("2");
    await waitFor(async () => (await reason.count()) === 0, "the reason gone");
    expect(await controlButton(page).isDisabled()).toBe(false);
    expect(shell.callsOf("start_remote_record")).toHaveLength(0);
    await page.close();
  });

  it("Replay refuses an episode past the dataset's end, with the dataset's range", async () => {
    const backend = desktopRobots([{ id: "r1", nickname: "tandrell-050" }]);
    backend.scenario.discover_replay_datasets = { value: [{ repoId: "local/tandrell-050-data", name: "tandrell-050-data", totalEpisodes: 3, totalFrames: 900, createdAtMs: null }] };
    const { page, shell } = await openWorkspace(h, { ...backend.scenario, start_remote_replay: { value: "started" } }, "Replay");
    await page.getByText("3 episodes", { exact: false }).waitFor();
    await page.getByLabel("Episode", { exact: true }).fill("7");
    const reason = page.getByTestId("replay-blocked");
    await reason.getByText("Episode 7 is past the end of this dataset: it has episodes 0 to 2.", { exact: true }).waitFor();
    await waitFor(() => page.getByTestId("replay-button").isDisabled(), "the disabled start");
    await page.getByTestId("replay-button").click({ force: true });
    expect(shell.callsOf("start_remote_replay")).toHaveLength(0);
    await page.getByLabel("Episode", { exact: true }).fill("2");
    await waitFor(async () => (await reason.count()) === 0, "the reason gone");
    await page.getByTestId("replay-button").click();
    await waitFor(() => shell.callsOf("start_remote_replay").length === 1, "the start");
    expect(shell.callsOf("start_remote_replay")[0].args).toMatchObject({ config: { episode: 2 } });
    await page.close();
  });
});
