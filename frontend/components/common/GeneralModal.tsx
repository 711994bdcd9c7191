"use client";
import { useEffect, useId, useRef, type FormEvent, type ReactNode, type RefObject } from "react";
import { createPortal } from "react-dom";
import { FaXmark } from "react-icons/fa6";
import { useDialogFocus } from "./useDialogFocus";

const WIDTHS = { sm: "max-w-sm", md: "max-w-lg", lg: "max-w-2xl", xl: "max-w-4xl" } as const;

export default function GeneralModal({
  open,
  onClose,
  title,
  size = "md",
  showCloseButton = true,
  borderClassName = "border-slate-700",
  onSubmit,
  returnFocus,
  children,
}: {
  open: boolean;
  onClose: () => void;
  title?: ReactNode;
  size?: keyof typeof WIDTHS;
  showCloseButton?: boolean;
  borderClassName?: string;
  /** Makes the body a form: Enter in a field submits it, as its submit button does. */
  onSubmit?: () => void;
  /** Where focus goes on closing when the control that opened the dialog is no longer there. */
  returnFocus?: RefObject<HTMLElement | null>;
  children: ReactNode;
}) {
  const dialog = useRef<HTMLDivElement>(null);
  const titleId = useId();
  useDialogFocus(open, dialog, onClose, returnFocus);
  useEffect(() => {
    if (!open) return;
    const previous = document.body.style.overflow;
    document.body.style.overflow = "hidden";
    return () => {
      document.body.style.overflow = previous;
    };
  }, [open]);

  if (!open || typeof document === "undefined") return null;
  const submit = (e: FormEvent) => {
    e.preventDefault();
    onSubmit?.();
  };
  return createPortal(
    <div
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/60 p-4"
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div
        ref={dialog}
        role="dialog"
        aria-modal="true"
        aria-labelledby={title ? titleId : undefined}
        tabIndex={-1}
        className={`w-full ${WIDTHS[size]} rounded-2xl border ${borderClassName} bg-slate-850 p-6 shadow-2xl outline-none`}
      >
        <div className="mb-4 flex items-start justify-between gap-4">
          {title && (
            <h2 id={titleId} className="min-w-0 text-xl font-bold text-white [overflow-wrap:anywhere]">
              {title}
            </h2>
          )}
          {showCloseButton && (
            <button type="button" aria-label="Close" className="-m-2 flex h-11 w-11 shrink-0 items-center justify-center text-slate-300 hover:text-white" onClick={onClose}>
              <FaXmark />
            </button>
          )}
        </div>
        {onSubmit ? <form onSubmit={submit}>{children}</form> : children}
      </div>
    </div>,
    document.body,
  );
}
