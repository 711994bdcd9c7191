// The kiosk on a small touch panel, measured in the real layout: every control big enough for a
// finger, notices that cover no control and let touches through, Stop and a release of every latched
// button in reach at every scroll position and screen size, an update the robot knows about, and the
// texts of the settings pages.
import type { Page } from "playwright-core";
import { afterAll, describe, expect, it } from "vitest";
import { CommandError, waitFor, type Scenario, type Harness, harnessForFile } from "../support/browser";

const h = harnessForFile();

const PANEL = { width: 1024, height: 600 };
const SIZES = [
  { width: 800, height: 480 },
  { width: 1024, height: 600 },
  { width: 1920, height: 1080 },
];
const FINGER = 44;

const motor = { id: 1, drive_mode: 0, homing_offset: 0, range_min: 0, range_max: 4095 };
const battery = { voltage: 12.6, current_a: -0.5, remaining_capacity_ah: 2, max_capacity_ah: 4, state_of_charge: 60, max_error: 5, error: null };
const idleUpdate = { running: false, action: null, step: null, percent: 0, log: [], error: null };

function kiosk(extra: Scenario = {}): Scenario {
  return {
    get_app_mode: { value: true },
    get_system_info: { value: { ip_address: "10.42.0.1", temperature: "48.2°C", battery_data: battery } },
    kiosk_update_progress: { value: idleUpdate },
    read_calibration: (args) => (String(args?.nickname).endsWith("_left") || String(args?.nickname).endsWith("_right") ? [{ shoulder: motor }, true] : [{}, true]),
    is_kiosk_host_active: { value: true },
    start_kiosk_host: { value: "Robot starting for nickname: tandrell" },
    stop_kiosk_host: { value: "Robot stopping for nickname: tandrell" },
    start_kiosk_manual_drive: { value: "Manual drive bridge started for nickname: tandrell" },
    stop_kiosk_manual_drive: { value: "Manual drive bridge stopped for nickname: tandrell" },
    set_kiosk_manual_drive_keys: { value: null },
    get_pi_username: { value: "robot" },
    get_connection_switch: { value: { running: false, kind: null, started_at: null, last: null } },
    is_access_point_active: { value: true },
    get_access_point_credentials: { value: null },
    get_log_dir: { value: "/home/robot/logs" },
    get_log_tail_all: { value: ["2026-12-15 10:00:00.000 [app] first"] },
    clear_log_dir: { value: 1 },
    ...extra,
  };
}

type Box = { x: number; y: number; width: number; height: number };
type Target = Box & { what: string; shown: Box | null };

/**
 * Every rendered control of the page with its box as the layout has it, and the part of it not
 * clipped away by a scrolling ancestor (null for a control scrolled out of its pane).
 */
function targets(page: Page): Promise<Target[]> {
  return page.evaluate(() => {
    const out: { what: string; x: number; y: number; width: number; height: number; shown: { x: number; y: number; width: number; height: number } | null }[] = [];
    for (const el of document.querySelectorAll<HTMLElement>("button, a[href], input, select, textarea, [role=switch], [role=button]")) {
      const r = el.getBoundingClientRect();
      const style = getComputedStyle(el);
      if (r.width === 0 || r.height === 0 || style.visibility === "hidden" || style.display === "none") continue;
      // A full-screen backdrop is a control too, but nobody aims at it.
      if (r.width >= innerWidth && r.height >= innerHeight) continue;
      let left = Math.max(r.left, 0), top = Math.max(r.top, 0), right = Math.min(r.right, innerWidth), bottom = Math.min(r.bottom, innerHeight);
      for (let a = el.parentElement; a; a = a.parentElement) {
        if (getComputedStyle(a).overflow === "visible") continue;
        const c = a.getBoundingClientRect();
        left = Math.max(left, c.left);
        top = Math.max(top, c.top);
        right = Math.min(right, c.right);
        bottom = Math.min(bottom, c.bottom);
      }
      const name = el.getAttribute("aria-label") || el.textContent?.trim() || el.getAttribute("placeholder") || el.tagName;
      out.push({ what: `${el.tagName.toLowerCase()} "${name.slice(0, 40)}"`, x: r.x, y: r.y, width: r.width, height: r.height, shown: right > left && bottom > top ? { x: left, y: top, width: right - left, height: bottom - top } : null });
    }
    return out;
  });
}

/** Whether a touch at the centre of the element found by `selector` lands on it. */
async function touchLands(page: Page, selector: string): Promise<boolean> {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel);
    if (!el) return false;
    const r = el.getBoundingClientRect();
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) return false;
    const hit = document.elementFromPoint(x, y);
    return !!hit && (hit === el || el.contains(hit));
  }, selector);
}

async function box(page: Page, selector: string): Promise<Box> {
  const b = await page.locator(selector).first().boundingBox();
  if (!b) throw new Error(`no box for ${selector}`);
  return b;
}

const overlaps = (a: Box, b: Box) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

/** Waits until the shown notice has finished sliding in. */
async function settledNotice(page: Page) {
  await waitFor(
    () => page.evaluate(() => [...document.querySelectorAll(".Toastify__toast")].every((t) => t.getAnimations().every((a) => a.playState === "finished"))),
    "the notice in place",
  );
}

async function livePad(page: Page) {
  await page.goto(`${h.server.url}/kiosk/robot/`);
  await page.getByTestId("host-status").getByText("Running").waitFor();
  await page.getByRole("button", { name: "Start Manual Control" }).click();
  await page.getByTestId("manual-drive-status").getByText("Ready").waitFor();
}

let smallest: Target | null = null;
function noteSmallest(list: Target[]) {
  for (const t of list) if (!smallest || Math.min(t.width, t.height) < Math.min(smallest.width, smallest.height)) smallest = t;
}

describe("kiosk touch targets at 1024×600", () => {
  const pages: { name: string; path: string; ready: (page: Page) => Promise<unknown>; open?: (page: Page) => Promise<unknown> }[] = [
    { name: "home", path: "/kiosk/", ready: (p) => p.getByText("Welcome back!").waitFor() },
    { name: "robot with the pad live and the log open", path: "/kiosk/robot/", ready: (p) => livePad(p), open: (p) => p.getByRole("button", { name: "Show" }).click() },
    { name: "settings in access-point mode", path: "/kiosk/settings/", ready: (p) => p.getByText("Access Point Name").waitFor() },
    { name: "logs", path: "/kiosk/settings/logs/", ready: (p) => p.getByText("[app] first").waitFor() },
    { name: "logs, asked before clearing", path: "/kiosk/settings/logs/", ready: (p) => p.getByText("[app] first").waitFor(), open: (p) => p.getByRole("button", { name: "Clear Logs" }).click() },
    { name: "battery dialog", path: "/kiosk/", ready: (p) => p.getByText("Welcome back!").waitFor(), open: (p) => p.getByLabel("Battery information").click() },
    { name: "keyboard over a settings field", path: "/kiosk/settings/", ready: (p) => p.getByText("Access Point Name").waitFor(), open: (p) => p.getByPlaceholder("Enter access point name").click() },
    { name: "setup", path: "/kiosk/setup/", ready: (p) => p.getByText("Kiosk Setup & Updates").waitFor() },
  ];
  for (const c of pages) {
    it(`every control of ${c.name} takes a finger, and none has a tooltip`, async () => {
      const { page } = await h.newPage({ scenario: kiosk() });
      await page.setViewportSize(PANEL);
      if (c.path !== "/kiosk/robot/") await page.goto(`${h.server.url}${c.path}`);
      await c.ready(page);
      await c.open?.(page);
      // Let a dialog or keyboard finish appearing.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const list = await targets(page);
      expect(list.length).toBeGreaterThan(0);
      noteSmallest(list);
      expect(list.filter((t) => t.width < FINGER || t.height < FINGER).map((t) => `${t.what} ${Math.round(t.width)}×${Math.round(t.height)}`)).toEqual([]);
      expect(await page.locator("[title]").count()).toBe(0);
      // 12 px text is for secondary labels only: no control is written that small.
      const tinyControls = await page.evaluate(() =>
        [...document.querySelectorAll<HTMLElement>("button, a[href], input, select, textarea")]
          .filter((el) => el.getBoundingClientRect().width > 0 && parseFloat(getComputedStyle(el).fontSize) < 14)
          .map((el) => el.textContent?.trim() || el.getAttribute("aria-label")),
      );
      expect(tinyControls).toEqual([]);
      await page.close();
    });
  }

  it("log lines are written larger than a secondary label", async () => {
    const { page } = await h.newPage({ scenario: kiosk() });
    await page.setViewportSize(PANEL);
    await page.goto(`${h.server.url}/kiosk/settings/logs/`);
    await page.getByText("[app] first").waitFor();
    expect(await page.getByTestId("log-lines").evaluate((el) => parseFloat(getComputedStyle(el).fontSize))).toBeGreaterThanOrEqual(14);
    await page.close();
  });

  afterAll(() => {
    if (smallest) console.log(`smallest target at 1024×600: ${smallest.what} ${Math.round(smallest.width)}×${Math.round(smallest.height)}`);
  });
});

describe("kiosk notices", () => {
  for (const size of [PANEL, SIZES[0]]) {
  it(`at ${size.width}×${size.height} sit in the top bar's free middle, cover no control, and let touches reach the page`, async () => {
    // A running update puts its widest indicator in the bar too.
    const { page, shell } = await h.newPage({ scenario: kiosk({ kiosk_update_progress: { value: { ...idleUpdate, running: true, action: "app", percent: 45 } } }) });
    await page.setViewportSize(size);
    await livePad(page);
    // Several notices in a row, as a failing bridge gives them.
    shell.set("set_kiosk_manual_drive_keys", { error: "Manual drive bridge is not running for nickname: tandrell" });
    await page.getByTestId("drive-n").click();
    await page.locator(".Toastify__toast").first().waitFor();
    await shell.fire("kiosk-manual-drive-shutdown", { exit_code: 1, message: "other robot", nickname: "other" });
    await settledNotice(page);
    // The notices stay while the touches below are tried, however slow the machine: a notice closes
    // when its progress bar's animation ends.
    await page.evaluate(() => document.querySelectorAll(".Toastify__progress-bar").forEach((bar) => bar.getAnimations().forEach((a) => a.pause())));
    const notice = await box(page, ".Toastify__toast");
    const bar = await box(page, "header");
    expect(notice.y).toBeGreaterThanOrEqual(bar.y);
    expect(notice.y + notice.height).toBeLessThanOrEqual(bar.y + bar.height);
    // Room enough to be read.
    expect(notice.width).toBeGreaterThanOrEqual(200);
    // No control of the page lies under it (the notice's own close cross aside).
    const under = (await targets(page)).filter((t) => t.what !== 'button "close"' && t.shown !== null && overlaps(t.shown, notice));
    expect(under.map((t) => t.what)).toEqual([]);
    // The close cross takes a finger.
    const close = await box(page, ".Toastify__toast .pelmor-toast-close");
    expect(Math.min(close.width, close.height)).toBeGreaterThanOrEqual(FINGER);

    // While it shows, touches on the page land: a drive button, a field, the bar's own buttons.
    shell.set("set_kiosk_manual_drive_keys", { value: null });
    for (const id of ["drive-turn-right", "drive-z-down", "drive-se", "drive-ne", "pad-release-all", "pad-stop-robot"]) {
      await page.getByTestId(id).scrollIntoViewIfNeeded();
      expect(await touchLands(page, `[data-testid="${id}"]`), id).toBe(true);
    }
    await page.getByTestId("drive-turn-right").scrollIntoViewIfNeeded();
    expect(await touchLands(page, 'button[aria-label$="WiFi Settings"]')).toBe(true);
    const turn = await box(page, '[data-testid="drive-turn-right"]');
    await page.mouse.click(turn.x + turn.width / 2, turn.y + turn.height / 2);
    await waitFor(async () => (await page.getByTestId("drive-turn-right").getAttribute("aria-pressed")) === "true", "Turn Right latched");
    expect(await page.locator(".Toastify__toast").count()).toBeGreaterThan(0);
    await page.close();
  });
  }

  it("let a touch on a settings field reach it while one shows", async () => {
    // Access-point mode on: switching it off with no saved network fails and says so.
    const { page } = await h.newPage({ scenario: kiosk({ set_wifi: { error: "No saved Wi-Fi network to connect to" } }) });
    await page.setViewportSize(PANEL);
    await page.goto(`${h.server.url}/kiosk/settings/`);
    await page.getByText("Access Point Name").waitFor();
    await page.getByRole("switch", { name: "Access Point Mode" }).click();
    await page.locator(".Toastify__toast").first().waitFor();
    await settledNotice(page);
    await page.getByPlaceholder("Enter access point name").scrollIntoViewIfNeeded();
    const notice = await box(page, ".Toastify__toast");
    const field = await box(page, 'input[placeholder="Enter access point name"]');
    expect(overlaps(field, notice)).toBe(false);
    expect(await touchLands(page, 'input[placeholder="Enter access point name"]')).toBe(true);
    await page.mouse.click(field.x + field.width / 2, field.y + field.height / 2);
    // The field took the touch: the on-screen keyboard opens for it.
    await page.getByTestId("virtual-keyboard").waitFor();
    await page.close();
  });
});

describe("stop in reach while the pad is live", () => {
  for (const size of SIZES) {
    it(`at ${size.width}×${size.height}, Stop Robot and Stop All Motion stay on screen at every scroll position`, async () => {
      const { page, shell } = await h.newPage({ scenario: kiosk() });
      await page.setViewportSize(size);
      await livePad(page);
      await page.getByRole("button", { name: "Show" }).click();
      await page.getByTestId("robot-log-lines").waitFor();
      const keys = () => shell.callsOf("set_kiosk_manual_drive_keys").map((c) => (c.args as { keys: string[] }).keys.join());
      for (const at of ["top", "bottom"] as const) {
        await page.evaluate((where) => {
          const main = document.querySelector("main")!;
          main.scrollTop = where === "top" ? 0 : main.scrollHeight;
        }, at);
        for (const id of ["pad-stop-robot", "pad-release-all"]) {
          const b = await box(page, `[data-testid="${id}"]`);
          expect(b.y + b.height, `${id} at the ${at}`).toBeLessThanOrEqual(size.height);
          expect(b.y, `${id} at the ${at}`).toBeGreaterThanOrEqual(0);
          expect(Math.min(b.width, b.height)).toBeGreaterThanOrEqual(FINGER);
          expect(await touchLands(page, `[data-testid="${id}"]`), `${id} at the ${at}`).toBe(true);
        }
      }
      // Latched movement, then one touch lets every button go.
      await page.getByTestId("drive-n").scrollIntoViewIfNeeded();
      await page.getByTestId("drive-n").click();
      await waitFor(() => keys().at(-1) === "w", "N latched");
      await page.evaluate(() => (document.querySelector("main")!.scrollTop = 0));
      const release = await box(page, '[data-testid="pad-release-all"]');
      await page.mouse.click(release.x + release.width / 2, release.y + release.height / 2);
      await waitFor(() => keys().at(-1) === "", "every key released");
      expect(await page.getByTestId("drive-n").getAttribute("aria-pressed")).toBe("false");
      const stop = await box(page, '[data-testid="pad-stop-robot"]');
      await page.mouse.click(stop.x + stop.width / 2, stop.y + stop.height / 2);
      await waitFor(() => shell.callsOf("stop_kiosk_host").length === 1, "the host stopped");
      await page.close();
    });
  }
});

describe("a kiosk update the robot knows about", () => {
  it("while it runs, the top bar shows its progress and the robot cannot start", async () => {
    let progress: Record<string, unknown> = { running: true, action: "app", step: "setup", percent: 45, log: ["Running setup"], error: null };
    const refusal = "The robot cannot start while a kiosk update is running. Wait until the update has finished.";
    const { page, shell } = await h.newPage({ scenario: kiosk({ is_kiosk_host_active: { value: false }, kiosk_update_progress: () => progress }) });
    await page.setViewportSize(PANEL);
    await page.goto(`${h.server.url}/kiosk/robot/`);
    const running = page.getByTestId("topbar-update-running");
    await running.getByText("Updating 45%").waitFor();
    expect(await running.locator("[role=progressbar]").getAttribute("aria-valuenow")).toBe("45");
    const bar = await box(page, "header");
    const pill = await box(page, '[data-testid="topbar-update-running"]');
    expect(pill.y + pill.height).toBeLessThanOrEqual(bar.y + bar.height);
    await page.getByTestId("host-update-refusal").getByText("A kiosk update is running. The robot can start once it has finished.").waitFor();
    expect(await page.getByRole("button", { name: "Start Robot" }).isDisabled()).toBe(true);

    // The back end refuses as well; its words reach the page as they are.
    progress = { ...idleUpdate };
    shell.set("start_kiosk_host", () => {
      throw new CommandError(refusal);
    });
    await waitFor(async () => (await page.getByTestId("topbar-update-running").count()) === 0, "the running update gone from the bar");
    await page.getByRole("button", { name: "Start Robot" }).click();
    await page.getByText(refusal).waitFor();
    await page.close();
  });

  it("a failed update says so at the top in plain words, with its cause on its own lines in the output", async () => {
    const failed = {
      running: false,
      action: "app",
      step: "setup",
      percent: 35,
      log: ["Running kiosk setup", "pip: resolver failed"],
      error: "kiosk setup failed (exit 1)\nERROR: resolver failed for torch",
    };
    const { page } = await h.newPage({
      scenario: kiosk({
        kiosk_update_progress: { value: failed },
        kiosk_update_check: { value: { updateAvailable: false, appUpdateAvailable: false, lerobotUpdateAvailable: false, appCurrent: "kiosk/1.0.0", appRemote: "kiosk/1.0.0" } },
      }),
    });
    await page.setViewportSize(PANEL);
    await page.goto(`${h.server.url}/kiosk/setup/`);
    await page.getByTestId("topbar-update-failed").getByText("Update failed").waitFor();
    const alert = page.getByTestId("kiosk-error");
    await alert.waitFor();
    const top = await box(page, '[data-testid="kiosk-error"]');
    // On the first screen, above both sections.
    expect(top.y + top.height).toBeLessThanOrEqual(PANEL.height);
    expect(top.y).toBeLessThan((await box(page, '[data-testid="kiosk-section-app"]')).y);
    // What to do in plain words at the top; the failure's own lines end the update's output.
    expect(await alert.innerText()).toContain("The update stopped before it finished. Press the button to try again");
    expect(await alert.innerText()).not.toContain("exit 1");
    expect(await page.getByTestId("kiosk-section-app").getByTestId("kiosk-status-badge").innerText()).toBe("Update failed");
    const lines = await page.getByTestId("kiosk-command-logs").locator("div.whitespace-pre-wrap").allInnerTexts();
    expect(lines).toEqual(["Running kiosk setup", "pip: resolver failed", "kiosk setup failed (exit 1)\nERROR: resolver failed for torch"]);
    await page.close();
  });
});

describe("kiosk settings texts", () => {
  it("in access-point mode the fields name the access point and its address shows", async () => {
    const { page } = await h.newPage({ scenario: kiosk() });
    await page.setViewportSize(PANEL);
    await page.goto(`${h.server.url}/kiosk/settings/`);
    await page.getByText("Access Point Name").waitFor();
    await page.getByText("Access Point Password").waitFor();
    await page.getByTestId("access-point-address").getByText("10.42.0.1").waitFor();
    await page.close();
  });

  it("a battery reader that fails reads Unavailable in plain words, not Off", async () => {
    const failing = { ...battery, voltage: -1, state_of_charge: -1, remaining_capacity_ah: -1, error: "Battery gauge not found on I2C bus 1" };
    const { page } = await h.newPage({ scenario: kiosk({ get_system_info: { value: { ip_address: "10.42.0.1", temperature: "48.2°C", battery_data: failing } } }) });
    await page.setViewportSize(PANEL);
    await page.goto(`${h.server.url}/kiosk/`);
    const button = page.getByLabel("Battery information");
    await button.getByText("Unavailable").waitFor();
    expect(await button.getByTestId("battery-cause").innerText()).toBe("The battery sensor could not be read.");
    expect(await button.getByText("Off", { exact: true }).count()).toBe(0);
    await page.close();
  });

  it("the developer page checks an address when it is left, not while it is typed", async () => {
    const view = { environment: "local", displayName: "Local", badgeLabel: "Local", customAppBaseUrl: "http://127.0.0.1:3000", customApiBaseUrl: "http://127.0.0.1:5200", appBaseUrl: "http://127.0.0.1:3000", apiBaseUrl: "http://127.0.0.1:5200" };
    const { page, shell } = await h.newPage({
      scenario: kiosk({
        get_kiosk_environment_settings: { value: view },
        save_kiosk_environment_settings: (args) => {
          const s = (args?.settings ?? {}) as Record<string, string>;
          if (!/^https?:\/\/[^/]+:\d+$/.test(s.customApiBaseUrl)) throw new CommandError("URL must include a port");
          return { ...view, customApiBaseUrl: s.customApiBaseUrl, apiBaseUrl: s.customApiBaseUrl };
        },
      }),
    });
    await page.setViewportSize(PANEL);
    await page.goto(`${h.server.url}/kiosk/settings/developer/`);
    const field = page.getByLabel("Local API URL");
    await field.waitFor();
    // Typed on the on-screen keyboard, as on the robot.
    await field.click();
    await page.getByTestId("virtual-keyboard").waitFor();
    await page.keyboard.press("Control+A");
    await page.keyboard.type("http://10.0.0.5");
    // The owner pauses mid-address, as one does on a touch keyboard: two of the frame's update polls,
    // 2 s apart, pass.
    const polls = shell.callsOf("kiosk_update_progress").length;
    await waitFor(() => shell.callsOf("kiosk_update_progress").length >= polls + 2, "a pause of two update polls");
    expect(shell.callsOf("save_kiosk_environment_settings")).toHaveLength(0);
    expect(await page.getByText("Could not save developer settings").count()).toBe(0);
    await page.keyboard.type(":5200");
    await page.keyboard.press("Enter");
    await waitFor(() => shell.callsOf("save_kiosk_environment_settings").length >= 1, "the save once the address is entered");
    await page.getByTestId("preview-api").getByText("http://10.0.0.5:5200").waitFor();
    const saves = shell.callsOf("save_kiosk_environment_settings").map((c) => (c.args as { settings: { customApiBaseUrl: string } }).settings.customApiBaseUrl);
    expect(saves).toEqual(["http://10.0.0.5:5200"]);
    expect(await page.getByText("Could not save developer settings").count()).toBe(0);
    await page.close();
  });

  it("the password change names the account it changed", async () => {
    const { page, shell } = await h.newPage({ scenario: kiosk({ set_pi_password: { value: "ok" }, set_ssh_password_changed_status: { value: null } }) });
    await page.setViewportSize(PANEL);
    await page.goto(`${h.server.url}/kiosk/settings/`);
    await page.getByText("robot", { exact: true }).waitFor();
    await page.getByRole("button", { name: "Set New Password" }).click();
    await page.getByRole("button", { name: "Save Password" }).click();
    await page.getByText("Password for robot updated successfully! Make sure you wrote it down.").waitFor();
    expect((shell.callsOf("set_pi_password")[0].args as { username: string }).username).toBe("robot");
    await page.close();
  });

  it("the boot card has its look and its logo before any style sheet loads", async () => {
    // The mode never answers, so the start card stays; no style sheet ever arrives.
    const { page } = await h.newPage({ scenario: kiosk({ get_app_mode: () => new Promise(() => undefined) }) });
    await page.setViewportSize(PANEL);
    await page.route(/\.css(\?|$)/, (route) => route.abort());
    await page.goto(`${h.server.url}/`);
    await page.getByText("Welcome to Tandrell!").waitFor();
    const card = page.getByTestId("boot-card");
    await card.waitFor();
    const look = await card.evaluate((el) => {
      const s = getComputedStyle(el);
      const img = el.querySelector("img")!;
      return { background: s.backgroundColor, radius: s.borderRadius, display: s.display, logo: img.complete && img.naturalWidth > 0 };
    });
    expect(look).toEqual({ background: "rgb(21, 32, 52)", radius: "16px", display: "flex", logo: true });
    await page.close();
  });

  it("Clear Logs on the kiosk asks before deleting every log file", async () => {
    const { page, shell } = await h.newPage({ scenario: kiosk() });
    await page.setViewportSize(PANEL);
    await page.goto(`${h.server.url}/kiosk/settings/logs/`);
    await page.getByText("[app] first").waitFor();
    await page.getByRole("button", { name: "Clear Logs" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByText("including the logs of past robot runs", { exact: false }).waitFor();
    await dialog.getByRole("button", { name: "Cancel" }).click();
    expect(shell.callsOf("clear_log_dir")).toHaveLength(0);
    await page.getByRole("button", { name: "Clear Logs" }).click();
    await page.getByRole("button", { name: "Delete All Logs" }).click();
    await waitFor(() => shell.callsOf("clear_log_dir").length === 1, "the logs cleared");
    await page.getByText("No logs yet.").waitFor();
    await page.close();
  });
});

describe("the on-screen keyboard for addresses and passwords", () => {
  const KEYS = "[data-testid=virtual-keyboard] [data-key]";

  /**
   * Types `target` as a finger would: the fewest keys of the page shown, a layout switch when the
   * next character is on another page, shift before a capital. Each key pressed is one touch.
   */
  async function typeByTouch(page: Page, target: string): Promise<string[]> {
    const pressed: string[] = [];
    const shown = () => page.locator(KEYS).evaluateAll((els) => els.map((e) => e.getAttribute("data-key") ?? ""));
    const press = async (key: string) => {
      pressed.push(key);
      await page.locator(`[data-testid=virtual-keyboard] [data-key="${key.replace(/["\\]/g, "\\$&")}"]`).click();
    };
    if ((await page.locator('[data-testid=virtual-keyboard] [data-key="Clear"]').isEnabled()) === true) await press("Clear");
    let at = 0;
    const tried = new Set<string>();
    while (at < target.length) {
      const keys = await shown();
      const multi = keys.filter((k) => k.length > 1 && !["Confirm", "Space", "Clear", "⌫", "⇧", "123", "ABC", "abc", "+=#"].includes(k) && target.startsWith(k, at)).sort((a, b) => b.length - a.length)[0];
      const c = target[at];
      if (multi) {
        await press(multi);
        at += multi.length;
      } else if (keys.includes(c)) {
        await press(c);
        at += 1;
      } else if (/[A-Z]/.test(c) && keys.includes(c.toLowerCase()) && keys.includes("⇧")) {
        await press("⇧");
        await press(c.toLowerCase());
        at += 1;
      } else {
        // Another page holds it: the first switch not tried for this character.
        const next = keys.find((k) => ["123", "ABC", "abc", "+=#"].includes(k) && !tried.has(`${at}:${k}`));
        if (!next) throw new Error(`no key types ${JSON.stringify(c)}`);
        tried.add(`${at}:${next}`);
        await press(next);
        continue;
      }
    }
    await press("Confirm");
    return pressed;
  }

  const ADDRESS = "http://10.0.0.5:5200";
  const view = { environment: "local", displayName: "Local", badgeLabel: "Local", customAppBaseUrl: "http://127.0.0.1:3000", customApiBaseUrl: "http://127.0.0.1:5200", appBaseUrl: "http://127.0.0.1:3000", apiBaseUrl: "http://127.0.0.1:5200" };

  for (const size of [PANEL, { width: 800, height: 480 }]) {
    it(`at ${size.width}×${size.height} an address replaces a pre-filled one in at most 25 touches, the field named and in view`, async () => {
      const { page, shell } = await h.newPage({
        scenario: kiosk({
          get_kiosk_environment_settings: { value: view },
          save_kiosk_environment_settings: (args) => {
            const s = (args?.settings ?? {}) as Record<string, string>;
            return { ...view, customApiBaseUrl: s.customApiBaseUrl, apiBaseUrl: s.customApiBaseUrl };
          },
        }),
      });
      await page.setViewportSize(size);
      await page.goto(`${h.server.url}/kiosk/settings/developer/`);
      // The page's field, not the keyboard's copy of it (named the same).
      const field = page.locator("input:not([data-vk-mirror])").and(page.getByLabel("Local API URL"));
      await field.waitFor();
      await field.click();
      const keyboard = page.getByTestId("virtual-keyboard");
      await keyboard.waitFor();
      // The keyboard's copy says which field it types into; the address page opens first.
      expect(await page.getByTestId("vk-label").innerText()).toBe("Local API URL");
      for (const key of ["1", ".", ":", "/"]) expect(await keyboard.locator(`[data-key="${key}"]`).count()).toBe(1);
      // The field is in sight above the keyboard, not under it.
      const fieldBox = await field.boundingBox();
      const panel = await keyboard.locator("> div").boundingBox();
      expect(fieldBox && panel && fieldBox.y >= 0 && fieldBox.y + fieldBox.height <= panel.y, `field ${JSON.stringify(fieldBox)} keyboard ${JSON.stringify(panel)}`).toBe(true);

      const pressed = await typeByTouch(page, ADDRESS);
      const touches = 1 + pressed.length; // the touch on the field, then each key
      console.log(`address ${ADDRESS} at ${size.width}×${size.height}: ${touches} touches (${pressed.join(" ")})`);
      expect(touches).toBeLessThanOrEqual(25);
      expect(await field.inputValue()).toBe(ADDRESS);
      await waitFor(() => shell.callsOf("save_kiosk_environment_settings").length >= 1, "the save of the address");
      await page.close();
    });
  }

  it("keeps focus as a modal dialog does, closes on Escape and closes with its field", async () => {
    const { page } = await h.newPage({
      scenario: kiosk({ scan_wifi_networks: { value: [{ ssid: "Home", signal_strength: 80, security: "WPA2" }] }, get_current_wifi_connection: { value: null } }),
    });
    await page.setViewportSize(PANEL);
    await page.goto(`${h.server.url}/kiosk/`);
    await page.getByLabel("WiFi Settings").click();
    await page.getByTestId("wifi-list").getByText("Home").click();
    const field = page.getByPlaceholder("Enter WiFi password");
    const keyboard = page.getByTestId("virtual-keyboard");
    const wifi = page.getByRole("dialog").filter({ hasNot: page.getByTestId("vk-label") });
    const inKeyboard = () => page.evaluate(() => !!document.activeElement?.closest("[data-testid=virtual-keyboard]"));
    await field.click();
    await keyboard.waitFor();
    await waitFor(inKeyboard, "focus in the keyboard");
    const outside: number[] = [];
    for (let i = 0; i < 45; ++i) {
      await page.keyboard.press(i % 3 === 2 ? "Shift+Tab" : "Tab");
      if (!(await inKeyboard())) outside.push(i);
    }
    expect(outside).toEqual([]);
    await page.keyboard.press("Escape");
    await waitFor(async () => (await keyboard.count()) === 0, "the keyboard closed by Escape");
    // Escape was the keyboard's: the Wi-Fi dialog under it stays.
    expect(await wifi.count()).toBe(1);

    // Its field goes (the dialog behind it closed): the keyboard goes with it.
    await field.click();
    await keyboard.waitFor();
    await field.evaluate((el) => el.closest("label, div")!.remove());
    await waitFor(async () => (await keyboard.count()) === 0, "the keyboard closed with its field");
    await page.close();
  });

  // One size a test, so a slow machine gives each its own time.
  it.each([PANEL, { width: 800, height: 480 }])("a Wi-Fi password is typed by touch and every control of the keyboard, the Wi-Fi dialog and the calibration log takes a finger at $width×$height", async (size) => {
    const { page } = await h.newPage({
      scenario: kiosk({
        scan_wifi_networks: { value: [{ ssid: "Home", signal_strength: 80, security: "WPA2" }] },
        get_current_wifi_connection: { value: null },
        // Not calibrated yet: the calibration card and its log are the page's view.
        read_calibration: { value: [{}, true] },
      }),
    });
    // Each control scrolled into view and measured inside the page: one round trip for the lot.
    const measure = (what: string, locator: ReturnType<Page["locator"]>): Promise<Target[]> =>
      locator.evaluateAll(
        (els, label) =>
          els.map((el) => {
            el.scrollIntoView({ block: "nearest", inline: "nearest" });
            const r = el.getBoundingClientRect();
            const name = (el.getAttribute("aria-label") ?? (el as HTMLElement).innerText).trim();
            return { what: `${label} "${name}"`, x: r.x, y: r.y, width: r.width, height: r.height, shown: null };
          }),
        what,
      );
    await page.setViewportSize(size);
    await page.goto(`${h.server.url}/kiosk/robot/`);
    const calibration = page.getByTestId("calibration-debug-logs");
    await calibration.getByRole("button", { name: "Clear Logs" }).waitFor();
    const measured: Target[] = [];
    measured.push(...(await measure("calibration log", calibration.locator("button"))));
    await page.getByLabel("WiFi Settings").click();
    const refresh = page.getByRole("button", { name: "Refresh" });
    await refresh.waitFor();
    measured.push(...(await measure("Wi-Fi", refresh)));
    await page.getByTestId("wifi-list").getByText("Home").click();
    await page.getByPlaceholder("Enter WiFi password").click();
    const keyboard = page.getByTestId("virtual-keyboard");
    await keyboard.waitFor();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    measured.push(...(await measure("keyboard", keyboard.locator("> div").getByRole("button"))));
    expect(measured.map((t) => t.what)).toEqual(expect.arrayContaining([expect.stringContaining("Show password"), expect.stringContaining("Refresh"), expect.stringContaining("Clear Logs"), expect.stringContaining("Show")]));
    expect(measured.filter((t) => t.width < FINGER || t.height < FINGER).map((t) => `${size.width}: ${t.what} ${Math.round(t.width)}×${Math.round(t.height)}`)).toEqual([]);
    const least = measured.reduce((a, t) => (Math.min(t.width, t.height) < Math.min(a.width, a.height) ? t : a));
    if (size === PANEL) {
      const pressed = await typeByTouch(page, "Sunny-Day42");
      console.log(`password Sunny-Day42: ${1 + pressed.length} touches (${pressed.join(" ")})`);
      expect(await page.getByPlaceholder("Enter WiFi password").inputValue()).toBe("Sunny-Day42");
    }
    console.log(`smallest kiosk target at ${size.width}×${size.height}: ${least.what} ${Math.round(least.width)}×${Math.round(least.height)}`);
    await page.close();
  });
});
