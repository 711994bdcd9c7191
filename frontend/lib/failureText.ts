import { stripAnsi } from "./ansi";

const TRACEBACK = "Traceback (most recent call last):";
// A Python exception's own line: "RuntimeError: 404 …", "huggingface_hub.errors.RepositoryNotFoundError: …".
const EXCEPTION_LINE = /^[A-Za-z_][\w.]*(Error|Exception|Exit|Interrupt|Warning)\b/;

/**
 * A failure as a person reads it: the line that says what went wrong first, and the whole text (a
 * Python traceback and its frames) apart, to be folded under it. A text with no traceback is its
 * own headline.
 */
export function splitFailure(raw: string | null | undefined): { headline: string; details: string | null } {
  const text = stripAnsi((raw ?? "").trim());
  const at = text.indexOf(TRACEBACK);
  if (at < 0) return { headline: text, details: null };
  const before = text.slice(0, at).trim();
  const after = text
    .slice(at + TRACEBACK.length)
    .split("\n")
    .map((line) => line.trim())
    .filter(Boolean);
  const framed = (line: string) => line.startsWith('File "') || /^[~^\s]+$/.test(line);
  // The exception's own line and what follows it (a message may go on over lines); else the last line
  // that is no frame.
  let from = after.findLastIndex((line) => EXCEPTION_LINE.test(line));
  if (from < 0) from = after.findLastIndex((line) => !framed(line));
  if (from < 0) return { headline: text, details: null };
  const cause = after.slice(from).join(" ");
  // The words before the traceback ("Model download failed:") lead in to the cause.
  const headline = before ? `${before.replace(/[:\s]+$/, "")}: ${cause}` : cause;
  return { headline, details: text };
}
