// The robot pages tell the truth: forced ends, back-end error texts, failed loads, run state at a
// glance, a log that follows, readable contrast, and the small faults a new user met.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { CommandError, settleFrames, waitFor, type FakeShell, type Scenario, type Harness, harnessForFile } from "../support/browser";
import { contrastFailures } from "../support/contrast";
import { CONFIG, FOUND_50 as ONE_FOUND, KIOSK_SETTINGS_READS, NO_MODELS, robotBackend as listedRobots, toast, controlButton, controlButtonText, openWorkspace, startRecording, stoppingRecording } from "../support/robotFixtures";

const h = harnessForFile();

/** Every robot with the full settings; no datasets and no models. */
function robotBackend(initial: { nickname: string; id: string }[] = []) {
  const backend = listedRobots(initial.map((r) => ({ ...r, config: CONFIG })));
  backend.scenario.discover_replay_datasets = { value: [] };
  backend.scenario.get_ai_models_paginated = { value: NO_MODELS };
  return backend;
}

const notice = (page: Page, text: string) => toast(page, text).waitFor();

describe("honest outcomes", () => {
  it.each([
    ["a forced end is a warning, never the saved notice", true],
    ["a graceful end is the saved notice", false],
  ])("%s", async (_name, forced) => {
    const backend = robotBackend([{ id: "r1", nickname: "tandrell-050" }]);
    const { page, shell } = await stoppingRecording(h, backend.scenario);
    await shell.fire("record-process-finalized", { forced, nickname: "tandrell-050" });
    if (forced) {
      const warning = toast(page, "The recording did not finish saving in 30 s and was ended; the last episode may be incomplete.");
      await warning.waitFor();
      expect(await warning.getAttribute("class")).toContain("pelmor-toast-warning");
      await settleFrames(page);
      expect(await page.getByText("Recording stopped and saved.").count()).toBe(0);
    } else {
      await notice(page, "Recording stopped and saved.");
    }
    await waitFor(async () => (await controlButtonText(page)) === "Start Recording", "the start button again");
    await page.close();
  });

  it("a run killed without an exit code is not reported as a success", async () => {
    const { page, shell } = await h.newPage({ scenario: robotBackend().scenario });
    await page.goto(`${h.server.url}/desktop/robot/`);
    await waitFor(async () => (await shell.listeners("record-process-shutdown")) === 1, "the shutdown listener");
    await shell.fire("record-process-shutdown", { exit_code: null, message: "Record process died unexpectedly", nickname: "tandrell-050" });
    await notice(page, "Recording process ended without an exit code: Record process died unexpectedly");
    expect(await page.getByText("Recording process completed successfully").count()).toBe(0);
    await page.close();
  });
});

describe("errors that say what is wrong", () => {
  it.each([
    ["the back end's text", "Project root not found: none of the candidates holds modules/lerobot-pelmor", "Error: Project root not found: none of the candidates holds modules/lerobot-pelmor"],
    ["the fixed text when there is none", "", "Error: Unknown error occurred"],
  ])("a failing start shows %s", async (_name, text, shown) => {
    const backend = robotBackend([{ id: "r1", nickname: "tandrell-050" }]);
    const { page } = await openWorkspace(h, { ...backend.scenario, start_remote_record: { error: text } }, "Record Data");
    await waitFor(async () => (await controlButtonText(page)) === "Start Recording", "the start button");
    await controlButton(page).click();
    await notice(page, shown);
    await waitFor(async () => (await controlButtonText(page)) === "Start Recording", "the start button again");
    await page.close();
  });

  it("without a runtime the workspace and the top bar say so and lead to the setup page", async () => {
    const backend = robotBackend([{ id: "r1", nickname: "tandrell-050" }]);
    const { page } = await openWorkspace(h, { ...backend.scenario, setup_check: { value: { installed: false, missing: ["lerobot-pelmor"] } } });
    const note = page.getByTestId("runtime-missing");
    await note.getByText("The lerobot-pelmor runtime is not installed.").waitFor();
    await page.getByRole("button", { name: "Runtime not installed" }).waitFor();
    await note.getByRole("button", { name: "Open Desktop Setup" }).click();
    await page.waitForURL((u) => u.pathname === "/desktop/setup/");
    await page.close();
  });

  it("with the runtime installed no such note is shown", async () => {
    const backend = robotBackend([{ id: "r1", nickname: "tandrell-050" }]);
    const { page, shell } = await openWorkspace(h, backend.scenario);
    await waitFor(() => shell.callsOf("setup_check").length > 0, "the runtime check");
    await waitFor(async () => (await controlButtonText(page)) === "Start Control", "the start button");
    expect(await page.getByTestId("runtime-missing").count()).toBe(0);
    expect(await page.getByRole("button", { name: "Runtime not installed" }).count()).toBe(0);
    await page.close();
  });
});

describe("failed loads are errors, not empty states", () => {
  it("a failing robot list shows its text and a retry, never the empty list", async () => {
    const backend = robotBackend([{ id: "r1", nickname: "tandrell-050" }]);
    let failing = true;
    const { page } = await h.newPage({
      scenario: {
        ...backend.scenario,
        get_owned_robots: () => {
          if (failing) throw new CommandError("Database not initialized");
          return backend.robots;
        },
      },
    });
    await page.goto(`${h.server.url}/desktop/robot/`);
    const error = page.getByTestId("load-error");
    await error.getByText("Failed to load your robots: Database not initialized").waitFor();
    expect(await page.getByText("No LAN robots added yet.", { exact: false }).count()).toBe(0);
    failing = false;
    await error.getByRole("button", { name: "Retry" }).click();
    await page.getByTestId("robot-card").getByText("tandrell-050").waitFor();
    expect(await page.getByTestId("load-error").count()).toBe(0);
    await page.close();
  });

  it("a failing model listing shows its text and a failing Refresh says so", async () => {
    const backend = robotBackend([{ id: "r1", nickname: "tandrell-050" }]);
    const { page } = await openWorkspace(
      h,
      {
        ...backend.scenario,
        get_ai_models_paginated: { error: "Database not initialized" },
        sync_ai_models_from_cache: { error: "Model cache folder is not readable" },
      },
      "Rollout",
    );
    const error = page.getByTestId("load-error");
    await error.getByText("Failed to load AI models: Database not initialized").waitFor();
    expect(await page.getByText("No AI models found.", { exact: false }).count()).toBe(0);
    await page.getByRole("button", { name: "Refresh", exact: true }).click();
    await notice(page, "Failed to sync AI models: Model cache folder is not readable");
    await page.close();
  });

  it("an unknown robot id says so and leads back to the list", async () => {
    const backend = robotBackend([{ id: "r1", nickname: "tandrell-050" }]);
    const { page } = await h.newPage({ scenario: backend.scenario });
    await page.goto(`${h.server.url}/desktop/robot/?id=nobody`);
    const missing = page.getByTestId("robot-not-found");
    await missing.getByText("Robot not found").waitFor();
    await missing.getByText('No robot on this desktop has the id "nobody".', { exact: false }).waitFor();
    await missing.getByRole("button", { name: "Back to Robots" }).click();
    await page.getByTestId("robot-card").getByText("tandrell-050").waitFor();
    await page.close();
  });

  it("kiosk tiles whose system information fails say so instead of shimmering", async () => {
    const { page } = await h.newPage({ scenario: { get_app_mode: { value: true }, get_system_info: { error: "Battery gauge not reachable on I2C bus 1" } } });
    await page.goto(`${h.server.url}/kiosk/`);
    const tiles = page.getByTestId("tile-error");
    await waitFor(async () => (await tiles.count()) === 3, "three tiles in their error state");
    expect(await tiles.first().textContent()).toContain("Battery gauge not reachable on I2C bus 1");
    await page.getByLabel("Battery information").getByText("Unavailable").waitFor();
    expect(await page.locator("[data-tile] .shimmer").count()).toBe(0);
    await page.close();
  });
});

describe("run state at a glance", () => {
  it("a running recording shows its state and time, a red stop, the captured keys and locked settings", async () => {
    const backend = robotBackend([{ id: "r1", nickname: "tandrell-050" }]);
    const { page, shell } = await openWorkspace(h, { ...backend.scenario, start_remote_record: { value: "started" } }, "Record Data");
    const status = page.getByTestId("run-status");
    await waitFor(async () => (await status.getAttribute("data-state")) === "idle", "the idle state");
    expect(await controlButton(page).getAttribute("data-kind")).toBe("start");
    await page.getByRole("button", { name: "Record Settings" }).click();
    expect(await page.getByLabel("Task").isDisabled()).toBe(false);
    expect(await page.getByTestId("keys-captured").count()).toBe(0);
    await startRecording(page, shell);
    await waitFor(async () => (await status.getAttribute("data-state")) === "running", "the running state");
    await waitFor(async () => /^Running · 0:0[1-9]$/.test(((await status.textContent()) ?? "").trim()), "the running time ticking");
    expect(await controlButton(page).getAttribute("data-kind")).toBe("stop");
    const colour = await controlButton(page).evaluate((el) => getComputedStyle(el).backgroundColor);
    expect(colour).not.toBe(await page.evaluate(() => getComputedStyle(document.body).backgroundColor));
    await page.getByTestId("keys-captured").getByText("This window now sends the drive keys to the robot", { exact: false }).waitFor();
    expect(await page.getByLabel("Task").isDisabled()).toBe(true);
    expect(await page.getByLabel("Record Path").isDisabled()).toBe(true);
    await page.getByTestId("settings-locked").waitFor();
    // The run keeps its clock when the tab is left and opened again.
    await page.getByRole("tab", { name: "Replay", exact: true }).click();
    await page.getByRole("tab", { name: "Record Data", exact: true }).click();
    await waitFor(async () => (await page.getByTestId("run-status").getAttribute("data-state")) === "running", "the running state again");
    await page.close();
  });

  it("every run tab shows its state", async () => {
    const backend = robotBackend([{ id: "r1", nickname: "tandrell-050" }]);
    const model = { id: "m1", name: "act-fold", model_path: "/models/act-fold", model_path_relative: "act-fold" };
    const { page } = await openWorkspace(h, { ...backend.scenario, get_ai_models_paginated: { value: { data: [model], page: 1, page_size: 20, has_next: false } } });
    for (const tab of ["Teleoperation", "Record Data", "Replay"]) {
      await page.getByRole("tab", { name: tab, exact: true }).click();
      await page.getByTestId("run-status").waitFor();
    }
    await page.getByRole("tab", { name: "Rollout", exact: true }).click();
    await page.getByText("act-fold", { exact: true }).click();
    await page.getByTestId("selected-model-panel").getByTestId("run-status").waitFor();
    await page.close();
  });
});

describe("the run log", () => {
  it("follows the newest line unless scrolled up, colours by level and counts what it shows", async () => {
    const backend = robotBackend([{ id: "r1", nickname: "tandrell-050" }]);
    const { page, shell } = await openWorkspace(h, { ...backend.scenario, start_remote_teleop: { value: "started" } });
    await waitFor(async () => (await controlButtonText(page)) === "Start Control", "the start button");
    await controlButton(page).click();
    await waitFor(() => shell.callsOf("start_remote_teleop").length === 1, "the start call");
    await shell.fire("teleop-log", "[tandrell-050] Teleop ready: control loop is running.");
    const logs = page.getByTestId("robot-logs-teleoperation");
    const scroller = logs.getByTestId("log-scroller");
    const lines = logs.getByTestId("log-line");
    for (let i = 1; i <= 79; i++) await shell.fire("teleop-log", `[tandrell-050] INFO step ${i}`);
    await shell.fire("teleop-log", "[tandrell-050] ERROR arm 2 lost torque");
    await logs.getByText("[tandrell-050] ERROR arm 2 lost torque").waitFor();
    const atBottom = () => scroller.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight <= 2);
    expect(await scroller.evaluate((el) => el.scrollHeight > el.clientHeight)).toBe(true);
    await waitFor(atBottom, "the log at its newest line");
    expect(await lines.count()).toBe(40);
    expect(((await logs.getByTestId("log-count").textContent()) ?? "").trim()).toBe("40 recent entries shown");

    // Levels have their own colours.
    const colourOf = (text: string) => logs.getByText(text, { exact: true }).evaluate((el) => getComputedStyle(el).color);
    await shell.fire("teleop-log", "[tandrell-050] WARNING arm 2 warm");
    await logs.getByText("[tandrell-050] WARNING arm 2 warm").waitFor();
    const [error, warning, info] = await Promise.all([colourOf("[tandrell-050] ERROR arm 2 lost torque"), colourOf("[tandrell-050] WARNING arm 2 warm"), colourOf("[tandrell-050] INFO step 79")]);
    expect(new Set([error, warning, info]).size).toBe(3);

    // Scrolled up, the view stays where the user put it.
    await scroller.evaluate((el) => {
      el.scrollTop = 0;
      el.dispatchEvent(new Event("scroll"));
    });
    await shell.fire("teleop-log", "[tandrell-050] INFO later line");
    await logs.getByText("[tandrell-050] INFO later line").waitFor();
    await settleFrames(page);
    expect(await scroller.evaluate((el) => el.scrollTop)).toBe(0);

    // Back at the bottom, it follows again.
    await scroller.evaluate((el) => {
      el.scrollTop = el.scrollHeight;
      el.dispatchEvent(new Event("scroll"));
    });
    for (let i = 0; i < 5; i++) await shell.fire("teleop-log", `[tandrell-050] INFO after ${i}`);
    await logs.getByText("[tandrell-050] INFO after 4").waitFor();
    await waitFor(atBottom, "the log following again");
    await page.close();
  });
});


describe("contrast", () => {
  it("primary buttons and log text reach 4.5:1 on the robot pages", async () => {
    const backend = robotBackend([{ id: "r1", nickname: "tandrell-050" }]);
    const model = { id: "m1", name: "act-fold", model_path: "/models/act-fold", model_path_relative: "act-fold" };
    const { page, shell } = await h.newPage({
      scenario: {
        ...backend.scenario,
        discover_lan_robots: { value: ONE_FOUND },
        start_remote_teleop: { value: "started" },
        get_ai_models_paginated: { value: { data: [model], page: 1, page_size: 20, has_next: false } },
      },
    });
    const failures: string[] = [];
    const check = async (where: string) => {
      for (const f of await contrastFailures(page, "[data-testid^=robot-logs-] p, [data-testid=log-line], [data-testid=log-count]")) failures.push(`${where}: ${f}`);
    };
    await page.goto(`${h.server.url}/desktop/robot/`);
    await page.getByTestId("robot-card").getByText("Online").waitFor();
    await check("robot list");
    await page.getByRole("button", { name: "Discover", exact: true }).click();
    await page.getByTestId("discovered-robot").waitFor();
    await check("discovery dialog");
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Add Manually" }).first().click();
    await page.getByRole("button", { name: "Add LAN Robot" }).waitFor();
    await page.getByPlaceholder("tandrell-001").fill("lab-bot");
    await check("manual dialog");
    await page.keyboard.press("Escape");

    await page.goto(`${h.server.url}/desktop/robot/?id=r1`);
    await waitFor(async () => (await controlButtonText(page)) === "Start Control", "the start button");
    await check("teleoperation tab");
    await controlButton(page).click();
    await waitFor(() => shell.callsOf("start_remote_teleop").length === 1, "the start call");
    await shell.fire("teleop-log", "[tandrell-050] Teleop ready: control loop is running.");
    for (const line of ["DEBUG probing", "INFO step", "WARNING warm", "ERROR lost torque", "no level"]) await shell.fire("teleop-log", `[tandrell-050] ${line}`);
    await page.getByText("[tandrell-050] ERROR lost torque").waitFor();
    await check("running teleoperation");
    for (const tab of ["Record Data", "Replay", "Setup"]) {
      const shown = page.getByRole("tab", { name: tab, exact: true });
      await shown.click();
      await waitFor(async () => (await shown.getAttribute("data-active")) === "true", `the ${tab} tab`);
      await settleFrames(page);
      await check(tab);
    }
    await page.getByRole("tab", { name: "Rollout", exact: true }).click();
    await page.getByText("act-fold", { exact: true }).click();
    await page.getByTestId("selected-model-panel").waitFor();
    await check("rollout tab");
    await page.goto(`${h.server.url}/desktop/models/`);
    await page.getByTestId("model-card").first().waitFor();
    await check("models page");
    for (const [path, text] of [
      ["/desktop/", "Go to Robots"],
      ["/desktop/settings/", "Settings"],
      ["/desktop/setup/", "Section 1"],
      ["/404/", "This page could not be found."],
    ]) {
      await page.goto(`${h.server.url}${path}`);
      await page.getByText(text, { exact: true }).first().waitFor();
      await check(path);
    }
    expect(failures).toEqual([]);
    await page.close();
  });
});

describe("contrast in kiosk mode", () => {
  it("the kiosk home's buttons and texts reach 4.5:1", async () => {
    const { page } = await h.newPage({
      scenario: {
        get_app_mode: { value: true },
        kiosk_update_check: { value: { updateAvailable: true, appUpdateAvailable: false, lerobotUpdateAvailable: true } },
        read_calibration: { value: [{}, true] },
        ...KIOSK_SETTINGS_READS,
      },
    });
    const failures: string[] = [];
    for (const [path, text] of [
      ["/kiosk/", "Welcome back!"],
      ["/kiosk/robot/", "Robot"],
      ["/kiosk/settings/", "Settings"],
    ]) {
      await page.goto(`${h.server.url}${path}`);
      await page.getByText(text, { exact: true }).first().waitFor();
      await page.getByText("192.168.1.77").first().waitFor();
      for (const f of await contrastFailures(page, "[data-tile] p, [data-tile] span")) failures.push(`${path}: ${f}`);
    }
    expect(failures).toEqual([]);
    await page.close();
  });
});

describe("small faults", () => {
  it("the update notice's Undo stays on one line and a notice's cross sits at its right edge", async () => {
    const { page } = await h.newPage({
      scenario: {
        desktop_update_check: { value: { updateAvailable: true, currentVersion: "0.1.4", targetVersion: "0.2.0", releaseNotes: null, parityPassed: true, force: false, error: null } },
        "plugin:updater|check": { value: { version: "0.2.0", currentVersion: "0.1.4" } },
      },
    });
    await page.goto(`${h.server.url}/desktop/`);
    await page.getByRole("button", { name: "Hide this app update version" }).click();
    const hidden = toast(page, "Desktop update hidden for 0.2.0.");
    await hidden.waitFor();
    const undoLines = await hidden.getByRole("button", { name: "Undo" }).evaluate((el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
    });
    expect(undoLines).toBe(1);
    await page.getByRole("button", { name: "Go to Robots" }).waitFor();
    // A one-line notice: its close cross is at the right edge, not after the text.
    await page.evaluate(() => (window as unknown as { __PELMOR_IPC__: { __deliver(e: string, p: unknown): void } }).__PELMOR_IPC__.__deliver("record-process-shutdown", { exit_code: 0, message: null, nickname: "x" }));
    const short = toast(page, "Recording process completed successfully");
    await short.waitFor();
    const gap = await short.evaluate((el) => {
      const close = el.querySelector(".pelmor-toast-close")!.getBoundingClientRect();
      return el.getBoundingClientRect().right - close.right;
    });
    expect(gap).toBeLessThan(24);
    await page.close();
  });

  it("removing a robot asks first, saying what stays, and names its nickname", async () => {
    const backend = robotBackend([{ id: "r1", nickname: "lab-bot" }]);
    const { page, shell } = await h.newPage({ scenario: backend.scenario });
    await page.goto(`${h.server.url}/desktop/robot/`);
    await page.getByRole("button", { name: "Robot settings" }).click();
    await page.getByRole("menuitem", { name: "Remove" }).click();
    const question = page.getByRole("dialog", { name: "Remove lab-bot?" });
    await question.getByText("Its configuration stays on disk.").waitFor();
    expect(shell.callsOf("delete_owned_robot")).toHaveLength(0);
    // Cancel keeps the robot.
    await question.getByRole("button", { name: "Cancel" }).click();
    await question.waitFor({ state: "detached" });
    expect(shell.callsOf("delete_owned_robot")).toHaveLength(0);
    await page.getByRole("button", { name: "Robot settings" }).click();
    await page.getByRole("menuitem", { name: "Remove" }).click();
    await question.getByRole("button", { name: "Remove" }).click();
    await notice(page, "Removed lab-bot from this desktop.");
    expect(shell.callsOf("delete_owned_robot").map((c) => c.args)).toEqual([{ id: "r1" }]);
    await page.close();
  });

  it("the manual dialog suggests the next free nickname", async () => {
    const backend = robotBackend([{ id: "r1", nickname: "Tandrell-001" }]);
    const { page } = await h.newPage({ scenario: backend.scenario });
    await page.goto(`${h.server.url}/desktop/robot/`);
    await page.getByTestId("robot-card").getByText("Tandrell-001").waitFor();
    await page.getByRole("button", { name: "Add Manually" }).first().click();
    expect(await page.getByPlaceholder("tandrell-001").inputValue()).toBe("tandrell-001-2");
    expect(await page.getByTestId("draft-error").count()).toBe(0);
    await page.close();
  });

  it("a robot added from discovery is online at once, before the next scan answers", async () => {
    const backend = robotBackend();
    let scans = 0;
    let answerScans: () => void = () => undefined;
    const scansHeld = new Promise<void>((r) => (answerScans = r));
    const { page } = await h.newPage({
      scenario: {
        ...backend.scenario,
        discover_lan_robots: async () => {
          scans += 1;
          // Only the dialog's scan answers at once; the periodic ones wait for the test's end.
          if (scans > 1) await scansHeld;
          return ONE_FOUND;
        },
      },
    });
    await page.goto(`${h.server.url}/desktop/robot/`);
    await page.getByRole("button", { name: "Discover", exact: true }).click();
    await page.getByTestId("discovered-robot").getByRole("button", { name: "Add Robot" }).click();
    await notice(page, "Added tandrell-050 from 192.168.1.50.");
    const card = page.getByTestId("robot-card");
    await card.getByText("tandrell-050").waitFor();
    // The later scans are held: only the add's own answer can show it online.
    await card.getByText("Online").waitFor();
    expect(await card.getByText("Offline").count()).toBe(0);
    answerScans();
    await page.close();
  });

  it("the not-found page leads back into the application", async () => {
    const { page } = await h.newPage();
    await page.goto(`${h.server.url}/404/`);
    await page.getByRole("link", { name: "Back to Pelmor Studio" }).click();
    await page.waitForURL((u) => u.pathname === "/desktop/");
    await page.close();
  });
});
