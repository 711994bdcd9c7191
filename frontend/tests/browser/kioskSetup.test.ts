import { describe, expect, it } from "vitest";
import { kioskVersionLabel, plainCheckCause, plainUpdateFailure, sectionCheckCause, sectionCheckError, shownKioskAppPercent } from "@/components/kioskSetup/kioskSetupRules";
import { CommandError, waitFor, type Harness, harnessForFile } from "../support/browser";

const h = harnessForFile();

const idle = { running: false, action: null, step: null, status: null, percent: 0, message: null, error: null, startedAt: null, stepStartedAt: null, log: [] };
const behind = {
  updateAvailable: true,
  appUpdateAvailable: true,
  lerobotUpdateAvailable: true,
  appCurrent: "kiosk/1.0.0",
  appRemote: "kiosk/1.1.0",
  appCurrentCommit: "1111111aaaa",
  appRemoteCommit: "2222222bbbb",
  lerobotCurrent: null,
  lerobotRemote: "pelmor/0.2.0",
  lerobotCurrentCommit: null,
  lerobotRemoteCommit: "3333333cccc",
  error: null,
};
const current = {
  ...behind,
  updateAvailable: false,
  appUpdateAvailable: false,
  lerobotUpdateAvailable: false,
  appCurrent: "kiosk/1.1.0",
  lerobotCurrent: "",
  lerobotCurrentCommit: "abcdef123456",
};

const lines = (page: import("playwright-core").Page) => page.getByTestId("kiosk-status-line").allTextContents();
const badges = (page: import("playwright-core").Page) => page.getByTestId("kiosk-status-badge").allTextContents();

describe("kiosk setup and update page", () => {
  it("shows both parts' versions and follows an application update to its end", async () => {
    let status: Record<string, unknown> = behind;
    let progress: Record<string, unknown> = idle;
    const { page, shell } = await h.newPage({
      scenario: {
        get_app_mode: { value: true },
        kiosk_update_check: () => status,
        kiosk_update_progress: () => progress,
        kiosk_setup_update: () => {
          progress = { ...idle, running: true, action: "app", step: "fetch", status: "started", percent: 1, startedAt: Date.now(), stepStartedAt: Date.now() };
          return null;
        },
      },
    });
    await page.goto(`${h.server.url}/kiosk/setup/`);
    await page.getByRole("heading", { name: "Kiosk Setup & Updates" }).waitFor();
    await page.getByText("Version 1.1.0 is ready to install.").waitFor();
    expect(await lines(page)).toEqual(["Version 1.1.0 is ready to install.", "No robot runtime is installed. Install version 0.2.0."]);
    expect(await badges(page)).toEqual(["Update available", "Update available"]);
    expect(await page.getByTestId("kiosk-section-app").locator("dd").allTextContents()).toEqual(["1.0.0", "1.1.0"]);
    expect(await page.getByTestId("kiosk-section-runtime").locator("dd").allTextContents()).toEqual(["unknown", "0.2.0"]);
    await page.getByText("This update can take 40 minutes or longer. Keep the kiosk powered on and do not close the app.").waitFor();
    // Without the side navigation, under the top bar.
    expect(await page.getByRole("navigation", { name: "Kiosk navigation" }).count()).toBe(0);

    await page.getByRole("button", { name: "Update kiosk app to 1.1.0" }).click();
    expect(shell.callsOf("kiosk_setup_update")).toHaveLength(1);
    await page.getByRole("button", { name: "Updating kiosk app… ~1%" }).waitFor();
    expect(await page.getByRole("button", { name: "Update runtime to 0.2.0" }).isDisabled()).toBe(true);
    await page.getByText("Update in progress — this can take 40 minutes or longer. Keep the kiosk powered on and leave this app open.").waitFor();
    await page.getByText("Waiting for command output...").waitFor();

    // Live lines arrive by event; a step event reads the record again at once.
    await shell.fire("kiosk:setup-progress", { step: "log", status: "log", message: "$ git fetch" });
    await page.getByText("$ git fetch").waitFor();
    await page.getByText("Streaming").waitFor();
    progress = { ...progress, step: "setup", status: "started", percent: 20, stepStartedAt: Date.now() - 600_000, log: ["$ git fetch", "git fetch completed"] };
    await shell.fire("kiosk:setup-progress", { step: "setup", status: "started", message: "Running kiosk setup (this can take 30-40 minutes)" });
    await page.getByRole("button", { name: "Updating kiosk app… ~50%" }).waitFor();
    progress = { ...progress, stepStartedAt: Date.now() - 3_000_000 };
    await shell.fire("kiosk:setup-progress", { step: "setup", status: "started", message: null });
    await page.getByRole("button", { name: "Updating kiosk app… ~94%" }).waitFor();

    // The end: the record turns to not running and the status is asked again.
    const checksBefore = shell.callsOf("kiosk_update_check").length;
    status = current;
    progress = { ...progress, running: false, step: "complete", status: "success", percent: 100, message: "Kiosk update complete", log: ["kiosk setup completed"] };
    await shell.fire("kiosk:setup-progress", { step: "complete", status: "success", message: "Kiosk update complete" });
    await page.getByText("Your kiosk app is up to date.").waitFor();
    expect(shell.callsOf("kiosk_update_check").length).toBeGreaterThan(checksBefore);
    expect(await lines(page)).toEqual(["Your kiosk app is up to date.", "Your robot runtime is up to date."]);
    expect(await page.getByTestId("kiosk-section-runtime").locator("dd").allTextContents()).toEqual(["commit abcdef", "0.2.0"]);
    await page.getByText("kiosk setup completed").waitFor();
    expect(await page.getByText("Streaming").count()).toBe(0);
    await page.getByRole("button", { name: "Reinstall kiosk app" }).waitFor();
    await page.getByRole("button", { name: "Refresh runtime" }).waitFor();
    expect(await page.getByTestId("kiosk-error").count()).toBe(0);
    await page.close();
  });

  it("an update already running on the robot is shown with both buttons disabled, and its failure by event", async () => {
    let progress: Record<string, unknown> = { ...idle, running: true, action: "modules", step: "deps", status: "started", percent: 50, log: ["$ kiosk Python setup", "Installing robot packages"] };
    const { page, shell } = await h.newPage({
      scenario: {
        get_app_mode: { value: true },
        kiosk_update_check: { value: behind },
        kiosk_update_progress: () => progress,
      },
    });
    await page.goto(`${h.server.url}/kiosk/setup/`);
    await page.getByRole("button", { name: "Updating runtime..." }).waitFor();
    await page.getByText("Installing robot packages").waitFor();
    expect(await page.getByRole("button", { name: "Update kiosk app to 1.1.0" }).isDisabled()).toBe(true);
    expect(await page.getByRole("button", { name: "Updating runtime..." }).isDisabled()).toBe(true);
    expect(await page.getByText("Live update output").count()).toBe(1);

    progress = { ...progress, running: false, status: "error", error: "kiosk Python setup failed: error: robot package build failed", message: "kiosk Python setup failed: error: robot package build failed" };
    await shell.fire("kiosk:setup-progress", { step: "deps", status: "error", message: "kiosk Python setup failed: error: robot package build failed" });
    // Plain words in the alert; the failure's own text ends the update's output.
    await page.getByRole("alert").getByText("The update stopped before it finished.", { exact: false }).waitFor();
    await page.getByTestId("kiosk-command-logs").getByText("kiosk Python setup failed: error: robot package build failed").waitFor();
    await page.getByRole("button", { name: "Update runtime to 0.2.0" }).waitFor();
    expect(await page.getByRole("button", { name: "Update runtime to 0.2.0" }).isDisabled()).toBe(false);
    await page.close();
  });

  it("an update cut short before this start is told at the top with what was put back, and nothing is called up to date", async () => {
    const told = "The last update did not finish. The kiosk app was put back on kiosk/1.0.0 and the robot runtime on pelmor/0.1.0, the versions they had before it.";
    const restoreFailed = "The last update did not finish.\nThe previous checkout could not be restored: git reset to previous commit failed: fatal: unable to write new index file";
    const notRestored = "The last update did not finish. The version before it could not be put back. Keep the robot powered on and press the button to try again.";
    for (const [error, shown, check, sectionLines] of [
      [told, told, behind, ["The update did not finish. Version 1.1.0 is still available: press the button to try again.", "No robot runtime is installed. Install version 0.2.0."]],
      // Not put back: the checkouts stand on the newest tags, and the check still offers both; git's
      // words are in the output, not the alert.
      [restoreFailed, notRestored, { ...current, appUpdateAvailable: true, lerobotUpdateAvailable: true, updateAvailable: true }, ["The update did not finish. Version 1.1.0 is still available: press the button to try again.", "Version 0.2.0 is ready to install."]],
    ] as const) {
      const { page } = await h.newPage({
        scenario: {
          get_app_mode: { value: true },
          kiosk_update_check: { value: check },
          kiosk_update_progress: { value: { ...idle, action: "app", status: "error", error, message: error, log: ["$ git reset to previous commit", "$ git checkout previous lerobot-pelmor commit"] } },
        },
      });
      await page.goto(`${h.server.url}/kiosk/setup/`);
      await page.getByRole("alert").getByText("The last update did not finish.", { exact: false }).waitFor();
      expect(await page.getByTestId("kiosk-error").locator("p").nth(1).textContent()).toBe(shown);
      if (shown !== error) await page.getByTestId("kiosk-command-logs").getByText("unable to write new index file", { exact: false }).waitFor();
      // The text names what was put back; no second line repeats it.
      expect(await page.getByTestId("kiosk-rolled-back").count()).toBe(0);
      await waitFor(async () => (await lines(page)).join("|") === sectionLines.join("|"), "the sections' lines");
      expect(await badges(page)).toEqual(["Update failed", "Update available"]);
      expect(await page.getByText("Up to date").count()).toBe(0);
      expect(await page.getByRole("button", { name: "Update kiosk app to 1.1.0" }).isDisabled()).toBe(false);
      await page.close();
    }
  });

  it("a refused start shows the back end's text in the red box and as the last output line", async () => {
    const { page, shell } = await h.newPage({
      scenario: {
        get_app_mode: { value: true },
        kiosk_update_check: { value: { ...current, lerobotCurrent: null, lerobotCurrentCommit: null, lerobotRemote: null, lerobotRemoteCommit: null } },
        kiosk_update_progress: { value: idle },
        kiosk_setup_repair: () => {
          throw new CommandError("A kiosk update is already running.");
        },
      },
    });
    await page.goto(`${h.server.url}/kiosk/setup/`);
    await page.getByText("No robot runtime is installed. Install the latest version.").waitFor();
    // A log event while nothing is tracked adds nothing.
    await waitFor(async () => (await shell.listeners("kiosk:setup-progress")) > 0, "the event subscription");
    await shell.fire("kiosk:setup-progress", { step: "log", status: "log", message: "stray line" });
    await page.getByRole("button", { name: "Install runtime" }).click();
    await page.getByRole("alert").getByText("A kiosk update is already running.").waitFor();
    expect(await page.getByTestId("kiosk-command-logs").textContent()).toBe("A kiosk update is already running.");
    expect(await page.getByRole("button", { name: "Install runtime" }).isDisabled()).toBe(false);
    expect(shell.callsOf("kiosk_setup_repair")).toHaveLength(1);
    await page.close();
  });

  it("a failed check says so in both sections, in plain words, and offers the check again", async () => {
    const cause = "Failed to download tags from TANDRELL_KIOSK_APP_TAGS_URL: timed out";
    const failed: Record<string, unknown> = { ...behind, appCurrent: null, appCurrentCommit: null, appRemote: null, appRemoteCommit: null, lerobotRemote: null, lerobotRemoteCommit: null, lerobotUpdateAvailable: false, error: cause };
    // As the back end does: a plain ask is told the failure it holds, one asked with force the servers' answer.
    let mended = false;
    const { page, shell } = await h.newPage({
      scenario: {
        get_app_mode: { value: true },
        kiosk_update_check: (args) => (mended && args?.force === true ? current : failed),
        kiosk_update_progress: { value: idle },
      },
    });
    const logged: string[] = [];
    page.on("console", (m) => logged.push(m.text()));
    await page.goto(`${h.server.url}/kiosk/setup/`);
    await page.getByTestId("kiosk-check-cause").first().waitFor();
    expect(await badges(page)).toEqual(["Check unavailable", "Check unavailable"]);
    expect(await lines(page)).toEqual(["The update check could not be completed.", "The update check could not be completed."]);
    // The cause stands beside each section's title, not only further down the page: what failed and
    // what to do, never the setting's name or the client's words, which go to the log.
    const plain = "The update server did not answer. Check the robot's internet connection, then press Check again.";
    expect(await page.getByTestId("kiosk-check-cause").allInnerTexts()).toEqual([plain, plain]);
    expect(await page.getByText("TANDRELL_KIOSK_APP_TAGS_URL", { exact: false }).count()).toBe(0);
    await waitFor(() => logged.some((l) => l.includes(cause)), "the cause in the log");
    // Nothing is offered that the failed check cannot weigh, and no version reads "unknown".
    for (const name of ["Reinstall kiosk app", "Install runtime", "Refresh runtime"]) expect(await page.getByRole("button", { name }).count(), name).toBe(0);
    expect(await page.getByText("unknown", { exact: true }).count()).toBe(0);
    expect(await page.getByText("Not known", { exact: true }).count()).toBe(4);
    const again = page.getByRole("button", { name: "Check again" });
    expect(await again.count()).toBe(2);
    mended = true;
    await again.first().click();
    await page.getByText("Your kiosk app is up to date.").waitFor();
    expect(shell.callsOf("kiosk_update_check").map((c) => c.args ?? null)).toEqual([null, { force: true }]);
    expect(shell.callsOf("kiosk_setup_update")).toHaveLength(0);
    expect(shell.callsOf("kiosk_setup_repair")).toHaveLength(0);
    await page.getByRole("button", { name: "Reinstall kiosk app" }).waitFor();
    await page.getByRole("button", { name: "Back to home" }).click();
    await page.waitForURL((u) => u.pathname === "/kiosk/");
    await page.close();
  });
});

describe("each section's status line is told its own check", () => {
  const appRefused = "Tag request failed for TANDRELL_KIOSK_APP_TAGS_URL (500 Internal Server Error): http://127.0.0.1:9/app-tags";
  const runtimeRefused = "Tag request failed for TANDRELL_KIOSK_LEROBOT_TAGS_URL (500 Internal Server Error): http://127.0.0.1:9/runtime-tags";
  const refusedWords = "The update server refused to list the versions. Wait a few minutes, then press Check again.";
  // Both parts behind their newest releases, as the back end answers when one listing fails: the
  // failed part's latest release unknown, the other's found.
  const installed = { ...behind, lerobotCurrent: "pelmor/0.1.0", lerobotCurrentCommit: "4444444dddd" };
  const rows: { name: string; answer: Record<string, unknown>; lines: string[]; badges: string[]; latest: string[]; causes: string[]; offered: string[]; again: number }[] = [
    {
      name: "a cause only the app's listing has",
      answer: { ...installed, appRemote: null, error: appRefused, appError: appRefused, lerobotError: null },
      lines: ["The update check could not be completed.", "Version 0.2.0 is ready to install."],
      badges: ["Check unavailable", "Update available"],
      latest: ["Not known", "0.2.0"],
      causes: [refusedWords],
      offered: ["Update runtime to 0.2.0"],
      again: 1,
    },
    {
      name: "a cause only the runtime's listing has",
      answer: { ...installed, lerobotRemote: null, lerobotRemoteCommit: null, lerobotUpdateAvailable: false, error: runtimeRefused, appError: null, lerobotError: runtimeRefused },
      lines: ["Version 1.1.0 is ready to install.", "The update check could not be completed."],
      badges: ["Update available", "Check unavailable"],
      latest: ["1.1.0", "Not known"],
      causes: [refusedWords],
      offered: ["Update kiosk app to 1.1.0"],
      again: 1,
    },
    {
      name: "a cause in each listing",
      answer: { ...installed, appRemote: null, lerobotRemote: null, lerobotRemoteCommit: null, error: `${appRefused} | ${runtimeRefused}`, appError: appRefused, lerobotError: runtimeRefused },
      lines: ["The update check could not be completed.", "The update check could not be completed."],
      badges: ["Check unavailable", "Check unavailable"],
      latest: ["Not known", "Not known"],
      causes: [refusedWords, refusedWords],
      offered: [],
      again: 2,
    },
  ];
  for (const row of rows) {
    it(`${row.name}: only its section says the check failed`, async () => {
      const { page } = await h.newPage({
        scenario: { get_app_mode: { value: true }, kiosk_update_check: { value: row.answer }, kiosk_update_progress: { value: idle } },
      });
      await page.goto(`${h.server.url}/kiosk/setup/`);
      await waitFor(async () => (await lines(page)).join("|") === row.lines.join("|"), "the sections' lines");
      expect(await badges(page)).toEqual(row.badges);
      const latest = await Promise.all(["kiosk-section-app", "kiosk-section-runtime"].map((id) => page.getByTestId(id).locator("dd").nth(1).textContent()));
      expect(latest).toEqual(row.latest);
      expect(await page.getByTestId("kiosk-check-cause").allInnerTexts()).toEqual(row.causes);
      for (const name of row.offered) expect(await page.getByRole("button", { name }).isDisabled(), name).toBe(false);
      expect(await page.getByRole("button", { name: "Check again" }).count()).toBe(row.again);
      await page.close();
    });
  }
});

describe("kiosk setup page rules", () => {
  it("gives each section the causes of a failed check that concern it", () => {
    const app = "Failed to download tags from TANDRELL_KIOSK_APP_TAGS_URL: the server did not answer within 30 s";
    const runtime = "Failed to download tags from TANDRELL_KIOSK_LEROBOT_TAGS_URL: the server did not answer within 30 s";
    const cases: [string | null, string | null, string | null][] = [
      [null, null, null],
      ["  ", null, null],
      [`${app} | ${runtime}`, app, runtime],
      [app, app, app],
      [runtime, runtime, runtime],
    ];
    for (const [error, forApp, forRuntime] of cases) {
      expect(sectionCheckCause(error, "app")).toBe(forApp);
      expect(sectionCheckCause(error, "runtime")).toBe(forRuntime);
    }
  });

  it("gives each section its own causes when the answer names them, else the whole check's", () => {
    const app = "Tag request failed for TANDRELL_KIOSK_APP_TAGS_URL (500 Internal Server Error): http://127.0.0.1:9/app-tags";
    const runtime = "Failed to lock kiosk tag cache";
    const cases: [string, Parameters<typeof sectionCheckError>[0], string | null, string | null][] = [
      ["no answer yet", undefined, null, null],
      ["a found check", { error: null, appError: null, lerobotError: null }, null, null],
      ["only the app's listing failed", { error: app, appError: app, lerobotError: null }, app, null],
      ["only the runtime's failed, with a cause that names no setting", { error: runtime, appError: null, lerobotError: runtime }, null, runtime],
      ["both", { error: `${app} | ${runtime}`, appError: app, lerobotError: runtime }, app, runtime],
      ["an answer that names no section's causes", { error: app }, app, app],
    ];
    for (const [name, answer, forApp, forRuntime] of cases) {
      expect(sectionCheckError(answer, "app"), name).toBe(forApp);
      expect(sectionCheckError(answer, "runtime"), name).toBe(forRuntime);
    }
  });

  it("tells a failed check's cause and a failed update in plain words, their own text kept for the log", () => {
    const checks: [string, string][] = [
      ["Failed to download tags from TANDRELL_KIOSK_APP_TAGS_URL: the server did not answer within 10 s (error sending request for url (http://127.0.0.1:9/app-tags): Operation timed out after 10000 milliseconds with 0 bytes received)", "The update server did not answer. Check the robot's internet connection, then press Check again."],
      ["Failed to download tags from TANDRELL_KIOSK_LEROBOT_TAGS_URL: Connection refused", "The update server could not be reached. Check the robot's internet connection, then press Check again."],
      ["Tag request failed for TANDRELL_KIOSK_APP_TAGS_URL (503 Service Unavailable): http://127.0.0.1:9/tags", "The update server refused to list the versions. Wait a few minutes, then press Check again."],
      ["Invalid tag payload for TANDRELL_KIOSK_APP_TAGS_URL: expected an array", "The update server's list of versions could not be read. Wait a few minutes, then press Check again."],
      ["Kiosk update check failed: task panicked", "The versions could not be checked. Press Check again; if it keeps failing, the robot's log says why."],
    ];
    for (const [cause, plain] of checks) expect(plainCheckCause(cause), cause).toBe(plain);
    const fixture = "git fetch failed: fatal: '/tmp/kiosk-test-1234/remote.git' does not appear to be a git repository\nfatal: Could not read from remote repository.\n\nPlease make sure you have the correct access rights";
    const updates: [string, string, boolean][] = [
      [fixture, "The update could not download its files. Check the robot's internet connection, then press the button to try again.", true],
      ["kiosk setup failed (exit 1)", "The update stopped before it finished. Press the button to try again; the command logs below say what went wrong.", true],
      ["git reset failed: exit code: 128\nThe previous checkout could not be restored: git reset failed", "The update failed and the version before it could not be put back. Keep the robot powered on and press the button to try again.", true],
      ["A kiosk update is already running.", "A kiosk update is already running.", false],
      ["Kiosk update failed.", "Kiosk update failed.", false],
      ["The last update did not finish. The kiosk app was put back on kiosk/1.0.0, the version it had before it.", "The last update did not finish. The kiosk app was put back on kiosk/1.0.0, the version it had before it.", false],
      ["pip: resolver failed in /opt/kiosk/venv/lib", "The update stopped before it finished. Press the button to try again; the command logs below say what went wrong.", true],
    ];
    for (const [error, sentence, logged] of updates) expect(plainUpdateFailure(error), error).toEqual({ sentence, detail: logged ? error : null });
  });

  it("labels versions and commits", () => {
    const cases: [string | null, string | null, string][] = [
      ["pelmor/0.1.20", null, "0.1.20"],
      [" kiosk/1.4.0 ", "abc", "1.4.0"],
      ["", "abcdef123456", "commit abcdef"],
      [null, "  ", "unknown"],
      ["v2.0.0", null, "v2.0.0"],
    ];
    for (const [version, commit, want] of cases) expect(kioskVersionLabel(version, commit)).toBe(want);
  });

  it("climbs through the long setup step and never passes 94", () => {
    const start = 1_000_000_000;
    const run = (step: string, percent: number, elapsedMs: number, action = "app") =>
      shownKioskAppPercent({ running: true, action, step, percent, stepStartedAt: start }, start + elapsedMs);
    expect(run("setup", 20, 600_000)).toBe(50);
    expect(run("setup", 20, 3_000_000)).toBe(94);
    expect(run("setup", 60, 0)).toBe(60);
    expect(run("tag", 22, 3_000_000)).toBe(22);
    expect(run("setup", 50, 600_000, "modules")).toBe(50);
    expect(shownKioskAppPercent({ running: false, action: "app", step: "setup", percent: 40, stepStartedAt: start }, start)).toBe(0);
  });
});
