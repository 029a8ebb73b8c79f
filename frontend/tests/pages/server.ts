// Serves the built interface on 127.0.0.1 the way the desktop shell does: the
// same path resolution (the path, then ".html", then "/index.html", and the
// application shell for a route path) and, on HTML pages only, the shell's
// content-security policy with 'self' and the SHA-256 hashes of every script
// file and of the page's inline scripts. A script the shell would refuse is
// refused here too.
import { createHash } from 'node:crypto';
import { createServer, type Server } from 'node:http';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { extname, join, relative, resolve } from 'node:path';
import type { AddressInfo } from 'node:net';

const POLICY = [
  "default-src 'self'",
  "connect-src 'self' http://localhost:11434 http://localhost:5167 http://localhost:8178 https://ollama.com",
  "img-src 'self' asset: https://asset.localhost data:",
  "media-src 'self' asset: http://asset.localhost https://asset.localhost",
  "style-src 'self' 'unsafe-inline'",
  "object-src 'none'",
  "base-uri 'none'",
  "form-action 'none'",
  "frame-ancestors 'none'",
  "frame-src 'none'",
  "child-src 'none'",
];

/** Where the fake bridge's media addresses point, on this server. */
export const FAKE_MEDIA_PATH = '/__fake-media/';

// One second of 8 kHz 16-bit mono silence as a WAV file.
const SILENCE = (() => {
  const samples = 8000;
  const wav = Buffer.alloc(44 + samples * 2);
  wav.write('RIFF', 0);
  wav.writeUInt32LE(36 + samples * 2, 4);
  wav.write('WAVEfmt ', 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20); // PCM
  wav.writeUInt16LE(1, 22); // mono
  wav.writeUInt32LE(8000, 24);
  wav.writeUInt32LE(16000, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write('data', 36);
  wav.writeUInt32LE(samples * 2, 40);
  return wav;
})();

const TYPES: Record<string, string> = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.ico': 'image/vnd.microsoft.icon',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
  '.png': 'image/png',
  '.txt': 'text/plain',
};

export function interfaceDir(): string {
  const dir = process.env.PELKO_INTERFACE_DIR ?? resolve(__dirname, '../../dist');
  if (!existsSync(join(dir, 'index.html'))) throw new Error(`no built interface in ${dir} (npm run build)`);
  return dir;
}

function walk(dir: string, root = dir): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? walk(path, root) : ['/' + relative(root, path).split('\\').join('/')];
  });
}

const sha256 = (text: Buffer | string) => `'sha256-${createHash('sha256').update(text).digest('base64')}'`;

export function inlineScripts(html: string): string[] {
  return [...html.matchAll(/<script(?:\s[^>]*)?>([\s\S]*?)<\/script>/gi)].map((m) => m[1]).filter((s) => s.length > 0);
}

export interface PageServer {
  origin: string;
  close(): Promise<void>;
}

export async function startServer(dir = interfaceDir()): Promise<PageServer> {
  const files = new Set(walk(dir));
  const globalHashes = [...files].sort().filter((f) => f.endsWith('.js')).map((f) => sha256(readFileSync(join(dir, f))));

  const resolveKey = (urlPath: string): string | undefined => {
    let path = urlPath.endsWith('/') ? urlPath.slice(0, -1) : urlPath;
    path = decodeURIComponent(path);
    path = path === '' ? 'index.html' : path.replace(/^\//, '');
    const candidates = ['/' + path, `/${path}.html`, `/${path}/index.html`];
    if (!path.split('/').pop()!.includes('.')) candidates.push('/index.html');
    return candidates.find((k) => files.has(k));
  };

  const server: Server = createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    // The fake bridge's media addresses: every recording is one second of
    // silence, so a page that reads its recording's length gets one.
    if (url.pathname.startsWith(FAKE_MEDIA_PATH)) {
      res.writeHead(200, { 'Content-Type': 'audio/wav', 'Content-Length': String(SILENCE.length) }).end(SILENCE);
      return;
    }
    const key = resolveKey(url.pathname);
    if (!key) {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('Not Found');
      return;
    }
    const body = readFileSync(join(dir, key));
    const headers: Record<string, string> = { 'Content-Type': TYPES[extname(key)] ?? 'application/octet-stream' };
    if (key.endsWith('.html')) {
      const hashes = [...globalHashes, ...inlineScripts(body.toString('utf8')).map(sha256)];
      headers['Content-Security-Policy'] = [...POLICY, `script-src 'self' ${hashes.join(' ')}`].join('; ');
    }
    res.writeHead(200, headers).end(body);
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((done) => server.close(() => done())),
  };
}
