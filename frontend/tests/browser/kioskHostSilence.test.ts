// A host that starts and says nothing, on the robot's panels: after a wait fit for a host's start it
// is told as running with no ready report (a warning and a note by the controls); a host that
// reports keeps the success text and gets no such word, also when the user left the Robot page and
// came back. axe over the note at 100 % and 200 %.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { axeViolations, KIOSK_ZOOMS } from "../support/axe";
import { settleFrames, waitFor, harnessForFile } from "../support/browser";
import { contrastFailures } from "../support/contrast";
import { kioskHostScenario, toast } from "../support/robotFixtures";

const h = harnessForFile();
const SIZES = [
  { width: 800, height: 480 },
  { width: 1024, height: 600 },
];
const SILENT = "The robot is running but has not reported that it is ready. If it does not respond, check its log below.";

// What the back end says of the host once it runs: whether it reported ready and how long it has run.
type HostWord = { readyReported: boolean | null; runningMs: number | null };

async function startedSilently(size: { width: number; height: number }, word: HostWord = { readyReported: null, runningMs: null }) {
  const state = { active: false };
  const scenario = { ...kioskHostScenario(state), get_kiosk_host_status: () => ({ active: state.active, ...(state.active ? word : { readyReported: null, runningMs: null }) }) };
  const { page, shell } = await h.newPage({ scenario });
  await page.clock.install();
  await page.setViewportSize(size);
  await page.goto(`${h.server.url}/kiosk/robot/`);
  await page.getByRole("button", { name: "Start Robot" }).click();
  await waitFor(() => shell.callsOf("start_kiosk_host").length === 1, "the start call");
  await shell.fire("kiosk-host-start-success", { message: "Kiosk host started successfully", nickname: "tandrell", pid: 42 });
  return { page, shell };
}

const note = (page: Page) => page.getByTestId("host-silent-note");

// Running, and still without a word of silence once the wait is long over.
async function neverToldSilent(page: Page) {
  await page.getByTestId("host-status").getByText("Running").waitFor();
  await page.clock.fastForward(20_000);
  await settleFrames(page);
  expect(await note(page).count()).toBe(0);
  expect(await page.getByText(SILENT).count()).toBe(0);
}

describe("a host that does not report", () => {
  for (const size of SIZES) {
    it(`at ${size.width}×${size.height}, a silent host is told after the wait, a reporting one is not`, async () => {
      const { page, shell } = await startedSilently(size);
      await page.clock.fastForward(10_000);
      await page.getByTestId("host-status").getByText("Running").waitFor();
      expect(await note(page).count()).toBe(0);
      await page.clock.fastForward(6_000);
      await toast(page, SILENT).waitFor();
      await note(page).getByText(SILENT).waitFor();
      const box = (await note(page).boundingBox())!;
      expect(box.x + box.width).toBeLessThanOrEqual(size.width);
      // A late report takes the word back.
      await shell.fire("kiosk-host-log", "[[tandrell] HOST] waiting for commands");
      await note(page).waitFor({ state: "detached" });
      await page.close();
    });
  }

  it("a host that reports keeps its success text and is never told as silent", async () => {
    const { page, shell } = await startedSilently(SIZES[0]);
    await shell.fire("kiosk-host-log", "[[tandrell] HOST] waiting for commands");
    await neverToldSilent(page);
    await page.close();
  });
});

describe("a silent host seen again after leaving the Robot page", () => {
  const away = async (page: Page) => {
    await page.getByRole("link", { name: "Home" }).click();
    await page.getByText("Welcome back!").waitFor();
  };
  const back = async (page: Page) => {
    await page.getByRole("link", { name: "Robot" }).click();
    await page.getByTestId("host-status").waitFor();
    // The host's poll sees it live.
    await page.clock.fastForward(3_000);
    await page.getByTestId("host-status").getByText("Running").waitFor();
  };

  it("keeps its word when the user leaves the page and comes back", async () => {
    const { page } = await startedSilently(SIZES[0]);
    await page.clock.fastForward(16_000);
    await note(page).getByText(SILENT).waitFor();
    await away(page);
    await back(page);
    await note(page).getByText(SILENT).waitFor();
    await page.close();
  });

  it("is told on return when the wait ran out while the page was closed", async () => {
    const { page } = await startedSilently(SIZES[0]);
    await page.clock.fastForward(6_000);
    await page.getByTestId("host-status").getByText("Running").waitFor();
    await away(page);
    await page.clock.fastForward(10_000);
    await back(page);
    await note(page).getByText(SILENT).waitFor();
    await toast(page, SILENT).waitFor();
    await page.close();
  });

  it("is not told when the host reported while the page was closed", async () => {
    const { page, shell } = await startedSilently(SIZES[0]);
    await page.clock.fastForward(6_000);
    await page.getByTestId("host-status").getByText("Running").waitFor();
    await away(page);
    await shell.fire("kiosk-host-log", "[[tandrell] HOST] waiting for commands");
    await page.clock.fastForward(10_000);
    await back(page);
    await page.clock.fastForward(5_000);
    await settleFrames(page);
    expect(await note(page).count()).toBe(0);
    expect(await page.getByText(SILENT).count()).toBe(0);
    await page.close();
  });
});

describe("a silent host after a full page load", () => {
  // The page's own fallback and a restarted web process both load the page anew: what this load
  // knew is gone, the back end's word is not.
  it("keeps its word: the back end says the host never reported ready", async () => {
    const { page, shell } = await startedSilently(SIZES[0], { readyReported: false, runningMs: 16_000 });
    await page.clock.fastForward(16_000);
    await note(page).getByText(SILENT).waitFor();
    await page.reload();
    await page.getByTestId("host-status").getByText("Running").waitFor();
    await note(page).getByText(SILENT).waitFor();
    expect(shell.callsOf("get_kiosk_host_status").length).toBeGreaterThan(0);
    await page.close();
  });

  it("is told once the wait is over when the load came before it", async () => {
    const { page } = await startedSilently(SIZES[1], { readyReported: false, runningMs: 4_000 });
    await page.reload();
    await page.getByTestId("host-status").getByText("Running").waitFor();
    await settleFrames(page);
    expect(await note(page).count()).toBe(0);
    await page.clock.fastForward(12_000);
    await note(page).getByText(SILENT).waitFor();
    await toast(page, SILENT).waitFor();
    await page.close();
  });

  it("is not told when the back end says the host reported", async () => {
    const { page } = await startedSilently(SIZES[0], { readyReported: true, runningMs: 30_000 });
    await page.reload();
    await neverToldSilent(page);
    await page.close();
  });
});

describe("axe over the silent host's note", () => {
  for (const [zoom, size] of KIOSK_ZOOMS) {
    it(`at ${zoom} the note has no WCAG 2.1 AA violation`, async () => {
      const { page } = await startedSilently(size);
      await page.clock.fastForward(16_000);
      await note(page).waitFor();
      await page.clock.fastForward(10_000);
      await page.waitForFunction(() => document.querySelectorAll(".Toastify__toast").length === 0);
      await settleFrames(page);
      expect((await axeViolations(page)).join("\n")).toBe("");
      expect(await contrastFailures(page, "", { everyText: true })).toEqual([]);
      await page.close();
    });
  }
});
