import { describe, expect, it } from "vitest";
import { CommandError, waitFor, type Harness, harnessForFile } from "../support/browser";

const h = harnessForFile();

const idle = { running: false, action: null, step: null, status: null, percent: 0, message: null, error: null, startedAt: null, stepStartedAt: null, log: [] };

describe("desktop setup page", () => {
  it("a fresh machine is routed here, installs the runtime live and ends ready", async () => {
    let progress: Record<string, unknown> = idle;
    let installed = false;
    const { page, shell } = await h.newPage({
      scenario: {
        setup_check: () => ({ installed, missing: installed ? [] : ["modules/lerobot-pelmor", "lerobot-pelmor/.venv", "setup marker"] }),
        check_lerobot_update: () =>
          installed
            ? { state: "up_to_date", upToDate: true, currentTag: "pelmor/0.1.20", latestTag: "pelmor/0.1.20", message: "Your lerobot-pelmor runtime is on the latest released tag." }
            : { state: "unknown", upToDate: false, currentTag: null, latestTag: "pelmor/0.1.20", message: "Installed lerobot-pelmor runtime release metadata could not be determined." },
        desktop_setup_progress: () => progress,
        desktop_setup_start: () => {
          progress = { ...idle, running: true, action: "repair", step: "download", status: "started", percent: 7, log: [] };
          return null;
        },
      },
    });
    await page.goto(`${h.server.url}/`);
    await page.waitForURL((u) => u.pathname === "/desktop/setup/");
    await page.getByText("No robot runtime is installed. Install version 0.1.20.").waitFor();
    await page.getByRole("button", { name: "Install runtime" }).click();
    await page.getByRole("button", { name: "Installing runtime… ~7%" }).waitFor();
    expect(shell.callsOf("desktop_setup_start")[0].args).toEqual({ action: "repair", force: false });

    // Each step event makes the page read the record at once.
    progress = { ...progress, step: "extract", percent: 30, log: ["Downloaded 1.0 of 1.0 MiB (100%)"] };
    await shell.fire("setup:progress", { step: "extract", status: "success", message: null });
    await page.getByRole("button", { name: "Installing runtime… ~30%" }).waitFor();
    await page.getByText("Downloaded 1.0 of 1.0 MiB (100%)").waitFor();
    await page.getByText("Streaming").waitFor();

    installed = true;
    progress = { ...progress, running: false, step: "complete", status: "success", percent: 100, message: "Setup complete", log: ["uv venv completed"] };
    await shell.fire("setup:progress", { step: "complete", status: "success", message: "Setup complete" });
    await page.getByText("Your desktop is ready").waitFor();
    await page.getByText("uv venv completed").waitFor();
    await page.getByRole("button", { name: "Repair runtime" }).waitFor();
    await page.close();
  });

  it("a running setup can be cancelled from the page, and its end shows as a failure with its cause", async () => {
    let progress: Record<string, unknown> = idle;
    const { page, shell } = await h.newPage({
      scenario: {
        setup_check: () => ({ installed: false, missing: ["modules/lerobot-pelmor"] }),
        check_lerobot_update: { value: { state: "unknown", upToDate: false, currentTag: null, latestTag: "pelmor/0.1.20", message: "Installed lerobot-pelmor runtime release metadata could not be determined." } },
        desktop_setup_progress: () => progress,
        desktop_setup_start: (args) => {
          if (args?.action === "cancel") {
            progress = { ...progress, running: false, status: "error", error: "Setup task failed: task 1 was cancelled" };
            return null;
          }
          progress = { ...idle, running: true, action: "repair", step: "download", status: "started", percent: 7, log: [] };
          return null;
        },
      },
    });
    await page.goto(`${h.server.url}/desktop/setup/`);
    await page.getByRole("button", { name: "Install runtime" }).click();
    await page.getByRole("button", { name: "Cancel" }).click();
    expect(shell.callsOf("desktop_setup_start").map((c) => c.args)).toEqual([{ action: "repair", force: false }, { action: "cancel" }]);
    await shell.fire("setup:progress", { step: "download", status: "error", message: "Setup task failed: task 1 was cancelled" });
    await page.getByText("task 1 was cancelled").first().waitFor();
    expect(await page.getByRole("button", { name: "Cancel" }).count()).toBe(0);
    await page.close();
  });

  it("a refused start shows its text and leaves the button usable", async () => {
    const { page } = await h.newPage({
      scenario: {
        setup_check: { value: { installed: true, missing: [] } },
        check_lerobot_update: { value: { state: "update_available", upToDate: false, currentTag: "pelmor/0.1.19", latestTag: "pelmor/0.1.20", message: "A newer lerobot-pelmor runtime release tag is available: pelmor/0.1.20." } },
        desktop_setup_progress: { value: idle },
        desktop_setup_start: () => {
          throw new CommandError("A desktop runtime operation is already running.");
        },
      },
    });
    await page.goto(`${h.server.url}/desktop/setup/`);
    await page.getByText("A newer lerobot-pelmor runtime release tag is available: pelmor/0.1.20.").waitFor();
    await page.getByRole("button", { name: "Update runtime to 0.1.20" }).click();
    await page.getByRole("alert").getByText("A desktop runtime operation is already running.").waitFor();
    expect(await page.getByRole("button", { name: "Update runtime to 0.1.20" }).isDisabled()).toBe(false);
    expect(await page.getByText("Your desktop is ready").count()).toBe(0);
    await page.close();
  });
});

describe("desktop setup page: failures in view, progress in words, plain texts", () => {
  const failedRun = (error: string, log: string[]) => ({ ...idle, action: "repair", step: "deps", status: "error", percent: 52, error, message: error, startedAt: Date.now() - 60_000, stepStartedAt: Date.now() - 30_000, log });

  it("a failed step shows beside the button, in view, as the last log line, with a Retry", async () => {
    const resolver = ["uv pip install failed:   × No solution found when resolving dependencies:", "  ╰─▶ Because torch==9.9 has no wheels and you require torch==9.9,", "      we can conclude that your requirements are unsatisfiable."].join("\n");
    let progress: Record<string, unknown> = idle;
    const { page, shell } = await h.newPage({
      scenario: {
        setup_check: { value: { installed: false, missing: ["setup marker"] } },
        desktop_setup_progress: () => progress,
        desktop_setup_start: () => {
          progress = { ...idle, running: true, action: "repair", step: "deps", status: "started", percent: 52, startedAt: Date.now(), stepStartedAt: Date.now(), log: [] };
          return null;
        },
      },
    });
    await page.goto(`${h.server.url}/desktop/setup/`);
    await page.getByRole("button", { name: "Install runtime" }).click();
    await page.getByTestId("current-step").getByText(/Step: Install the runtime packages/).waitFor();
    // A long output, then the failure.
    progress = failedRun(resolver, Array.from({ length: 60 }, (_, i) => `Resolving line ${i}`));
    await shell.fire("setup:progress", { step: "deps", status: "error", message: resolver });
    const alert = page.getByTestId("setup-failure").getByRole("alert");
    await alert.waitFor();
    // Its lines stay lines.
    expect(await alert.innerText()).toBe(resolver);
    await page.waitForFunction(() => {
      const r = document.querySelector('[data-testid="setup-failure"]')!.getBoundingClientRect();
      return r.top >= 0 && r.bottom <= window.innerHeight;
    });
    const lastLine = await page.locator('[aria-label="Command logs"] .whitespace-pre-wrap').last().innerText();
    expect(lastLine).toBe("Failed: uv pip install failed:   × No solution found when resolving dependencies:");
    expect(await page.getByTestId("status-pill").nth(1).innerText()).toBe("Setup failed");
    expect(await page.locator('[data-step="deps"]').getAttribute("data-state")).toBe("failed");
    await page.getByRole("button", { name: "Retry" }).click();
    await waitFor(() => shell.callsOf("desktop_setup_start").length === 2, "the retry's start");
    await page.getByTestId("current-step").waitFor();
    await page.close();
  });

  it("no uv anywhere: says to install uv, then Retry, and names the folders searched", async () => {
    const text = "Bundled uv binary not found for this platform. Install uv or add it to /usr/lib/pelmor-studio/resources/uv.";
    const { page } = await h.newPage({
      scenario: {
        setup_check: { value: { installed: false, missing: ["setup marker"] } },
        desktop_setup_progress: { value: { ...failedRun(text, []), step: "uv", percent: 32 } },
      },
    });
    await page.goto(`${h.server.url}/desktop/setup/`);
    const help = page.getByTestId("uv-missing-help");
    await help.waitFor();
    expect(await help.innerText()).toContain("Install uv, then press Retry.");
    expect(await help.getByRole("listitem").allInnerTexts()).toEqual(["/usr/lib/pelmor-studio/resources/uv", "each folder on PATH", "~/.local/bin", "~/.cargo/bin", "/usr/local/bin", "/usr/bin"]);
    await page.getByRole("button", { name: "Retry" }).waitFor();
    await page.close();
  });

  it("the download's bytes drive the button, the step and its time are named, a skipped checksum is said", async () => {
    const started = Date.now() - 75_000;
    let progress: Record<string, unknown> = { ...idle, running: true, action: "repair", step: "download", status: "started", percent: 7, startedAt: started, stepStartedAt: started, log: [] };
    const { page, shell } = await h.newPage({
      scenario: { setup_check: { value: { installed: false, missing: ["setup marker"] } }, desktop_setup_progress: () => progress },
    });
    await page.goto(`${h.server.url}/desktop/setup/`);
    await page.getByRole("button", { name: "Installing runtime… ~7%" }).waitFor();
    const step = page.getByTestId("current-step");
    // The step's time as m:ss, counted from its start: at least the 1:15 it had when the page opened,
    // at most what has passed since (a loaded machine may take seconds to show the page).
    const named = step.getByText(/Step: Download the runtime · waiting for the first bytes · \d+:\d\d in this step/);
    await named.waitFor();
    const [, minutes, seconds] = /(\d+):(\d\d) in this step/.exec(await named.innerText()) ?? [];
    const shown = Number(minutes) * 60 + Number(seconds);
    expect(shown).toBeGreaterThanOrEqual(75);
    expect(shown).toBeLessThanOrEqual(Math.ceil((Date.now() - started) / 1000));
    expect(await page.getByText("Downloaded: unknown").count()).toBe(0);

    progress = { ...progress, log: ["Downloaded 5.0 of 10.0 MiB (50%)"] };
    await shell.fire("setup:progress", { step: "download", status: "log", message: "Downloaded 5.0 of 10.0 MiB (50%)" });
    await page.getByRole("button", { name: "Installing runtime… ~13%" }).waitFor();
    await step.getByText(/5\.0 of 10\.0 MiB/).waitFor();

    const skipped = "Checksum verification skipped (TANDRELL_ENFORCE_LEROBOT_CHECKSUM is disabled)";
    progress = { ...progress, step: "verify", status: "success", percent: 20, message: skipped, stepStartedAt: Date.now() };
    await shell.fire("setup:progress", { step: "download", status: "success", message: null });
    await shell.fire("setup:progress", { step: "verify", status: "success", message: skipped });
    const notice = page.getByTestId("checksum-skipped");
    await notice.getByText(skipped, { exact: false }).waitFor();
    // Said before anything is unpacked, with the setting that would refuse it and where it is told.
    expect(await notice.innerText()).toContain("No checksum is published for this release: the download cannot be verified.");
    expect(await notice.innerText()).toContain("TANDRELL_ENFORCE_LEROBOT_CHECKSUM=1");
    expect(await notice.getByRole("link", { name: "Developer settings" }).getAttribute("href")).toBe("/desktop/settings/developer/");
    progress = { ...progress, step: "extract", status: "started", percent: 22, message: "Extracting lerobot-pelmor" };
    await shell.fire("setup:progress", { step: "extract", status: "started", message: "Extracting lerobot-pelmor" });
    await step.getByText(/Step: Unpack the runtime/).waitFor();
    const states = await page.locator("[data-step]").evaluateAll((els) => els.map((e) => [e.getAttribute("data-step"), e.getAttribute("data-state")]));
    expect(states.slice(0, 4)).toEqual([
      ["download", "done"],
      ["verify", "skipped"],
      ["extract", "running"],
      ["uv", "waiting"],
    ]);
    await page.getByRole("button", { name: "Installing runtime… ~22%" }).waitFor();
    await page.close();
  });

  it.each([
    [
      "no updater key: no install offered, the reason said on the page",
      { desktop_update_check: { value: { updateAvailable: true, currentVersion: "0.1.4", targetVersion: "0.2.0", releaseNotes: null, parityPassed: true, force: false, error: null } }, "plugin:updater|check": { error: "invalid updater public key: the public key is empty" } },
      "This build of Pelmor Studio has no key to verify updates with, so it cannot install them.",
      "Install the new version from a new package",
    ],
    [
      "the check failed: never called up to date",
      { desktop_update_check: { value: { updateAvailable: false, currentVersion: "0.1.4", targetVersion: null, releaseNotes: null, parityPassed: true, force: false, error: "Failed to fetch latest.json: error sending request for url (http://127.0.0.1:9/latest.json): timed out" } } },
      "The desktop update check could not be completed.",
      "Could not check for updates",
    ],
  ])("%s", async (_what, scenario, sentence, button) => {
    const { page, shell } = await h.newPage({ scenario: { ...scenario, "plugin:dialog|message": { value: null } } });
    await page.goto(`${h.server.url}/desktop/setup/`);
    await page.getByText(sentence, { exact: false }).first().waitFor();
    const appButton = page.locator('section[aria-labelledby="section-app"] button');
    await appButton.getByText(button).waitFor();
    expect(await appButton.isDisabled()).toBe(true);
    expect(await page.getByText("App is up to date").count()).toBe(0);
    expect(await page.getByText(/Update app to/).count()).toBe(0);
    expect(shell.callsOf("plugin:dialog|message")).toHaveLength(0);
    await page.close();
  });
});

describe("the runtime's state after an operation ends", () => {
  it("the top bar's chip is gone once the install from the first-start page ends, and stays gone", async () => {
    let progress: Record<string, unknown> = idle;
    let installed = false;
    const { page, shell } = await h.newPage({
      scenario: {
        setup_check: () => ({ installed, missing: installed ? [] : ["modules/lerobot-pelmor"] }),
        check_lerobot_update: () => (installed ? { state: "up_to_date", upToDate: true, currentTag: "pelmor/0.1.20", latestTag: "pelmor/0.1.20" } : { state: "unknown", upToDate: false, currentTag: null, latestTag: "pelmor/0.1.20" }),
        desktop_setup_progress: () => progress,
        desktop_setup_start: () => {
          progress = { ...idle, running: true, action: "repair", step: "download", status: "started", percent: 7 };
          return null;
        },
        get_owned_robots: { value: [] },
        discover_lan_robots: { value: { localIp: "192.168.1.10", subnet: "192.168.1.0/24", hosts: [], message: null } },
      },
    });
    // The start-up check said "not installed", which the pages keep.
    await page.goto(`${h.server.url}/`);
    await page.waitForURL((u) => u.pathname === "/desktop/setup/");
    await page.getByRole("button", { name: "Install runtime" }).click();
    await page.getByRole("button", { name: "Installing runtime… ~7%" }).waitFor();
    installed = true;
    progress = { ...progress, running: false, step: "complete", status: "success", percent: 100, message: "Setup complete" };
    await shell.fire("setup:progress", { step: "complete", status: "success", message: "Setup complete" });
    await page.getByText("Your desktop is ready").waitFor();
    await page.getByRole("button", { name: "Enter Studio" }).click();
    await page.waitForURL((u) => u.pathname === "/desktop/");
    await page.getByText("Welcome back!").waitFor();
    await waitFor(async () => (await page.getByRole("button", { name: "Runtime not installed" }).count()) === 0, "the chip gone");
    await page.getByRole("button", { name: "Robots", exact: true }).click();
    await page.waitForURL((u) => u.pathname === "/desktop/robot/");
    await page.getByRole("button", { name: "AI Models" }).click();
    await page.waitForURL((u) => u.pathname === "/desktop/models/");
    expect(await page.getByRole("button", { name: "Runtime not installed" }).count()).toBe(0);
    await page.close();
  });

  it.each([
    ["its end event", true],
    ["the progress record, when the event came before the page listened", false],
  ])("a repair that ends while another page is open is seen by %s", async (_name, event) => {
    let progress: Record<string, unknown> = { ...idle, running: true, action: "repair", step: "deps", status: "started", percent: 52 };
    let installed = false;
    const { page, shell } = await h.newPage({
      scenario: {
        setup_check: () => ({ installed, missing: installed ? [] : ["setup marker"] }),
        desktop_setup_progress: () => progress,
      },
    });
    await page.goto(`${h.server.url}/desktop/`);
    await page.getByRole("button", { name: "Runtime not installed" }).waitFor();
    await page.getByRole("button", { name: "Runtime ~52%" }).waitFor();
    installed = true;
    progress = { ...progress, running: false, step: "complete", status: "success", percent: 100 };
    if (event) await shell.fire("setup:progress", { step: "complete", status: "success", message: "Setup complete" });
    await waitFor(async () => (await page.getByRole("button", { name: "Runtime not installed" }).count()) === 0, "the chip gone");
    await page.close();
  });
});
