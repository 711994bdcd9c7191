// The battery on the robot's panels before the runtime is installed and before the reader has
// answered: the owner's words with the way to the Setup page, never the back end's developer text,
// and no alarm for a reader still on its way. axe over both at 100 % and 200 %.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { axeViolations, KIOSK_ZOOMS } from "../support/axe";
import { settleFrames, type Scenario, harnessForFile } from "../support/browser";
import { contrastFailures } from "../support/contrast";

const h = harnessForFile();
const SIZES = [
  { width: 800, height: 480 },
  { width: 1024, height: 600 },
];
const NO_ROOT = "Project root not found. Expected modules/lerobot-pelmor in one of: [/home/tandrell/Desktop/Projects/tandrell-desktop, /home/tandrell/Desktop/Projects/tandrell-desktop]. Set TANDRELL_PROJECT_ROOT to override.";
const failing = (error: string) => ({ voltage: -1, current_a: -1, remaining_capacity_ah: -1, max_capacity_ah: -1, state_of_charge: -1, max_error: -1, error });

function kiosk(error: string): Scenario {
  return {
    get_app_mode: { value: true },
    get_system_info: { value: { ip_address: "10.42.0.1", temperature: "48.2°C", battery_data: failing(error) } },
    kiosk_update_progress: { value: { running: false, action: null, step: null, percent: 0, log: [], error: null } },
    kiosk_update_check: { value: { updateAvailable: false, appUpdateAvailable: false, lerobotUpdateAvailable: false } },
  };
}

async function home(page: Page, size: { width: number; height: number }) {
  await page.setViewportSize(size);
  await page.goto(`${h.server.url}/kiosk/`);
  await page.getByText("Welcome back!").waitFor();
}

describe("the battery before the runtime is there", () => {
  for (const size of SIZES) {
    it(`at ${size.width}×${size.height}, a missing runtime is said in the owner's words and leads to Setup`, async () => {
      const { page } = await h.newPage({ scenario: kiosk(NO_ROOT) });
      await home(page, size);
      const tile = page.getByTestId("tile-battery-not-installed");
      await tile.getByText("The robot runtime is not installed yet").waitFor();
      const pill = page.getByTestId("battery-not-installed");
      await pill.getByText("No runtime").waitFor();
      expect(await page.locator("body").innerText()).not.toMatch(/Project root|TANDRELL_PROJECT_ROOT|Unavailable/);
      const box = (await pill.boundingBox())!;
      expect(box.x + box.width, "the pill on the screen").toBeLessThanOrEqual(size.width);
      const wifi = (await page.getByLabel(/WiFi Settings$/).boundingBox())!;
      expect(wifi.x + wifi.width, "Wi-Fi on the screen").toBeLessThanOrEqual(size.width);
      await pill.click();
      await page.waitForURL(/\/kiosk\/setup\/$/);
      await page.getByRole("heading", { name: "Kiosk Setup & Updates" }).waitFor();
      await page.close();
    });

    it(`at ${size.width}×${size.height}, a reader that has not answered yet is not red`, async () => {
      const { page } = await h.newPage({ scenario: kiosk("Battery reader has not answered yet") });
      await home(page, size);
      await page.getByTestId("battery-pending").getByText("Reading…").waitFor();
      await page.getByTestId("tile-battery-pending").getByText("Reading…").waitFor();
      expect(await page.getByText("Unavailable").count()).toBe(0);
      expect(await page.getByLabel(/Battery information$/).locator(".text-red-300").count()).toBe(0);
      await page.close();
    });
  }
});

describe("axe over the battery's first states", () => {
  for (const [zoom, size] of KIOSK_ZOOMS) {
    for (const [what, error] of [
      ["no runtime", NO_ROOT],
      ["a reader on its way", "Battery reader has not answered yet"],
    ] as const) {
      it(`at ${zoom}, ${what} has no WCAG 2.1 AA violation`, async () => {
        const { page } = await h.newPage({ scenario: kiosk(error) });
        await home(page, size);
        await settleFrames(page);
        expect((await axeViolations(page)).join("\n")).toBe("");
        expect(await contrastFailures(page, "", { everyText: true })).toEqual([]);
        await page.close();
      });
    }
  }
});
