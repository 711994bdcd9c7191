import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { CommandError, startHarness, type Harness } from "../support/browser";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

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
