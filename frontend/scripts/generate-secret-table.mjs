// Writes lib/generated/secretTable.ts, the pages' copy of the one table of secret spellings that the
// back end masks every stored text with (src/base/secret_table.json). Runs with the command maps
// before every build, type check and test run, so the pages cannot drift from the back end.
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const source = resolve(here, "../../src/base/secret_table.json");
const target = resolve(here, "../lib/generated/secretTable.ts");
const LISTS = ["words", "joinedWords", "lastWords", "valueWords", "phrases", "queryKeys", "schemeWords", "descriptions"];

function fail(message) {
  console.error(`generate-secret-table: ${source}: ${message}`);
  process.exit(1);
}

let table;
try {
  table = JSON.parse(readFileSync(source, "utf8"));
} catch (error) {
  fail(error instanceof Error ? error.message : String(error));
}
const out = {};
for (const key of LISTS) {
  const list = table[key];
  if (!Array.isArray(list) || list.some((w) => typeof w !== "string" || !w)) fail(`"${key}" must be a list of texts`);
  out[key] = list;
}
const text = [
  "// Generated from src/base/secret_table.json by scripts/generate-secret-table.mjs: do not edit.",
  `export const SECRET_TABLE = ${JSON.stringify(out, null, 2)} as const;`,
  "",
].join("\n");
mkdirSync(dirname(target), { recursive: true });
let current = null;
try {
  current = readFileSync(target, "utf8");
} catch {
  current = null;
}
if (current !== text) writeFileSync(target, text);
