import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { waitFor, type FakeShell, type Scenario, type Harness, harnessForFile } from "../support/browser";
import { CONFIG, FOUND_50, robotBackend } from "../support/robotFixtures";

const h = harnessForFile();

const MINUTE = 60_000;
// Longer than the page waits without input before it counts as unwatched.
const UNTOUCHED = 2 * MINUTE;
const STATUS_READS = ["desktop_setup_progress", "get_ai_model_download_status"] as const;

/** Sets what the page sees of its visibility and tells it, as the engine does when the window is hidden or shown. */
async function setHidden(page: Page, hidden: boolean) {
  await page.evaluate((h) => {
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (h ? "hidden" : "visible") });
    Object.defineProperty(document, "hidden", { configurable: true, get: () => h });
    document.dispatchEvent(new Event("visibilitychange"));
  }, hidden);
}

const counts = (shell: FakeShell, cmds: readonly string[]) => cmds.map((c) => shell.callsOf(c).length);

// Lets `ms` of the page's time pass, a minute at a time, giving each minute's calls time to arrive.
async function pass(page: Page, ms: number) {
  for (let left = ms; left > 0; left -= MINUTE) {
    await page.clock.runFor(Math.min(MINUTE, left));
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  }
}

async function open(path: string, scenario: Scenario = {}) {
  const { page, shell } = await h.newPage({ scenario });
  await page.clock.install();
  await page.goto(`${h.server.url}${path}`);
  return { page, shell };
}

describe("refreshes while nobody watches the page", () => {
  it("an untouched window stops its idle status reads, and input reads them again at once", async () => {
    const { page, shell } = await open("/desktop/home/");
    await waitFor(() => counts(shell, STATUS_READS).every((n) => n > 0), "the first status reads");
    // Someone at the window: the safety reads go on at their two-minute gap.
    const first = counts(shell, STATUS_READS);
    for (let i = 0; i < 3; i++) {
      await pass(page, MINUTE);
      await page.keyboard.press("Shift");
    }
    await waitFor(() => counts(shell, STATUS_READS).every((n, i) => n > first[i]), "the safety reads while someone works");
    // Nobody: after a while without input, no read at all however long it stays so.
    await pass(page, UNTOUCHED);
    const away = counts(shell, STATUS_READS);
    await pass(page, 10 * MINUTE);
    expect(counts(shell, STATUS_READS)).toEqual(away);
    // Back: read at once, without waiting for a timer.
    await page.keyboard.press("Shift");
    await waitFor(() => counts(shell, STATUS_READS).every((n, i) => n > away[i]), "the reads on return");
    await page.close();
  });

  it("a hidden window stops its idle status reads and reads them again when shown", async () => {
    const { page, shell } = await open("/desktop/home/");
    await waitFor(() => counts(shell, STATUS_READS).every((n) => n > 0), "the first status reads");
    await setHidden(page, true);
    const hidden = counts(shell, STATUS_READS);
    await pass(page, 10 * MINUTE);
    expect(counts(shell, STATUS_READS)).toEqual(hidden);
    await setHidden(page, false);
    await waitFor(() => counts(shell, STATUS_READS).every((n, i) => n > hidden[i]), "the reads once shown");
    await page.close();
  });

  it("keeps the fixed polls: a running operation's progress and the application update check", async () => {
    const { page, shell } = await open("/desktop/home/", {
      desktop_setup_progress: { value: { running: true, action: "repair", step: "deps", percent: 40, log: [] } },
    });
    await waitFor(() => shell.callsOf("desktop_setup_progress").length > 0 && shell.callsOf("desktop_update_check").length > 0, "the first reads");
    await pass(page, UNTOUCHED);
    // The progress of a running operation every 2 s, nobody watching or hidden alike.
    const polls = () => shell.callsOf("desktop_setup_progress").length;
    for (const hidden of [false, true]) {
      if (hidden) await setHidden(page, true);
      for (let i = 0; i < 5; i++) {
        const before = polls();
        await page.clock.runFor(2_000);
        await waitFor(() => polls() > before, `a progress poll ${hidden ? "hidden" : "unwatched"}`);
      }
    }
    // The application update check every 30 minutes, also with nobody at the window.
    shell.set("desktop_setup_progress", { value: { running: false, percent: 0, log: [] } });
    await setHidden(page, false);
    await pass(page, UNTOUCHED);
    const checks = shell.callsOf("desktop_update_check").length;
    await pass(page, 30 * MINUTE);
    await waitFor(() => shell.callsOf("desktop_update_check").length === checks + 1, "the half-hourly update check");
    await page.close();
  });

  it("the LAN scan runs every 10 s while someone works, stops when nobody watches and scans at once on return", async () => {
    const backend = robotBackend([{ id: "r1", nickname: "tandrell-050", config: CONFIG }]);
    const { page, shell } = await open("/desktop/robot/", { ...backend.scenario, discover_lan_robots: { value: FOUND_50 } });
    const scans = () => shell.callsOf("discover_lan_robots").length;
    await waitFor(() => scans() > 0, "the first scan");
    // Someone at the window: a scan every 10 s.
    const first = scans();
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press("Shift");
      await pass(page, 5_000);
    }
    await waitFor(() => scans() >= first + 5, "a scan every 10 s while someone works");
    // Nobody: no scan at all, unwatched or hidden.
    for (const hidden of [false, true]) {
      if (hidden) await setHidden(page, true);
      await pass(page, UNTOUCHED);
      const quiet = scans();
      await pass(page, 10 * MINUTE);
      expect(scans()).toBe(quiet);
    }
    // Shown again: a scan at once; unwatched again, then a key: a scan at once.
    const beforeShown = scans();
    await setHidden(page, false);
    await waitFor(() => scans() > beforeShown, "a scan once shown");
    await pass(page, UNTOUCHED);
    const beforeKey = scans();
    await page.keyboard.press("Shift");
    await waitFor(() => scans() > beforeKey, "a scan on the first key");
    await page.close();
  });
});
