// Writes lib/generated/commands.ts, the pages' typed command and event maps, from the one table that
// the back end's surface test also reads (src/command/command_surface.json). Runs before every build,
// type check and test run, so the maps cannot drift from the table.
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const frontend = resolve(here, "..");
const source = resolve(frontend, "../src/command/command_surface.json");
const target = resolve(frontend, "lib/generated/commands.ts");

const NAME = /^[a-z][a-z0-9]*(_[a-z0-9]+)*$/;
const KEY = /^[a-z][A-Za-z0-9]*$/;
const EVENT = /^[a-z][a-z0-9]*([-:][a-z0-9]+)+$/;
const EVENT_PREFIX = /^[a-z][a-z0-9]*([-:][a-z0-9]+)*[-:]$/;
const RUN_KIND = /^[a-z][a-z0-9]*(-[a-z0-9]+)*$/;
// Type names that are not wire forms of lib/records.ts: the built-in ones, and those made here.
const BUILTIN = new Set(["Record", "Array", "ReadonlyArray", "Partial", "RunKind"]);

function fail(message) {
  console.error(`generate-commands: ${relative(process.cwd(), source)}: ${message}`);
  process.exit(1);
}

export function checkTable(table) {
  if (!table || !Array.isArray(table.commands)) fail("expected an object with a \"commands\" list");
  const seen = new Set();
  for (const [i, c] of table.commands.entries()) {
    const where = `command ${i} (${c?.name ?? "no name"})`;
    if (typeof c?.name !== "string" || !NAME.test(c.name)) fail(`${where}: name must be lower snake_case`);
    if (seen.has(c.name)) fail(`${where}: listed twice`);
    seen.add(c.name);
    if (c.runs !== "sync" && c.runs !== "async") fail(`${where}: runs must be "sync" or "async"`);
    if (!Array.isArray(c.args) || !c.args.every((k) => typeof k === "string" && KEY.test(k))) {
      fail(`${where}: args must be a list of camelCase keys`);
    }
    if (new Set(c.args).size !== c.args.length) fail(`${where}: an argument key is listed twice`);
    if (!c.argTypes || typeof c.argTypes !== "object" || Array.isArray(c.argTypes)) fail(`${where}: argTypes must be an object`);
    const typed = Object.keys(c.argTypes).map((k) => k.replace(/\?$/, ""));
    if (typed.join(",") !== c.args.join(",")) fail(`${where}: argTypes must name the args, in the same order`);
    for (const [k, t] of Object.entries(c.argTypes)) {
      if (typeof t !== "string" || !t.trim()) fail(`${where}: argument ${k} has no type`);
    }
    if (typeof c.answer !== "string" || !c.answer.trim()) fail(`${where}: answer must be a type`);
  }
  return table.commands;
}

export function checkEvents(table) {
  if (!Array.isArray(table.events)) fail('expected an "events" list');
  const seen = new Set();
  for (const [i, e] of table.events.entries()) {
    const where = `event ${i} (${e?.name ?? e?.prefix ?? "no name"})`;
    if (!e || typeof e !== "object") fail(`${where}: expected an object`);
    if ((e.name === undefined) === (e.prefix === undefined)) fail(`${where}: needs a name or a prefix, not both`);
    if (e.name !== undefined && (typeof e.name !== "string" || !EVENT.test(e.name))) fail(`${where}: name must be lower-case words joined by - or :`);
    if (e.prefix !== undefined && (typeof e.prefix !== "string" || !EVENT_PREFIX.test(e.prefix))) fail(`${where}: prefix must end in - or :`);
    const key = e.name ?? e.prefix;
    if (seen.has(key)) fail(`${where}: listed twice`);
    seen.add(key);
    if (e.from !== undefined && e.from !== "page") fail(`${where}: from may only be "page"`);
    if (e.from === "page" && e.name === undefined) fail(`${where}: an event a page emits needs a name`);
    if (typeof e.payload !== "string" || !e.payload.trim()) fail(`${where}: payload must be a type`);
  }
  return table.events;
}

export function checkRunKinds(table) {
  if (!Array.isArray(table.runKinds) || table.runKinds.length === 0) fail('expected a "runKinds" list');
  const seen = new Set();
  for (const [i, k] of table.runKinds.entries()) {
    const where = `run kind ${i} (${k?.name ?? "no name"})`;
    if (typeof k?.name !== "string" || !RUN_KIND.test(k.name)) fail(`${where}: name must be lower-case words joined by -`);
    if (typeof k.log !== "string" || !RUN_KIND.test(k.log)) fail(`${where}: log must be named as a kind is`);
    if (seen.has(k.name)) fail(`${where}: listed twice`);
    seen.add(k.name);
  }
  return table.runKinds.map((k) => k.name);
}

function typeNames(text) {
  return (text.replace(/"[^"]*"/g, "").match(/\b[A-Z][A-Za-z0-9]*\b/g) ?? []).filter((n) => !BUILTIN.has(n));
}

export function render(commands, events, runKinds) {
  const names = new Set();
  for (const c of commands) for (const t of [c.answer, ...Object.values(c.argTypes)]) for (const n of typeNames(t)) names.add(n);
  for (const e of events) for (const n of typeNames(e.payload)) names.add(n);
  const eventLines = events.map((e) =>
    e.name !== undefined ? `  ${JSON.stringify(e.name)}: ${e.payload};` : `  [name: \`${e.prefix}\${string}\`]: ${e.payload};`,
  );
  const pageEvents = events.filter((e) => e.from === "page").map((e) => JSON.stringify(e.name));
  const argLines = commands.map((c) => {
    const fields = Object.entries(c.argTypes).map(([k, t]) => (k.endsWith("?") ? `${k}: ${t} | null` : `${k}: ${t}`));
    return `  ${c.name}: {${fields.length ? ` ${fields.join("; ")} ` : ""}};`;
  });
  const answerLines = commands.map((c) => `  ${c.name}: ${c.answer};`);
  const tableLines = commands.map((c) => `  ${c.name}: { runs: ${JSON.stringify(c.runs)}, args: [${c.args.map((a) => JSON.stringify(a)).join(", ")}] },`);
  return [
    "// Generated by scripts/generate-commands.mjs from src/command/command_surface.json: edit that file.",
    "import type {",
    ...[...names].sort().map((n) => `  ${n},`),
    '} from "../records";',
    "",
    "/** Arguments of every back-end command; a key marked ? may be left out. */",
    "export interface CommandArgs {",
    ...argLines,
    "}",
    "",
    "/** What every back-end command answers on success. */",
    "export interface CommandAnswers {",
    ...answerLines,
    "}",
    "",
    "export type CommandName = keyof CommandArgs;",
    "",
    "/** How each command runs and its argument keys in the order the back end decodes them. */",
    "export const COMMANDS = {",
    ...tableLines,
    "} as const satisfies Record<CommandName, { runs: \"sync\" | \"async\"; args: readonly string[] }>;",
    "",
    "/** The payload of every event a page may listen to; a name with ${string} is chosen by the page after its prefix. */",
    "export interface EventPayloads {",
    ...eventLines,
    "}",
    "",
    "export type EventName = keyof EventPayloads;",
    "",
    "/** Events a page emits (through the shell) for another page; the back end emits the others. */",
    `export type PageEventName = ${pageEvents.length ? pageEvents.join(" | ") : "never"};`,
    "",
    "/** Every kind of run under its one name, as the back end names it (its kept ends, its journal). */",
    `export const RUN_KINDS = [${runKinds.map((k) => JSON.stringify(k)).join(", ")}] as const;`,
    "",
    "export type RunKind = (typeof RUN_KINDS)[number];",
    "",
  ].join("\n");
}

const isMain = process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url);
if (isMain) {
  let table;
  try {
    table = JSON.parse(readFileSync(source, "utf8"));
  } catch (error) {
    fail(error instanceof Error ? error.message : String(error));
  }
  const text = render(checkTable(table), checkEvents(table), checkRunKinds(table));
  mkdirSync(dirname(target), { recursive: true });
  let current = null;
  try {
    current = readFileSync(target, "utf8");
  } catch {
    current = null;
  }
  // An unchanged file is left alone so watchers and incremental builds see no change.
  if (current !== text) writeFileSync(target, text);
}
