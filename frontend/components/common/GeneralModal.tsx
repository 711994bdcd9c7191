"use client";
import { useEffect, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { FaXmark } from "react-icons/fa6";

const WIDTHS = { sm: "max-w-sm", md: "max-w-lg", lg: "max-w-2xl", xl: "max-w-4xl" } as const;

export default function GeneralModal({
  open,
  onClose,
  title,
  size = "md",
  showCloseButton = true,
  borderClassName = "border-slate-700",
  children,
}: {
  open: boolean;
  onClose: () => void;
  title?: ReactNode;
  size?: keyof typeof WIDTHS;
  showCloseButton?: boolean;
  borderClassName?: string;
  children: ReactNode;
}) {
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    const previous = document.body.style.overflow;
    document.body.style.overflow = "hidden";
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      document.body.style.overflow = previous;
    };
  }, [open, onClose]);

  if (!open || typeof document === "undefined") return null;
  return createPortal(
    <div
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/60 p-4"
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div role="dialog" aria-modal="true" className={`w-full ${WIDTHS[size]} rounded-2xl border ${borderClassName} bg-slate-850 p-6 shadow-2xl`}>
        <div className="mb-4 flex items-start justify-between gap-4">
          {title && <h2 className="text-xl font-bold text-white">{title}</h2>}
          {showCloseButton && (
            <button type="button" aria-label="Close" className="-m-2 flex h-11 w-11 shrink-0 items-center justify-center text-slate-400 hover:text-white" onClick={onClose}>
              <FaXmark />
            </button>
          )}
        </div>
        {children}
      </div>
    </div>,
    document.body,
  );
}
