// The smaller texts and keys: one state in the log panel, log lines as sentences, the sync module's
// absence said once as a state of the setup, a discovered robot's address said once, workspace tabs
// on the arrow keys, and the card's menu as a menu.
import { describe, expect, it } from "vitest";
import { waitFor, harnessForFile } from "../support/browser";
import { desktopRobots, openWorkspace, robotBackend } from "../support/robotFixtures";

const h = harnessForFile();

describe("one state, in words", () => {
  it("the log panel says the run failed beside the Failed pill, not idle", async () => {
    const backend = desktopRobots([{ id: "r1", nickname: "tandrell-050" }]);
    const { page, shell } = await openWorkspace(h, backend.scenario);
    const state = page.getByTestId("robot-logs-teleoperation").getByTestId("log-state");
    await state.getByText("Teleop idle").waitFor();
    await waitFor(async () => (await shell.listeners("teleop-process-shutdown")) >= 1, "the shutdown listener");
    await shell.fire("teleop-process-shutdown", { exit_code: 1, message: "Teleop process died unexpectedly", nickname: "tandrell-050" });
    await page.locator('[data-testid="run-status"][data-state="failed"]').waitFor();
    await state.getByText("Teleop failed", { exact: true }).waitFor();
    // The front-end log gets the notice's sentence: no bare sign, no blank fields.
    await waitFor(() => shell.callsOf("write_frontend_log").some((c) => String(c.args?.message).includes("Teleop process failed")), "the log line");
    const line = String(shell.callsOf("write_frontend_log").find((c) => String(c.args?.message).includes("Teleop process failed"))?.args?.message);
    expect(line).toBe("Teleop process failed: Teleop process died unexpectedly (robot tandrell-050)");
    await page.close();
  });

  it("a missing sync module is a state of the record panel, said once", async () => {
    const backend = desktopRobots([{ id: "r1", nickname: "tandrell-050" }]);
    const { page, shell } = await openWorkspace(h, backend.scenario, "Record Data");
    await page.getByRole("button", { name: "Start Recording" }).waitFor();
    expect(await page.getByTestId("sync-missing").count()).toBe(0);
    await waitFor(async () => (await shell.listeners("record-log")) >= 1, "the record log listener");
    await shell.fire("record-log", "[tandrell-050] Completed dataset was not queued: the LeRobot Dataset Sync module is not installed");
    const note = page.getByTestId("sync-missing");
    await note.getByText("Dataset sync is not set up: the LeRobot Dataset Sync module is not installed, so completed recordings stay on this computer and are not queued for sync.").waitFor();
    await shell.fire("record-log", "[tandrell-050] Completed dataset was not queued: the LeRobot Dataset Sync module is not installed");
    expect(await note.count()).toBe(1);
    // Another tab and back: still the setup's state.
    await page.getByRole("tab", { name: "Replay", exact: true }).click();
    await page.getByRole("tab", { name: "Record Data", exact: true }).click();
    await note.waitFor();
    await page.close();
  });
});

describe("a discovered robot's address", () => {
  it.each([
    ["with a nickname", { robotName: "Lab arm", nickname: "tandrell-077" }, "@tandrell-077 on 192.168.77.2."],
    ["with a name only", { robotName: "Lab arm", nickname: null }, "Address: 192.168.77.2"],
    ["with neither: the address is its title", { robotName: null, nickname: null }, null],
  ])("is said once %s", async (_name, host, line) => {
    const backend = robotBackend();
    const found = { localIp: "192.168.77.10", subnet: "192.168.77.0/24", message: null, hosts: [{ ipAddress: "192.168.77.2", hostRunning: true, commandPort: 5555, observationPort: 5556, batteryData: null, ...host }] };
    const { page } = await h.newPage({ scenario: { ...backend.scenario, discover_lan_robots: { value: found } } });
    await page.goto(`${h.server.url}/desktop/robot/`);
    await page.getByRole("button", { name: "Discover", exact: true }).click();
    const card = page.getByTestId("discovered-robot");
    await card.waitFor();
    const text = await card.innerText();
    expect(text.split("192.168.77.2").length - 1).toBe(1);
    expect(text).not.toMatch(/^192\.168\.77\.2\.$/m);
    if (line) expect(text).toContain(line);
    await page.close();
  });
});

describe("the keyboard and the roles", () => {
  it("workspace tabs move with the arrow keys, Home and End, and each controls its panel", async () => {
    const backend = desktopRobots([{ id: "r1", nickname: "tandrell-050" }]);
    const { page } = await openWorkspace(h, backend.scenario);
    const tab = (name: string) => page.getByRole("tab", { name, exact: true });
    const selected = async () => (await page.getByRole("tab", { selected: true }).innerText()).trim();
    const focused = () => page.evaluate(() => document.activeElement?.textContent?.trim());
    await tab("Teleoperation").focus();
    await page.keyboard.press("ArrowRight");
    await waitFor(async () => (await selected()) === "Record Data", "Record Data chosen");
    expect(await focused()).toBe("Record Data");
    await page.getByRole("button", { name: "Start Recording" }).waitFor();
    await page.keyboard.press("End");
    await waitFor(async () => (await selected()) === "Setup", "Setup chosen");
    await page.keyboard.press("ArrowRight");
    await waitFor(async () => (await selected()) === "Teleoperation", "round to the first");
    await page.keyboard.press("ArrowLeft");
    await waitFor(async () => (await selected()) === "Setup", "round to the last");
    await page.keyboard.press("Home");
    await waitFor(async () => (await selected()) === "Teleoperation", "the first");
    expect(await focused()).toBe("Teleoperation");
    // One tab in the Tab order; each names the panel it controls, and the panel names its tab.
    expect(await page.locator('[role="tab"][tabindex="0"]').count()).toBe(1);
    const controls = await tab("Teleoperation").getAttribute("aria-controls");
    const panel = page.getByRole("tabpanel");
    expect(await panel.getAttribute("id")).toBe(controls);
    expect(await panel.getAttribute("aria-labelledby")).toBe(await tab("Teleoperation").getAttribute("id"));
    await tab("Replay").click();
    await waitFor(async () => (await page.getByRole("tabpanel").getAttribute("id")) === (await tab("Replay").getAttribute("aria-controls")), "the Replay panel");
    await page.close();
  });

  it("the card's ⋮ menu is a menu of menu items, its first item focused", async () => {
    const backend = robotBackend([{ id: "r1", nickname: "lab-bot" }]);
    const { page } = await h.newPage({ scenario: backend.scenario });
    await page.goto(`${h.server.url}/desktop/robot/`);
    await page.getByRole("button", { name: "Robot settings: lab-bot" }).click();
    const menu = page.getByRole("menu", { name: "Robot settings: lab-bot" });
    await menu.getByRole("menuitem", { name: "Remove" }).waitFor();
    expect(await page.evaluate(() => document.activeElement?.getAttribute("role"))).toBe("menuitem");
    await page.keyboard.press("Enter");
    await page.getByRole("dialog", { name: "Remove lab-bot?" }).waitFor();
    await page.close();
  });
});
