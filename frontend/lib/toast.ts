import type { CSSProperties } from "react";
import type { ToastOptions } from "react-toastify";

export const TOAST_CLOSE_MS = 3_000;

export const TOAST_COLOURS = {
  info: "oklch(70% 0.15 240)",
  success: "oklch(70% 0.14 150)",
  error: "oklch(60% 0.20 25)",
  warning: "oklch(82% 0.19 86)",
} as const;

export type ToastKind = keyof typeof TOAST_COLOURS;

export function toastStyle(kind: ToastKind): CSSProperties {
  return {
    borderRadius: 8,
    padding: "12px 14px",
    background: "#1a1c2d",
    color: "#ffffff",
    border: `3px solid ${TOAST_COLOURS[kind]}`,
    boxShadow: "0 8px 20px rgba(0,0,0,0.35)",
    cursor: "pointer",
  };
}

function defaults(kind: ToastKind): ToastOptions {
  return {
    autoClose: TOAST_CLOSE_MS,
    closeOnClick: true,
    // The close time is fixed: hovering or losing focus does not stretch it.
    pauseOnHover: false,
    pauseOnFocusLoss: false,
    draggable: false,
    hideProgressBar: false,
    icon: false,
    style: toastStyle(kind),
    className: `pelmor-toast pelmor-toast-${kind}`,
  };
}

export const toastInfoDefaults: ToastOptions = defaults("info");
export const toastSuccessDefaults: ToastOptions = defaults("success");
export const toastErrorDefaults: ToastOptions = defaults("error");
export const toastWarningDefaults: ToastOptions = defaults("warning");
