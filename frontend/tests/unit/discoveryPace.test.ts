import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { renderHook } from "@testing-library/react";

type Pace = typeof import("@/lib/discoveryPace");

// A fresh copy of the pace per case: it keeps the pointer's place and the last input for the page.
async function untouchedWindow(): Promise<{ pace: Pace; current: () => string; rescans: () => number }> {
  vi.resetModules();
  const pace = await import("@/lib/discoveryPace");
  let rescans = 0;
  pace.setDiscoveryRescan(() => void ++rescans);
  const hook = renderHook(() => pace.useDiscoveryPace());
  pace.noteDiscoveryAnswer(true);
  hook.rerender();
  // The answer shown is older than the normal gap, so input scans at once.
  vi.advanceTimersByTime(pace.LAN_DISCOVERY_INTERVAL_MS + 1);
  return {
    pace,
    current: () => {
      hook.rerender();
      return hook.result.current;
    },
    rescans: () => rescans,
  };
}

// jsdom has no PointerEvent; the pace reads only the type and the screen position.
const move = (x: number, y: number) => new MouseEvent("pointermove", { screenX: x, screenY: y });

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("LAN scan pace of an untouched window", () => {
  it.each([
    { what: "a resting pointer's first move (a window opened over it)", events: () => [move(960, 540)], after: "idle" },
    { what: "the resting pointer's move repeated", events: () => [move(960, 540), move(960, 540)], after: "idle" },
    { what: "a pointer that went somewhere", events: () => [move(960, 540), move(961, 540)], after: "normal" },
    { what: "a key", events: () => [new KeyboardEvent("keydown", { key: "a" })], after: "normal" },
    { what: "a wheel turn", events: () => [new WheelEvent("wheel", { deltaY: 1 })], after: "normal" },
  ])("$what: $after", async ({ events, after }) => {
    const w = await untouchedWindow();
    expect(w.current()).toBe("idle");
    for (const e of events()) window.dispatchEvent(e);
    expect(w.current()).toBe(after);
    expect(w.rescans()).toBe(after === "normal" ? 1 : 0);
  });
});
