// The smaller points of the robot's screen, on its panels: Escape on the on-screen keyboard puts
// focus back on its field; the top bar keeps Wi-Fi on screen with a failed update and a failing
// battery reader; no address is not called Disconnected; the failed-update box says what its log
// says was put back, and nothing when nothing was; the Logs page shows the logs the alerts name;
// Home at 200 % scrolls by keyboard.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { axeViolations, KIOSK_ZOOMS } from "../support/axe";
import { settleFrames, type Scenario, harnessForFile } from "../support/browser";
import { KIOSK_SETTINGS_READS } from "../support/robotFixtures";

const h = harnessForFile();
const SIZES = [
  { width: 800, height: 480 },
  { width: 1024, height: 600 },
];
const battery = { voltage: 12.6, current_a: -0.5, remaining_capacity_ah: 2, max_capacity_ah: 4, state_of_charge: 60, max_error: 5, error: null };
const failingBattery = { ...battery, voltage: -1, state_of_charge: -1, remaining_capacity_ah: -1, error: "Battery reader failed with status: exit code: 1. I2C bus 1 not found" };
const idle = { running: false, action: null, step: null, status: null, percent: 0, log: [], error: null };

function kiosk(extra: Scenario = {}): Scenario {
  return {
    get_app_mode: { value: true },
    get_system_info: { value: { ip_address: "10.42.0.1", temperature: "48.2°C", battery_data: battery } },
    kiosk_update_progress: { value: idle },
    kiosk_update_check: { value: { updateAvailable: false, appUpdateAvailable: false, lerobotUpdateAvailable: false } },
    ...KIOSK_SETTINGS_READS,
    ...extra,
  };
}

async function open(page: Page, size: { width: number; height: number }, path: string) {
  await page.setViewportSize(size);
  await page.goto(`${h.server.url}${path}`);
  await page.locator('[data-kiosk-frame="true"]').or(page.getByRole("heading", { name: "Kiosk Setup & Updates" })).first().waitFor();
}

describe("the smaller points", () => {
  for (const size of SIZES) {
    it(`at ${size.width}×${size.height}, Escape on the keyboard puts focus back on its field, and a touch opens it again`, async () => {
      const { page } = await h.newPage({ scenario: kiosk() });
      await open(page, size, "/kiosk/settings/");
      const field = page.getByPlaceholder("Enter WiFi network name");
      await field.click();
      const keyboard = page.getByTestId("virtual-keyboard");
      await keyboard.waitFor();
      await page.keyboard.press("Escape");
      await keyboard.waitFor({ state: "detached" });
      expect(await field.evaluate((el) => document.activeElement === el)).toBe(true);
      await settleFrames(page);
      expect(await keyboard.count(), "focus coming back opens nothing").toBe(0);
      await field.click();
      await keyboard.waitFor();
      await page.close();
    });

    it(`at ${size.width}×${size.height}, a failed update and a failing battery leave Wi-Fi on screen`, async () => {
      const { page } = await h.newPage({
        scenario: kiosk({
          get_system_info: { value: { ip_address: "10.42.0.1", temperature: "48.2°C", battery_data: failingBattery } },
          kiosk_update_progress: { value: { ...idle, action: "app", status: "error", error: "git fetch failed: exit code: 128" } },
        }),
      });
      await open(page, size, "/kiosk/");
      await page.getByTestId("topbar-update-failed").waitFor();
      await page.getByTestId("battery-cause").waitFor();
      const wifi = (await page.getByLabel(/WiFi Settings$/).boundingBox())!;
      expect(wifi.x + wifi.width, "Wi-Fi inside the screen").toBeLessThanOrEqual(size.width);
      expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBeLessThanOrEqual(size.width);
      await page.close();
    });
  }

  it("no address reads Disconnected, in the top bar and the Wi-Fi dialog", async () => {
    const { page } = await h.newPage({
      scenario: kiosk({
        get_system_info: { value: { ip_address: "", temperature: "48.2°C", battery_data: battery } },
        scan_wifi_networks: { value: [{ ssid: "HomeNet", signal_strength: 80, security: "WPA2" }] },
        get_current_wifi_connection: { value: { ssid: "HomeNet", signal_strength: 80, security: "WPA2" } },
      }),
    });
    await open(page, SIZES[0], "/kiosk/");
    const wifi = page.getByLabel(/WiFi Settings$/);
    await wifi.getByText("Disconnected").waitFor();
    await wifi.click();
    await page.getByRole("dialog").getByText("Disconnected").waitFor();
    expect(await page.getByText("No address yet").count()).toBe(0);
    await page.close();
  });

  // What the log of the failed update says the back end put back, and the note the box gives.
  it.each([
    ["both checkouts", "app", ["$ git fetch", "$ git reset", "$ git reset to previous commit", "HEAD is now at 1a2b3c4", "$ git checkout previous lerobot-pelmor commit"], "Both checkouts, the kiosk app and the robot runtime, were put back on the versions they had before the update."],
    ["the runtime", "modules", ["$ git submodule sync", "$ git checkout previous lerobot-pelmor commit"], "The robot runtime was put back on the version it had before the update."],
    ["the app", "app", ["$ git fetch", "$ git reset", "$ git reset to previous commit"], "The kiosk app was put back on the version it had before the update."],
    ["nothing (the fetch failed before anything moved)", "app", ["$ git fetch", "fatal: unable to access 'https://127.0.0.1:9/kiosk.git/'"], null],
  ] as const)("the failed-update box says what was put back: %s", async (_what, action, log, note) => {
    const { page } = await h.newPage({ scenario: kiosk({ kiosk_update_progress: { value: { ...idle, action, status: "error", log: [...log], error: "git fetch failed: exit code: 128" } } }) });
    await open(page, SIZES[0], "/kiosk/setup/");
    // Plain words on top, git's own in the command logs.
    await page.getByTestId("kiosk-error").getByText("The update could not download its files.", { exact: false }).waitFor();
    expect(await page.getByTestId("kiosk-error").innerText()).not.toContain("git fetch failed");
    await page.getByTestId("kiosk-command-logs").getByText("git fetch failed: exit code: 128").waitFor();
    if (note !== null) expect(await page.getByTestId("kiosk-rolled-back").textContent()).toBe(note);
    else {
      expect(await page.getByTestId("kiosk-rolled-back").count()).toBe(0);
      expect(await page.getByTestId("kiosk-error").innerText()).not.toContain("put back");
    }
    await page.close();
  });

  for (const size of SIZES) {
    it(`at ${size.width}×${size.height}, the Logs page shows the logs the alerts name`, async () => {
      const lines = [
        "2026-12-24 10:00:00.000 [kiosk-host] Launching kiosk host command: tandrell-host",
        "2026-12-24 10:00:01.000 [manual-drive] [tandrell] MANUAL-ERR OSError: [Errno 98] Address already in use: bridge port",
        "2026-12-24 10:00:02.000 [kiosk-torque] [tandrell] Untorque utility failed: bus error",
      ];
      const { page } = await h.newPage({ scenario: kiosk({ get_log_dir: { value: "/home/robot/logs" }, get_log_tail_all: { value: lines }, clear_log_dir: { value: 1 } }) });
      await open(page, size, "/kiosk/settings/logs/");
      await page.getByTestId("log-line").getByText("OSError: [Errno 98] Address already in use: bridge port", { exact: false }).waitFor();
      await page.getByTestId("log-line").getByText("Untorque utility failed: bus error", { exact: false }).waitFor();
      expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBeLessThanOrEqual(size.width);
      await page.close();
    });
  }
});

describe("axe over Home", () => {
  for (const [zoom, size] of KIOSK_ZOOMS) {
    it(`at ${zoom} Home has no WCAG 2.1 AA violation (its scroll area takes focus)`, async () => {
      const { page } = await h.newPage({ scenario: kiosk() });
      await open(page, size, "/kiosk/");
      await page.getByText("Welcome back!").waitFor();
      await settleFrames(page);
      expect((await axeViolations(page)).join("\n")).toBe("");
      await page.close();
    });
  }
});
