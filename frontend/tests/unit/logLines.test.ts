import { describe, expect, it } from "vitest";
import { ansiSegments, stripAnsi } from "@/lib/ansi";
import { logLineWords } from "@/lib/logs";
import { cleanLogLine, screenLogLine } from "@/lib/runs";

describe("terminal codes in log lines", () => {
  it.each([
    ["plain text stays one plain run", "plain", [{ text: "plain", className: "" }]],
    ["a coloured level word", "\u001b[32mINFO\u001b[0m ready", [{ text: "INFO", className: "text-emerald-400" }, { text: " ready", className: "" }]],
    ["caret notation before a sequence", "^[[31mERROR^[[0m boom", [{ text: "ERROR", className: "text-red-400" }, { text: " boom", className: "" }]],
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
    expect(stripAnsi("\u001b[32mINFO\u001b[0m a \\x1b[32mb\\x1b[0m ^[[1mc")).toBe("INFO a b c");
    expect(cleanLogLine("  \\u{1b}[32mINFO\\u{1b}[0m ready\r ")).toBe("INFO ready");
  });

  // Only an escape starts a sequence: a bracket that opens a tag, however it begins, is text.
  it.each([
    ["a tag starting with m", "[manual-drive] [tandrell] MANUAL-ERR boom"],
    ["a short tag starting with m", "[main] ready"],
    ["a tag that reads like a colour code", "[1m-arm] [31m] [0m] [m]"],
    ["a tag after a real colour sequence", "\u001b[32mINFO\u001b[0m [manual-drive] up"],
    ["a tag after a written colour sequence", "\\u{1b}[31mERROR\\u{1b}[0m [main] down"],
    ["a tag after caret notation", "^[[33mWARN^[[0m [motor] slow"],
    ["a caret and bracket that start no sequence", "match ^[a-z]+$ in [mode]"],
    ["a tag inside brackets", "[[tandrell] HOST] [manual] go"],
  ])("%s keeps every tag whole", (_what, line) => {
    const words = line.replace(/\u001b\[\d*m|\\u\{1b\}\[\d*m|\^\[\[\d*m/g, "");
    expect(stripAnsi(line)).toBe(words);
    expect(ansiSegments(line).map((s) => s.text).join("")).toBe(words);
    expect(cleanLogLine(line)).toBe(words.trim());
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
