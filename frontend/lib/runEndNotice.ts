import { createElement } from "react";
import { toast, type Id } from "react-toastify";
import { stripAnsi } from "./ansi";
import { toastErrorDefaults } from "./toast";

// An end told on a page other than its run's own. It names what it is about (the robot, or the
// model), so two robots' ends can be told apart, and it stays until the user closes it or that run
// starts again: one notice per robot and kind, a later end of the same taking its place.
/** The kind under which a model download's end is told. */
export const MODEL_DOWNLOAD_END = "model-download";

// The id of each end notice on screen, by subject and kind. A notice the user closed keeps its id
// while it slides away, and the library passes over a new notice under an id still leaving: an end
// told after the close gets an id of its own.
const shownEnds = new Map<string, Map<string, Id>>();
let issuedEnds = 0;
toast.onChange((item) => {
  if (item.status !== "removed") return;
  for (const [subject, kinds] of shownEnds) {
    for (const [kind, id] of kinds) if (id === item.id) kinds.delete(kind);
    if (kinds.size === 0) shownEnds.delete(subject);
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
  const kinds = shownEnds.get(subject) ?? new Map<string, Id>();
  const toastId = kinds.get(kind) ?? `pelmor-end-${kind}-${subject}-${(issuedEnds += 1)}`;
  const cause = detail ? stripAnsi(detail).trim() || undefined : undefined;
  const render = body(subject ? `${subject}: ${text}` : text, cause && !text.includes(cause) ? cause : undefined);
  const options = { ...toastErrorDefaults, autoClose: false as const, closeOnClick: true, toastId };
  if (toast.isActive(toastId)) toast.update(toastId, { ...options, render });
  else toast.error(render, options);
  shownEnds.set(subject, kinds.set(kind, toastId));
}

/** The run starts again (or its end was dismissed where it is kept): its notice goes. */
export function withdrawEndNotice(subject: string | null | undefined, kind: string): void {
  const id = shownEnds.get(subject ?? "")?.get(kind);
  if (id !== undefined) toast.dismiss(id);
}

/** The robot starts a run of any kind: what its earlier runs' end notices said is behind it. */
export function withdrawEndNoticesOf(subject: string | null | undefined): void {
  for (const id of [...(shownEnds.get(subject ?? "")?.values() ?? [])]) toast.dismiss(id);
}
