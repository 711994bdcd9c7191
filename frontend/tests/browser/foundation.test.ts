import { createServer } from "node:http";
import type { AddressInfo } from "node:net";
import { describe, expect, it } from "vitest";
import { PERSISTED_CACHE_STORAGE_KEY } from "@/lib/queryClient";
import { TOAST_CLOSE_MS } from "@/lib/toast";
import { settle, settleFrames, waitFor, type Harness, harnessForFile } from "../support/browser";
import { KIOSK_SETTINGS_READS, NO_MODELS, NO_ROBOTS_FOUND } from "../support/robotFixtures";

const h = harnessForFile();

const path = (url: string) => new URL(url).pathname;

describe("pre-rendered routes", () => {
  it.each([
    "/",
    "/desktop/",
    "/desktop/home/",
    "/desktop/robot/",
    "/desktop/models/",
    "/desktop/setup/",
    "/desktop/account/",
    "/desktop/auth/callback/",
    "/desktop/settings/",
    "/desktop/settings/developer/",
    "/desktop/settings/logs/",
    "/desktop/robots/",
    "/robots/",
    "/kiosk/",
    "/kiosk/home/",
    "/kiosk/robot/",
    "/kiosk/setup/",
    "/kiosk/settings/",
    "/kiosk/settings/developer/",
    "/kiosk/settings/logs/",
  ])("%s has its own page file with the title and language", async (route) => {
    const res = await fetch(`${h.server.url}${route}index.html`);
    expect(res.status).toBe(200);
    const html = await res.text();
    // Each page names itself before the program's name; the redirects keep the program's own title.
    expect(html).toMatch(/<title>(?:[^<]+ – Pelmor Studio|Pelmor Studio - The #1 Hub of Robotics Control)<\/title>/);
    expect(html).toContain('<html lang="en"');
    expect(html).toContain("Pelmor Studio is the #1 hub of robotics control. Command and control your fleet of Tandrell robots.");
  });

  it("has the not-found page under its three names and the 1 s refresh on the redirect pages", async () => {
    for (const file of ["/404.html", "/404/index.html", "/_not-found/index.html"]) {
      const html = await (await fetch(`${h.server.url}${file}`)).text();
      expect(html).toContain("404: This page could not be found.");
      expect(html).toContain("This page could not be found.");
    }
    const redirect = await (await fetch(`${h.server.url}/robots/index.html`)).text();
    expect(redirect).toContain('content="1;url=/desktop/robot/"');
  });

  it.each(["/robots/", "/desktop/robots/"])("%s leaves without loading the frame", async (route) => {
    const { page } = await h.newPage({ scenario: { get_owned_robots: { value: [] }, discover_lan_robots: { value: NO_ROBOTS_FOUND } } });
    const loaded: string[] = [];
    page.on("request", (r) => {
      if (new URL(r.url()).pathname.startsWith("/_next/") && !r.frame().url().includes("/desktop/robot/")) loaded.push(r.url());
    });
    await page.goto(`${h.server.url}${route}`);
    await page.waitForURL((u) => u.pathname === "/desktop/robot/");
    expect(loaded).toEqual([]);
    await page.close();
  });

  it.each(["/robots/", "/desktop/robots"])("%s ends on /desktop/robot/", async (route) => {
    // The robot list may start its reads before the test ends.
    const { page } = await h.newPage({ scenario: { get_owned_robots: { value: [] }, discover_lan_robots: { value: NO_ROBOTS_FOUND } } });
    await page.goto(`${h.server.url}${route}`);
    await page.waitForURL((u) => u.pathname === "/desktop/robot/");
    await page.close();
  });
});

describe("database notice", () => {
  it.each([
    {
      kind: "recovered",
      message: "The database file failed its integrity check. It was kept as /d/pelmor-studio.db.corrupt-20261216T061500Z and a new, empty database was started.",
      keptAt: "/d/pelmor-studio.db.corrupt-20261216T061500Z",
      title: "A damaged database was replaced",
    },
    {
      kind: "unavailable",
      message: "Database not initialized: The disk holding '/d' is full: (code: 13) database or disk is full",
      keptAt: null,
      title: "The database could not be opened",
    },
  ])("a $kind database is told on the page with its message, and can be dismissed", async ({ kind, message, keptAt, title }) => {
    const { page, shell } = await h.newPage({ scenario: { get_database_notice: { value: { kind, message, keptAt } } } });
    await page.goto(`${h.server.url}/desktop/home/`);
    const notice = page.getByTestId("database-notice");
    await notice.getByText(title).waitFor();
    expect(await notice.textContent()).toContain(message);
    expect(shell.callsOf("get_database_notice")).toHaveLength(1);
    await notice.getByRole("button", { name: "Dismiss" }).click();
    await notice.waitFor({ state: "detached" });
    await page.close();
  });

  it("dismissing a replaced database tells the back end, so later starts stop showing it; other notices only hide", async () => {
    for (const [kind, told] of [
      ["recovered", 1],
      ["unavailable", 0],
    ] as const) {
      const { page, shell } = await h.newPage({ scenario: { get_database_notice: { value: { kind, message: "m", keptAt: null } } } });
      await page.goto(`${h.server.url}/desktop/home/`);
      const notice = page.getByTestId("database-notice");
      await notice.getByRole("button", { name: "Dismiss" }).click();
      await notice.waitFor({ state: "detached" });
      if (told) await waitFor(() => shell.callsOf("dismiss_database_notice").length === told, "the dismissal sent");
      await settle(page);
      expect(shell.callsOf("dismiss_database_notice")).toHaveLength(told);
      await page.close();
    }
  });

  it("while another program holds the database the page says so and asks again until it opens", async () => {
    let answers = 0;
    const waiting = { kind: "waiting", message: "Waiting for the database: another program holds it", keptAt: null };
    const { page, shell } = await h.newPage({ scenario: { get_database_notice: () => (++answers < 3 ? waiting : null) } });
    await page.goto(`${h.server.url}/desktop/home/`);
    const notice = page.getByTestId("database-notice");
    await notice.getByText("Waiting for the database", { exact: true }).waitFor();
    expect(await notice.textContent()).toContain(waiting.message);
    await notice.waitFor({ state: "detached" });
    await settle(page);
    expect(shell.callsOf("get_database_notice")).toHaveLength(3);
    await page.close();
  });

  it("shows nothing when the start had nothing to tell", async () => {
    const { page, shell } = await h.newPage();
    await page.goto(`${h.server.url}/desktop/home/`);
    await waitFor(() => shell.callsOf("get_database_notice").length === 1, "the notice asked for");
    await settle(page);
    expect(await page.getByTestId("database-notice").count()).toBe(0);
    await page.close();
  });
});

describe("start-up routing", () => {
  it("desktop, installed and up to date: goes to the desktop home after the three checks", async () => {
    const { page, shell } = await h.newPage();
    await page.goto(`${h.server.url}/`);
    await page.waitForURL((u) => u.pathname === "/desktop/");
    expect(shell.callsOf("get_app_mode")).toHaveLength(1);
    for (const cmd of ["setup_check", "desktop_update_check", "check_lerobot_update"]) expect(shell.callsOf(cmd).length).toBeGreaterThan(0);
    await waitFor(
      () => shell.callsOf("write_frontend_log").some((c) => c.args?.message === "Desktop mode: app and runtime are up to date"),
      "the decision line in the front-end log",
    );
    await page.close();
  });

  it("update services that accept and never answer: the first page comes while they are still unanswered, their answers later", async () => {
    let answerLate: (v: unknown) => void = () => undefined;
    const late = new Promise((resolve) => (answerLate = resolve));
    const { page, shell } = await h.newPage({
      scenario: {
        desktop_update_check: () => late,
        "plugin:updater|check": { value: { version: "0.2.0", currentVersion: "0.1.4" } },
        check_lerobot_update: () => new Promise(() => undefined),
      },
    });
    await page.goto(`${h.server.url}/`);
    // The order is what counts, not the seconds: the page is drawn while both checks are asked and
    // neither has answered (the runtime's never does).
    await page.waitForURL((u) => u.pathname === "/desktop/");
    await page.getByRole("navigation", { name: "Main navigation" }).waitFor();
    expect(shell.callsOf("desktop_update_check").length).toBeGreaterThan(0);
    expect(shell.callsOf("check_lerobot_update").length).toBeGreaterThan(0);
    expect(await shell.answered("desktop_update_check")).toBe(0);
    expect(await shell.answered("check_lerobot_update")).toBe(0);
    // The answer that comes afterwards still reaches the page: the update offer appears.
    // A version of its own, apart from the one the update notice's test offers.
    answerLate({ updateAvailable: true, currentVersion: "0.1.4", targetVersion: "0.1.9", releaseNotes: null, parityPassed: true, force: false, error: null });
    await page.getByRole("button", { name: "App Update 0.1.9" }).waitFor();
    await page.close();
  });

  it("desktop with the runtime missing goes to the setup page, drawn without the frame", async () => {
    const { page } = await h.newPage({ scenario: { setup_check: { value: { installed: false } } } });
    await page.goto(`${h.server.url}/`);
    await page.waitForURL((u) => u.pathname === "/desktop/setup/");
    expect(await page.locator("nav[aria-label='Main navigation']").count()).toBe(0);
    await page.close();
  });

  it("kiosk mode goes to the kiosk home and shows the overview", async () => {
    const { page } = await h.newPage({ scenario: { get_app_mode: { value: true } } });
    await page.goto(`${h.server.url}/`);
    await page.waitForURL((u) => u.pathname === "/kiosk/");
    await page.getByText("Welcome back!").waitFor();
    await page.getByText("192.168.1.77").first().waitFor();
    await page.close();
  });

  it("outside the shell goes to the desktop home without calling anything", async () => {
    const { page, shell } = await h.newPage({ inShell: false });
    await page.goto(`${h.server.url}/`);
    await page.waitForURL((u) => u.pathname === "/desktop/");
    expect(shell.calls).toHaveLength(0);
    await page.close();
  });

  it("an unknown path gets the entry page and is routed from there", async () => {
    const { page } = await h.newPage();
    await page.goto(`${h.server.url}/no/such/page/`);
    await page.waitForURL((u) => u.pathname === "/desktop/");
    await page.close();
  });

  it("the kiosk guard sends a desktop page to its kiosk counterpart, and the other way round", async () => {
    // A page may start its reads before it is sent away.
    const { page } = await h.newPage({ scenario: { get_app_mode: { value: true }, ...KIOSK_SETTINGS_READS, get_ai_models_paginated: { value: NO_MODELS } } });
    await page.goto(`${h.server.url}/desktop/settings/`);
    await page.waitForURL((u) => u.pathname === "/kiosk/settings/");
    await settle(page);
    await page.goto(`${h.server.url}/desktop/models/`);
    await page.waitForURL((u) => u.pathname === "/kiosk/");
    await page.close();
    const desk = await h.newPage({ scenario: KIOSK_SETTINGS_READS });
    await desk.page.goto(`${h.server.url}/kiosk/settings/`);
    await desk.page.waitForURL((u) => u.pathname === "/desktop/settings/");
    await desk.page.close();
  });
});

describe("persisted cache", () => {
  it("keeps the six keys across a reload and never stores the access-point password", async () => {
    const { page } = await h.newPage();
    await page.goto(`${h.server.url}/desktop/`);
    await page.getByText("Go to Robots").waitFor();
    const stale = JSON.stringify({
      timestamp: Date.now(),
      buster: "",
      clientState: {
        mutations: [],
        queries: [
          { queryKey: ["access-point", "password"], queryHash: '["access-point","password"]', state: { data: "ap-secret-123", status: "success", dataUpdatedAt: Date.now() } },
          { queryKey: ["selected-robot"], queryHash: '["selected-robot"]', state: { data: { nickname: "tandrell-050", robotType: "tandrell" }, status: "success", dataUpdatedAt: Date.now() } },
        ],
      },
    });
    await page.evaluate(([k, v]) => localStorage.setItem(k, v), [PERSISTED_CACHE_STORAGE_KEY, stale] as const);
    await page.reload();
    await page.getByText("Go to Robots").waitFor();
    const stored = await page.evaluate((k) => localStorage.getItem(k), PERSISTED_CACHE_STORAGE_KEY);
    expect(stored).not.toContain("ap-secret-123");
    expect(stored).toContain("tandrell-050");
    // After a second reload the restored robot is still there, written back by the page itself.
    await page.evaluate(() => localStorage.setItem("unrelated", "1"));
    await page.reload();
    await page.getByText("Go to Robots").waitFor();
    await waitFor(async () => (await page.evaluate((k) => localStorage.getItem(k), PERSISTED_CACHE_STORAGE_KEY))?.includes("tandrell-050"), "the selected robot to survive");
    await page.close();
  });
});

describe("notices", () => {
  it("a shutdown event shows a notice with the kind's border; a success closes after 3 s, a run's failure stays", async () => {
    const { page, shell } = await h.newPage();
    await page.goto(`${h.server.url}/desktop/`);
    await page.getByText("Go to Robots").waitFor();
    await waitFor(async () => (await shell.listeners("teleop-process-shutdown")) === 1, "the shutdown listener");
    await shell.fire("teleop-process-shutdown", { nickname: "tandrell-050", exit_code: 1, message: "arm <b>unplugged</b>" });
    const failure = page.locator(".Toastify__toast", { hasText: "Teleop process failed: arm <b>unplugged</b>" });
    await failure.waitFor();
    const shown = Date.now();
    const look = await failure.evaluate((el) => {
      const s = getComputedStyle(el);
      return { bg: s.backgroundColor, radius: s.borderRadius, width: s.borderTopWidth, border: s.borderTopColor, bold: el.querySelector("b") !== null };
    });
    expect(look).toMatchObject({ bg: "rgb(26, 28, 45)", radius: "8px", width: "3px", bold: false });
    expect(look.border).toContain("oklch(0.6 0.2 25)");
    await shell.fire("record-process-shutdown", { nickname: "tandrell-050", exit_code: 0, message: null });
    const success = page.locator(".Toastify__toast", { hasText: "Recording process completed successfully" });
    await success.waitFor();
    const succeeded = Date.now();
    // The success closes by itself, and not before its time. A loaded machine only delays the close
    // (its timer and its exit animation), so the deadline is generous and the check is the lower bound
    // (less a second for noticing it had shown).
    await success.waitFor({ state: "detached" });
    expect(Date.now() - succeeded).toBeGreaterThanOrEqual(TOAST_CLOSE_MS - 1_000);
    // The failure, told away from its run's page, stays until it is closed (or the robot starts again).
    expect(Date.now() - shown).toBeGreaterThanOrEqual(TOAST_CLOSE_MS - 1_000);
    expect(await failure.count()).toBe(1);
    await failure.click();
    await failure.waitFor({ state: "detached" });
    await page.close();
  });
});

describe("desktop frame", () => {
  it("navigates with the side entries and marks the active one", async () => {
    const { page } = await h.newPage({ scenario: { get_owned_robots: { value: [] } } });
    await page.goto(`${h.server.url}/desktop/`);
    const nav = page.locator("nav[aria-label='Main navigation']");
    await nav.waitFor();
    const active = async () => nav.locator("[data-active='true']").allTextContents();
    expect((await active()).map((t) => t.trim())).toEqual(["Home"]);
    // A screen reader hears which page is current.
    expect((await nav.locator("[aria-current='page']").allTextContents()).map((t) => t.trim())).toEqual(["Home"]);
    await nav.getByText("Robots").click();
    await page.waitForURL((u) => u.pathname === "/desktop/robot/");
    await page.getByText("LAN Teleop Connection").waitFor();
    await settle(page);
    await waitFor(async () => (await active()).map((t) => t.trim()).join() === "Robots", "Robots to be active");
    await nav.getByText("Settings").click();
    await page.waitForURL((u) => u.pathname === "/desktop/settings/");
    await settle(page);
    // The frame survives client navigation: the logo link is the same element.
    await page.getByRole("link", { name: /Pelmor Studio/ }).click();
    await page.waitForURL((u) => u.pathname === "/desktop/");
    expect(path(page.url())).toBe("/desktop/");
    await page.close();
  });

  it("shows the environment badge and the runtime button from the stores", async () => {
    const { page } = await h.newPage({
      scenario: {
        check_lerobot_update: { value: { state: "update_available" } },
        desktop_setup_progress: { value: { running: true, percent: 52, log: [] } },
        get_desktop_environment_settings: { value: { environment: "staging", displayName: "Staging", badgeLabel: "STAGING", teleopLogLevel: "warning" } },
      },
    });
    await page.goto(`${h.server.url}/desktop/`);
    await page.getByText("Runtime ~52%").waitFor();
    await page.getByText("STAGING").click();
    await page.waitForURL((u) => u.pathname === "/desktop/settings/developer/");
    await page.close();
  });
});

describe("kiosk keyboard", () => {
  it("fills the Wi-Fi password through the keyboard, cancels back and confirms", async () => {
    const { page } = await h.newPage({
      scenario: {
        get_app_mode: { value: true },
        scan_wifi_networks: { value: [{ ssid: "home", signal_strength: 60, security: "WPA2-Personal" }] },
        get_current_wifi_connection: { value: null },
      },
    });
    await page.goto(`${h.server.url}/kiosk/`);
    await page.getByLabel("WiFi Settings").click();
    // The password field belongs to the chosen secured network.
    await page.getByRole("button", { name: /home/ }).click();
    const field = page.getByPlaceholder("Enter WiFi password");
    await field.click();
    const keyboard = page.getByTestId("virtual-keyboard");
    await keyboard.waitFor();
    const mirror = keyboard.locator("[data-vk-mirror='true']");
    expect(await mirror.getAttribute("type")).toBe("password");
    await keyboard.locator("[data-key='a']").click();
    await keyboard.locator("[data-key='⇧']").click();
    await keyboard.locator("[data-key='b']").click();
    await keyboard.locator("[data-key='c']").click();
    expect(await field.inputValue()).toBe("aBc");
    await keyboard.locator("[data-key='⌫']").click();
    expect(await field.inputValue()).toBe("aB");
    await keyboard.locator("[data-key='Confirm']").click();
    await keyboard.waitFor({ state: "detached" });
    expect(await field.inputValue()).toBe("aB");
    // A second opening that is cancelled gives the old text back.
    await field.click();
    await keyboard.waitFor();
    await keyboard.locator("[data-key='x']").click();
    expect(await field.inputValue()).toBe("aBx");
    await page.getByRole("button", { name: "Close keyboard backdrop" }).click({ position: { x: 5, y: 5 } });
    await keyboard.waitFor({ state: "detached" });
    expect(await field.inputValue()).toBe("aB");
    // Typing on the mirror with a real keyboard writes through, and Enter confirms.
    await field.click();
    await keyboard.waitFor();
    await waitFor(async () => (await mirror.evaluate((el) => document.activeElement === el)) === true, "the mirror to take the focus");
    await page.keyboard.type("z9");
    expect(await field.inputValue()).toBe("aBz9");
    await page.keyboard.press("Enter");
    await keyboard.waitFor({ state: "detached" });
    expect(await field.inputValue()).toBe("aBz9");
    await page.close();
  });

  it("is never shown on a desktop page", async () => {
    const { page } = await h.newPage();
    await page.goto(`${h.server.url}/desktop/`);
    await page.getByText("Go to Robots").waitFor();
    await page.evaluate(() => {
      const input = document.createElement("input");
      input.id = "probe";
      document.body.appendChild(input);
      input.focus();
    });
    await settleFrames(page);
    expect(await page.getByTestId("virtual-keyboard").count()).toBe(0);
    await page.close();
  });
});

describe("application update notice", () => {
  it("hides a version with X and brings it back with Undo", async () => {
    const { page } = await h.newPage({
      scenario: {
        desktop_update_check: { value: { updateAvailable: true, currentVersion: "0.1.4", targetVersion: "0.2.0", releaseNotes: "Notes", parityPassed: true, force: false, error: null } },
        "plugin:updater|check": { value: { version: "0.2.0", currentVersion: "0.1.4" } },
      },
    });
    await page.goto(`${h.server.url}/desktop/`);
    const notice = page.getByTitle("Desktop app update 0.2.0 available. Click to review and install.");
    await notice.waitFor();
    expect(await notice.getAttribute("data-highlighted")).toBe("true");
    expect(await page.evaluate(() => localStorage.getItem("desktop_app_update_seen_version"))).toBe("0.2.0");
    await page.getByRole("button", { name: "Hide this app update version" }).click();
    await notice.waitFor({ state: "detached" });
    expect(await page.evaluate(() => localStorage.getItem("desktop_app_update_dismissed_version"))).toBe("0.2.0");
    await page.locator(".Toastify__toast", { hasText: "Desktop update hidden for 0.2.0." }).getByRole("button", { name: "Undo" }).click();
    await notice.waitFor();
    expect(await page.evaluate(() => localStorage.getItem("desktop_app_update_dismissed_version"))).toBeNull();
    await page.reload();
    await notice.waitFor();
    expect(await notice.getAttribute("data-highlighted")).toBe("false");
    await page.close();
  });
});

describe("kiosk frame", () => {
  it("marks the active entry, hides the side bar on the setup page and shows the update shortcut", async () => {
    const { page } = await h.newPage({
      scenario: {
        get_app_mode: { value: true },
        read_calibration: { value: [{}, true] },
        desktop_update_check: { value: { updateAvailable: true, currentVersion: "0.1.4", targetVersion: "0.2.0", releaseNotes: null, parityPassed: true, force: false, error: null } },
        get_system_info: { value: { ip_address: "UNKNOWN", temperature: "...", battery_data: { voltage: -1, current_a: -1, remaining_capacity_ah: -1, max_capacity_ah: -1, state_of_charge: -1, max_error: -1, error: "no gauge" } } },
      },
    });
    await page.goto(`${h.server.url}/kiosk/robot/`);
    const nav = page.locator("nav[aria-label='Kiosk navigation']");
    await nav.waitFor();
    expect((await nav.locator("[data-active='true']").allTextContents()).map((t) => t.trim())).toEqual(["Robot"]);
    expect((await nav.locator("[aria-current='page']").allTextContents()).map((t) => t.trim())).toEqual(["Robot"]);
    await page.getByLabel("Open kiosk update and repair").click();
    await page.waitForURL((u) => u.pathname === "/kiosk/setup/");
    await nav.waitFor({ state: "detached" });
    // The push may be followed by the full-navigation fallback; act once the page has settled.
    await page.getByRole("heading", { name: "Kiosk Setup & Updates" }).waitFor();
    await settle(page);
    await page.getByRole("link", { name: /Tandrell/ }).click();
    await page.waitForURL((u) => u.pathname === "/kiosk/");
    await page.locator("[data-tile='IP Address']").getByText("Disconnected").waitFor();
    // A reader that failed is not a battery that is off.
    await page.locator("[data-tile='Battery Life']").getByText("Unavailable").waitFor();
    await page.locator("[data-tile='Battery Life']").getByText("The battery sensor could not be read.").waitFor();
    await page.locator("[data-tile='Temperature']").getByText("N/A").waitFor();
    await page.close();
  });
});

describe("the test harness", () => {
  // Tests hand a page on to the next one; a fault in the reset would let one test see another's state.
  it("hands the next test a page with nothing left of the last one", async () => {
    const first = await h.newPage({ scenario: { get_app_mode: { value: true } } });
    await first.page.goto(`${h.server.url}/desktop/home/`);
    await first.page.evaluate(async () => {
      localStorage.setItem("left", "1");
      sessionStorage.setItem("left", "1");
      document.cookie = "left=1; path=/";
      window.name = "left";
      await new Promise((done) => (indexedDB.open("left").onsuccess = done));
      await caches.open("left");
    });
    await first.page.setViewportSize({ width: 800, height: 480 });
    const logged: string[] = [];
    first.page.on("console", (m) => logged.push(m.text()));
    await first.page.addInitScript(() => ((window as unknown as { left: boolean }).left = true));
    await first.page.route("**/*.css", (route) => route.abort());
    await first.page.keyboard.down("Shift");
    await first.page.mouse.down();
    await first.page.close();
    const firstCalls = first.shell.calls.length;

    const { page, shell } = await h.newPage();
    await page.goto(`${h.server.url}/desktop/home/`);
    await waitFor(() => shell.callsOf("get_app_mode").length === 1, "the second page's own start");
    await page.evaluate(() => {
      window.addEventListener("keydown", (e) => ((window as unknown as { keys: string[] }).keys ??= []).push(`${e.key}:${e.shiftKey}`));
      window.addEventListener("mouseup", () => ((window as unknown as { ups: number }).ups = 1));
      console.log("second page");
    });
    await page.keyboard.press("a");
    const left = await page.evaluate(async () => ({
      local: localStorage.getItem("left"),
      session: sessionStorage.getItem("left"),
      cookie: document.cookie,
      name: window.name,
      initScript: "left" in window,
      databases: (await indexedDB.databases()).map((d) => d.name),
      caches: await caches.keys(),
      width: window.innerWidth,
      styled: [...document.styleSheets].some((s) => s.cssRules.length > 0),
      keys: (window as unknown as { keys: string[] }).keys,
      ups: (window as unknown as { ups?: number }).ups ?? 0,
      earlier: history.length,
    }));
    expect(left).toEqual({ local: null, session: null, cookie: "", name: "", initScript: false, databases: [], caches: [], width: 1280, styled: true, keys: ["a:false"], ups: 0, earlier: 2 });
    expect(logged).not.toContain("second page");
    // The first test's record ends with its page; the second's has only its own calls.
    expect(first.shell.calls).toHaveLength(firstCalls);
    expect(shell.callsOf("get_app_mode")).toHaveLength(1);
    await page.close();
  });

  it("lets a page reach the test server only: another port of this machine and other hosts fail unanswered", async () => {
    let reached = 0;
    const other = createServer((_req, res) => {
      reached++;
      res.end("reached");
    });
    await new Promise<void>((done) => other.listen(0, "127.0.0.1", done));
    const otherUrl = `http://127.0.0.1:${(other.address() as AddressInfo).port}/`;
    try {
      const { page } = await h.newPage();
      await page.goto(`${h.server.url}/desktop/home/`);
      const before = h.server.refused();
      const outcomes = await page.evaluate(
        (urls) => Promise.all(urls.map((u) => fetch(u).then((r) => `answered ${r.status}`, (e: Error) => e.name))),
        [otherUrl, "http://192.0.2.1/", "https://pelmor.invalid/", `${h.server.url}/desktop/home/`],
      );
      expect(outcomes).toEqual(["TypeError", "TypeError", "TypeError", "answered 200"]);
      expect(reached).toBe(0);
      expect(h.server.refused() - before).toBeGreaterThanOrEqual(3);
      await page.close();
    } finally {
      other.closeAllConnections();
      await new Promise((done) => other.close(done));
    }
  });
});
