// The manual-drive bridge's ends on the robot's panels, told as the host's are: a bridge that exits
// at its start shows the fixed words with its own cause line under them (no machine path), a bridge
// killed mid-drive says the signal, and either reads Failed until the next start or a dismissal,
// on the Robot page opened again too.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { axeViolations, KIOSK_ZOOMS } from "../support/axe";
import { settleFrames, waitFor, type Scenario, harnessForFile } from "../support/browser";
import { contrastFailures } from "../support/contrast";
import { kioskHostScenario, openKioskRobot } from "../support/robotFixtures";
import type { KeptRunEnd } from "@/lib/records";

const h = harnessForFile();
const SIZES = [
  { width: 800, height: 480 },
  { width: 1024, height: 600 },
];
const CAUSE = "OSError: [Errno 98] Address already in use: bridge port";
const EXITED = `Manual drive bridge exited immediately after start: ${CAUSE}`;

function withEnds(ends: Record<string, KeptRunEnd>, extra: Scenario = {}): Scenario {
  return {
    ...kioskHostScenario({ active: true }),
    get_run_end: (args) => ends[`${args?.kind}:${args?.nickname}`] ?? null,
    dismiss_run_end: (args) => {
      delete ends[`${args?.kind}:${args?.nickname}`];
      return null;
    },
    ...extra,
  };
}

const status = (page: Page) => page.getByTestId("manual-drive-status");
const alert = (page: Page) => page.getByTestId("run-end-alert");

async function panel(page: Page) {
  await page.getByTestId("host-status").getByText("Running").waitFor();
  await page.getByRole("button", { name: "Start Manual Control" }).waitFor();
}

describe("the manual-drive bridge's ends", () => {
  for (const size of SIZES) {
    it(`at ${size.width}×${size.height}, a bridge that exits at its start shows its cause line and no path`, async () => {
      const { page } = await openKioskRobot(h, withEnds({}, { start_kiosk_manual_drive: { error: EXITED } }), size);
      await panel(page);
      await page.getByRole("button", { name: "Start Manual Control" }).click();
      await alert(page).getByText("Manual control failed to start: Manual drive bridge exited immediately after start.", { exact: true }).waitFor();
      expect(await alert(page).getByTestId("run-end-cause").textContent()).toBe(CAUSE);
      expect(await alert(page).textContent()).not.toMatch(/\/|Check logs/);
      await status(page).getByText("Failed").waitFor();
      const box = (await alert(page).boundingBox())!;
      expect(box.x + box.width).toBeLessThanOrEqual(size.width);
      await page.close();
    });

    it(`at ${size.width}×${size.height}, a bridge killed mid-drive says the signal and stays Failed on the page opened again`, async () => {
      const ends: Record<string, KeptRunEnd> = {};
      const { page, shell } = await openKioskRobot(h, withEnds(ends), size);
      await panel(page);
      await page.getByRole("button", { name: "Start Manual Control" }).click();
      await status(page).getByText("Ready").waitFor();
      await page.getByTestId("drive-n").click();
      const payload = { exit_code: null, signal: 9, message: "Manual drive bridge process exited unexpectedly", nickname: "tandrell", reason: "ended by signal 9 (SIGKILL)" };
      ends["kiosk-manual-drive:tandrell"] = {
        kind: "kiosk-manual-drive",
        nickname: "tandrell",
        how: "died",
        exitCode: null,
        signal: 9,
        reason: payload.reason,
        cause: "KeyboardInterrupt",
        message: payload.message,
        at: Date.now(),
      };
      await shell.fire("kiosk-manual-drive-shutdown", payload);
      await alert(page).getByText("Manual drive process stopped: Manual drive bridge process exited unexpectedly (ended by signal 9)").waitFor();
      await status(page).getByText("Failed").waitFor();

      // Away and back: a page load of its own, which knows the end from the back end.
      await page.goto(`${h.server.url}/kiosk/`);
      await page.getByText("Welcome back!").waitFor();
      await page.goto(`${h.server.url}/kiosk/robot/`);
      await panel(page);
      await alert(page).getByText("Manual drive bridge process exited unexpectedly (ended by signal 9)").waitFor();
      expect(await alert(page).getByTestId("run-end-cause").textContent()).toBe("KeyboardInterrupt");
      await status(page).getByText("Failed").waitFor();

      await alert(page).getByTestId("run-end-dismiss").click();
      await status(page).getByText("Offline").waitFor();
      expect(await alert(page).count()).toBe(0);
      await waitFor(() => shell.callsOf("dismiss_run_end").length === 1, "the dismissal reached the back end");
      await page.close();
    });
  }
});

describe("axe over a failed bridge", () => {
  for (const [zoom, size] of KIOSK_ZOOMS) {
    it(`at ${zoom} the failed bridge's alert has no WCAG 2.1 AA violation`, async () => {
      const { page } = await openKioskRobot(h, withEnds({}, { start_kiosk_manual_drive: { error: EXITED } }), size);
      await panel(page);
      await page.getByRole("button", { name: "Start Manual Control" }).click();
      await status(page).getByText("Failed").waitFor();
      await page.waitForFunction(() => document.querySelectorAll(".Toastify__toast").length === 0);
      await settleFrames(page);
      expect((await axeViolations(page)).join("\n")).toBe("");
      expect(await contrastFailures(page, "", { everyText: true })).toEqual([]);
      await page.close();
    });
  }
});
