"use client";
import { FaTriangleExclamation } from "react-icons/fa6";

const LOOK = {
  error: { box: "border-red-500/60 bg-red-950", icon: "text-red-300", text: "text-red-100" },
  warning: { box: "border-amber-400/60 bg-amber-950", icon: "text-amber-300", text: "text-amber-100" },
} as const;

/** How the last run ended when nobody asked it to, kept on screen until the next start. */
export default function RunEndAlert({ text, className = "", tone = "error" }: { text: string | null | undefined; className?: string; tone?: "error" | "warning" }) {
  if (!text) return null;
  const look = LOOK[tone];
  return (
    <div role="alert" data-testid="run-end-alert" data-tone={tone} className={`flex items-start gap-3 rounded-lg border p-3 ${look.box} ${className}`}>
      <FaTriangleExclamation aria-hidden className={`mt-0.5 shrink-0 ${look.icon}`} />
      <p className={`break-words text-sm ${look.text}`}>{text}</p>
    </div>
  );
}
