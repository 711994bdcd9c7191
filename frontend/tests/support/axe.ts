// axe-core (WCAG 2.1 A and AA) over a page of the browser tests, and the panel sizes it is run at.
import { createRequire } from "node:module";
import type { Page } from "playwright-core";

const AXE = createRequire(import.meta.url).resolve("axe-core/axe.min.js");

/** The kiosk panel at 100 % and at 200 % (its CSS pixels halved). */
export const KIOSK_ZOOMS = [
  ["100 %", { width: 1024, height: 600 }],
  ["200 %", { width: 512, height: 300 }],
] as const;

/** Each violation as "<rule>: <node>", one per node. */
export async function axeViolations(page: Page): Promise<string[]> {
  await page.addScriptTag({ path: AXE });
  return page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run(ctx: unknown, opts: unknown): Promise<{ violations: { id: string; nodes: { target: unknown[] }[] }[] }> } }).axe;
    const r = await axe.run(document, { runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"] }, resultTypes: ["violations"] });
    return r.violations.flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(" ")}`));
  });
}
