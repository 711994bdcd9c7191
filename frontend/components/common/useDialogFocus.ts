"use client";
import { useEffect, useRef, type RefObject } from "react";

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.getClientRects().length > 0);
}

/** Tab and Shift+Tab go round the controls inside `node`, and into it from anywhere outside. */
export function keepTabInside(e: KeyboardEvent, node: HTMLElement) {
  const all = focusables(node);
  if (all.length === 0) {
    e.preventDefault();
    node.focus();
    return;
  }
  const first = all[0];
  const last = all[all.length - 1];
  const current = document.activeElement;
  const inside = current instanceof Node && node.contains(current) && current !== node;
  if (e.shiftKey && (current === first || !inside)) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && (current === last || !inside)) {
    e.preventDefault();
    first.focus();
  }
}

/**
 * A modal dialog's keyboard manners: focus moves into it when it opens (its first field, else the
 * dialog itself: a button given focus may be disabled a moment later and drop it), Tab and Shift+Tab
 * stay inside, Escape closes it, and focus goes back to the control that opened it (or to
 * `returnTo` when that control is gone, as a menu item is once its menu closes).
 */
export function useDialogFocus(open: boolean, dialog: RefObject<HTMLElement | null>, onClose: () => void, returnTo?: RefObject<HTMLElement | null>) {
  const close = useRef(onClose);
  close.current = onClose;
  // Read when the dialog closes: the node there then, not the one at opening.
  const fallback = useRef(returnTo);
  fallback.current = returnTo;
  useEffect(() => {
    if (!open) return;
    // The body holds focus when the opener went in the same render (a menu item whose menu closed).
    const opener = document.activeElement instanceof HTMLElement && document.activeElement !== document.body ? document.activeElement : null;
    const root = dialog.current;
    if (root) {
      const field = focusables(root).find((el) => el.matches("input, select, textarea"));
      (field ?? root).focus({ preventScroll: true });
    }
    const onKey = (e: KeyboardEvent) => {
      const node = dialog.current;
      if (!node) return;
      // Keys typed in a dialog drawn over this one (the on-screen keyboard) are that dialog's own.
      const target = e.target instanceof Element ? e.target : null;
      if (target && !node.contains(target) && target.closest("[role=dialog]")) return;
      if (e.key === "Escape") {
        e.preventDefault();
        close.current();
        return;
      }
      if (e.key === "Tab") keepTabInside(e, node);
    };
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      const back = opener && opener.isConnected ? opener : fallback.current?.current;
      if (back && back.isConnected) back.focus({ preventScroll: true });
    };
  }, [open, dialog]);
}
