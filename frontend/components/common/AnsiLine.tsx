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
