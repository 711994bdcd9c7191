import { createReadStream, existsSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize, resolve } from "node:path";

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".txt": "text/plain; charset=utf-8",
  ".json": "application/json",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".ico": "image/x-icon",
  ".woff2": "font/woff2",
};

/** The shell's look-up: trailing slash dropped, ".html" and "/index.html" tried, else the entry page. */
export function resolveAsset(root: string, urlPath: string): string {
  let path: string;
  try {
    path = decodeURIComponent(urlPath.split("?")[0].split("#")[0]);
  } catch {
    path = "/";
  }
  if (path.length > 1) path = path.replace(/\/+$/, "");
  if (path === "/404") path = "/404.html";
  const base = resolve(root);
  const candidates = path === "/" ? ["/index.html"] : [path, `${path}.html`, `${path}/index.html`];
  for (const candidate of candidates) {
    const full = normalize(join(base, candidate));
    if (!full.startsWith(base)) break;
    if (existsSync(full) && statSync(full).isFile()) return full;
  }
  return join(base, "index.html");
}

export interface StaticServer {
  url: string;
  /** Keeps a text for one fetch of the path it returns. */
  hold(text: string): string;
  close(): Promise<void>;
}

const HELD_PREFIX = "/__held/";

export async function startStaticServer(root: string): Promise<StaticServer> {
  const held = new Map<string, string>();
  let next = 0;
  const server: Server = createServer((req, res) => {
    if (req.url?.startsWith(HELD_PREFIX)) {
      const text = held.get(req.url);
      held.delete(req.url);
      res.writeHead(text === undefined ? 404 : 200, { "content-type": "application/json", "cache-control": "no-store" });
      res.end(text ?? "");
      return;
    }
    const file = resolveAsset(root, req.url ?? "/");
    res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream", "cache-control": "no-store" });
    createReadStream(file).pipe(res);
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    hold: (text) => {
      const path = `${HELD_PREFIX}${++next}`;
      held.set(path, text);
      return path;
    },
    close: () =>
      new Promise<void>((done) => {
        server.closeAllConnections();
        server.close(() => done());
      }),
  };
}
