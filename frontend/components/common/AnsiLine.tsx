"use client";
import { ansiSegments } from "@/lib/ansi";

/** One log line with its terminal colours shown and its other escape sequences dropped. */
export default function AnsiLine({ line }: { line: string }) {
  const segments = ansiSegments(line);
  if (segments.length === 1 && !segments[0].className) return <>{segments[0].text}</>;
  return (
    <>
      {segments.map((s, i) =>
        s.className ? (
          <span key={i} className={s.className}>
            {s.text}
          </span>
        ) : (
          s.text
        ),
      )}
    </>
  );
}

/** A command's output lines, one block each, or a waiting note while there are none yet. */
export function AnsiLines({ lines }: { lines: readonly string[] }) {
  if (lines.length === 0) return <p className="text-slate-400">Waiting for command output...</p>;
  return (
    <>
      {lines.map((line, i) => (
        <div key={i} className="whitespace-pre-wrap break-all">
          <AnsiLine line={line} />
        </div>
      ))}
    </>
  );
}
