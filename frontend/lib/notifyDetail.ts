import { createElement } from "react";
import { isolated } from "./outsideText";
import { notifyUrgent } from "./notify";
import { toastErrorDefaults } from "./toast";

/**
 * An error notice with a fixed title and, under it, the back end's own words, so the cause is on
 * screen. Long texts wrap and keep their line breaks.
 */
export function notifyErrorDetail(title: string, detail: string | null | undefined) {
  const cause = (detail ?? "").trim();
  const body = createElement(
    "div",
    { "data-testid": "notice-detail" },
    createElement("p", { className: "font-semibold" }, title),
    cause ? createElement("p", { className: "mt-1 text-sm", style: { whiteSpace: "pre-wrap", overflowWrap: "anywhere" } }, isolated(cause)) : null,
  );
  return notifyUrgent("error", body, {
    ...toastErrorDefaults,
    className: `${String(toastErrorDefaults.className ?? "")} pelmor-toast-detail`,
  });
}
