"use client";
import { FaTriangleExclamation, FaXmark } from "react-icons/fa6";
import LinkButton from "@/components/LinkButton";
import { stripAnsi } from "@/lib/ansi";

const LOOK = {
  error: { box: "border-red-500/60 bg-red-950", icon: "text-red-300", text: "text-red-100" },
  warning: { box: "border-amber-400/60 bg-amber-950", icon: "text-amber-300", text: "text-amber-100" },
} as const;

/**
 * How the last run ended when nobody asked it to, kept on screen until the next start (or, with
 * onDismiss, until the user dismisses it); `detail` is the run's own line that said why; `setup`,
 * the Setup page's address when Setup is the way on.
 */
export default function RunEndAlert({
  text,
  detail,
  className = "",
  tone = "error",
  onDismiss,
  setup,
}: {
  text: string | null | undefined;
  detail?: string | null;
  className?: string;
  tone?: "error" | "warning";
  onDismiss?: () => void;
  setup?: string;
}) {
  if (!text) return null;
  const look = LOOK[tone];
  // A run's line may carry its terminal colours: the words alone are shown.
  const cause = detail ? stripAnsi(detail).trim() : "";
  return (
    <div role="alert" data-testid="run-end-alert" data-tone={tone} className={`flex items-start gap-3 rounded-lg border p-3 ${look.box} ${className}`}>
      <FaTriangleExclamation aria-hidden className={`mt-0.5 shrink-0 ${look.icon}`} />
      <div className="min-w-0 flex-1">
        <p className={`break-words text-sm ${look.text}`}>{text}</p>
        {cause && !text.includes(cause) ? (
          <p data-testid="run-end-cause" className={`mt-1 break-words font-mono text-xs ${look.text}`}>
            {cause}
          </p>
        ) : null}
        {setup ? (
          <LinkButton href={setup} className="mt-2 rounded-lg bg-orange-700 px-4 py-2 text-sm font-semibold text-white hover:bg-orange-800">
            Open Desktop Setup
          </LinkButton>
        ) : null}
      </div>
      {onDismiss ? (
        <button type="button" aria-label="Dismiss" data-testid="run-end-dismiss" onClick={onDismiss} className={`-m-1 flex min-h-11 min-w-11 shrink-0 items-center justify-center rounded ${look.icon}`}>
          <FaXmark aria-hidden />
        </button>
      ) : null}
    </div>
  );
}
