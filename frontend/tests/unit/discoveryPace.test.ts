import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type Step =
  | { answer: "same" | "changed" }
  | { wait: number }
  | { key: true }
  | { wheel: true }
  | { pointerAt: [number, number] }
  | { visible: boolean };

let visibility: DocumentVisibilityState = "visible";

beforeEach(() => {
  vi.resetModules();
  vi.useFakeTimers({ toFake: ["Date"], now: new Date("2026-03-01T12:00:00Z") });
  visibility = "visible";
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => visibility });
});
afterEach(() => {
  vi.useRealTimers();
});

// Each case starts from a fresh page load: the pace keeps its state for the page's life.
async function run(steps: Step[]) {
  const pace = await import("@/lib/discoveryPace");
  const rescan = vi.fn();
  pace.setDiscoveryRescan(rescan);
  const { result } = renderHook(() => pace.useDiscoveryInterval());
  for (const step of steps)
    act(() => {
      if ("answer" in step) pace.noteDiscoveryAnswer(step.answer === "same");
      else if ("wait" in step) vi.setSystemTime(Date.now() + step.wait);
      else if ("key" in step) window.dispatchEvent(new KeyboardEvent("keydown"));
      else if ("wheel" in step) window.dispatchEvent(new WheelEvent("wheel", { deltaY: 1 }));
      else if ("pointerAt" in step) window.dispatchEvent(new MouseEvent("pointermove", { screenX: step.pointerAt[0], screenY: step.pointerAt[1] }));
      else {
        visibility = step.visible ? "visible" : "hidden";
        document.dispatchEvent(new Event("visibilitychange"));
      }
    });
  return { interval: result.current, rescans: rescan.mock.calls.length };
}

describe("LAN scan pace", () => {
  it.each<[string, Step[], number | false, number]>([
    ["a fresh page scans every 10 s", [], 10_000, 0],
    ["an unchanged answer with nobody at the window slows to 2 minutes", [{ answer: "same" }], 120_000, 0],
    ["a changed answer keeps 10 s", [{ answer: "changed" }], 10_000, 0],
    ["an unchanged answer after an idle stretch goes back to 10 s once one changes", [{ answer: "same" }, { answer: "changed" }], 10_000, 0],
    ["an unchanged answer within 10 s of a key keeps 10 s", [{ key: true }, { wait: 9_999 }, { answer: "same" }], 10_000, 0],
    ["an unchanged answer 10 s after a key slows", [{ key: true }, { wait: 10_000 }, { answer: "same" }], 120_000, 0],
    ["a key while slow resumes and scans at once when the answer shown is 10 s old", [{ answer: "same" }, { wait: 10_000 }, { key: true }], 10_000, 1],
    ["a key while slow resumes without a scan when the answer is fresh", [{ answer: "same" }, { wait: 9_999 }, { key: true }], 10_000, 0],
    ["a key at the normal pace scans nothing extra", [{ answer: "changed" }, { wait: 60_000 }, { key: true }], 10_000, 0],
    ["a pointer resting where it was is nobody at the window", [{ pointerAt: [5, 5] }, { wait: 10_000 }, { answer: "same" }, { wait: 10_000 }, { pointerAt: [5, 5] }], 120_000, 0],
    ["a pointer that moves is someone at the window", [{ pointerAt: [5, 5] }, { wait: 10_000 }, { answer: "same" }, { wait: 10_000 }, { pointerAt: [6, 5] }], 10_000, 1],
    // A window opening or closing over the resting pointer makes the engine send the page a move.
    ["a resting pointer's first move is nobody at the window", [{ answer: "same" }, { wait: 10_000 }, { pointerAt: [960, 540] }], 120_000, 0],
    ["a resting pointer's first move repeated is nobody either", [{ answer: "same" }, { wait: 10_000 }, { pointerAt: [960, 540] }, { pointerAt: [960, 540] }], 120_000, 0],
    ["a pointer that went on from its first place resumes", [{ answer: "same" }, { wait: 10_000 }, { pointerAt: [960, 540] }, { pointerAt: [961, 540] }], 10_000, 1],
    ["a wheel turn while slow resumes and scans at once", [{ answer: "same" }, { wait: 10_000 }, { wheel: true }], 10_000, 1],
    ["a hidden page has no scan timer", [{ visible: false }], false, 0],
    ["a hidden page has none after an unchanged answer either", [{ visible: false }, { answer: "same" }], false, 0],
    ["shown again, the page resumes and scans when the answer shown is 10 s old", [{ answer: "same" }, { visible: false }, { wait: 10_000 }, { visible: true }], 10_000, 1],
    ["shown again soon after an answer, the page resumes without a scan", [{ answer: "changed" }, { visible: false }, { wait: 5_000 }, { visible: true }], 10_000, 0],
    // A minute and a half without input is nobody watching: no scan, changing answers or not.
    ["an untouched page stops scanning", [{ answer: "same" }, { wait: 90_000 }, { answer: "same" }], false, 0],
    ["an untouched page stops even while the answers change", [{ answer: "changed" }, { wait: 90_000 }, { answer: "changed" }], false, 0],
    ["a page used within the last 90 s keeps scanning", [{ wait: 60_000 }, { key: true }, { wait: 89_999 }, { answer: "changed" }], 10_000, 0],
    ["a key after nobody watched resumes and scans at once", [{ answer: "changed" }, { wait: 90_000 }, { answer: "changed" }, { wait: 10_000 }, { key: true }], 10_000, 1],
    ["a resting pointer's moves do not bring an unwatched page back", [{ pointerAt: [5, 5] }, { answer: "changed" }, { wait: 100_000 }, { pointerAt: [5, 5] }, { answer: "changed" }], false, 0],
  ])("%s", async (_name, steps, interval, rescans) => {
    expect(await run(steps)).toEqual({ interval, rescans });
  });
});
