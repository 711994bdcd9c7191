"use client";
import { FaTriangleExclamation } from "react-icons/fa6";

/** How the last run ended when nobody asked it to, kept on screen until the next start. */
export default function RunEndAlert({ text, className = "" }: { text: string | null | undefined; className?: string }) {
  if (!text) return null;
  return (
    <div role="alert" data-testid="run-end-alert" className={`flex items-start gap-3 rounded-lg border border-red-500/60 bg-red-950 p-3 ${className}`}>
      <FaTriangleExclamation aria-hidden className="mt-0.5 shrink-0 text-red-300" />
      <p className="break-words text-sm text-red-100">{text}</p>
    </div>
  );
}
