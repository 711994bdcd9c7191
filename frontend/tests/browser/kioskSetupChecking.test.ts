// The Setup page before its check answers, on the robot's panels: both sections read "Checking…"
// (badge, versions and button) and never "Up to date" until the answer comes; axe over that state at
// 100 % and 200 %; and the road through the pages to it while a tag server hangs: one check serves
// every page on the way, and the Setup page tells the silence the moment that check answers.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { axeViolations, KIOSK_ZOOMS } from "../support/axe";
import { OUT_DIR, settleFrames, harnessForFile, waitFor } from "../support/browser";
import { contrastFailures } from "../support/contrast";
import { watchText } from "../support/notices";
import { KIOSK_SETTINGS_READS, kioskHostScenario } from "../support/robotFixtures";

const h = harnessForFile();
const SIZES = [
  { width: 800, height: 480 },
  { width: 1024, height: 600 },
];
const idle = { running: false, action: null, step: null, status: null, percent: 0, message: null, error: null, startedAt: null, stepStartedAt: null, log: [] };
const current = { updateAvailable: false, appUpdateAvailable: false, lerobotUpdateAvailable: false, appCurrent: "kiosk/1.1.0", appRemote: "kiosk/1.1.0", lerobotCurrent: "pelmor/0.2.0", lerobotRemote: "pelmor/0.2.0", error: null };

/** The Setup page with its check held until `answer()`. */
async function heldCheck(size: { width: number; height: number }) {
  let answer: () => void = () => undefined;
  const held = new Promise<typeof current>((resolve) => (answer = () => resolve(current)));
  const { page } = await h.newPage({ scenario: { get_app_mode: { value: true }, kiosk_update_check: () => held, kiosk_update_progress: { value: idle } } });
  await page.setViewportSize(size);
  await page.goto(`${h.server.url}/kiosk/setup/`);
  await page.getByRole("heading", { name: "Kiosk Setup & Updates" }).waitFor();
  return { page, answer: () => answer() };
}

const badges = (page: Page) => page.getByTestId("kiosk-status-badge").allTextContents();

describe("the Setup page before its check answers", () => {
  for (const size of SIZES) {
    it(`at ${size.width}×${size.height}, both sections read Checking… until the answer, never Up to date`, async () => {
      const { page, answer } = await heldCheck(size);
      const everUpToDate = await watchText(page, "Up to date");
      expect(await badges(page)).toEqual(["Checking…", "Checking…"]);
      // Its own check, asked for as it opened: nothing earlier to wait on.
      expect(await page.getByTestId("kiosk-earlier-check").count()).toBe(0);
      for (const section of ["kiosk-section-app", "kiosk-section-runtime"]) {
        expect(await page.getByTestId(section).locator("dd").allTextContents()).toEqual(["Checking…", "Checking…"]);
        const button = page.getByTestId(section).getByRole("button", { name: "Checking…" });
        expect(await button.isDisabled()).toBe(true);
      }
      expect(await page.getByText("Reinstall kiosk app").count()).toBe(0);
      expect(await everUpToDate()).toBe(false);
      answer();
      await page.getByTestId("kiosk-section-app").getByText("Reinstall kiosk app").waitFor();
      expect(await badges(page)).toEqual(["Up to date", "Up to date"]);
      expect(await page.getByTestId("kiosk-section-app").locator("dd").allTextContents()).toEqual(["1.1.0", "1.1.0"]);
      await page.close();
    });
  }

  it("the exported page itself says Checking…, not Up to date", () => {
    const html = readFileSync(join(OUT_DIR, "kiosk", "setup", "index.html"), "utf8");
    expect(html).not.toContain("Up to date");
    expect(html).toContain("Checking…");
  });
});

describe("axe over a check under way", () => {
  for (const [zoom, size] of KIOSK_ZOOMS) {
    it(`at ${zoom} the checking sections have no WCAG 2.1 AA violation`, async () => {
      const { page, answer } = await heldCheck(size);
      await settleFrames(page);
      expect((await axeViolations(page)).join("\n")).toBe("");
      expect(await contrastFailures(page, "", { everyText: true })).toEqual([]);
      answer();
      await page.close();
    });
  }
});

describe("the road to the Setup page while the tag servers hang", () => {
  it("one check serves every page on the way, and the Setup page tells its failure as soon as it answers", async () => {
    const silence =
      "Failed to download tags from TANDRELL_KIOSK_APP_TAGS_URL: the server did not answer within 30 s (error sending request for url (http://127.0.0.1:9/app-tags): Operation timed out after 30000 milliseconds with 0 bytes received)";
    const failed = { ...current, appCurrent: "kiosk/1.1.0", appRemote: null, appRemoteCommit: "76cb44e0a1", lerobotRemote: null, error: silence };
    let answer: () => void = () => undefined;
    const held = new Promise<typeof failed>((resolve) => (answer = () => resolve(failed)));
    const { page, shell } = await h.newPage({
      scenario: {
        ...kioskHostScenario({ active: false }),
        ...KIOSK_SETTINGS_READS,
        kiosk_update_check: () => held,
        kiosk_update_progress: { value: idle },
        get_log_tail_all: { value: [] },
        get_log_dir: { value: "/home/tandrell/.local/share/com.pelmorstudio.desktop/logs" },
      },
    });
    await page.setViewportSize({ width: 1024, height: 600 });
    await page.goto(`${h.server.url}/kiosk/`);
    await waitFor(() => shell.callsOf("kiosk_update_check").length === 1, "the top bar's check");
    const nav = page.getByRole("navigation", { name: "Kiosk navigation" });
    for (const [go, path] of [
      [() => nav.getByRole("link", { name: "Settings" }).click(), "/kiosk/settings/"],
      [() => nav.getByRole("link", { name: "Robot" }).click(), "/kiosk/robot/"],
      [() => nav.getByRole("link", { name: "Settings" }).click(), "/kiosk/settings/"],
      [() => page.getByRole("button", { name: "Open Logs" }).click(), "/kiosk/settings/logs/"],
      [() => page.getByRole("button", { name: "Back to Settings" }).click(), "/kiosk/settings/"],
      [() => page.getByRole("button", { name: "Open Kiosk Update" }).click(), "/kiosk/setup/"],
    ] as const) {
      await go();
      await page.waitForURL((u) => u.pathname === path);
    }
    await page.getByRole("heading", { name: "Kiosk Setup & Updates" }).waitFor();
    expect(await badges(page)).toEqual(["Checking…", "Checking…"]);
    // The page says why it is still checking: the check asked for on the way has not been answered.
    await page.getByTestId("kiosk-earlier-check").getByText("A check started earlier is still waiting for the update server.", { exact: false }).waitFor();
    answer();
    await page.getByText("The update server did not answer.", { exact: false }).first().waitFor();
    expect(await page.getByTestId("kiosk-earlier-check").count()).toBe(0);
    // The failed check knows no latest version of either part, whatever part of its answer came.
    for (const section of ["kiosk-section-app", "kiosk-section-runtime"]) expect(await page.getByTestId(section).locator("dd").nth(1).textContent(), section).toBe("Not known");
    expect(shell.callsOf("kiosk_update_check")).toHaveLength(1);
    await page.close();
  });
});
