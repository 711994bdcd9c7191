"use client";
import { splitFailure } from "@/lib/failureText";

/** A failure's useful line, and its whole text (the traceback) folded under it. */
export default function FoldedFailure({ text, className = "" }: { text: string; className?: string }) {
  const { headline, details } = splitFailure(text);
  return (
    <div className={className} data-testid="folded-failure">
      <p className="whitespace-pre-wrap break-words">{headline}</p>
      {details ? (
        <details className="mt-1">
          <summary className="cursor-pointer text-xs text-slate-300">Show full output</summary>
          <pre className="mt-1 max-h-64 overflow-auto whitespace-pre-wrap break-words rounded bg-slate-950 p-2 text-xs text-slate-300">{details}</pre>
        </details>
      ) : null}
    </div>
  );
}
