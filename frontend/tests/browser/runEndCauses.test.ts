// A run's end told with its cause line: live on its own panel, on another page as a notice that names
// its robot (or model) and stays, and on the run's page after coming back. Two robots' ends are
// told apart.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { settle, settleFrames, waitFor, type FakeShell, type Scenario, harnessForFile } from "../support/browser";
import { CONFIG, robotBackend, toast } from "../support/robotFixtures";
import type { KeptRunEnd } from "@/lib/records";

const h = harnessForFile();

const CAUSE = "ConnectionError: robot at 192.168.77.2 stopped answering on port 5556";
// As the back end keeps it: the run's line with its terminal colours.
const KEPT_CAUSE = `\u001b[31mERROR\u001b[0m ${CAUSE}`;
const model = { id: "m1", name: "act-fold", model_path: "/models/act-fold", model_path_relative: "act-fold" };
const dataset = { repoId: "pelmor-studio/tandrell", name: "tandrell", totalEpisodes: 1, totalFrames: 1200, createdAtMs: null };

interface Kind {
  kind: string;
  backEnd: string;
  event: string;
  word: string;
  name: string;
  tab: string | null;
}
const KINDS: Kind[] = [
  { kind: "teleop", backEnd: "teleop", event: "teleop-process-shutdown", word: "Teleop", name: "Teleop", tab: "Teleoperation" },
  { kind: "record", backEnd: "record", event: "record-process-shutdown", word: "Record", name: "Recording", tab: "Record Data" },
  { kind: "replay", backEnd: "replay", event: "replay-process-shutdown", word: "Replay", name: "Replay", tab: "Replay" },
  { kind: "rollout", backEnd: "rollout", event: "rollout-process-shutdown", word: "Rollout", name: "Rollout", tab: "Rollout" },
  { kind: "inference", backEnd: "inference", event: "inference-process-shutdown", word: "Inference", name: "Inference", tab: null },
];

const failedText = (k: Kind) => `${k.name} process failed: ${k.word} process died unexpectedly`;

/** Two robots, every run page's answers, and the back end's kept ends (set by `died`). */
function backend() {
  const ends: Record<string, KeptRunEnd> = {};
  const robots = robotBackend([
    { id: "r1", nickname: "tandrell-050", config: CONFIG },
    { id: "r2", nickname: "tandrell-077", config: { ...CONFIG, remote_ip: "192.168.77.2" } },
  ]);
  const scenario: Scenario = {
    ...robots.scenario,
    discover_replay_datasets: { value: [dataset] },
    get_ai_models_paginated: { value: { data: [model], page: 1, page_size: 20, has_next: false, has_previous: false } },
    get_ai_model_cache_path: { value: "/models" },
    sync_ai_models_from_cache: { value: { added: 0, updated: 0, restored: 0, removed: 0 } },
    get_run_end: (args) => ends[`${args?.kind}:${args?.nickname}`] ?? null,
    dismiss_run_end: (args) => {
      delete ends[`${args?.kind}:${args?.nickname}`];
      return null;
    },
    start_remote_teleop: { value: "started" },
  };
  /** The run of `k` on `nickname` died with exit code 1: the back end keeps the end, then tells it. */
  const died = async (shell: FakeShell, k: Kind, nickname: string, cause = KEPT_CAUSE) => {
    ends[`${k.backEnd}:${nickname}`] = { kind: k.backEnd, nickname, how: "died", exitCode: 1, signal: null, reason: "exited with code 1", cause, message: `${k.word} process died unexpectedly`, at: Date.now() };
    await waitFor(async () => (await shell.listeners(k.event)) > 0, "the shutdown listener");
    await shell.fire(k.event, { exit_code: 1, message: `${k.word} process died unexpectedly`, nickname, reason: "exited with code 1", signal: null });
  };
  const keep = (end: KeptRunEnd) => {
    ends[`${end.kind}:${end.nickname}`] = end;
  };
  return { scenario, died, keep };
}

/** By the side bar to the robot list, and by the first card to its workspace. */
async function backToRobot(page: Page) {
  await page.getByRole("button", { name: "Robots", exact: true }).click();
  await page.waitForURL((u) => u.pathname === "/desktop/robot/" && !u.search);
  await settle(page);
  const manage = page.getByTestId("robot-card").first().getByRole("button", { name: "Manage Robot" });
  await manage.click();
  await page.waitForURL((u) => u.search.includes("id=r1"));
  await settle(page);
}

async function openTab(page: Page, tab: string) {
  await page.getByRole("button", { name: "Back" }).waitFor();
  await page.getByRole("tab", { name: tab, exact: true }).click();
  if (tab === "Rollout") await page.getByText("act-fold", { exact: true }).click();
}

/** Whether the notice holding `inner` runs a close timer (its progress bar's animation). */
const closesByItself = (inner: ReturnType<Page["getByTestId"]>) =>
  inner.evaluate((el) => {
    const bar = el.closest(".Toastify__toast")?.querySelector(".Toastify__progress-bar");
    return !!bar && parseFloat(getComputedStyle(bar).animationDuration) > 0;
  });

const endNotice = (page: Page, robot: string, text: string) => page.getByTestId("end-notice").filter({ hasText: `${robot}: ${text}` });

describe("the cause line of a run's end", () => {
  it.each(KINDS.filter((k) => k.tab))("$kind: live on its own panel, the alert shows the cause line without its colour codes", async (k) => {
    const b = backend();
    const { page, shell } = await h.newPage({ scenario: b.scenario });
    await page.goto(`${h.server.url}/desktop/robot/?id=r1`);
    await openTab(page, k.tab!);
    await b.died(shell, k, "tandrell-050");
    const alert = page.getByTestId("run-end-alert");
    await alert.getByText(failedText(k), { exact: false }).waitFor();
    await alert.getByTestId("run-end-cause").getByText(`ERROR ${CAUSE}`, { exact: true }).waitFor();
    expect(await alert.innerText()).not.toMatch(/\u001b|\[31m/);
    await page.close();
  });

  it.each(KINDS)("$kind: on Models, a notice naming the robot with its cause; back on the robot's page, the alert with the cause", async (k) => {
    const b = backend();
    const { page, shell } = await h.newPage({ scenario: b.scenario });
    await page.goto(`${h.server.url}/desktop/models/`);
    await page.getByRole("heading", { name: "AI Models", exact: true }).waitFor();
    await b.died(shell, k, "tandrell-050");
    const notice = endNotice(page, "tandrell-050", failedText(k));
    await notice.waitFor();
    await notice.getByTestId("end-notice-cause").getByText(`ERROR ${CAUSE}`, { exact: true }).waitFor();
    if (!k.tab) {
      await page.close();
      return;
    }
    // Back by the side bar and the robot's card: the end the frame kept carries the cause.
    await backToRobot(page);
    await openTab(page, k.tab);
    const alert = page.getByTestId("run-end-alert");
    await alert.getByText(failedText(k), { exact: false }).waitFor();
    await alert.getByTestId("run-end-cause").getByText(`ERROR ${CAUSE}`, { exact: true }).waitFor();
    // And from a page opened afresh (the back end's kept end).
    await page.goto(`${h.server.url}/desktop/robot/?id=r1`);
    await openTab(page, k.tab);
    await page.getByTestId("run-end-alert").getByTestId("run-end-cause").getByText(`ERROR ${CAUSE}`, { exact: true }).waitFor();
    await page.close();
  });
});

describe("end notices on other pages", () => {
  it("two robots failing: each notice names its robot, and both stay until dismissed or their robot starts again", async () => {
    const b = backend();
    const { page, shell } = await h.newPage({ scenario: b.scenario });
    await page.goto(`${h.server.url}/desktop/settings/`);
    await b.died(shell, KINDS[0], "tandrell-050");
    await b.died(shell, KINDS[0], "tandrell-077", "OSError: [Errno 19] No such device: /dev/ttyACM1");
    const first = endNotice(page, "tandrell-050", failedText(KINDS[0]));
    const second = endNotice(page, "tandrell-077", failedText(KINDS[0]));
    await first.getByText(CAUSE, { exact: false }).waitFor();
    await second.getByText("OSError: [Errno 19] No such device: /dev/ttyACM1").waitFor();
    // Neither closes by itself: no close timer runs on them.
    for (const n of [first, second]) expect(await closesByItself(n)).toBe(false);
    // Closed by the user: gone.
    await second.click();
    await waitFor(async () => (await second.count()) === 0, "the second notice gone");
    // Its robot starts again: the first goes.
    await backToRobot(page);
    await page.getByRole("button", { name: "Start Control" }).click();
    await waitFor(async () => (await first.count()) === 0, "the first notice gone");
    await page.close();
  });

  it("a model download that fails names its model and stays until the next download starts", async () => {
    const b = backend();
    const { page, shell } = await h.newPage({ scenario: { ...b.scenario, get_ai_model_download_status: { value: { running: false, status: "idle", updatedAtEpochMs: null } } } });
    await page.goto(`${h.server.url}/desktop/settings/`);
    await waitFor(async () => (await shell.listeners("ai-model-download-progress")) > 0, "the frame listening");
    await shell.fire("ai-model-download-progress", { running: false, status: "error", repoId: "org/gone", error: 'Traceback (most recent call last):\n  File "x"\nRuntimeError: 404 Repository Not Found', message: null });
    // The cause in plain words, the exception's own line behind it in the Models page's fold.
    const notice = endNotice(page, "org/gone", "No model called org/gone was found on Hugging Face. Check the repo ID and try again.");
    await notice.waitFor();
    expect(await closesByItself(notice)).toBe(false);
    await shell.fire("ai-model-download-progress", { running: true, status: "starting", repoId: "org/gone" });
    await waitFor(async () => (await notice.count()) === 0, "the notice gone");
    expect(await toast(page, "Traceback").count()).toBe(0);
    await page.close();
  });

  it("a download tried again while its closed failure notice still slides away tells its failure again", async () => {
    const b = backend();
    const { page, shell } = await h.newPage({ scenario: { ...b.scenario, get_ai_model_download_status: { value: { running: false, status: "idle", updatedAtEpochMs: null } } } });
    await page.goto(`${h.server.url}/desktop/settings/`);
    await waitFor(async () => (await shell.listeners("ai-model-download-progress")) > 0, "the frame listening");
    const offline = 'Traceback (most recent call last):\n  File "x"\nhuggingface_hub.errors.LocalEntryNotFoundError: An error happened while trying to locate the files on the Hub and we cannot find the appropriate snapshot folder for the specified revision on the local disk. Please check your internet connection and try again.';
    const failed = { running: false, status: "error", repoId: "org/act", error: offline, message: null };
    await shell.fire("ai-model-download-progress", failed);
    const notice = endNotice(page, "org/act", "Hugging Face could not be reached. Check the internet connection, then try again.");
    await notice.waitFor();
    // Closed by the user, and in the same moment the retry starts and fails: the closed notice is
    // still sliding away when the new end is told.
    await notice.evaluate((el, end) => {
      el.closest(".Toastify__toast")?.setAttribute("data-closed", "");
      (el as HTMLElement).click();
      const ipc = (window as unknown as { __PELMOR_IPC__: { __deliver(e: string, p: unknown): void } }).__PELMOR_IPC__;
      ipc.__deliver("ai-model-download-progress", { running: true, status: "starting", repoId: "org/act" });
      ipc.__deliver("ai-model-download-progress", end);
    }, failed);
    await waitFor(async () => (await page.locator(".Toastify__toast[data-closed]").count()) === 0, "the closed notice gone");
    await settleFrames(page);
    expect(await notice.count()).toBe(1);
    expect(await toast(page, "LocalEntryNotFoundError").count()).toBe(0);
    await page.close();
  });
});

describe("a calibration's end", () => {
  it("live and on a page opened afterwards, the alert shows the tool's line", async () => {
    const b = backend();
    const line = "Calibration command failed: SerialException: could not open port /dev/ttyACM0";
    const { page } = await h.newPage({
      scenario: {
        ...b.scenario,
        get_log_tail_all: { value: [] },
        desktop_auto_calibrate_teleoperator: () => {
          b.keep({ kind: "calibration", nickname: "tandrell-050", how: "died", exitCode: 1, signal: null, reason: "exited with code 1", cause: `\u001b[31m${line}\u001b[0m`, message: line, at: Date.now() });
          return Promise.reject(line);
        },
      },
    });
    const open = async () => {
      await openTab(page, "Setup");
      await page.getByRole("button", { name: /^Calibration/ }).click();
    };
    await page.goto(`${h.server.url}/desktop/robot/?id=r1`);
    await open();
    await page.getByRole("button", { name: "Calibrate Teleoperator" }).click();
    const alert = page.getByTestId("run-end-alert").filter({ hasText: "Calibration error. See logs for details." });
    await alert.getByTestId("run-end-cause").getByText(line, { exact: true }).waitFor();
    await page.goto(`${h.server.url}/desktop/settings/`);
    await page.getByRole("heading", { name: "Settings", exact: true }).waitFor();
    await page.goto(`${h.server.url}/desktop/robot/?id=r1`);
    await open();
    await alert.getByTestId("run-end-cause").getByText(line, { exact: true }).waitFor();
    await page.close();
  });
});
