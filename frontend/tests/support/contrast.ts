// Text contrast measured from the rendered colours, for what axe-core leaves undecided: text over a
// gradient, faded groups, and disabled controls, which must stay readable too.
import type { Page } from "playwright-core";

/**
 * Contrast of every visible button and link with text, disabled ones included, and of the elements the
 * extra selector names, from the rendered colours: the text colour over its background composited up
 * the ancestors, each faded by the opacity of its ancestors. A gradient counts by its worst stop;
 * images are skipped (they have no colour to read). With `everyText`, every element with text of its
 * own is measured too. Returns the failures.
 */
export function contrastFailures(page: Page, extraSelector: string, options: { everyText?: boolean } = {}): Promise<string[]> {
  return page.evaluate(([extra, everyText]) => {
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 1;
    const ctx = canvas.getContext("2d", { willReadFrequently: true })!;
    const rgba = (css: string): [number, number, number, number] => {
      ctx.clearRect(0, 0, 1, 1);
      ctx.fillStyle = "#000";
      ctx.fillStyle = css;
      ctx.fillRect(0, 0, 1, 1);
      const d = ctx.getImageData(0, 0, 1, 1).data;
      return [d[0], d[1], d[2], d[3] / 255];
    };
    const over = (top: [number, number, number, number], under: [number, number, number]): [number, number, number] => [
      top[0] * top[3] + under[0] * (1 - top[3]),
      top[1] * top[3] + under[1] * (1 - top[3]),
      top[2] * top[3] + under[2] * (1 - top[3]),
    ];
    const lum = ([r, g, b]: [number, number, number]) => {
      const f = (c: number) => {
        const s = c / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      };
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const COLOUR = /(?:rgba?|hsla?|hwb|lab|lch|oklab|oklch|color)\([^()]*\)|#[0-9a-f]{3,8}\b/gi;
    type RGB = [number, number, number];
    const mix = (top: RGB, under: RGB, o: number): RGB => [top[0] * o + under[0] * (1 - o), top[1] * o + under[1] * (1 - o), top[2] * o + under[2] * (1 - o)];
    // The backgrounds behind an element (one per gradient stop), and the faded groups it is drawn in:
    // an ancestor with an opacity blends everything inside it, the text too, over what lies under it.
    const backgrounds = (el: Element): { colours: RGB[]; fades: { opacity: number; under: RGB }[] } | null => {
      const chain: Element[] = [];
      for (let e: Element | null = el; e; e = e.parentElement) chain.push(e);
      let colours: RGB[] = [[15, 23, 42]];
      const fades: { opacity: number; under: RGB }[] = [];
      for (const e of chain.reverse()) {
        const s = getComputedStyle(e);
        const opacity = parseFloat(s.opacity);
        if (opacity < 1) fades.unshift({ opacity, under: colours[0] });
        const c = rgba(s.backgroundColor);
        if (c[3] > 0) colours = colours.map((under) => over(c, under));
        if (s.backgroundImage === "none") continue;
        if (/url\(/.test(s.backgroundImage)) return null;
        const stops = (s.backgroundImage.replace(/^[a-z-]+-gradient\(\s*(?:to [a-z ]+|[-\d.]+deg)?(?:\s*in [a-z]+)?\s*,?/i, "").match(COLOUR) ?? []).map(rgba);
        if (stops.length) colours = stops.flatMap((stop) => colours.map((under) => over(stop, under)));
      }
      return { colours, fades };
    };
    const failures: string[] = [];
    const ownText = (el: Element) => [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && (n.textContent ?? "").trim() !== "");
    const targets = new Set<Element>([...document.querySelectorAll("button, a[href]"), ...(extra ? document.querySelectorAll(extra) : [])]);
    if (everyText) for (const el of document.body.querySelectorAll("*")) if (ownText(el)) targets.add(el);
    for (const el of targets) {
      const text = (el.textContent ?? "").trim();
      const rect = el.getBoundingClientRect();
      if (!text || rect.width === 0 || rect.height === 0) continue;
      const style = getComputedStyle(el);
      if (style.visibility === "hidden" || style.color === "rgba(0, 0, 0, 0)") continue;
      // Text clipped into its background (a gradient title) is drawn in the background's colours.
      if (style.getPropertyValue("-webkit-background-clip") === "text" || style.backgroundClip === "text") continue;
      const found = backgrounds(el);
      if (!found) continue;
      for (const inner of found.colours) {
        let fg = over(rgba(style.color), inner);
        let bg = inner;
        for (const fade of found.fades) {
          fg = mix(fg, fade.under, fade.opacity);
          bg = mix(bg, fade.under, fade.opacity);
        }
        const [a, b] = [lum(fg), lum(bg)].sort((x, y) => y - x);
        const ratio = (a + 0.05) / (b + 0.05);
        if (ratio < 4.5) {
          failures.push(`${text.slice(0, 40)} ${ratio.toFixed(2)}:1 (${style.color} on rgb(${bg.map(Math.round).join(",")}))`);
          break;
        }
      }
    }
    return failures;
  }, [extraSelector, options.everyText === true] as const);
}
