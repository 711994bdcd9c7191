import { describe, expect, it } from "vitest";
import { PERSISTED_CACHE_STORAGE_KEY } from "@/lib/queryClient";
import { CommandError, waitFor, type CommandHandler, type Harness, harnessForFile } from "../support/browser";

const h = harnessForFile();

const staging = {
  environment: "staging",
  displayName: "Staging",
  badgeLabel: "STAGING",
  teleopLogLevel: "info",
  customGraphqlApiUrl: "http://127.0.0.1:5200/v1/graphql",
  customStudioWebUrl: "http://127.0.0.1:3000",
  customUpdaterManifestUrl: "http://127.0.0.1:3000/latest.json",
  graphqlApiUrl: "https://api.staging.pelmor.example/v1/graphql",
  studioWebUrl: "https://studio.staging.pelmor.example",
  updaterManifestUrl: "https://updates.staging.pelmor.example/updater/latest.json",
};

/** The environment save as the back end answers it, refusing the settings `refused` names. */
const saveRefusing =
  (refused: (settings: Record<string, string>) => boolean): CommandHandler<"save_desktop_environment_settings"> =>
  (args) => {
    const s = (args?.settings ?? {}) as Record<string, string>;
    if (refused(s)) throw new CommandError("URL must use http or https");
    return s.environment === "staging" ? staging : { ...staging, environment: "local", displayName: "Developer", badgeLabel: "DEV MODE" };
  };

describe("desktop settings pages", () => {
  it("the hub names the environment and the update state", async () => {
    const { page } = await h.newPage({
      scenario: {
        desktop_update_check: { value: { updateAvailable: true, targetVersion: "0.2.0", currentVersion: "0.1.4" } },
        "plugin:updater|check": { value: { version: "0.2.0", currentVersion: "0.1.4" } },
      },
    });
    await page.goto(`${h.server.url}/desktop/settings/`);
    await page.getByText("Active environment: Production").waitFor();
    await page.getByText("App update available: 0.2.0").waitFor();
    await page.close();
  });

  it("developer settings save a chosen environment at once and show a refusal", async () => {
    const { page, shell } = await h.newPage({
      scenario: {
        save_desktop_environment_settings: saveRefusing((s) => s.environment === "local" && s.customStudioWebUrl === "ftp://x"),
      },
    });
    await page.goto(`${h.server.url}/desktop/settings/developer/`);
    // The setting that makes a release without a checksum an error is named here.
    await page.getByTestId("checksum-setting").getByText("TANDRELL_ENFORCE_LEROBOT_CHECKSUM=1").waitFor();
    await page.getByRole("button", { name: /Staging/ }).click();
    await page.getByText("Pelmor Studio now points at Staging.").waitFor();
    expect(shell.callsOf("save_desktop_environment_settings")[0].args?.settings).toMatchObject({ environment: "staging", teleopLogLevel: "info" });

    await page.getByRole("button", { name: /Developer/ }).click();
    const studio = page.getByLabel("Studio Web URL");
    await studio.fill("ftp://x");
    await page.getByLabel("GraphQL API URL").focus();
    await page.getByText("URL must use http or https").waitFor();
    await page.close();
  });

  it("a refused field is saved and refused once, though saving disables the field that has the focus", async () => {
    const { page, shell } = await h.newPage({
      scenario: {
        save_desktop_environment_settings: saveRefusing((s) => s.customStudioWebUrl === "ftp://x"),
      },
    });
    await page.goto(`${h.server.url}/desktop/settings/developer/`);
    await page.getByRole("button", { name: /Developer/ }).click();
    await page.getByText("Pelmor Studio now points at Developer.").waitFor();
    await page.getByLabel("Studio Web URL").fill("ftp://x");
    await page.getByLabel("GraphQL API URL").focus();
    await page.getByText("URL must use http or https").first().waitFor();
    // Moving between the fields without changing them sends nothing.
    await page.getByLabel("Updater Manifest URL").focus();
    await page.getByLabel("GraphQL API URL").focus();
    // A later save has to wait for every save before it: once it is through, none is left to come.
    await page.getByLabel("Studio Web URL").fill("https://studio.example.test");
    await page.getByLabel("Updater Manifest URL").focus();
    await waitFor(() => shell.callsOf("save_desktop_environment_settings").some((c) => (c.args?.settings as Record<string, string>)?.customStudioWebUrl === "https://studio.example.test"), "the save after the refusal");
    const refused = shell.callsOf("save_desktop_environment_settings").filter((c) => (c.args?.settings as Record<string, string>)?.customStudioWebUrl === "ftp://x");
    expect(refused).toHaveLength(1);
    expect(await page.getByText("URL must use http or https").count()).toBe(1);
    await page.close();
  });

  it("the logs page shows the merged lines, clears them and refreshes", async () => {
    let lines = ["2026-12-15 10:00:00.000 [app] first", "2026-12-15 10:00:01.000 [app] second"];
    const { page, shell } = await h.newPage({
      scenario: {
        get_log_dir: { value: "C:\\logs\\pelmor" },
        get_log_tail_all: () => lines,
        clear_log_dir: () => {
          lines = ["2026-12-15 10:00:02.000 [app] after"];
          return 2;
        },
        "plugin:opener|open_path": { value: null },
      },
    });
    await page.goto(`${h.server.url}/desktop/settings/logs/`);
    await page.getByText("[app] second").waitFor();
    expect(shell.callsOf("get_log_tail_all")[0].args).toEqual({ maxLines: 400, maxLinesPerFile: 200 });
    // Asked first: a cancel deletes nothing.
    await page.getByRole("button", { name: "Clear Logs" }).click();
    await page.getByRole("dialog").getByText("Delete every log file?").waitFor();
    await page.getByRole("button", { name: "Cancel" }).click();
    expect(await page.getByRole("dialog").count()).toBe(0);
    expect(shell.callsOf("clear_log_dir")).toHaveLength(0);
    await page.getByRole("button", { name: "Clear Logs" }).click();
    await page.getByRole("button", { name: "Delete All Logs" }).click();
    await page.getByText("No logs yet.").waitFor();
    expect(shell.callsOf("clear_log_dir")).toHaveLength(1);
    await page.getByRole("button", { name: "Refresh" }).click();
    await page.getByText("[app] after").waitFor();
    await page.getByRole("button", { name: "Open Logs Folder" }).click();
    await waitFor(() => shell.callsOf("plugin:opener|open_path").length === 1, "the folder opened");
    expect(shell.callsOf("plugin:opener|open_path")[0].args).toEqual({ path: "C:/logs/pelmor" });
    await page.close();
  });

  it("the logs page shows written-out escapes as colour and a logged object as words", async () => {
    const { page } = await h.newPage({
      scenario: {
        get_log_dir: { value: "/home/u/logs" },
        get_log_tail_all: {
          value: [
            "2026-12-15 10:00:00.000 [host] \\u{1b}[31mERROR\\u{1b}[0m Traceback (most recent call last)",
            "2026-12-15 10:00:01.000 [host] \\u{1b}ERROR\\u{1b} lost",
            '2026-12-15 10:00:02.000 [frontend/error] 🚨 Teleop process failed: {"nickname":"tandrell-050","error":"Serial port busy","code":1}',
          ],
        },
      },
    });
    await page.goto(`${h.server.url}/desktop/settings/logs/`);
    const lines = page.getByTestId("log-line");
    await waitFor(async () => (await lines.count()) === 3, "the three lines");
    expect(await lines.allInnerTexts()).toEqual([
      "2026-12-15 10:00:00.000 [host] ERROR Traceback (most recent call last)",
      "2026-12-15 10:00:01.000 [host] ERROR lost",
      "2026-12-15 10:00:02.000 [frontend/error] 🚨 Teleop process failed: nickname: tandrell-050, error: Serial port busy, code: 1",
    ]);
    expect(await lines.nth(0).locator("span.text-red-400").innerText()).toBe("ERROR");
    await page.close();
  });

  it("opened in a plain browser the logs page says so and calls nothing", async () => {
    const { page, shell } = await h.newPage({ inShell: false });
    await page.goto(`${h.server.url}/desktop/settings/logs/`);
    await page.getByText("Logs are only available in the desktop app.").waitFor();
    expect(shell.callsOf("get_log_tail_all")).toHaveLength(0);
    await page.close();
  });
});

// The pages share one browser profile: start each sign-in case signed out.
async function signedOut(page: import("playwright-core").Page) {
  await page.evaluate(() => localStorage.clear());
  await page.reload();
}

describe("account page", () => {
  it("signs in with email and password through the back end, then signs out", async () => {
    const { page, shell } = await h.newPage({
      scenario: {
        desktop_login_via_studio: { value: { status: 200, body: { account: { id: "acc-1", email: "a@b.c", role: "member", profile: { name: "Ada", handle: "ada" } } } } },
      },
    });
    await page.goto(`${h.server.url}/desktop/account/`);
    await page.getByPlaceholder("Email").fill(" a@b.c ");
    await page.getByPlaceholder("********").fill("pw-123");
    await page.getByRole("button", { name: "Sign in" }).click();
    await page.getByText("Signed in successfully.").waitFor();
    expect(shell.callsOf("desktop_login_via_studio")[0].args).toEqual({ request: { email: "a@b.c", password: "pw-123", provider: 0 } });
    await page.getByText("Email & Password").waitFor();
    await page.getByText("Ada", { exact: true }).waitFor();
    const persisted = await page.evaluate(() => Object.values(localStorage).join(" "));
    expect(persisted).not.toContain("pw-123");
    await page.getByRole("button", { name: "Sign Out" }).click();
    await page.getByText("Signed out from the local desktop session.").waitFor();
    await page.getByRole("heading", { name: "Welcome back" }).waitFor();
    await page.close();
  });

  it("a full load finds the form enabled however soon the environment answers, also with a restored cache", async () => {
    const { page } = await h.newPage();
    // The shell's bridge answers in a few milliseconds: before the page's part of the tree has hydrated.
    await page.addInitScript((view) => {
      const ipc = window.__PELMOR_IPC__!;
      const invoke = ipc.invoke.bind(ipc);
      ipc.invoke = (cmd, args) => (cmd === "get_desktop_environment_settings" ? Promise.resolve(view) : invoke(cmd, args));
    }, staging);
    // The first load leaves the cache it persists for the next ones, as the sign-in's return finds it.
    for (let load = 1; load <= 3; load++) {
      await page.goto(`${h.server.url}/desktop/account/`);
      for (const name of ["Sign in", "Continue with Google", "Continue with GitHub"]) {
        const control = page.getByRole("button", { name, exact: true });
        await waitFor(() => control.isEnabled(), `${name} enabled on load ${load}`);
      }
      await page.waitForFunction((key) => localStorage.getItem(key) !== null, PERSISTED_CACHE_STORAGE_KEY);
    }
    await page.close();
  });

  it("a refused sign-in names its own cause and keeps it in the form until the next attempt", async () => {
    const address = `http://127.0.0.1:18080/${"p".repeat(40)}/api/relay-auth/login`;
    const unreachable = `Failed to reach Studio login at ${address}: error sending request for url (${address}): Couldn't connect to server`;
    const answers: Record<string, unknown>[] = [
      { status: 400, body: { error: { message: "Invalid email or password." } } },
      { status: 400, body: { error: { message: "bad", code: "invalid_credentials" } } },
      { status: 401, body: { error: { message: "Invalid email or password.", code: "invalid_credentials" } } },
      { status: 401, body: {} },
    ];
    const { page, shell } = await h.newPage({
      scenario: {
        desktop_login_via_studio: () => {
          const next = answers.shift();
          if (!next) throw new CommandError(unreachable);
          return next;
        },
      },
    });
    await page.goto(`${h.server.url}/desktop/account/`);
    await signedOut(page);
    await page.getByRole("button", { name: "Sign in" }).click();
    await page.getByText("Enter both email and password.").waitFor();
    await page.getByPlaceholder("Email").fill("a@b.c");
    await page.getByPlaceholder("********").fill("x");
    const inForm = page.locator("form [role=alert]");
    const notice = (text: string) =>
      page.locator(".Toastify__toast", { hasText: text }).first().evaluate((el) => {
        const css = getComputedStyle(el);
        return { compact: el.classList.contains("pelmor-toast-compact"), maxWidth: css.maxWidth, fontSize: css.fontSize, padding: css.padding };
      });
    const texts = [
      // The server's own words, then a known code before them; a 401 reads its status text whatever it carries.
      "Invalid email or password.",
      "Invalid email or password.",
      "Studio rejected the desktop login request. Check the Studio auth proxy configuration and try again.",
      "Studio rejected the desktop login request. Check the Studio auth proxy configuration and try again.",
      // No answer at all: the address and the cause, whole.
      unreachable,
    ];
    for (const [i, text] of texts.entries()) {
      await page.getByRole("button", { name: "Sign in" }).click();
      await waitFor(() => shell.callsOf("desktop_login_via_studio").length === i + 1, `attempt ${i + 1}`);
      await waitFor(async () => (await page.getByRole("button", { name: "Sign in" }).isEnabled()) && (await inForm.textContent().catch(() => null)) === text, `"${text}" in the form`);
      expect(await notice(text.slice(0, 40))).toEqual({ compact: true, maxWidth: "360px", fontSize: "13px", padding: "10px 12px" });
    }
    // The notices fade; the form keeps the last cause until the next attempt starts.
    await page.waitForFunction(() => document.querySelectorAll(".Toastify__toast").length === 0, undefined, { timeout: 20_000 });
    expect(await inForm.textContent()).toBe(unreachable);
    await page.getByPlaceholder("********").fill("");
    await page.getByRole("button", { name: "Sign in" }).click();
    await page.getByText("Enter both email and password.").waitFor();
    expect(await inForm.count()).toBe(0);
    await page.close();
  });

  it("a social result that no sign-in window of this page produced is ignored", async () => {
    const { page, shell } = await h.newPage({ scenario: { "plugin:window|get_all_windows": { value: ["main"] }, "plugin:webview|create_webview_window": { value: null } } });
    await page.goto(`${h.server.url}/desktop/account/`);
    await signedOut(page);
    await page.getByRole("button", { name: "Continue with GitHub" }).waitFor();
    await waitFor(async () => (await shell.listeners("desktop-oauth-result")) > 0, "the result listener");
    await shell.fire("desktop-oauth-result", { status: "success", provider: "github", accountId: "evil", email: "e@x", error: null, attempt: "guess", source: "desktop-oauth-github" });
    await page.getByRole("button", { name: "Continue with GitHub" }).click();
    await waitFor(() => shell.callsOf("plugin:webview|create_webview_window").length === 1, "the sign-in window");
    const options = (shell.callsOf("plugin:webview|create_webview_window")[0].args?.options ?? {}) as Record<string, unknown>;
    expect(options).toMatchObject({ label: "desktop-oauth-github", width: 540, height: 760, maximizable: false });
    const attempt = new URL(decodeURIComponent(String(options.url).split("redirect_uri=")[1])).searchParams.get("attempt");
    await shell.fire("desktop-oauth-result", { status: "success", provider: "github", accountId: "acc-9", email: "g@h.i", error: null, attempt, source: "desktop-oauth-github" });
    await page.getByText("Signed in with GitHub.").waitFor();
    await page.getByText("acc-9").waitFor();
    expect(await page.getByText("evil").count()).toBe(0);
    await page.close();
  });
});

describe("stored social sign-in result of no attempt", () => {
  it("is dropped from storage, so it is not read and logged again every second", async () => {
    const logged: string[] = [];
    const { page } = await h.newPage();
    page.on("console", (m) => logged.push(m.text()));
    await page.goto(`${h.server.url}/desktop/account/`);
    await signedOut(page);
    const stale = { status: "success", provider: "google", accountId: "old", email: "o@l.d", error: null, attempt: "gone", source: "desktop-oauth-google" };
    await page.evaluate((v) => localStorage.setItem("desktop-oauth-result", JSON.stringify(v)), stale);
    await waitFor(async () => (await page.evaluate(() => localStorage.getItem("desktop-oauth-result"))) === null, "the stale result dropped");
    expect(logged.filter((l) => l.includes("ignored a social sign-in result"))).toHaveLength(1);
    expect(await page.getByText("Signed in with Google.").count()).toBe(0);
    await page.close();
  });
});

describe("sign-in window pressed twice", () => {
  it("closes the first window before opening the second", async () => {
    const open = ["main"];
    const { page, shell } = await h.newPage({
      scenario: {
        "plugin:window|get_all_windows": () => [...open],
        "plugin:window|close": (args) => {
          const at = open.indexOf(String(args?.label));
          if (at > 0) open.splice(at, 1);
          return null;
        },
        "plugin:webview|create_webview_window": (args) => {
          open.push(String(args?.options?.label));
          return null;
        },
      },
    });
    await page.goto(`${h.server.url}/desktop/account/`);
    await signedOut(page);
    await page.getByRole("button", { name: "Continue with GitHub" }).click();
    await waitFor(() => shell.callsOf("plugin:webview|create_webview_window").length === 1, "the first window");
    // The first window never reports back: its page is reloaded and the button pressed again.
    await page.reload();
    await page.getByRole("button", { name: "Continue with GitHub" }).click();
    await waitFor(() => shell.callsOf("plugin:webview|create_webview_window").length === 2, "the second window");
    const order = shell.calls.filter((c) => c.cmd === "plugin:window|close" || c.cmd === "plugin:webview|create_webview_window").map((c) => (c.cmd === "plugin:window|close" ? `close ${String(c.args?.label)}` : "create"));
    expect(order).toEqual(["create", "close desktop-oauth-github", "create"]);
    await page.close();
  });
});

describe("sign-in window that cannot be created", () => {
  it("shows one notice and ends the attempt", async () => {
    const logged: string[] = [];
    let refuse = true;
    const { page, shell } = await h.newPage({
      scenario: {
        "plugin:window|get_all_windows": { value: ["main"] },
        // As the shell answers: the event to the page first, then the refusal of the call.
        "plugin:webview|create_webview_window": async () => {
          if (!refuse) return null;
          await shell.fire("shell:window-error", { label: "desktop-oauth-github", error: "a window with the label `desktop-oauth-github` already exists" });
          throw new CommandError("a window with the label `desktop-oauth-github` already exists");
        },
      },
    });
    page.on("console", (m) => logged.push(m.text()));
    await page.goto(`${h.server.url}/desktop/account/`);
    await signedOut(page);
    await page.getByRole("button", { name: "Continue with GitHub" }).click();
    await page.getByText("Unable to open the social sign-in window. Please try again.").waitFor();
    await waitFor(async () => !(await page.getByRole("button", { name: "Continue with GitHub" }).isDisabled()), "the attempt ended");
    // A second try that works: by then the first refusal has long been handled.
    refuse = false;
    await page.getByRole("button", { name: "Continue with GitHub" }).click();
    await waitFor(() => shell.callsOf("plugin:webview|create_webview_window").length === 2, "the second window");
    await page.getByRole("button", { name: "Redirecting..." }).waitFor();
    expect(await page.getByText("Unable to open the social sign-in window. Please try again.").count()).toBe(1);
    expect(await page.getByText("already exists").count()).toBe(0);
    expect(logged.filter((l) => l.includes("[desktop-account] failed to create desktop social auth window"))).toHaveLength(1);
    expect(logged.filter((l) => l.includes("[desktop-account] failed to start studio social login"))).toHaveLength(0);
    await page.close();
  });
});

describe("sign-in callback page", () => {
  it.each([
    {
      query: "status=success&provider=google&accountId=%20acc-1%20&email=a%40b.c&attempt=t1",
      result: { status: "success", provider: "google", accountId: "acc-1", email: "a@b.c", error: null, attempt: "t1", source: "desktop-oauth-google" },
    },
    {
      query: "status=ok&provider=evil&error=%20denied%20&attempt=t2",
      result: { status: "error", provider: null, accountId: null, email: null, error: "denied", attempt: "t2", source: "desktop-oauth-google" },
    },
  ])("stores, hides, hands over and closes its window: $query", async ({ query, result }) => {
    const { page, shell } = await h.newPage({
      label: "desktop-oauth-google",
      scenario: { "plugin:window|hide": { value: null }, "plugin:window|close": { value: null } },
    });
    // What the page hands to every window, as the shell's event bridge would carry it.
    await page.addInitScript(`(() => {
      const ipc = window.__PELMOR_IPC__;
      if (!ipc) return;
      window.__handedOver = [];
      const emit = ipc.emit;
      ipc.emit = (event, payload) => { window.__handedOver.push([event, payload]); return emit(event, payload); };
    })();`);
    await page.goto(`${h.server.url}/desktop/auth/callback/?${query}`);
    await waitFor(() => shell.callsOf("plugin:window|close").length === 1, "the window closed");
    expect(shell.calls.filter((c) => c.cmd.startsWith("plugin:window|")).map((c) => c.cmd)).toEqual(["plugin:window|hide", "plugin:window|close"]);
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem("desktop-oauth-result"))) ?? "null")).toEqual(result);
    expect(await page.evaluate(() => (window as unknown as { __handedOver: unknown[] }).__handedOver)).toEqual([["desktop-oauth-result", result]]);
    // Only its one line, without the app's frame.
    expect((await page.evaluate(() => document.body.innerText)).trim()).toBe("Finishing sign-in...");
    await page.evaluate(() => localStorage.removeItem("desktop-oauth-result"));
    await page.close();
  });
});

const kiosk = { get_app_mode: { value: true }, get_connection_switch: { value: { running: false, kind: null, started_at: null, last: null } }, get_system_info: { value: { ip_address: "10.0.0.7", temperature: "Unknown", battery_data: { voltage: 12, current_a: 0, remaining_capacity_ah: 1, max_capacity_ah: 2, state_of_charge: 50, max_error: 0, error: null } } } };

describe("kiosk settings pages", () => {
  it("the Wi-Fi dialog lists networks once each, joins one with its password and remembers it", async () => {
    const { page, shell } = await h.newPage({
      scenario: {
        ...kiosk,
        scan_wifi_networks: {
          value: [
            { ssid: "home", signal_strength: 40, security: "WPA2" },
            { ssid: "cafe", signal_strength: 70, security: "Open" },
            { ssid: "home", signal_strength: 70, security: "WPA2" },
          ],
        },
        get_current_wifi_connection: { value: null },
        connect_to_wifi: (args) => `Successfully connected to ${String(args?.ssid)}`,
      },
    });
    await page.goto(`${h.server.url}/kiosk/`);
    await page.getByLabel("WiFi Settings").click();
    await page.getByText("2 networks found").waitFor();
    await page.getByRole("button", { name: /home/ }).click();
    // Touching the field opens the on-screen keyboard; the password is typed there and confirmed
    // (closing it by the backdrop would cancel, giving the field back what it held when it opened).
    await page.getByPlaceholder("Enter WiFi password").click();
    await page.locator("[data-vk-mirror='true']").fill("s3cret");
    await page.locator("[data-key='Confirm']").click();
    await waitFor(async () => (await page.getByPlaceholder("Enter WiFi password").inputValue()) === "s3cret", "the password in the field");
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    await page.getByText("Successfully connected to home").waitFor();
    expect(shell.callsOf("connect_to_wifi")[0].args).toEqual({ ssid: "home", password: "s3cret", security: "WPA2" });
    await waitFor(async () => (await page.evaluate(() => localStorage.getItem("pelmor-studio-query-cache") ?? "")).includes("saved-ssids"), "the saved list persisted");
    // Read once the cache has been written: all the page keeps, in either storage.
    const persisted = await page.evaluate(() => [...Object.values(localStorage), ...Object.values(sessionStorage)].join(" "));
    expect(persisted).toContain("home");
    expect(persisted).not.toContain("s3cret");
    await page.getByRole("button", { name: /cafe/ }).click();
    await page.getByText("This is an open network (no password required)").waitFor();
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });
    await page.close();
  });

  it("a refused Wi-Fi password is told once, with one prefix", async () => {
    const { page } = await h.newPage({
      scenario: {
        ...kiosk,
        scan_wifi_networks: { value: [{ ssid: "home", signal_strength: 70, security: "WPA2" }] },
        get_current_wifi_connection: { value: null },
        connect_to_wifi: { error: "Connection failed: the network refused the password" },
      },
    });
    await page.goto(`${h.server.url}/kiosk/`);
    await page.getByLabel("WiFi Settings").click();
    await page.getByRole("button", { name: /home/ }).click();
    await page.getByPlaceholder("Enter WiFi password").click();
    await page.locator("[data-vk-mirror='true']").fill("wrong-pass");
    await page.locator("[data-key='Confirm']").click();
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    await page.getByText("Connection failed: the network refused the password").waitFor();
    expect(await page.getByRole("dialog").innerText()).not.toContain("Connection failed: Connection failed");
    await page.close();
  });

  it("the Wi-Fi network list has its 16-pixel scroll bar inside the kiosk frame", async () => {
    const networks = Array.from({ length: 30 }, (_, i) => ({ ssid: `net-${i}`, signal_strength: 50, security: "WPA2" }));
    const { page } = await h.newPage({ scenario: { ...kiosk, scan_wifi_networks: { value: networks }, get_current_wifi_connection: { value: null } } });
    await page.goto(`${h.server.url}/kiosk/`);
    await page.getByLabel("WiFi Settings").click();
    await page.getByText("30 networks found").waitFor();
    const bar = await page.evaluate(() => {
      const list = document.querySelector("[data-testid='wifi-list']") as HTMLElement;
      return { width: list.offsetWidth - list.clientWidth, inFrame: !!list.closest("[data-kiosk-frame='true']") };
    });
    expect(bar).toEqual({ width: 16, inFrame: true });
    await page.close();
  });

  it("access point mode stores the credentials first, then switches", async () => {
    const order: string[] = [];
    const { page, shell } = await h.newPage({
      scenario: {
        ...kiosk,
        get_pi_username: { value: "unknown" },
        is_access_point_active: { value: false },
        get_access_point_credentials: { value: { ssid: "Robot AP", password: "stored-pass" } },
        save_access_point_credentials: () => {
          order.push("save");
          return null;
        },
        set_access_point: () => {
          order.push("switch");
          return "10.42.0.1";
        },
      },
    });
    await page.goto(`${h.server.url}/kiosk/settings/`);
    await waitFor(async () => (await page.getByPlaceholder("Enter WiFi network name").inputValue()) === "Robot AP", "the stored SSID");
    await page.getByRole("switch", { name: "Access Point Mode" }).click();
    await page.getByText("Access Point mode activated successfully").waitFor();
    expect(order).toEqual(["save", "switch"]);
    expect(shell.callsOf("set_access_point")[0].args).toEqual({ ssid: "Robot AP", password: "stored-pass" });
    await page.getByText("Robot will broadcast its own WiFi network").waitFor();
    await waitFor(async () => (await page.evaluate(() => localStorage.getItem("pelmor-studio-query-cache") ?? "")).includes("Robot AP"), "the SSID persisted");
    const persisted = await page.evaluate(() => [...Object.values(localStorage), ...Object.values(sessionStorage)].join(" "));
    expect(persisted).not.toContain("stored-pass");
    await page.close();
  });

  it("a new system password is generated, saved and recorded", async () => {
    const { page, shell } = await h.newPage({
      scenario: { ...kiosk, get_pi_username: { value: "unknown" }, is_access_point_active: { value: false }, get_access_point_credentials: { value: null }, set_pi_password: { value: "ok" }, set_ssh_password_changed_status: { value: null } },
    });
    await page.goto(`${h.server.url}/kiosk/settings/`);
    await page.getByRole("button", { name: "Set New Password" }).click();
    const input = page.getByPlaceholder("Enter new password (min 8 characters)");
    const generated = await input.inputValue();
    expect(generated).toMatch(/^[A-Za-z0-9!@#$%^&*_\-+=]{12}$/);
    await page.getByRole("button", { name: "Save Password" }).click();
    await page.getByText("Password for unknown updated successfully! Make sure you wrote it down.").waitFor();
    expect(shell.callsOf("set_pi_password")[0].args).toEqual({ username: "unknown", password: generated });
    expect(shell.callsOf("set_ssh_password_changed_status")[0].args).toEqual({ changed: true });
    await page.close();
  });

  it("a password change that hangs can be cancelled; its late answer is still told", async () => {
    let answer: (v: unknown) => void = () => undefined;
    const { page, shell } = await h.newPage({
      scenario: {
        ...kiosk,
        get_pi_username: { value: "tandrell" },
        is_access_point_active: { value: false },
        get_access_point_credentials: { value: null },
        set_pi_password: () => new Promise((resolve) => (answer = resolve)),
        set_ssh_password_changed_status: { value: null },
      },
    });
    await page.goto(`${h.server.url}/kiosk/settings/`);
    await page.getByRole("button", { name: "Set New Password" }).click();
    await page.getByRole("button", { name: "Save Password" }).click();
    await waitFor(() => shell.callsOf("set_pi_password").length === 1, "the hanging change");
    await page.getByRole("button", { name: "Saving..." }).waitFor();
    const cancel = page.getByRole("button", { name: "Cancel", exact: true });
    expect(await cancel.isEnabled()).toBe(true);
    await cancel.click();
    await page.getByRole("button", { name: "Set New Password" }).waitFor();
    expect(await page.getByRole("button", { name: "Saving..." }).count()).toBe(0);
    answer("Password updated for tandrell");
    await page.getByText("Password for tandrell updated successfully! Make sure you wrote it down.").waitFor();
    expect(await page.getByPlaceholder("Enter new password (min 8 characters)").count()).toBe(0);
    await page.close();
  });

  it("kiosk developer settings save a chosen environment with its notice", async () => {
    const view = (environment: string) => ({ environment, displayName: environment === "staging" ? "Staging" : "Local", badgeLabel: environment === "staging" ? "Staging" : "Local", customAppBaseUrl: "http://127.0.0.1:3000", customApiBaseUrl: "http://127.0.0.1:5200", appBaseUrl: environment === "staging" ? "https://studio.staging.pelmor.example" : "http://127.0.0.1:3000", apiBaseUrl: environment === "staging" ? "https://api.staging.pelmor.example" : "http://127.0.0.1:5200" });
    const { page, shell } = await h.newPage({
      scenario: { ...kiosk, get_kiosk_environment_settings: { value: view("local") }, save_kiosk_environment_settings: (args) => view(String(args?.settings?.environment)) },
    });
    await page.goto(`${h.server.url}/kiosk/settings/developer/`);
    await page.getByLabel("Local Portal URL").waitFor();
    await page.getByRole("button", { name: /Staging/ }).click();
    await page.getByText("Pairing state and websocket credentials will now follow Staging.").waitFor();
    expect(shell.callsOf("save_kiosk_environment_settings")[0].args).toEqual({ settings: { environment: "staging", customAppBaseUrl: "http://127.0.0.1:3000", customApiBaseUrl: "http://127.0.0.1:5200" } });
    await page.getByText("https://api.staging.pelmor.example").waitFor();
    await page.close();
  });

  it("the kiosk logs page shows a failure in its own words", async () => {
    const { page } = await h.newPage({ scenario: { ...kiosk, get_log_dir: { value: "/home/robot/logs" }, get_log_tail_all: { error: "disk gone" } } });
    await page.goto(`${h.server.url}/kiosk/settings/logs/`);
    await page.getByText("Failed to load logs: disk gone").waitFor();
    // The folder is said in words: no path of the machine on the robot's screen.
    await page.getByText("Log files are kept on this robot, in the app's logs folder.").waitFor();
    expect(await page.locator("body").innerText()).not.toContain("/home/robot/logs");
    await page.close();
  });
});
