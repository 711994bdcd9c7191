// Three robots' runs end while the user is elsewhere on the desktop: their notices stack in the side
// bar's free middle, where they cover no control of any page (on AI Models "Open cache", "Download
// Model" and "Refresh" stay free to click), and a robot's earlier end notices go when it starts a run
// of any kind.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { waitFor, harnessForFile, type FakeShell, type Scenario } from "../support/browser";
import { holdNotices } from "../support/notices";
import { desktopRobots, NO_MODELS, toast } from "../support/robotFixtures";

const h = harnessForFile();

const ROBOTS = [
  { id: "r1", nickname: "tandrell-001" },
  { id: "r2", nickname: "tandrell-002" },
  { id: "r3", nickname: "tandrell-003" },
  { id: "r9", nickname: "tandrell-009" },
];
const ENDS = [
  ["teleop-process-shutdown", "tandrell-001", "Teleop", "tandrell-001: Teleop process failed: Teleop process died unexpectedly (ended by signal 9 (SIGKILL))"],
  ["record-process-shutdown", "tandrell-002", "Recording", "tandrell-002: Recording process failed: Recording process died unexpectedly (ended by signal 9 (SIGKILL))"],
  ["replay-process-shutdown", "tandrell-003", "Replay", "tandrell-003: Replay process failed: Replay process died unexpectedly (ended by signal 9 (SIGKILL))"],
] as const;

function scenario(): Scenario {
  const backend = desktopRobots(ROBOTS);
  return {
    ...backend.scenario,
    get_ai_models_paginated: { value: NO_MODELS },
    sync_ai_models_from_cache: { value: { added: 0, updated: 0, restored: 0, removed: 0 } },
    get_log_dir: { value: "/tmp/logs" },
    get_log_tail_all: { value: ["2026-12-15 10:00:00.000 [app] ready"] },
    start_remote_teleop: { value: "started" },
  };
}

async function tellEnds(page: Page, shell: FakeShell, ends: readonly (readonly [string, string, string, string])[]) {
  for (const [event] of ends) await waitFor(async () => (await shell.listeners(event)) > 0, `the ${event} listener`);
  for (const [event, nickname, word] of ends) {
    await shell.fire(event, { exit_code: null, message: `${word} process died unexpectedly`, nickname, reason: "ended by signal 9 (SIGKILL)", signal: 9 });
  }
  for (const [, , , text] of ends) await toast(page, text).waitFor();
  // Slid in and still.
  await waitFor(() => page.evaluate(() => [...document.querySelectorAll(".Toastify__toast")].every((t) => t.getAnimations().every((a) => a.playState === "finished"))), "the notices in place");
}

type Box = { x: number; y: number; width: number; height: number };
const overlaps = (a: Box, b: Box) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

/** Every control of the page on screen, outside the notices, with its box. */
function controls(page: Page): Promise<(Box & { what: string })[]> {
  return page.evaluate(() =>
    [...document.querySelectorAll<HTMLElement>("button, a[href], input, select, textarea, [role=tab], [role=switch], [role=button]")]
      .filter((el) => !el.closest(".Toastify"))
      .map((el) => ({ el, r: el.getBoundingClientRect() }))
      .filter(({ r }) => r.width > 0 && r.height > 0 && r.bottom > 0 && r.right > 0 && r.top < innerHeight && r.left < innerWidth)
      .map(({ el, r }) => ({ what: `${el.tagName.toLowerCase()} "${(el.getAttribute("aria-label") || el.textContent || "").trim().slice(0, 40)}"`, x: r.x, y: r.y, width: r.width, height: r.height })),
  );
}

const noticeBoxes = (page: Page) => page.locator(".Toastify__toast").evaluateAll((all) => all.map((t) => t.getBoundingClientRect().toJSON() as Box));

const PAGES: { name: string; path: string; ready: (page: Page) => Promise<unknown>; named?: string[] }[] = [
  { name: "Home", path: "/desktop/", ready: (p) => p.getByRole("heading", { name: "Welcome back!" }).waitFor() },
  { name: "Robots", path: "/desktop/robot/", ready: (p) => p.getByRole("heading", { name: "Robots", exact: true }).waitFor() },
  { name: "a robot's workspace", path: "/desktop/robot/?id=r9", ready: (p) => p.getByRole("button", { name: "Back" }).waitFor() },
  { name: "AI Models", path: "/desktop/models/", ready: (p) => p.getByRole("heading", { name: "Your AI Models" }).waitFor(), named: ["Open cache", "Download Model", "Refresh"] },
  { name: "Settings", path: "/desktop/settings/", ready: (p) => p.getByRole("heading", { name: "Settings", exact: true }).waitFor() },
  { name: "Logs", path: "/desktop/settings/logs/", ready: (p) => p.getByText("[app] ready").waitFor() },
  { name: "Account", path: "/desktop/account/", ready: (p) => p.locator("h1").first().waitFor() },
  { name: "Developer settings", path: "/desktop/settings/developer/", ready: (p) => p.getByRole("heading", { name: "Runtime download checks" }).waitFor() },
];

describe("the notice stack on every desktop page", () => {
  for (const size of [
    { width: 1280, height: 800 },
    { width: 1920, height: 1080 },
  ]) {
    it.each(PAGES.map((p) => [p.name, p] as const))(`${size.width}×${size.height}: three robots' ends on %s cover no control`, async (_name, route) => {
      const { page, shell } = await h.newPage({ scenario: scenario() });
      await page.setViewportSize(size);
      await page.goto(`${h.server.url}${route.path}`);
      await route.ready(page);
      await holdNotices(page);
      await tellEnds(page, shell, ENDS);
      const notices = await noticeBoxes(page);
      expect(notices).toHaveLength(3);
      const covered = (await controls(page)).filter((c) => notices.some((n) => overlaps(c, n))).map((c) => c.what);
      expect(covered, "controls under a notice").toEqual([]);
      const slot = (await page.getByTestId("desktop-notice-slot").boundingBox())!;
      for (const n of notices) expect(n.x >= slot.x - 1 && n.x + n.width <= slot.x + slot.width + 1, "a notice inside the side bar's free middle").toBe(true);
      // A touch aimed at each named control reaches it, with every notice still up.
      for (const name of route.named ?? []) await page.getByRole("button", { name, exact: true }).click({ trial: true, timeout: 2_000 });
      await page.close();
    });
  }
});

const MORE_ENDS = [
  ["rollout-process-shutdown", "tandrell-009", "Rollout", "tandrell-009: Rollout process failed: Rollout process died unexpectedly (ended by signal 9 (SIGKILL))"],
  ["teleop-process-shutdown", "tandrell-009", "Teleop", "tandrell-009: Teleop process failed: Teleop process died unexpectedly (ended by signal 9 (SIGKILL))"],
] as const;

// Shared with the window test, which reads the same file.
const STACK_LAYOUT = readFileSync(resolve(import.meta.dirname, "../support/noticeStackLayout.js"), "utf8");
const stackLayout = (page: Page) => page.evaluate(STACK_LAYOUT);

/** Where the stack is scrolled, how far it goes, and which notices' name lines (their first line) it shows whole, by their text. */
const stackView = (page: Page) =>
  page.evaluate(() => {
    const stack = document.querySelector(".pelmor-desktop-notices")!;
    const room = stack.getBoundingClientRect();
    const shown = [...stack.querySelectorAll(".Toastify__toast")]
      .filter((t) => {
        const range = document.createRange();
        range.selectNodeContents(t.querySelector(".pelmor-toast-text")!);
        const line = range.getClientRects()[0];
        return !!line && line.top >= room.top - 0.5 && line.bottom <= room.bottom + 0.5;
      })
      .map((t) => (t.querySelector(".pelmor-toast-text")!.textContent ?? "").trim());
    return { top: stack.scrollTop, end: stack.scrollHeight - stack.clientHeight, shown };
  });

/** The wheel turned over the stack's middle by `dy` until the stack stops moving; every name seen whole on the way. */
async function wheelThrough(page: Page, dy: number): Promise<Set<string>> {
  const room = (await page.locator(".pelmor-desktop-notices").boundingBox())!;
  await page.mouse.move(room.x + room.width / 2, room.y + room.height / 2);
  const seen = new Set((await stackView(page)).shown);
  for (let turns = 0; turns < 60; turns++) {
    const before = await stackView(page);
    if (dy > 0 ? before.top >= before.end - 1 : before.top <= 0) break;
    await page.mouse.wheel(0, dy);
    await waitFor(async () => (await stackView(page)).top !== before.top, "the stack moved by the wheel");
    for (const name of (await stackView(page)).shown) seen.add(name);
  }
  return seen;
}

const settled = (page: Page, count: number) =>
  waitFor(
    () => page.evaluate((n) => {
      const all = [...document.querySelectorAll(".Toastify__toast")];
      return all.length === n && all.every((t) => t.getAnimations().every((a) => a.playState === "finished"));
    }, count),
    `${count} notices in place`,
  );

describe("a stack taller than its room", () => {
  for (const size of [
    { width: 1280, height: 800 },
    { width: 1920, height: 1080 },
  ])
    it.each([3, 5])(`${size.width}×${size.height}: %i robots' ends with their causes are each shown whole, none over another; the wheel brings every name into view, and a close keeps the place`, async (count) => {
      // Each end with the line of its run that said why, as the back end keeps it.
      const cause = "serial.serialutil.SerialException: could not open port /dev/ttyACM0: [Errno 2] No such file or directory";
      const { page, shell } = await h.newPage({
        scenario: {
          ...scenario(),
          get_run_end: (args) => ({ kind: args?.kind, nickname: args?.nickname, how: "signal", exitCode: null, signal: 9, reason: "ended by signal 9 (SIGKILL)", cause, message: "", at: Date.now() }),
        },
      });
      await page.setViewportSize(size);
      await page.goto(`${h.server.url}/desktop/models/`);
      await page.getByRole("heading", { name: "Your AI Models" }).waitFor();
      await holdNotices(page);
      const ends = [...ENDS, ...MORE_ENDS].slice(0, count);
      await tellEnds(page, shell, ends);
      await waitFor(async () => (await page.locator(".Toastify__toast [data-testid=end-notice-cause]").count()) === count, "the causes in the notices");
      expect(await noticeBoxes(page)).toHaveLength(count);
      expect(await stackLayout(page)).toEqual({ count, cut: [], meeting: [], reachable: true });
      const names = ends.map(([, , , text]) => text);
      const view = await stackView(page);
      if (view.end <= 0) {
        expect(new Set(view.shown)).toEqual(new Set(names));
      } else {
        // Down to the end and back: each name line shows whole on the way.
        const seen = await wheelThrough(page, 120);
        for (const name of await wheelThrough(page, -120)) seen.add(name);
        expect(seen).toEqual(new Set(names));
        expect((await stackView(page)).top).toBe(0);
      }
      // The top notice closed by the pointer: the stack stays at its top, the next one's name in view.
      const top = (await stackView(page)).shown[0];
      const close = (await page.locator(".Toastify__toast").first().getByRole("button", { name: "close" }).boundingBox())!;
      await page.mouse.click(close.x + close.width / 2, close.y + close.height / 2);
      await settled(page, count - 1);
      const after = await stackView(page);
      expect(after.top).toBe(0);
      expect(after.shown[0]).not.toBe(top);
      expect(after.shown.length).toBeGreaterThan(0);
      await page.close();
    });
});

describe("a robot that starts again", () => {
  it("withdraws its earlier end notices of every kind; another robot's stay", async () => {
    const { page, shell } = await h.newPage({ scenario: scenario() });
    await page.goto(`${h.server.url}/desktop/robot/?id=r1`);
    await page.getByRole("button", { name: "Back" }).waitFor();
    await holdNotices(page);
    // tandrell-001's recording and replay ended while its teleoperation tab showed; tandrell-002's replay too.
    await tellEnds(page, shell, [
      ["record-process-shutdown", "tandrell-001", "Recording", "tandrell-001: Recording process failed: Recording process died unexpectedly (ended by signal 9 (SIGKILL))"],
      ["replay-process-shutdown", "tandrell-001", "Replay", "tandrell-001: Replay process failed: Replay process died unexpectedly (ended by signal 9 (SIGKILL))"],
      ["replay-process-shutdown", "tandrell-002", "Replay", "tandrell-002: Replay process failed: Replay process died unexpectedly (ended by signal 9 (SIGKILL))"],
    ]);
    await page.getByRole("button", { name: "Start Control", exact: true }).click();
    await waitFor(() => shell.callsOf("start_remote_teleop").length === 1, "the teleop start");
    await waitFor(async () => (await page.locator('.Toastify__toast [data-subject^="tandrell-001:"]').count()) === 0, "tandrell-001's end notices withdrawn");
    expect(await page.locator('.Toastify__toast [data-subject^="tandrell-002:"]').count()).toBe(1);
    await page.close();
  });
});
