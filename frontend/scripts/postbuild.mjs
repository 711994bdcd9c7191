import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const OUT = "out";

// The export has no "/_not-found/index.html"; the not-found page is served under that key too.
if (existsSync(`${OUT}/404.html`)) {
  mkdirSync(`${OUT}/_not-found`, { recursive: true });
  copyFileSync(`${OUT}/404.html`, `${OUT}/_not-found/index.html`);
}

function* files(dir) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) yield* files(path);
    else yield path;
  }
}

// A route that only redirects is exported as the whole frame with a refresh tag: opened directly it
// loaded every chunk of the frame just to leave. Its document keeps the head's title, description and
// refresh, and one line of script that leaves at once as the frame's code did (the refresh stays for
// a view without scripts); a client navigation still reads the route's payload beside it.
const REDIRECT = /<meta id="__next-page-redirect" http-equiv="refresh" content="\d+;url=([^"]+)"\s*\/?>/;
const KEPT = [/<meta charSet="utf-8"\s*\/?>/, /<title>[^<]*<\/title>/, /<meta name="description" content="[^"]*"\s*\/?>/, REDIRECT];
for (const path of files(OUT)) {
  if (!path.endsWith("index.html")) continue;
  const html = readFileSync(path, "utf8");
  const target = REDIRECT.exec(html)?.[1];
  if (!target) continue;
  // The target as a script string: quotes, "<" and line ends escaped.
  const leave = `<script>location.replace(${JSON.stringify(target.replace(/&amp;/g, "&")).replace(/</g, "\\u003c")})</script>`;
  const head = KEPT.map((tag) => tag.exec(html)?.[0] ?? "").join("") + leave;
  writeFileSync(path, `<!DOCTYPE html><html lang="en"><head>${head}</head><body></body></html>\n`);
}

// The export also carries the pages router's runtime, which no page of the app router loads: only
// the pages router's own manifest names it. It goes, with that manifest, once no page names it.
const chunks = `${OUT}/_next/static/chunks`;
const unloaded = existsSync(chunks) ? readdirSync(chunks).filter((name) => /^(framework|main)-[0-9a-f]+\.js$/.test(name)) : [];
const named = (name) => {
  for (const path of files(OUT)) {
    if (path.includes("_buildManifest") || path.startsWith(join(chunks, "pages"))) continue;
    if (/\.(html|txt|js)$/.test(path) && readFileSync(path, "utf8").includes(name)) return true;
  }
  return false;
};
if (unloaded.length > 0 && !unloaded.some(named) && !named("chunks/pages/")) {
  for (const name of unloaded) rmSync(join(chunks, name));
  rmSync(join(chunks, "pages"), { recursive: true, force: true });
  for (const path of [...files(`${OUT}/_next/static`)]) if (/_(build|ssg)Manifest\.js$/.test(path)) rmSync(path);
}
