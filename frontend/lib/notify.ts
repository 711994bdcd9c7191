import { toast } from "react-toastify";
import { toastErrorDefaults, toastInfoDefaults, toastSuccessDefaults, toastWarningDefaults } from "./toast";

// Notice bodies are plain strings: React renders them as text, never as markup.
export const notify = {
  info: (text: string) => toast.info(text, toastInfoDefaults),
  success: (text: string) => toast.success(text, toastSuccessDefaults),
  error: (text: string) => toast.error(text, toastErrorDefaults),
  warning: (text: string) => toast.warning(text, toastWarningDefaults),
};
