// The robot's panel at 200 % (1024×600 and 800×480 halved): the top bar fits the screen with every
// state it can show lit (an update running, failed or waiting; the battery read, on its way, without
// a runtime, failing, or not read at all), on every route, each control a finger's size; the
// on-screen keyboard's close button stays on the screen; a notice has room to be read; each route has
// one main landmark; on every route no enabled control and no text leaves a box that cannot pan to it,
// and the on-screen keyboard is on the screen whole.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { CommandError, harnessForFile, settleFrames, waitFor, type Scenario } from "../support/browser";
import { KIOSK_SETTINGS_READS, kioskHostScenario } from "../support/robotFixtures";

const h = harnessForFile();
const ZOOMED = [
  { width: 512, height: 300 },
  { width: 400, height: 240 },
];
const FINGER = 44;
const NO_ROOT = "Project root not found. Expected modules/lerobot-pelmor in one of: [/home/tandrell/Desktop/Projects/tandrell-desktop]. Set TANDRELL_PROJECT_ROOT to override.";
const reading = (over: { voltage?: number; current_a?: number; remaining_capacity_ah?: number; max_capacity_ah?: number; state_of_charge?: number; max_error?: number; error?: string }) => ({ voltage: 12.6, current_a: -0.5, remaining_capacity_ah: 2, max_capacity_ah: 4, state_of_charge: 60, max_error: 5, error: null, ...over });
const failing = (error: string) => reading({ voltage: -1, current_a: -1, remaining_capacity_ah: -1, max_capacity_ah: -1, state_of_charge: -1, max_error: -1, error });
const info = (battery: ReturnType<typeof reading>) => ({ value: { ip_address: "10.42.0.1", temperature: "48.2°C", battery_data: battery } });
const idle = { running: false, action: null, step: null, status: null, percent: 0, log: [], error: null };
const noUpdate = { updateAvailable: false, appUpdateAvailable: false, lerobotUpdateAvailable: false };

const UPDATE_STATES: [string, Scenario][] = [
  ["no update", {}],
  ["an update waiting", { kiosk_update_check: { value: { updateAvailable: true, appUpdateAvailable: true, lerobotUpdateAvailable: true } } }],
  ["an update running", { kiosk_update_progress: { value: { ...idle, running: true, action: "app", step: "setup", status: "started", percent: 42 } } }],
  ["a failed update", { kiosk_update_progress: { value: { ...idle, action: "app", status: "error", error: "git fetch failed: exit code: 128" } } }],
];
const BATTERY_STATES: [string, Scenario][] = [
  ["a charge", { get_system_info: info(reading({})) }],
  ["a reader on its way", { get_system_info: info(failing("Battery reader has not answered yet")) }],
  ["no runtime", { get_system_info: info(failing(NO_ROOT)) }],
  ["a failing reader", { get_system_info: info(failing("Battery reader failed with status: exit code: 1. I2C bus 1 not found on /dev/i2c-1 (the gauge is not wired)")) }],
  ["a failed call", { get_system_info: () => Promise.reject(new CommandError("Failed to read system information: busy")) }],
  ["no answer yet", { get_system_info: () => new Promise(() => undefined) }],
];
const ROUTES = ["/kiosk/", "/kiosk/robot/", "/kiosk/settings/", "/kiosk/settings/logs/", "/kiosk/settings/developer/", "/kiosk/setup/"];

function scenario(...extra: Scenario[]): Scenario {
  return {
    ...kioskHostScenario({ active: false }),
    ...KIOSK_SETTINGS_READS,
    get_system_info: info(reading({})),
    kiosk_update_progress: { value: idle },
    kiosk_update_check: { value: noUpdate },
    get_log_dir: { value: "/home/robot/logs" },
    get_log_tail_all: { value: ["2026-12-15 10:00:00.000 [app] first"] },
    get_kiosk_environment_settings: { value: null },
    ...Object.assign({}, ...extra),
  };
}

/** What overruns the screen: the page's width past it, and each top-bar control outside it or under a finger's size. */
function barFaults(page: Page, width: number): Promise<string[]> {
  return page.evaluate(
    ([w, finger]) => {
      const out: string[] = [];
      const over = document.documentElement.scrollWidth - w;
      if (over > 0) out.push(`the page is ${over} px too wide`);
      // Only the page's own pane scrolls: the bar never leaves the screen.
      const tall = document.documentElement.scrollHeight - innerHeight;
      if (tall > 0) out.push(`the page is ${tall} px too tall`);
      const bar = document.querySelector("header")!;
      if (bar.scrollWidth > bar.clientWidth) out.push(`the bar is ${bar.scrollWidth - bar.clientWidth} px too wide`);
      for (const el of bar.querySelectorAll<HTMLElement>("a[href], button")) {
        const r = el.getBoundingClientRect();
        if (r.width === 0) continue;
        const name = (el.getAttribute("aria-label") || el.textContent || "").trim().slice(0, 40);
        if (r.left < 0 || r.right > w + 0.5) out.push(`"${name}" runs ${Math.round(r.right - w)} px past the edge`);
        if (r.width < finger || r.height < finger) out.push(`"${name}" is ${Math.round(r.width)}×${Math.round(r.height)}`);
      }
      return out;
    },
    [width, FINGER] as const,
  );
}

async function open(page: Page, path: string) {
  await page.goto(`${h.server.url}${path}`);
  await page.locator('[data-kiosk-frame="true"]').waitFor();
  await page.getByLabel(/WiFi Settings$/).waitFor();
}

/**
 * What the page clips: each enabled control and each text that reaches past a box that cannot pan to
 * it (an edge whose overflow is hidden, or the start of one that scrolls) or past the side of its
 * card, or, inside `whole`, past the screen.
 */
function clipFaults(page: Page, whole: string | null): Promise<string[]> {
  return page.evaluate((wholeSelector) => {
    const out: string[] = [];
    const seen = (el: Element) => {
      const r = el.getBoundingClientRect();
      const cs = getComputedStyle(el);
      return r.width > 1 && r.height > 1 && cs.visibility !== "hidden" && cs.clip !== "rect(0px, 0px, 0px, 0px)";
    };
    const ownText = (el: Element) =>
      Array.from(el.childNodes)
        .filter((n) => n.nodeType === Node.TEXT_NODE)
        .map((n) => n.textContent ?? "")
        .join("")
        .trim();
    const controls = Array.from(document.querySelectorAll<HTMLElement>("button, a[href], input, select, textarea")).filter((el) => !(el as HTMLButtonElement).disabled);
    const texts = Array.from(document.querySelectorAll<HTMLElement>("body *")).filter((el) => ownText(el) !== "");
    for (const el of new Set([...controls, ...texts])) {
      if (!seen(el)) continue;
      const r = el.getBoundingClientRect();
      const name = (el.getAttribute("aria-label") || el.textContent || el.getAttribute("placeholder") || el.tagName).trim().slice(0, 40);
      const placed = getComputedStyle(el).position === "absolute";
      for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
        const cs = getComputedStyle(a);
        const box = a.getBoundingClientRect();
        const left = box.left + a.clientLeft;
        const top = box.top + a.clientTop;
        const pans = (o: string) => o === "auto" || o === "scroll";
        const clips = (o: string) => o === "hidden" || o === "clip";
        if (clips(cs.overflowX) && (r.left < left - 0.5 || r.right > left + a.clientWidth + 0.5)) out.push(`"${name}" runs ${Math.round(Math.max(left - r.left, r.right - left - a.clientWidth))} px past the side of a box that cannot pan`);
        if (clips(cs.overflowY) && (r.top < top - 0.5 || r.bottom > top + a.clientHeight + 0.5)) out.push(`"${name}" runs ${Math.round(Math.max(top - r.top, r.bottom - top - a.clientHeight))} px past the top or bottom of a box that cannot pan`);
        if (pans(cs.overflowX) && r.left < left - a.scrollLeft - 0.5) out.push(`"${name}" starts before a scrolling box`);
        if (pans(cs.overflowY) && r.top < top - a.scrollTop - 0.5) out.push(`"${name}" starts above a scrolling box`);
        // A card's border is its edge too: what runs past it reads as cut off (a button placed to
        // overhang it, as the keyboard's close button does, is drawn so on purpose).
        const framed = parseFloat(cs.borderRightWidth) > 0 && cs.borderRightColor !== "rgba(0, 0, 0, 0)" && cs.borderRightStyle !== "none";
        if (framed && !placed && (r.right > box.right + 0.5 || r.left < box.left - 0.5)) out.push(`"${name}" runs ${Math.round(Math.max(r.right - box.right, box.left - r.left))} px past its card's edge`);
      }
      if (wholeSelector && el.closest(wholeSelector) && (r.left < -0.5 || r.top < -0.5 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5)) out.push(`"${name}" is off the screen`);
    }
    return [...new Set(out)];
  }, whole);
}

const SETUP_FAILED: Scenario = {
  kiosk_update_progress: { value: { ...idle, action: "app", status: "error", log: ["$ git fetch"], error: "git fetch failed: fatal: '/tmp/kiosk-fixture/remote.git' does not appear to be a git repository" } },
  kiosk_update_check: { value: { ...noUpdate, error: "Failed to download tags from TANDRELL_KIOSK_APP_TAGS_URL: the server did not answer within 10 s" } },
};

// Route, what is done there first, and the part that must be on the screen whole.
const CLIP_VIEWS: [string, string, (page: Page) => Promise<void>, string | null][] = [
  ["home", "/kiosk/", (page) => page.getByText("Welcome back!").waitFor(), null],
  ["the robot with its log shown", "/kiosk/robot/", (page) => page.getByRole("button", { name: "Show", exact: true }).click(), null],
  ["settings", "/kiosk/settings/", (page) => page.getByPlaceholder("Enter WiFi network name").waitFor(), null],
  ["the keyboard over a settings field", "/kiosk/settings/", async (page) => {
    await page.getByPlaceholder("Enter WiFi network name").click();
    await page.getByTestId("virtual-keyboard").waitFor();
  }, "[data-testid='virtual-keyboard']"],
  ["the logs", "/kiosk/settings/logs/", (page) => page.getByText("first", { exact: false }).first().waitFor(), null],
  ["developer settings", "/kiosk/settings/developer/", (page) => page.getByRole("heading").first().waitFor(), null],
  ["setup with a failed check and a failed update", "/kiosk/setup/", (page) => page.getByTestId("kiosk-error").waitFor(), null],
];

describe("the kiosk's pages at 200 %", () => {
  for (const size of ZOOMED) {
    for (const [what, route, act, whole] of CLIP_VIEWS) {
      it(`at ${size.width}×${size.height}, ${what}: no control or text leaves a box that cannot pan to it`, async () => {
        const { page } = await h.newPage({ scenario: scenario(route === "/kiosk/setup/" ? SETUP_FAILED : {}) });
        await page.setViewportSize(size);
        await open(page, route);
        await act(page);
        await settleFrames(page);
        expect(await clipFaults(page, whole)).toEqual([]);
        await page.close();
      });
    }
  }
});

describe("the kiosk's top bar at 200 %", () => {
  for (const size of ZOOMED) {
    it(`at ${size.width}×${size.height} fits with every state lit`, async () => {
      const { page, shell } = await h.newPage({ scenario: scenario() });
      await page.setViewportSize(size);
      const faults: string[] = [];
      for (const [update, u] of UPDATE_STATES) {
        for (const [battery, b] of BATTERY_STATES) {
          for (const [cmd, answer] of Object.entries({ ...scenario(), ...u, ...b })) shell.set(cmd as never, answer as never);
          await open(page, "/kiosk/");
          if (update === "an update running") await page.getByTestId("topbar-update-running").waitFor();
          if (update === "a failed update") await page.getByTestId("topbar-update-failed").waitFor();
          if (update === "an update waiting") await page.getByLabel("Update: open kiosk update and repair").waitFor();
          if (battery === "a charge") await page.getByLabel("60%, Battery information").waitFor();
          if (battery === "a reader on its way") await page.getByTestId("battery-pending").waitFor();
          if (battery === "a failing reader") await page.getByTestId("battery-cause").waitFor({ state: "attached" });
          if (battery === "no runtime") await page.getByTestId("battery-not-installed").waitFor();
          if (battery === "a failed call") await page.getByLabel(/^Unavailable, Battery information$/).waitFor();
          for (const f of await barFaults(page, size.width)) faults.push(`${update}, ${battery}: ${f}`);
        }
      }
      expect(faults).toEqual([]);
      await page.close();
    });

    it(`at ${size.width}×${size.height} fits on every route with a failed update and a failing reader`, async () => {
      const { page } = await h.newPage({ scenario: scenario(UPDATE_STATES[3][1], BATTERY_STATES[3][1]) });
      await page.setViewportSize(size);
      const faults: string[] = [];
      for (const route of ROUTES) {
        await open(page, route);
        await page.getByTestId("topbar-update-failed").waitFor();
        await page.getByTestId("battery-cause").waitFor({ state: "attached" });
        for (const f of await barFaults(page, size.width)) faults.push(`${route}: ${f}`);
        const wifi = (await page.getByLabel(/WiFi Settings$/).boundingBox())!;
        if (wifi.x + wifi.width > size.width) faults.push(`${route}: Wi-Fi off screen`);
        // One main landmark, the frame's: a page's own content is not a second one inside it.
        const mains = await page.evaluate(() => document.querySelectorAll("main, [role=main]").length);
        if (mains !== 1) faults.push(`${route}: ${mains} main landmarks`);
      }
      expect(faults).toEqual([]);
      // The states keep their words for a voice user where the narrow bar shows fewer.
      expect(await page.getByLabel("Update failed, kiosk update").count()).toBe(1);
      expect(await page.getByLabel("Unavailable The battery sensor could not be read, Battery information").count()).toBe(1);
      await page.close();
    });

    it(`at ${size.width}×${size.height} a notice has room to be read and stays on the screen`, async () => {
      const { page, shell } = await h.newPage({ scenario: scenario(UPDATE_STATES[3][1], BATTERY_STATES[3][1]) });
      await page.setViewportSize(size);
      await open(page, "/kiosk/");
      await page.getByTestId("topbar-update-failed").waitFor();
      await waitFor(async () => (await shell.listeners("kiosk-host-stop-error")) > 0, "the frame listening");
      await shell.fire("kiosk-host-stop-error", { error: "Robot process died unexpectedly: ended by signal 9 (SIGKILL)", exit_code: null, message: "Robot process died unexpectedly", nickname: "tandrell", reason: "ended by signal 9 (SIGKILL)", signal: 9 });
      const notice = page.locator(".Toastify__toast").first();
      await notice.waitFor();
      await waitFor(() => notice.evaluate((t) => t.getAnimations().every((a) => a.playState === "finished")), "the notice in place");
      const box = (await notice.boundingBox())!;
      expect(box.width, "room to be read").toBeGreaterThanOrEqual(200);
      expect(box.x).toBeGreaterThanOrEqual(0);
      expect(box.x + box.width).toBeLessThanOrEqual(size.width);
      await page.close();
    });

    it(`at ${size.width}×${size.height} the keyboard's close button is on the screen and takes a touch`, async () => {
      const { page } = await h.newPage({ scenario: scenario() });
      await page.setViewportSize(size);
      await open(page, "/kiosk/settings/");
      await page.getByPlaceholder("Enter WiFi network name").click();
      const close = page.getByRole("button", { name: "Close keyboard", exact: true });
      await close.waitFor();
      const box = (await close.boundingBox())!;
      expect(box.x, "left edge").toBeGreaterThanOrEqual(0);
      expect(box.x + box.width, "right edge").toBeLessThanOrEqual(size.width);
      expect(box.y, "top edge").toBeGreaterThanOrEqual(0);
      await close.click();
      await page.getByTestId("virtual-keyboard").waitFor({ state: "detached" });
      await page.close();
    });
  }
});
