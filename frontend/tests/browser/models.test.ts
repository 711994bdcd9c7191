import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { CommandError, waitFor, type Scenario, type Harness, harnessForFile } from "../support/browser";

const h = harnessForFile();

const CACHE = "/home/u/.cache/huggingface/lerobot/ai_models";
const notice = (page: Page, text: string) => page.locator(".Toastify__toast", { hasText: text }).first().waitFor();
const card = (page: Page, name: string) => page.locator("[data-testid=model-card] > p.font-semibold", { hasText: new RegExp(`^${name}$`) });
const model = (id: string, name: string, rel: string | null) => ({ id, name, model_path: `${CACHE}/${rel ?? name}`, model_path_relative: rel });

function status(over: Record<string, unknown>) {
  return {
    running: false,
    repoId: null,
    modelName: null,
    status: "idle",
    progress: null,
    downloadedBytes: null,
    totalBytes: null,
    speedBps: null,
    stallSeconds: 0,
    currentFile: null,
    currentFileBytes: null,
    currentFileTotalBytes: null,
    message: null,
    error: null,
    cancelRequested: false,
    updatedAtEpochMs: 1,
    ...over,
  };
}

/** An installed runtime, a model table and a download status the test moves. */
function backend(models: ReturnType<typeof model>[] = []) {
  let rows = [...models];
  let st = status({});
  const scenario: Scenario = {
    setup_check: { value: { installed: true, missing: [] } },
    setup_desktop_extras_check: { value: { installed: true, missing: [] } },
    get_lerobot_pelmor_dir: { value: "/home/u/app/modules/lerobot-pelmor" },
    get_ai_model_cache_path: { value: CACHE },
    get_ai_models_paginated: (args) => {
      const p = (args?.pagination ?? {}) as { page: number; page_size: number };
      const start = (p.page - 1) * p.page_size;
      return { data: rows.slice(start, start + p.page_size), total: rows.length, page: p.page, page_size: p.page_size, total_pages: Math.ceil(rows.length / p.page_size), has_next: start + p.page_size < rows.length, has_previous: p.page > 1 };
    },
    sync_ai_models_from_cache: { value: { added: 0, updated: 0, restored: 0, removed: 0 } },
    get_ai_model_download_status: () => st,
    "plugin:opener|open_path": { value: null },
    get_owned_robots: { value: [] },
  };
  return {
    scenario,
    setRows: (r: ReturnType<typeof model>[]) => {
      rows = r;
    },
    setStatus: (over: Record<string, unknown>) => {
      st = status({ ...over, updatedAtEpochMs: (st.updatedAtEpochMs as number) + 1 });
    },
  };
}

async function openModels(scenario: Scenario) {
  const { page, shell } = await h.newPage({ scenario });
  await page.goto(`${h.server.url}/desktop/models/`);
  await page.getByRole("heading", { name: "AI Models", exact: true }).waitFor();
  return { page, shell };
}

describe("models page", () => {
  it("lists the cache's models, refreshes by syncing, and opens the cache folder", async () => {
    const b = backend([model("m1", "act", "act"), model("m2", "diffusion", null)]);
    const { page, shell } = await openModels(b.scenario);
    await page.getByText("Your AI Models").waitFor();
    await page.getByText("Synced from your local cache directory.").waitFor();
    await card(page, "act").waitFor();
    expect(await page.getByTestId("model-card").count()).toBe(2);
    await card(page, "diffusion").waitFor();
    // No relative path: the path below the cache folder.
    expect(await page.getByTestId("model-card").nth(1).textContent()).toContain("Path: diffusion");
    expect(shell.callsOf("get_ai_models_paginated")[0].args).toEqual({ pagination: { page: 1, page_size: 18 } });
    expect(await page.getByTestId("ai-runtime-card").count()).toBe(0); // installed: only the content

    b.setRows([model("m3", "pi0", "group/pi0")]);
    await page.getByRole("button", { name: "Refresh" }).click();
    await page.getByText("group/pi0").waitFor();
    expect(shell.callsOf("sync_ai_models_from_cache").length).toBe(1);

    await page.getByRole("button", { name: "Open cache" }).click();
    await waitFor(() => shell.callsOf("plugin:opener|open_path").length === 1, "the opener call");
    expect(shell.callsOf("plugin:opener|open_path")[0].args).toEqual({ path: CACHE });
    await page.close();
  });

  it("shows the empty text, and a failed load as an error with its cause", async () => {
    const b = backend([]);
    const { page, shell } = await openModels(b.scenario);
    await page.getByText("No AI models found. Click refresh to sync from your cache directory.").waitFor();
    shell.set("get_ai_models_paginated", () => {
      throw new CommandError("Query Error: disk I/O error");
    });
    shell.set("sync_ai_models_from_cache", () => {
      throw new CommandError("Custom Error: Could not determine home directory");
    });
    await page.getByRole("button", { name: "Refresh" }).click();
    await notice(page, "Failed to sync AI models: Custom Error: Could not determine home directory");
    await page.close();

    const failing = backend([]);
    failing.scenario.get_ai_models_paginated = () => {
      throw new CommandError("Query Error: disk I/O error");
    };
    const second = await openModels(failing.scenario);
    await second.page.getByText("Failed to load AI models: Query Error: disk I/O error").waitFor();
    expect(await second.page.getByText("No AI models found.").count()).toBe(0);
    await second.page.close();
  });

  it("downloads a model with a moving progress bar, then reloads the list", async () => {
    const b = backend([]);
    b.scenario.download_ai_model_from_huggingface = () => {
      b.setStatus({ running: true, status: "starting", repoId: "org/act", progress: 0, message: "Preparing Hugging Face download" });
      return "Model download started";
    };
    const { page, shell } = await openModels(b.scenario);
    await page.getByTestId("download-model-button").click();
    await page.getByText("Download AI Models").waitFor();
    const input = page.getByPlaceholder("Enter Hugging Face repo URL or repo ID (org/model)");
    // The whole placeholder fits in the field.
    const cut = await input.evaluate((el: HTMLInputElement) => {
      const css = getComputedStyle(el);
      const ctx = document.createElement("canvas").getContext("2d")!;
      ctx.font = `${css.fontWeight} ${css.fontSize} ${css.fontFamily}`;
      const room = el.clientWidth - parseFloat(css.paddingLeft) - parseFloat(css.paddingRight);
      return ctx.measureText(el.placeholder).width > room;
    });
    expect(cut).toBe(false);

    await input.fill("https://github.com/org/act");
    await page.getByRole("button", { name: "Download", exact: true }).click();
    await page.getByText("Enter a valid Hugging Face repo URL or repo ID (org/model).").waitFor();
    expect(shell.callsOf("download_ai_model_from_huggingface").length).toBe(0);

    await input.fill("https://huggingface.co/org/act.git/tree/main");
    await page.getByRole("button", { name: "Download", exact: true }).click();
    await waitFor(() => shell.callsOf("download_ai_model_from_huggingface").length === 1, "the download call");
    expect(shell.callsOf("download_ai_model_from_huggingface")[0].args).toEqual({ repoId: "org/act" });
    await page.getByText("Preparing download: org/act").waitFor();
    expect(await input.isDisabled()).toBe(true);
    // An accepted start keeps the repo in the field: a download that fails is tried again as it is.
    expect(await input.inputValue()).toBe("https://huggingface.co/org/act.git/tree/main");
    await page.getByText("You can close this window; the download will continue.").waitFor();

    await page.getByText("Preparing Hugging Face download").waitFor();

    // The start's message is still in the record while bytes move: it is not shown then.
    b.setStatus({ running: true, status: "downloading", repoId: "org/act", progress: 40, downloadedBytes: 40 * 1024 * 1024, totalBytes: 100 * 1024 * 1024, speedBps: 2 * 1024 * 1024, currentFile: "model.safetensors", currentFileBytes: 40 * 1024 * 1024, currentFileTotalBytes: 100 * 1024 * 1024, message: "Preparing Hugging Face download" });
    await page.getByText("Downloading from Hugging Face: org/act").waitFor();
    await page.getByText("Transferred 40.0 MiB / 100 MiB at 2.00 MiB/s").waitFor();
    await page.getByText("Current file: model.safetensors 40.0 MiB / 100 MiB").waitFor();
    expect(await page.getByText("Preparing Hugging Face download").count()).toBe(0);
    // A figure and its unit stay on one line, however narrow the dialog.
    await page.setViewportSize({ width: 420, height: 800 });
    b.setStatus({ running: true, status: "downloading", repoId: "org/act", progress: 40, downloadedBytes: 120_000_000, totalBytes: 300_000_000, currentFile: `${"shard-".repeat(12)}model.safetensors`, currentFileBytes: 120_000_000, currentFileTotalBytes: 300_000_000 });
    await page.getByText("Transferred 114 MiB / 286 MiB").waitFor();
    const split = await page.getByTestId("download-status").evaluate((root) => {
      const broken: string[] = [];
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const text = node.textContent ?? "";
        for (const m of text.matchAll(/[\d.]+\u00a0(?:B|KiB|MiB|GiB|TiB)/g)) {
          const range = document.createRange();
          range.setStart(node, m.index);
          range.setEnd(node, m.index + m[0].length);
          const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
          if (lines.size > 1) broken.push(m[0]);
        }
      }
      return broken;
    });
    expect(split).toEqual([]);
    await page.setViewportSize({ width: 1280, height: 800 });
    await waitFor(async () => (await page.getByTestId("download-bar").getAttribute("style"))?.includes("width: 40%"), "the bar at 40%");
    await waitFor(async () => (await page.getByTestId("download-model-button").textContent()) === "40%", "the button percent");

    b.setStatus({ running: true, status: "stalled", repoId: "org/act", progress: 40, stallSeconds: 125, downloadedBytes: 1, totalBytes: 2 });
    await page.getByText("No byte progress for 2m 5s. The backend is still retrying.").waitFor();

    const listCalls = shell.callsOf("get_ai_models_paginated").length;
    b.setRows([model("m1", "act", "act")]);
    b.setStatus({ running: false, status: "completed", repoId: "org/act", progress: 100, message: "Model download complete" });
    await page.getByText("Download complete: org/act").waitFor();
    await page.getByText("Model download complete").waitFor();
    await waitFor(async () => (await input.inputValue()) === "", "the field emptied by the completed download");
    await waitFor(() => shell.callsOf("get_ai_models_paginated").length > listCalls, "the list reload");
    await page.keyboard.press("Escape");
    await card(page, "act").waitFor();
    await page.close();
  });

  it("tells a download cut short before this start and resumes it in the same folder", async () => {
    const b = backend([]);
    const cut = "Model download of org/big was cut short. Partial files were kept so it can resume.";
    b.setStatus({ status: "interrupted", repoId: "org/big", modelName: "v2", message: cut });
    b.scenario.download_ai_model_from_huggingface = () => {
      b.setStatus({ running: true, status: "starting", repoId: "org/big", modelName: "v2", progress: 0, message: "Preparing Hugging Face download" });
      return "Model download started";
    };
    const { page, shell } = await openModels(b.scenario);
    const told = page.getByTestId("download-cut-short");
    await told.getByText("Download cut short: org/big").waitFor();
    await told.getByText(cut).waitFor();
    // The dialog says the same.
    await page.getByTestId("download-model-button").click();
    await page.getByTestId("download-status").getByText("Download cut short: org/big").waitFor();
    await page.getByTestId("download-status").getByText(cut).waitFor();
    await page.getByRole("button", { name: "Close" }).click();

    await told.getByRole("button", { name: "Resume download" }).click();
    await waitFor(() => shell.callsOf("download_ai_model_from_huggingface").length === 1, "the resume call");
    expect(shell.callsOf("download_ai_model_from_huggingface")[0].args).toEqual({ repoId: "org/big", modelName: "v2" });
    await waitFor(async () => (await page.getByTestId("download-cut-short").count()) === 0, "the notice to go");
    await page.close();
  });

  it("cancels a running download and shows refused starts and cancels with their text", async () => {
    const b = backend([]);
    b.setStatus({ running: true, status: "downloading", repoId: "org/big", progress: 10 });
    b.scenario.cancel_ai_model_download = () => {
      b.setStatus({ running: true, status: "cancelling", repoId: "org/big", progress: 10, cancelRequested: true, message: "Cancelling model download" });
      return null;
    };
    const { page, shell } = await openModels(b.scenario);
    await page.getByTestId("download-model-button").click();
    const cancelAt = (await page.getByRole("button", { name: "Cancel", exact: true }).boundingBox())!;
    await page.getByRole("button", { name: "Cancel", exact: true }).click();
    await waitFor(() => shell.callsOf("cancel_ai_model_download").length === 1, "the cancel call");
    await page.getByText("Cancelling download: org/big").waitFor();
    await waitFor(async () => page.getByRole("button", { name: "Cancelling..." }).isDisabled(), "the disabled cancel");
    expect(await page.getByText("You can close this window; the download will continue.").count()).toBe(0);

    b.setStatus({ running: false, status: "cancelled", repoId: "org/big", progress: 10, cancelRequested: true, message: "Model download cancelled. Partial files were kept so it can resume later." });
    await page.getByText("Download cancelled: org/big").waitFor();
    // What now shows where Cancel was is not Download: a second click aimed at Cancel starts nothing.
    const under = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest("button")?.textContent ?? null, [cancelAt.x + cancelAt.width / 2, cancelAt.y + cancelAt.height / 2]);
    expect(under).not.toBe("Download");
    await page.getByText("Model download cancelled. Partial files were kept so it can resume later.").waitFor();

    shell.set("download_ai_model_from_huggingface", () => {
      throw new CommandError("A model download is already running for org/other.");
    });
    await page.getByPlaceholder("Enter Hugging Face repo URL or repo ID (org/model)").fill("org/big");
    await page.getByRole("button", { name: "Download", exact: true }).click();
    await page.getByText("A model download is already running for org/other.").waitFor();

    // A download that ends while the page is idle ends with its progress event, as the back end sends it.
    b.setStatus({ running: false, status: "error", repoId: "org/big", progress: 10, message: "Traceback: boom", error: "Traceback: boom" });
    await shell.fire("ai-model-download-progress", { status: "error", repoId: "org/big" });
    await page.getByText("Download failed: org/big").waitFor();
    await waitFor(async () => (await page.getByTestId("download-bar").getAttribute("class"))?.includes("bg-red-500"), "the red bar");
    // The repo stays in the field to be tried again.
    expect(await page.getByPlaceholder("Enter Hugging Face repo URL or repo ID (org/model)").inputValue()).toBe("org/big");
    await page.close();
  });

  it("a failed download says what went wrong in plain words first, shows no progress it never made, and folds the traceback", async () => {
    const b = backend([]);
    b.setStatus({ running: true, status: "downloading", repoId: "org/gone", progress: 0 });
    const { page, shell } = await openModels(b.scenario);
    await page.getByTestId("download-model-button").click();
    const trace = ["Traceback (most recent call last):", '  File "/rt/lerobot/download.py", line 88, in <module>', "    snapshot_download(repo_id)", '  File "/rt/hub.py", line 12, in snapshot_download', "    raise RuntimeError(text)"].join("\n");
    const useful = "RuntimeError: 404 Client Error. Repository Not Found for url: https://huggingface.co/api/models/org/gone";
    b.setStatus({ running: false, status: "error", repoId: "org/gone", progress: 0, message: `${trace}\n${useful}`, error: `${trace}\n${useful}` });
    await shell.fire("ai-model-download-progress", { status: "error", repoId: "org/gone" });
    const plain = "No model called org/gone was found on Hugging Face. Check the repo ID and try again.";
    await page.getByTestId("download-failure-sentence").getByText(plain, { exact: true }).waitFor();
    // Nothing came, so no "0%" and no "0 B / 0 B": the cause is the news.
    const block = page.getByTestId("download-status");
    expect(await block.getByTestId("download-percent").count()).toBe(0);
    expect(await block.getByRole("progressbar").count()).toBe(0);
    expect(await block.innerText()).not.toContain("Transferred");
    const failure = page.getByTestId("folded-failure");
    await failure.getByText(useful, { exact: true }).waitFor();
    // The traceback is one click away, not in the way.
    expect(await failure.getByText("Traceback (most recent call last):", { exact: false }).isVisible()).toBe(false);
    await failure.getByText("Show full output").click();
    await failure.getByText("Traceback (most recent call last):", { exact: false }).waitFor({ state: "visible" });
    const told = page.locator(".Toastify__toast", { hasText: plain }).first();
    await told.waitFor();
    expect(await told.innerText()).not.toContain("Traceback");
    expect(await told.innerText()).not.toContain("RuntimeError");
    await page.close();
  });

  it("offers the installation while the runtime is missing", async () => {
    const b = backend([]);
    b.scenario.setup_check = { value: { installed: false, missing: ["modules/lerobot-pelmor"] } };
    b.scenario.setup_desktop_extras_check = { value: { installed: false, missing: ["modules/lerobot-pelmor/.venv"] } };
    const { page } = await openModels(b.scenario);
    await page.getByText("The robot runtime and AI modules need to be installed. Both will be set up together.").waitFor();
    await page.getByRole("button", { name: "Install AI runtime" }).waitFor();
    await page.getByRole("button", { name: "Open settings" }).waitFor();
    expect(await page.getByText("Your AI Models").count()).toBe(0);
    expect(await page.getByRole("button", { name: "Open modules" }).count()).toBe(0);
    await page.close();
  });

  it("runs a chosen model on a chosen robot", async () => {
    const b = backend([model("m1", "act", "act")]);
    b.scenario.get_owned_robots = { value: [{ owned_robot: { id: "r1", nickname: "tandrell-050", robot_id: "t1" }, robot: { id: "t1", name: "Tandrell", robot_type: "tandrell" } }] };
    b.scenario.read_remote_config = { value: { remote_ip: "192.168.1.50", remote_port: "22", left_arm_port: "", right_arm_port: "", keyboard: "tandrell_keyboard", fps: 30, display_data: false, record_rollout_data: true } };
    const { page } = await openModels(b.scenario);
    await card(page, "act").click();
    await page.getByText("Select a robot to run: act").waitFor();
    await page.getByRole("button", { name: /@tandrell-050/ }).click();
    await page.getByText("Robot IP: 192.168.1.50").waitFor();
    await page.getByRole("button", { name: "Start Rollout" }).waitFor();
    await page.getByTestId("run-model").getByRole("button", { name: "Clear" }).first().click();
    expect(await page.getByText("Select a robot to run: act").count()).toBe(0);
    await page.close();
  });

  it("pre-renders the heading and the card checking the runtime", async () => {
    const { page } = await h.newPage({ inShell: false });
    await page.route("**/*.js", (route) => route.abort());
    await page.goto(`${h.server.url}/desktop/models/`);
    await page.getByText("Browse and run AI models.").waitFor();
    await page.getByText("Checking the AI runtime...").waitFor();
    await page.close();
  });
});
