"use client";
import { useLayoutEffect, useRef } from "react";

const ownBox = (el: HTMLElement) => el.getBoundingClientRect();

/**
 * The frame's free place for notices: the box `boxOf` gives for the slot element is handed to the
 * notice styles (globals.css) as `--<name>-notices-left/top/width/height`, measured anew whenever
 * the layout changes. `marked`: the root carries `data-<name>-notice-slot` while the slot is there.
 * `boxOf` must be the same function at every render (a module's own).
 */
export function useNoticeSlot(name: "desktop" | "kiosk", { boxOf = ownBox, marked = false } = {}) {
  const slot = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = slot.current;
    if (!el) return;
    const root = document.documentElement;
    const mark = `${name}NoticeSlot`;
    const place = () => {
      const r = boxOf(el);
      const sides: [string, number][] = [["left", r.left], ["top", r.top], ["width", r.width], ["height", r.height]];
      for (const [side, px] of sides) root.style.setProperty(`--${name}-notices-${side}`, `${Math.round(px)}px`);
    };
    place();
    if (marked) root.dataset[mark] = "true";
    const observer = new ResizeObserver(place);
    observer.observe(el);
    window.addEventListener("resize", place);
    return () => {
      observer.disconnect();
      window.removeEventListener("resize", place);
      if (marked) delete root.dataset[mark];
    };
  }, [name, boxOf, marked]);
  return slot;
}
