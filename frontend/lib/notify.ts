import { createElement, type ReactNode } from "react";
import { toast, type Id, type ToastOptions } from "react-toastify";
import { toastErrorDefaults, toastInfoDefaults, toastSuccessDefaults, toastWarningDefaults } from "./toast";

// Notice bodies are plain strings: React renders them as text, never as markup. The text has an
// element of its own, so a narrow notice (the kiosk's) can cut it to a few lines.
const body = (text: string) => createElement("span", { className: "pelmor-toast-text" }, text);

// The notices on screen by kind; a queued notice is not on screen until the library shows it.
const shown = new Map<Id, string>();
toast.onChange((item) => {
  if (item.status === "removed") shown.delete(item.id);
  else shown.set(item.id, String(item.type ?? "default"));
});

let oneAtATime = false;

/** Set by the notice container: with room for one notice only, the rest wait their turn. */
export function setOneNoticeAtATime(value: boolean): void {
  oneAtATime = value;
}

let urgentCount = 0;

/**
 * An error or warning never waits behind a calm notice: where only one notice shows, it takes the
 * place of a showing info or success notice at once (its own timer from then); elsewhere the newest
 * notice shows on top anyway.
 */
export function notifyUrgent(type: "error" | "warning", content: ReactNode, options: ToastOptions): Id {
  if (oneAtATime) {
    const calm = [...shown].find(([, kind]) => kind !== "error" && kind !== "warning");
    if (calm) {
      urgentCount += 1;
      const id = `pelmor-urgent-${urgentCount}`;
      shown.delete(calm[0]);
      toast.update(calm[0], { ...options, type, render: content, toastId: id, delay: 0, progress: undefined });
      // A notice's timer starts when it has slid in, and one replaced while it slides in may never
      // say it has: the urgent one's timer runs once it is on screen (after the update, itself a
      // timer), whatever became of the slide.
      setTimeout(() => toast.play({ id }), 0);
      return id;
    }
  }
  return type === "error" ? toast.error(content, options) : toast.warning(content, options);
}

export const notify = {
  info: (text: string) => toast.info(body(text), toastInfoDefaults),
  success: (text: string) => toast.success(body(text), toastSuccessDefaults),
  // A success with what it means beside it, on a line of its own.
  successWithNote: (text: string, note: string) =>
    toast.success(
      createElement("span", { className: "pelmor-toast-text" }, text, createElement("span", { className: "mt-1 block text-sm", "data-testid": "notice-note" }, note)),
      toastSuccessDefaults,
    ),
  error: (text: string) => notifyUrgent("error", body(text), toastErrorDefaults),
  warning: (text: string) => notifyUrgent("warning", body(text), toastWarningDefaults),
  // The error defaults, narrower and tighter, keeping line breaks and breaking long words.
  compactError: (text: string) =>
    notifyUrgent("error", text, {
      ...toastErrorDefaults,
      className: `${String(toastErrorDefaults.className ?? "")} pelmor-toast-compact`,
      style: { ...toastErrorDefaults.style, maxWidth: 360, padding: "10px 12px", fontSize: 13, lineHeight: 1.35, whiteSpace: "pre-wrap", overflowWrap: "anywhere" },
    }),
};
