// The export has no "/_not-found/index.html"; the not-found page is served under that key too.
import { copyFileSync, existsSync, mkdirSync } from "node:fs";

if (existsSync("out/404.html")) {
  mkdirSync("out/_not-found", { recursive: true });
  copyFileSync("out/404.html", "out/_not-found/index.html");
}
