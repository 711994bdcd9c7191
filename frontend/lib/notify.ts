import { createElement, type ReactNode } from "react";
import { isolated } from "./outsideText";
import { toast, type Id, type ToastOptions } from "react-toastify";
import { toastErrorDefaults, toastInfoDefaults, toastSuccessDefaults, toastWarningDefaults } from "./toast";

// Notice bodies are plain strings: React renders them as text, never as markup. The text has an
// element of its own, so a narrow notice (the kiosk's) can cut it to a few lines; it may quote a
// server or a peer, so it is shown isolated.
const body = (text: string) => createElement("span", { className: "pelmor-toast-text" }, isolated(text));

// The notices on screen by kind; a queued notice is not on screen until the library shows it.
const shown = new Map<Id, string>();
toast.onChange((item) => {
  if (item.status === "removed") shown.delete(item.id);
  else shown.set(item.id, String(item.type ?? "default"));
});

// Notices issued and not yet on screen (where only one shows, the rest wait their turn), in order,
// with what each needs to be issued again.
interface Waiting {
  type: "info" | "success" | "error" | "warning";
  content: ReactNode;
  options: ToastOptions;
  robot?: string;
}
const waiting = new Map<Id, Waiting>();
// The robot of each notice issued here, until it is gone.
const robotOf = new Map<Id, string | undefined>();
toast.onChange((item) => {
  if (item.status !== "updated") waiting.delete(item.id);
  if (item.status === "removed") robotOf.delete(item.id);
});

/** What a notice is about: a robot's waiting good news gives way to that robot's error. */
export interface NoticeTag {
  robot?: string;
}

// A notice that took a showing one's place is on screen already (its update is on its way).
const tookPlace = (id: Id) => typeof id === "string" && (id.startsWith("pelmor-urgent-") || id.startsWith("pelmor-result-"));

function issued(id: Id, entry: Waiting): Id {
  robotOf.set(id, entry.robot);
  if (oneAtATime && !shown.has(id) && !tookPlace(id)) waiting.set(id, entry);
  return id;
}

// A robot's error makes its good news stale: a success of that robot still waiting its turn would
// come after the error, so it never comes. The library cannot take one waiting notice back: the
// queue is emptied and the others are issued again, in their order.
function dropSuccessesOf(robot: string | undefined): void {
  if (!robot) return;
  const stale = [...waiting].filter(([, w]) => w.robot === robot && w.type === "success");
  if (stale.length === 0) return;
  const kept = [...waiting].filter(([, w]) => !(w.robot === robot && w.type === "success"));
  toast.clearWaitingQueue();
  waiting.clear();
  for (const [id, w] of kept) issued(toast(w.content, { ...w.options, type: w.type, toastId: id }), w);
}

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

let resultCount = 0;

/**
 * A result (a success) takes the place of a showing info notice at once where only one notice
 * shows: the info was what it reports on ("Robot is starting..."), which would otherwise keep it
 * waiting until its time is up.
 */
function notifyResult(content: ReactNode, options: ToastOptions, robot?: string): Id {
  if (oneAtATime) {
    // The info of the same robot (or of none, when the result names no robot).
    const info = [...shown].find(([id, kind]) => kind === "info" && (robot === undefined || robotOf.get(id) === undefined || robotOf.get(id) === robot));
    if (info) {
      resultCount += 1;
      const id = `pelmor-result-${resultCount}`;
      shown.delete(info[0]);
      toast.update(info[0], { ...options, type: "success", render: content, toastId: id, delay: 0, progress: undefined });
      // As for an urgent notice: its timer runs once it is on screen.
      setTimeout(() => toast.play({ id }), 0);
      return id;
    }
  }
  return toast.success(content, options);
}

export const notify = {
  info: (text: string, tag?: NoticeTag) => issued(toast.info(body(text), toastInfoDefaults), { type: "info", content: body(text), options: toastInfoDefaults, robot: tag?.robot }),
  success: (text: string, tag?: NoticeTag) =>
    issued(notifyResult(body(text), toastSuccessDefaults, tag?.robot), { type: "success", content: body(text), options: toastSuccessDefaults, robot: tag?.robot }),
  // A success with what it means beside it, on a line of its own.
  successWithNote: (text: string, note: string) =>
    toast.success(
      createElement("span", { className: "pelmor-toast-text" }, isolated(text), createElement("span", { className: "mt-1 block text-sm", "data-testid": "notice-note" }, isolated(note))),
      toastSuccessDefaults,
    ),
  error: (text: string, tag?: NoticeTag) => {
    dropSuccessesOf(tag?.robot);
    return issued(notifyUrgent("error", body(text), toastErrorDefaults), { type: "error", content: body(text), options: toastErrorDefaults, robot: tag?.robot });
  },
  warning: (text: string) => notifyUrgent("warning", body(text), toastWarningDefaults),
  // The error defaults, narrower and tighter, keeping line breaks and breaking long words.
  compactError: (text: string) =>
    notifyUrgent("error", isolated(text), {
      ...toastErrorDefaults,
      className: `${String(toastErrorDefaults.className ?? "")} pelmor-toast-compact`,
      style: { ...toastErrorDefaults.style, maxWidth: 360, padding: "10px 12px", fontSize: 13, lineHeight: 1.35, whiteSpace: "pre-wrap", overflowWrap: "anywhere" },
    }),
};
