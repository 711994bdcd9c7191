import { toast } from "react-toastify";
import { toastErrorDefaults, toastInfoDefaults, toastSuccessDefaults, toastWarningDefaults } from "./toast";

// Notice bodies are plain strings: React renders them as text, never as markup.
export const notify = {
  info: (text: string) => toast.info(text, toastInfoDefaults),
  success: (text: string) => toast.success(text, toastSuccessDefaults),
  error: (text: string) => toast.error(text, toastErrorDefaults),
  warning: (text: string) => toast.warning(text, toastWarningDefaults),
  // The error defaults, narrower and tighter, keeping line breaks and breaking long words.
  compactError: (text: string) =>
    toast.error(text, {
      ...toastErrorDefaults,
      className: `${String(toastErrorDefaults.className ?? "")} pelmor-toast-compact`,
      style: { ...toastErrorDefaults.style, maxWidth: 360, padding: "10px 12px", fontSize: 13, lineHeight: 1.35, whiteSpace: "pre-wrap", overflowWrap: "anywhere" },
    }),
};
