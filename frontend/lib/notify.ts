import { createElement } from "react";
import { toast } from "react-toastify";
import { toastErrorDefaults, toastInfoDefaults, toastSuccessDefaults, toastWarningDefaults } from "./toast";

// Notice bodies are plain strings: React renders them as text, never as markup. The text has an
// element of its own, so a narrow notice (the kiosk's) can cut it to a few lines.
const body = (text: string) => createElement("span", { className: "pelmor-toast-text" }, text);

export const notify = {
  info: (text: string) => toast.info(body(text), toastInfoDefaults),
  success: (text: string) => toast.success(body(text), toastSuccessDefaults),
  error: (text: string) => toast.error(body(text), toastErrorDefaults),
  warning: (text: string) => toast.warning(body(text), toastWarningDefaults),
  // The error defaults, narrower and tighter, keeping line breaks and breaking long words.
  compactError: (text: string) =>
    toast.error(text, {
      ...toastErrorDefaults,
      className: `${String(toastErrorDefaults.className ?? "")} pelmor-toast-compact`,
      style: { ...toastErrorDefaults.style, maxWidth: 360, padding: "10px 12px", fontSize: 13, lineHeight: 1.35, whiteSpace: "pre-wrap", overflowWrap: "anywhere" },
    }),
};
