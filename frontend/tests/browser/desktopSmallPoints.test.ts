// The desktop workspace's smaller edges: the Rollout tab keeps its chosen model and its run when the
// user comes back to it, a refused start says one thing, a run's clean end told on another page names
// its robot, and at 200 % (a 640×400 window) the run tabs' start buttons stay inside the page, apart
// from the run's status and on one line.
import { describe, expect, it } from "vitest";
import { harnessForFile, waitFor } from "../support/browser";
import { holdNotices } from "../support/notices";
import { CONFIG, desktopRobots, openWorkspace, toast } from "../support/robotFixtures";

const h = harnessForFile();

const MODEL = { id: "m1", name: "fold-act", model_path: "/home/u/.cache/huggingface/lerobot/ai_models/fold-act", model_path_relative: "fold-act" };

function rolloutScenario() {
  const backend = desktopRobots([{ id: "r1", nickname: "tandrell-050" }]);
  return {
    ...backend.scenario,
    get_ai_models_paginated: { value: { data: [MODEL], page: 1, page_size: 20, has_next: false, has_previous: false } },
    sync_ai_models_from_cache: { value: { added: 0, updated: 0, restored: 0, removed: 0 } },
    start_remote_rollout: { value: "Rollout started for nickname: tandrell-050" },
  };
}

describe("the Rollout tab on return", () => {
  it("shows the model chosen before and its rollout, starting or running", async () => {
    const { page, shell } = await openWorkspace(h, rolloutScenario(), "Rollout");
    await page.getByTestId("model-card").first().click();
    const button = page.getByTestId("rollout-button");
    await waitFor(async () => (await button.textContent()) === "Start Rollout", "the start button");
    await button.click();
    await waitFor(() => shell.callsOf("start_remote_rollout").length === 1, "the rollout start");
    const listening = await shell.listeners("rollout-log");
    // Left while it starts: back on the tab it is still starting, and its ready line makes it run.
    const away = async () => {
      await page.getByRole("tab", { name: "Teleoperation", exact: true }).click();
      await page.getByTestId("control-button").waitFor();
      await page.getByRole("tab", { name: "Rollout", exact: true }).click();
    };
    await away();
    await waitFor(async () => (await button.textContent()) === "Cancel startup", "the starting rollout on return");
    await waitFor(async () => (await shell.listeners("rollout-log")) === listening, "the ready wait taken up again");
    await shell.fire("rollout-log", "[tandrell-050] Rollout ready: control loop is running.");
    await waitFor(async () => (await button.textContent()) === "Stop Rollout", "the running rollout");
    await page.getByRole("tab", { name: "Teleoperation", exact: true }).click();
    await page.getByTestId("control-button").waitFor();
    await page.getByRole("tab", { name: "Rollout", exact: true }).click();
    await page.getByTestId("selected-model-panel").getByText("fold-act").first().waitFor();
    await waitFor(async () => (await button.textContent()) === "Stop Rollout", "the running rollout on return");
    // Clear lets the model go for good.
    await page.getByTestId("selected-model-panel").getByRole("button", { name: "Clear" }).click();
    await page.getByRole("tab", { name: "Teleoperation", exact: true }).click();
    await page.getByRole("tab", { name: "Rollout", exact: true }).click();
    await page.getByTestId("model-card").first().waitFor();
    expect(await page.getByTestId("selected-model-panel").count()).toBe(0);
    await page.close();
  });
});

describe("a start the missing runtime refuses", () => {
  it("is not also told that the run will still start without arm ports", async () => {
    const backend = desktopRobots([{ id: "r1", nickname: "tandrell-050" }]);
    backend.configs["tandrell-050"] = { ...CONFIG, left_arm_port: "", right_arm_port: "" };
    const { page } = await openWorkspace(h, { ...backend.scenario, setup_check: { value: { installed: false, missing: ["modules/lerobot-pelmor"] } } });
    for (const tab of ["Teleoperation", "Record Data"]) {
      await page.getByRole("tab", { name: tab, exact: true }).click();
      await page.getByTestId("runtime-missing-start").waitFor();
      expect(await page.getByText("will still start", { exact: false }).count(), tab).toBe(0);
    }
    await page.close();
  });
});

describe("a clean end told on another page", () => {
  it("names its robot, as a failure does", async () => {
    const { page, shell } = await h.newPage({ scenario: rolloutScenario() });
    await page.goto(`${h.server.url}/desktop/models/`);
    await page.getByRole("heading", { name: "Your AI Models" }).waitFor();
    await holdNotices(page);
    await waitFor(async () => (await shell.listeners("record-process-shutdown")) > 0, "the shutdown listener");
    await shell.fire("record-process-shutdown", { exit_code: 0, message: "Recording process completed", nickname: "tandrell-050", reason: "exited with code 0", signal: null });
    await toast(page, "tandrell-050: Recording process completed successfully").waitFor();
    await page.close();
  });
});

describe("at 200 % (a 640×400 window)", () => {
  it.each([
    ["Teleoperation", "control-button"],
    ["Record Data", "control-button"],
    ["Replay", "replay-button"],
  ])("the %s tab's start button stays inside the page", async (tab, testid) => {
    const { page } = await openWorkspace(h, desktopRobots([{ id: "r1", nickname: "tandrell-050" }]).scenario, tab);
    await page.setViewportSize({ width: 640, height: 400 });
    const start = page.getByTestId(testid);
    await waitFor(async () => /^Start/.test((await start.textContent())?.trim() ?? ""), "the start button");
    const past = await start.evaluate((el) => {
      const main = el.closest("main")!;
      const room = main.getBoundingClientRect().left + main.clientWidth;
      return Math.max(0, Math.round(el.getBoundingClientRect().right - room));
    });
    expect(past, "pixels past the page's edge").toBe(0);
    // The run's status pill keeps its distance from the button, and the button's label one line.
    const layout = await start.evaluate((el) => {
      const header = el.closest("section")!;
      const pill = header.querySelector('[data-testid="run-status"]')!.getBoundingClientRect();
      const button = el.getBoundingClientRect();
      const sameRow = pill.top < button.bottom && button.top < pill.bottom;
      const gap = sameRow ? Math.round(button.left - pill.right) : Math.round(button.top - pill.bottom);
      const style = getComputedStyle(el);
      const text = el.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom);
      return { gap, lines: Math.round(text / parseFloat(style.lineHeight)) };
    });
    expect(layout.gap, "pixels between the status pill and the button").toBeGreaterThanOrEqual(8);
    expect(layout.lines, "lines of the button's label").toBe(1);
    await page.close();
  });
});
