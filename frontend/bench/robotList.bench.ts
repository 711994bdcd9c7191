// The robot list at 10, 100 and 1,000 owned robots, in real Chromium over the exported pages with the
// fake bridge: back-end calls until the cards are settled, time from navigation to the settled first
// screenful of cards, and the longest task on the page; then, apart, scrolling to the last robot.
// Run with `npm run bench:browser` after `npm run build`; it prints its figures and asserts none of
// them (it fails only when the list never reaches its last robot).
import { afterAll, beforeAll, describe, it } from "vitest";
import { CommandError, startHarness, type Harness, type Scenario } from "../tests/support/browser";
import { CONFIG, TEMPLATE } from "../tests/support/robotFixtures";

const SIZES = [10, 100, 1000];
const ROUNDS = Number(process.env.ROBOT_LIST_BENCH_ROUNDS ?? 5);

function nickname(i: number): string {
  return `bench-${String(i).padStart(4, "0")}`;
}

function address(i: number): string {
  return `10.0.${Math.floor(i / 250)}.${(i % 250) + 1}`;
}

// Every other robot answers the broadcast, so both reachability states and the battery badge render.
function scenario(count: number): Scenario {
  const robots = Array.from({ length: count }, (_, i) => ({ owned_robot: { id: `r${i}`, nickname: nickname(i), robot_id: TEMPLATE.id }, robot: TEMPLATE }));
  const configs = new Map(Array.from({ length: count }, (_, i) => [nickname(i), { ...CONFIG, remote_ip: address(i) }]));
  const hosts = Array.from({ length: Math.ceil(count / 2) }, (_, k) => ({
    ipAddress: address(k * 2),
    hostRunning: true,
    commandPort: 5555,
    observationPort: 5556,
    robotName: "Tandrell",
    nickname: nickname(k * 2),
    batteryData: { voltage: 12.4, current_a: -0.4, remaining_capacity_ah: 2, max_capacity_ah: 4, state_of_charge: 55, max_error: 5, error: null },
  }));
  // The settings list is answered through the single read, as the fake bridge does for any scenario.
  return {
    get_owned_robots: () => robots,
    read_remote_config: (args) => {
      const found = configs.get(String(args?.nickname));
      if (!found) throw new CommandError("Failed to read remote config: not found");
      return found;
    },
    discover_lan_robots: { value: { localIp: "10.0.0.250", subnet: "10.0.0.0/16", hosts, message: null } },
  };
}

// Installed before any page script: the page's long tasks, and the moment the list's first screenful
// is settled (checked once a frame): cards mounted down past the bottom of the window, or every robot
// when fewer fill it, each showing its address and its reachability.
const PROBE = `(() => {
  window.__bench = { longest: 0, longestAfterShown: 0, longestScrolling: 0, shownAt: null, settledAt: null, scrollingFrom: null };
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) {
        window.__bench.longest = Math.max(window.__bench.longest, e.duration);
        if (window.__bench.shownAt !== null && e.startTime >= window.__bench.shownAt && window.__bench.scrollingFrom === null)
          window.__bench.longestAfterShown = Math.max(window.__bench.longestAfterShown, e.duration);
        if (window.__bench.scrollingFrom !== null && e.startTime >= window.__bench.scrollingFrom)
          window.__bench.longestScrolling = Math.max(window.__bench.longestScrolling, e.duration);
      }
    }).observe({ type: "longtask", buffered: true });
  } catch {}
  window.__benchCardSettled = (c) => {
    const state = c.querySelector('[data-testid="robot-reachability"]');
    const where = c.querySelector('[data-testid="robot-address"]');
    return !!state && state.textContent !== "Checking LAN..." && !!where && where.textContent !== "" && where.textContent !== "IP not configured";
  };
  const check = () => {
    // The page itself has rendered: what follows is the list's own work.
    if (window.__bench.shownAt === null && document.body && document.body.textContent.includes("LAN Teleop Connection")) window.__bench.shownAt = performance.now();
    const cards = document.querySelectorAll('[data-testid="robot-card"]');
    const filled = cards.length === window.__benchExpected || (cards.length > 0 && cards[cards.length - 1].getBoundingClientRect().bottom > window.innerHeight);
    if (filled && Array.prototype.every.call(cards, window.__benchCardSettled)) {
      window.__bench.settledAt = performance.now();
      return;
    }
    requestAnimationFrame(check);
  };
  requestAnimationFrame(check);
})();`;

// Not timed against the others: scrolled to the end, the list reaches its last robot, settled, with no
// further back-end call.
const SCROLL_TO_END = `(last) => new Promise((done, fail) => {
  const scroller = document.querySelector("main");
  const from = (window.__bench.scrollingFrom = performance.now());
  const deadline = from + 30000;
  const step = () => {
    const cards = document.querySelectorAll('[data-testid="robot-card"]');
    const end = cards[cards.length - 1];
    if (end && end.querySelector("h3").textContent === last && window.__benchCardSettled(end)) return done(performance.now() - from);
    if (performance.now() > deadline) return fail(new Error("the list never reached " + last + " (" + cards.length + " cards)"));
    scroller.scrollTop = scroller.scrollHeight;
    requestAnimationFrame(step);
  };
  step();
})`;

// What the probe keeps in the page.
type BenchWindow = { __bench: { settledAt: number | null; longest: number; longestAfterShown: number; longestScrolling: number } };

interface Sample {
  calls: number;
  callsAfter: number;
  toCards: number;
  longest: number;
  longestList: number;
  toEnd: number;
  longestScrolling: number;
  callsAtEnd: number;
}

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

async function measure(count: number): Promise<Sample> {
  const { page, shell } = await h.newPage({ scenario: scenario(count) });
  await page.addInitScript(`window.__benchExpected = ${count};`);
  await page.addInitScript(PROBE);
  await page.goto(`${h.server.url}/desktop/robot/`);
  await page.waitForFunction(() => (window as unknown as BenchWindow).__bench.settledAt !== null, undefined, { timeout: 60_000, polling: 50 });
  const calls = shell.calls.length;
  // A second later: nothing more is fetched for the list (the next scan is ten seconds out).
  await page.waitForTimeout(1000);
  const callsAfter = shell.calls.length;
  const toEnd = (await page.evaluate(`(${SCROLL_TO_END})(${JSON.stringify(nickname(count - 1))})`)) as number;
  const probe = await page.evaluate(() => (window as unknown as BenchWindow).__bench);
  const sample = {
    calls,
    callsAfter,
    toCards: probe.settledAt ?? Number.NaN,
    longest: probe.longest,
    longestList: probe.longestAfterShown,
    toEnd,
    longestScrolling: probe.longestScrolling,
    callsAtEnd: shell.calls.length,
  };
  if (process.env.ROBOT_LIST_BENCH_CALLS) console.log(count, shell.calls.map((c) => c.cmd).join(" "));
  await page.close();
  return sample;
}

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

describe("robot list", () => {
  it(
    "calls, time to settled cards and the longest task at 10, 100 and 1,000 robots",
    async () => {
      await measure(10); // warm the server's and the browser's caches
      const samples = new Map<number, Sample[]>(SIZES.map((n) => [n, []]));
      // Interleaved, so a loaded moment of the machine falls on every size alike.
      for (let round = 0; round < ROUNDS; round++) for (const n of SIZES) samples.get(n)!.push(await measure(n));
      const rows = SIZES.map((n) => {
        const s = samples.get(n)!;
        return {
          robots: n,
          calls: median(s.map((x) => x.calls)),
          "calls +1 s": median(s.map((x) => x.callsAfter)),
          "to cards ms": Math.round(median(s.map((x) => x.toCards))),
          "longest task ms": Math.round(median(s.map((x) => x.longest))),
          "longest list task ms": Math.round(median(s.map((x) => x.longestList))),
          "worst list task ms": Math.round(Math.max(...s.map((x) => x.longestList))),
          "scroll to end ms": Math.round(median(s.map((x) => x.toEnd))),
          "longest scroll task ms": Math.round(median(s.map((x) => x.longestScrolling))),
          "calls at end": median(s.map((x) => x.callsAtEnd)),
        };
      });
      const base = rows[0]["to cards ms"];
      console.log(`robot list, medians of ${ROUNDS} rounds`);
      console.table(rows.map((r) => ({ ...r, "vs 10": (r["to cards ms"] / base).toFixed(2) })));
    },
    30 * 60_000,
  );
});
