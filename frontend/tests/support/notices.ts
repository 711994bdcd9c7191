// What a test reads of the notices: those on screen, held in place, or a text that ever showed.
import type { Page } from "playwright-core";

/** Every notice on screen, by kind and text, newest first. */
export const shownNotices = (page: Page) =>
  page.locator(".Toastify__toast").evaluateAll((all) =>
    all.map((t) => ({ kind: ["error", "warning", "success", "info"].find((k) => t.className.includes(`pelmor-toast-${k}`)) ?? "", text: (t.textContent ?? "").trim() })),
  );

/** Notices stay until let go: their close timer (the progress bar's animation) stands still. */
export async function holdNotices(page: Page): Promise<() => Promise<void>> {
  const style = await page.addStyleTag({ content: ".Toastify__progress-bar { animation-play-state: paused !important; }" });
  return () => style.evaluate((el) => (el as Element).remove());
}

/** From now on, whether this text ever shows on the page (a notice that came and went included). */
export async function watchText(page: Page, text: string): Promise<() => Promise<boolean>> {
  await page.evaluate((t) => {
    const w = window as unknown as { __everShown?: Record<string, boolean> };
    const seen = (w.__everShown ??= {});
    seen[t] = false;
    const look = () => {
      if (document.body.innerText.includes(t)) seen[t] = true;
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
    look();
  }, text);
  return () => page.evaluate((t) => (window as unknown as { __everShown: Record<string, boolean> }).__everShown[t], text);
}
