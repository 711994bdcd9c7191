"use client";
import { isolated } from "@/lib/outsideText";
import { errorText } from "@/lib/commands";

/** A load that failed: what failed, the back end's text, and a way to try again. Never an empty state. */
export default function LoadError({ what, error, onRetry, retrying = false }: { what: string; error: unknown; onRetry: () => void; retrying?: boolean }) {
  const cause = errorText(error).trim();
  return (
    <div role="alert" data-testid="load-error" className="rounded-xl border border-red-500/50 bg-red-500/10 p-4">
      <p className="break-words font-semibold text-red-100">{cause ? <>{`Failed to load ${what}: `}{isolated(cause)}</> : `Failed to load ${what}.`}</p>
      <button
        type="button"
        disabled={retrying}
        onClick={onRetry}
        className="mt-3 rounded-lg bg-slate-700 px-4 py-1.5 text-sm font-semibold text-white hover:bg-slate-600"
      >
        {retrying ? "Retrying..." : "Retry"}
      </button>
    </div>
  );
}
