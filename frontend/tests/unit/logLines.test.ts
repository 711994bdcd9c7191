import { describe, expect, it } from "vitest";
import { ansiSegments, stripAnsi } from "@/lib/ansi";
import { cleanLogLine, screenLogLine } from "@/lib/runs";

describe("terminal codes in log lines", () => {
  it.each([
    ["plain text stays one plain run", "plain", [{ text: "plain", className: "" }]],
    ["a coloured level word", "\u001b[32mINFO\u001b[0m ready", [{ text: "INFO", className: "text-emerald-400" }, { text: " ready", className: "" }]],
    ["the escape character lost on the way", "[31mERROR[0m boom", [{ text: "ERROR", className: "text-red-400" }, { text: " boom", className: "" }]],
    ["bold and colour together, reset by an empty code", "\u001b[1;33mWARN\u001b[m x", [{ text: "WARN", className: "text-amber-300 font-bold" }, { text: " x", className: "" }]],
    ["other sequences (cursor, erase) are dropped", "\u001b[2K\u001b[1Gdone\u001b[?25h", [{ text: "done", className: "" }]],
    ["an unknown colour code keeps the text plain", "\u001b[38;5;208mx", [{ text: "x", className: "" }]],
  ])("%s", (_what, line, segments) => {
    expect(ansiSegments(line)).toEqual(segments);
  });

  it("stripping leaves the words, and a log line is cleaned of every form", () => {
    expect(stripAnsi("\u001b[32mINFO\u001b[0m a [32mb[0m")).toBe("INFO a b");
    expect(cleanLogLine("  [32mINFO[0m ready\r ")).toBe("INFO ready");
  });
});

describe("log lines on the robot's screen", () => {
  it.each([
    ["[[tandrell] HOST] ready", "[tandrell HOST] ready"],
    ["[[tandrell] HOST-ERR] warming", "[tandrell HOST-ERR] warming"],
    ["Remote auto calibrate stdout: first", "Remote auto calibrate stdout: first"],
    ["Remote auto calibrate stdout | second", "Remote auto calibrate stdout: second"],
    ["[tandrell] Desktop teleoperator calibrate stderr |   two", "[tandrell] Desktop teleoperator calibrate stderr:   two"],
    ["a | b without a stream stays", "a | b without a stream stays"],
  ])("%s", (line, shown) => {
    expect(screenLogLine(line)).toBe(shown);
  });
});
