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
  /**
   * The server is also the browser's proxy for every other address, and cuts each such request off
   * unanswered, so nothing a page asks for leaves the machine and the page sees a network failure.
   */
  proxy: { server: string; bypass: string };
  /** How many requests for other addresses were cut off. */
  refused(): number;
  close(): Promise<void>;
}

const HELD_PREFIX = "/__held/";
/** An empty document of the server's origin: where a page waits between tests. */
export const BLANK_PATH = "/__blank";

export async function startStaticServer(root: string): Promise<StaticServer> {
  const held = new Map<string, string>();
  let next = 0;
  let refused = 0;
  const server: Server = createServer((req, res) => {
    // A proxy request names its host: "GET http://host/path".
    if (!req.url?.startsWith("/")) {
      refused++;
      req.socket.destroy();
      return;
    }
    if (req.url?.startsWith(HELD_PREFIX)) {
      const text = held.get(req.url);
      held.delete(req.url);
      res.writeHead(text === undefined ? 404 : 200, { "content-type": "application/json", "cache-control": "no-store" });
      res.end(text ?? "");
      return;
    }
    if (req.url === BLANK_PATH) {
      res.writeHead(200, { "content-type": "text/html; charset=utf-8", "cache-control": "no-store" });
      res.end("<!doctype html><title></title>");
      return;
    }
    const file = resolveAsset(root, req.url ?? "/");
    // Next names its static files by their content: the browser keeps them, and the compiled code
    // with them, for the run. Everything else is read again each time.
    const cache = req.url?.startsWith("/_next/static/") ? "public, max-age=31536000, immutable" : "no-store";
    res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream", "cache-control": cache });
    createReadStream(file).pipe(res);
  });
  // A secure connection through the proxy starts with CONNECT.
  server.on("connect", (_req, socket) => {
    refused++;
    socket.destroy();
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const { port } = server.address() as AddressInfo;
  const url = `http://127.0.0.1:${port}`;
  return {
    url,
    proxy: { server: url, bypass: `127.0.0.1:${port}` },
    refused: () => refused,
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
