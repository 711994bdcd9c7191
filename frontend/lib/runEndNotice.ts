import { createElement } from "react";
import { toast } from "react-toastify";
import { stripAnsi } from "./ansi";
import { toastErrorDefaults } from "./toast";

// An end told on a page other than its run's own. It names what it is about (the robot, or the
// model), so two robots' ends can be told apart, and it stays until the user closes it or that run
// starts again: one notice per robot and kind, a later end of the same taking its place.
/** The kind under which a model download's end is told. */
export const MODEL_DOWNLOAD_END = "model-download";

const noticeId = (subject: string, kind: string) => `pelmor-end-${kind}-${subject}`;

// The kinds each subject has an end notice of on screen, so a start of any kind can take them all.
const told = new Map<string, Set<string>>();
toast.onChange((item) => {
  if (item.status !== "removed") return;
  for (const [subject, kinds] of told) {
    for (const kind of kinds) if (noticeId(subject, kind) === item.id) kinds.delete(kind);
    if (kinds.size === 0) told.delete(subject);
  }
});

function body(title: string, detail: string | undefined) {
  return createElement(
    "div",
    { "data-testid": "end-notice", "data-subject": title },
    createElement("p", { className: "pelmor-toast-text font-semibold" }, title),
    detail ? createElement("p", { className: "mt-1 text-sm", "data-testid": "end-notice-cause", style: { whiteSpace: "pre-wrap", overflowWrap: "anywhere" } }, detail) : null,
  );
}

/** Tells (or tells again, with its cause) an end of `kind` about `subject`: "<subject>: <text>". */
export function tellEndElsewhere(subject: string, kind: string, text: string, detail?: string): void {
  const toastId = noticeId(subject, kind);
  const cause = detail ? stripAnsi(detail).trim() || undefined : undefined;
  const render = body(subject ? `${subject}: ${text}` : text, cause && !text.includes(cause) ? cause : undefined);
  const options = { ...toastErrorDefaults, autoClose: false as const, closeOnClick: true, toastId };
  if (toast.isActive(toastId)) toast.update(toastId, { ...options, render });
  else toast.error(render, options);
  told.set(subject, (told.get(subject) ?? new Set()).add(kind));
}

/** The run starts again (or its end was dismissed where it is kept): its notice goes. */
export function withdrawEndNotice(subject: string | null | undefined, kind: string): void {
  toast.dismiss(noticeId(subject ?? "", kind));
}

/** The robot starts a run of any kind: what its earlier runs' end notices said is behind it. */
export function withdrawEndNoticesOf(subject: string | null | undefined): void {
  for (const kind of [...(told.get(subject ?? "") ?? [])]) toast.dismiss(noticeId(subject ?? "", kind));
}
