// Terminal colour codes in log lines: the runtime's loggers colour their level words
// ("\u001b[32mINFO\u001b[0m"). A log view shows the colours; every other control sequence goes.

export interface AnsiSegment {
  text: string;
  // Tailwind classes of the segment's colour and weight; empty for plain text.
  className: string;
}

const FOREGROUND: Record<number, string> = {
  30: "text-slate-400",
  31: "text-red-400",
  32: "text-emerald-400",
  33: "text-amber-300",
  34: "text-sky-400",
  35: "text-fuchsia-400",
  36: "text-cyan-300",
  37: "text-slate-100",
  90: "text-slate-400",
  91: "text-red-300",
  92: "text-emerald-300",
  93: "text-yellow-200",
  94: "text-sky-300",
  95: "text-fuchsia-300",
  96: "text-cyan-200",
  97: "text-white",
};

// The escape character, also as a logger that quotes its strings writes it out ("\u{1b}", "\x1b").
const WRITTEN_ESC = String.raw`(?:\\u\{0*1[bB]\}|\\u001[bB]|\\x1[bB]|\\033)`;
// Caret notation ("^[", as `cat -v` shows it) counts only where a sequence follows: "^[a-z]" is text.
const ESC = String.raw`(?:\u001b|${WRITTEN_ESC}|\^\[(?=\[))`;
// A colour sequence, or any other escape sequence, which is dropped; a lone written-out escape goes
// on its own. Only an escape starts a sequence: a bracketed tag such as "[main]" or "[1m-arm]" is text.
const SEQUENCE = new RegExp(
  String.raw`${ESC}\[((?:\d{1,3}(?:;\d{1,3})*)?)m|${ESC}\[[0-9;?]*[ -/]*[@-~]|\u001b[@-Z\\-_]?|${WRITTEN_ESC}`,
  "g",
);

/** The line cut into its coloured runs, every escape sequence taken out. */
export function ansiSegments(line: string): AnsiSegment[] {
  const out: AnsiSegment[] = [];
  let colour = "";
  let bold = false;
  let at = 0;
  const push = (text: string) => {
    if (!text) return;
    const className = [colour, bold ? "font-bold" : ""].filter(Boolean).join(" ");
    const last = out[out.length - 1];
    if (last && last.className === className) last.text += text;
    else out.push({ text, className });
  };
  for (const m of line.matchAll(SEQUENCE)) {
    push(line.slice(at, m.index));
    at = m.index + m[0].length;
    if (m[1] === undefined) continue;
    const codes = m[1] === "" ? [0] : m[1].split(";").map(Number);
    for (const code of codes) {
      if (code === 0) {
        colour = "";
        bold = false;
      } else if (code === 1) bold = true;
      else if (code === 22) bold = false;
      else if (code === 39) colour = "";
      else if (FOREGROUND[code]) colour = FOREGROUND[code];
    }
  }
  push(line.slice(at));
  return out;
}

/** The line's text without any escape sequence. */
export function stripAnsi(line: string): string {
  return ansiSegments(line)
    .map((s) => s.text)
    .join("");
}
