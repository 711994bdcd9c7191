// The robot's one network switch on the kiosk's small panels: the Settings page opened while the back
// end runs a switch shows it running with a Cancel and refuses a second touch in the back end's own
// words; its end is told once, on the Settings page or on whatever page is open; axe over the running
// state at 100 % and 200 %.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { axeViolations, KIOSK_ZOOMS } from "../support/axe";
import { settleFrames, waitFor, type FakeShell, type Scenario, harnessForFile } from "../support/browser";
import { contrastFailures } from "../support/contrast";
import { shownNotices } from "../support/notices";
import { KIOSK_SETTINGS_READS, toast } from "../support/robotFixtures";

const h = harnessForFile();

const SIZES = [
  { width: 800, height: 480 },
  { width: 1024, height: 600 },
];
const battery = { voltage: 12.6, current_a: -0.5, remaining_capacity_ah: 2, max_capacity_ah: 4, state_of_charge: 60, max_error: 5, error: null };
const IDLE = { running: false, kind: null, started_at: null, last: null };
const STARTED = "2026-12-24T20:01:05Z";
const RUNNING = { running: true, kind: "access_point", started_at: STARTED, last: null };
const UNDER_WAY = "A network switch is under way (turning Access Point Mode on). Wait until it has finished, then try again.";

function kiosk(extra: Scenario = {}): Scenario {
  return {
    get_app_mode: { value: true },
    get_system_info: { value: { ip_address: "10.42.0.1", temperature: "48.2°C", battery_data: battery } },
    kiosk_update_progress: { value: { running: false, action: null, step: null, percent: 0, log: [], error: null } },
    is_kiosk_host_active: { value: false },
    ...KIOSK_SETTINGS_READS,
    ...extra,
  };
}

const ended = (over: Record<string, unknown>) => ({ kind: "access_point", ok: true, message: "10.42.0.1", started_at: STARTED, finished_at: "2026-12-24T20:01:13Z", ...over });

async function openSettings(page: Page, size: { width: number; height: number }) {
  await page.setViewportSize(size);
  await page.goto(`${h.server.url}/kiosk/settings/`);
  await page.getByText("Access Point Name").or(page.getByText("WiFi Network SSID")).first().waitFor();
}

describe("a network switch the back end runs", () => {
  for (const size of SIZES) {
    it(`at ${size.width}×${size.height}, Settings shows it running, refuses a second touch and tells its end`, async () => {
      const { page, shell } = await h.newPage({ scenario: kiosk({ get_connection_switch: { value: RUNNING } }) });
      await openSettings(page, size);
      const running = page.getByTestId("connection-switch-running");
      await running.waitFor();
      expect(await running.textContent()).toMatch(/^Turning Access Point Mode on… since /);
      const cancel = page.getByRole("button", { name: "Cancel", exact: true });
      await cancel.waitFor();
      const toggle = page.getByRole("switch", { name: "Access Point Mode" });
      expect(await toggle.getAttribute("aria-disabled")).toBe("true");
      await toggle.scrollIntoViewIfNeeded();
      // The switch, the Cancel and the status all in the panel's width.
      for (const el of [toggle, cancel, running]) {
        const box = (await el.boundingBox())!;
        expect(box.x + box.width, "inside the panel").toBeLessThanOrEqual(size.width);
      }
      // A finger's touch: the switch says it is unavailable, and the touch is answered in words.
      const at = (await toggle.boundingBox())!;
      await page.mouse.click(at.x + at.width / 2, at.y + at.height / 2);
      await toast(page, UNDER_WAY).waitFor();
      expect(shell.callsOf("set_access_point")).toEqual([]);
      expect(shell.callsOf("save_access_point_credentials")).toEqual([]);

      shell.set("get_connection_switch", { value: { ...IDLE, last: ended({}) } });
      shell.set("is_access_point_active", { value: true });
      await shell.fire("connection-switch-ended", ended({}));
      await toast(page, "Access Point mode activated successfully").waitFor();
      await page.getByText("Robot will broadcast its own WiFi network").waitFor();
      await running.waitFor({ state: "detached" });
      expect(await toggle.getAttribute("aria-disabled")).toBe("false");
      await page.close();
    });
  }

  it("Cancel asks the back end to end the switch's tool", async () => {
    const { page, shell } = await h.newPage({ scenario: kiosk({ get_connection_switch: { value: RUNNING }, cancel_connection_switch: { value: null } }) });
    await openSettings(page, SIZES[0]);
    await page.getByRole("button", { name: "Cancel", exact: true }).click();
    await waitFor(() => shell.callsOf("cancel_connection_switch").length === 1, "the cancel");
    await page.close();
  });

  it("its end is told on whatever page is open, in the Settings page's words", async () => {
    const { page, shell } = await h.newPage({ scenario: kiosk({ get_connection_switch: { value: IDLE } }) });
    await page.setViewportSize(SIZES[0]);
    await page.goto(`${h.server.url}/kiosk/`);
    await page.getByText("Welcome back!").waitFor();
    await waitFor(() => shell.listeners("connection-switch-ended").then((n) => n > 0), "the end's listener");
    const stopped = "The network switch program (set_access_point.py) did not answer within 90 seconds and was stopped.";
    await shell.fire("connection-switch-ended", ended({ ok: false, message: stopped }));
    await toast(page, `Failed to set access point mode: ${stopped}`).waitFor();
    await shell.fire("connection-switch-ended", ended({ kind: "wifi", ok: true, message: "SUCCESS" }));
    await toast(page, "WiFi mode activated successfully").waitFor();
    await page.close();
  });

  it("the page's own switch is told once, from its answer, though its end comes as an event too", async () => {
    const { page, shell } = await h.newPage({
      scenario: kiosk({ get_connection_switch: { value: IDLE }, save_access_point_credentials: { value: null }, set_access_point: { value: "10.42.0.1" } }),
    });
    await openSettings(page, SIZES[1]);
    await waitFor(() => shell.listeners("connection-switch-ended").then((n) => n > 0), "the end's listener");
    await page.getByRole("switch", { name: "Access Point Mode" }).click();
    await toast(page, "Access Point mode activated successfully").waitFor();
    await shell.fire("connection-switch-ended", ended({}));
    await settleFrames(page);
    const told = (await shownNotices(page)).filter((n) => n.text === "Access Point mode activated successfully");
    expect(told.length).toBe(1);
    await page.close();
  });
});

describe("a switch that Cancel ended", () => {
  const CANCELLED = "The network switch program (set_access_point.py) was stopped by Cancel.";
  const told = "The switch to Access Point mode was cancelled.";
  // The page's own switch, told from its answer; and one asked for before this page load, told from its end.
  const ways: [string, Scenario, (page: Page, shell: FakeShell) => Promise<void>][] = [
    [
      "the page's own, from its answer",
      { set_access_point: { error: CANCELLED } },
      (page) => page.getByRole("switch", { name: "Access Point Mode" }).click(),
    ],
    [
      "one the page did not ask for, from its end",
      {},
      async (_page, shell) => {
        await waitFor(() => shell.listeners("connection-switch-ended").then((n) => n > 0), "the end's listener");
        await shell.fire("connection-switch-ended", ended({ ok: false, message: CANCELLED }));
      },
    ],
  ];
  for (const [way, extra, act] of ways) {
    it(`${way}: is told as cancelled, no failure, and names no program`, async () => {
      const { page, shell } = await h.newPage({ scenario: kiosk({ get_connection_switch: { value: IDLE }, save_access_point_credentials: { value: null }, is_access_point_active: { value: false }, ...extra }) });
      const logged: string[] = [];
      page.on("console", (m) => logged.push(m.text()));
      await openSettings(page, SIZES[0]);
      await act(page, shell);
      await toast(page, told).waitFor();
      const notices = await shownNotices(page);
      expect(notices.filter((n) => n.text === told).map((n) => n.kind)).toEqual(["info"]);
      expect(notices.filter((n) => /Failed|set_access_point\.py/.test(n.text))).toEqual([]);
      expect(await page.getByText("set_access_point.py", { exact: false }).count()).toBe(0);
      if (extra.set_access_point) await waitFor(() => logged.some((l) => l.includes(CANCELLED)), "the program's words in the log");
      await page.close();
    });
  }
});

describe("axe over a running switch", () => {
  for (const [zoom, size] of KIOSK_ZOOMS) {
    it(`at ${zoom} the running switch has no WCAG 2.1 AA violation`, async () => {
      const { page } = await h.newPage({ scenario: kiosk({ get_connection_switch: { value: RUNNING } }) });
      await openSettings(page, size);
      await page.getByTestId("connection-switch-running").waitFor();
      await settleFrames(page);
      expect((await axeViolations(page)).join("\n")).toBe("");
      expect(await contrastFailures(page, "", { everyText: true })).toEqual([]);
      await page.close();
    });
  }
});
