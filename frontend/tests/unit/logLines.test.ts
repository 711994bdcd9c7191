import { describe, expect, it } from "vitest";
import { ansiSegments, stripAnsi } from "@/lib/ansi";
import { logLineWords } from "@/lib/logs";
import { cleanLogLine, screenLogLine } from "@/lib/runs";

describe("terminal codes in log lines", () => {
  it.each([
    ["plain text stays one plain run", "plain", [{ text: "plain", className: "" }]],
    ["a coloured level word", "\u001b[32mINFO\u001b[0m ready", [{ text: "INFO", className: "text-emerald-400" }, { text: " ready", className: "" }]],
    ["the escape character lost on the way", "[31mERROR[0m boom", [{ text: "ERROR", className: "text-red-400" }, { text: " boom", className: "" }]],
    ["bold and colour together, reset by an empty code", "\u001b[1;33mWARN\u001b[m x", [{ text: "WARN", className: "text-amber-300 font-bold" }, { text: " x", className: "" }]],
    ["other sequences (cursor, erase) are dropped", "\u001b[2K\u001b[1Gdone\u001b[?25h", [{ text: "done", className: "" }]],
    ["an unknown colour code keeps the text plain", "\u001b[38;5;208mx", [{ text: "x", className: "" }]],
    ["an escape a logger wrote out as text", "\\u{1b}[31mERROR\\u{1b}[0m Traceback", [{ text: "ERROR", className: "text-red-400" }, { text: " Traceback", className: "" }]],
    ["other written-out forms", "\\x1b[32mok\\u001B[0m \\033[1mb", [{ text: "ok", className: "text-emerald-400" }, { text: " ", className: "" }, { text: "b", className: "font-bold" }]],
    ["a lone written-out escape goes and keeps the next letter", "\\u{1b}ERROR\\u{1b} Traceback", [{ text: "ERROR Traceback", className: "" }]],
  ])("%s", (_what, line, segments) => {
    expect(ansiSegments(line)).toEqual(segments);
  });

  it("stripping leaves the words, and a log line is cleaned of every form", () => {
    expect(stripAnsi("\u001b[32mINFO\u001b[0m a [32mb[0m")).toBe("INFO a b");
    expect(cleanLogLine("  [32mINFO[0m ready\r ")).toBe("INFO ready");
  });
});

describe("JSON in a log line read out as words", () => {
  it.each([
    ['[frontend/error] 🚨 Teleop process failed: {"nickname":"bot-1","error":"boom","code":3}', "[frontend/error] 🚨 Teleop process failed: nickname: bot-1, error: boom, code: 3"],
    ['a {"run":{"id":7,"kind":"teleop"},"ports":["a","b"],"left":null} b {"x":{}}', "a run id: 7, run kind: teleop, ports: a, b, left: none b x: none"],
    ['braces in a string {"text":"a } b \\" {c"} stay inside it', 'braces in a string text: a } b " {c stay inside it'],
    ["no JSON: {not json} and {\"open\": 1", "no JSON: {not json} and {\"open\": 1"],
    ["an array is not an object [1,2] and {}", "an array is not an object [1,2] and none"],
  ])("%s", (line, shown) => {
    expect(logLineWords(line)).toBe(shown);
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
