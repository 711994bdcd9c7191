// Prints, for each module among the files named on standard input (a JSON list of paths: those with a
// suffix the compiler reads as a module, .ts to .cjs, declaration files left out), the front end's own
// modules it imports at run time, resolved by the TypeScript compiler with the project's tsconfig (paths, baseUrl,
// extensions, index files) — so the import-cycle check reads imports exactly as the build does.
// Type-only imports are left out: they are erased. Packages are left out.
// Output: one JSON object, {"<importer>": ["<imported>", …]}, absolute paths.
// Usage: node import-edges.mjs [<front end folder holding tsconfig.json>] < modules.json
import fs from "node:fs";
import path from "node:path";
import ts from "typescript";

const root = path.resolve(process.argv[2] ?? path.join(path.dirname(new URL(import.meta.url).pathname), ".."));

function compilerOptions() {
  const file = path.join(root, "tsconfig.json");
  const host = {
    ...ts.sys,
    onUnRecoverableConfigFileDiagnostic(diagnostic) {
      throw new Error(ts.flattenDiagnosticMessageText(diagnostic.messageText, "\n"));
    },
  };
  const parsed = ts.getParsedCommandLineOfConfigFile(file, {}, host);
  if (!parsed) throw new Error(`cannot read ${file}`);
  // .mjs and .js modules (configs, scripts) are read too.
  return { ...parsed.options, allowJs: true };
}

function allNamesTypeOnly(elements) {
  return elements.length > 0 && elements.every((e) => e.isTypeOnly);
}

// import("…") later, or CommonJS's require("…") (a .cjs module, a config): both load at run time.
function isLoader(callee) {
  return callee.kind === ts.SyntaxKind.ImportKeyword || (ts.isIdentifier(callee) && callee.text === "require");
}

// Whether the compiler reads the file as a module: the suffixes are its own list (not in its typings, so
// a compiler without the list fails the check rather than reading fewer files).
function moduleTest() {
  if (typeof ts.getSupportedExtensions !== "function") throw new Error("typescript has no getSupportedExtensions");
  const suffixes = ts.getSupportedExtensions({ allowJs: true }).flat();
  return (file) => suffixes.some((s) => file.endsWith(s)) && !ts.isDeclarationFileName(file);
}

// The module names a file imports at run time.
function runtimeImports(file) {
  const text = fs.readFileSync(file, "utf8");
  const source = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true);
  const names = [];
  const visit = (node) => {
    if (ts.isImportDeclaration(node)) {
      const clause = node.importClause;
      const typeOnly =
        clause &&
        (clause.isTypeOnly ||
          (!clause.name && clause.namedBindings && ts.isNamedImports(clause.namedBindings) &&
            allNamesTypeOnly(clause.namedBindings.elements)));
      if (!typeOnly && ts.isStringLiteral(node.moduleSpecifier)) names.push(node.moduleSpecifier.text);
    } else if (ts.isExportDeclaration(node) && node.moduleSpecifier) {
      const typeOnly =
        node.isTypeOnly ||
        (node.exportClause && ts.isNamedExports(node.exportClause) && allNamesTypeOnly(node.exportClause.elements));
      if (!typeOnly && ts.isStringLiteral(node.moduleSpecifier)) names.push(node.moduleSpecifier.text);
    } else if (ts.isImportEqualsDeclaration(node) && !node.isTypeOnly &&
      ts.isExternalModuleReference(node.moduleReference) && ts.isStringLiteral(node.moduleReference.expression)) {
      names.push(node.moduleReference.expression.text);
    } else if (ts.isCallExpression(node) && isLoader(node.expression) &&
      node.arguments.length > 0 && ts.isStringLiteralLike(node.arguments[0])) {
      names.push(node.arguments[0].text);
    }
    ts.forEachChild(node, visit);
  };
  visit(source);
  return names;
}

const options = compilerOptions();
const files = JSON.parse(fs.readFileSync(0, "utf8")).filter(moduleTest());
const edges = {};
for (const file of files) {
  const targets = new Set();
  for (const name of runtimeImports(file)) {
    const resolved = ts.resolveModuleName(name, file, options, ts.sys).resolvedModule;
    if (!resolved || resolved.isExternalLibraryImport) continue;
    const target = path.resolve(resolved.resolvedFileName);
    if (target.split(path.sep).includes("node_modules")) continue;
    targets.add(target);
  }
  edges[path.resolve(file)] = [...targets].sort();
}
process.stdout.write(JSON.stringify(edges));
