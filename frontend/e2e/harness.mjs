// Shared pieces of the browser tests: a free port, the real server on a temporary data directory, the offline
// exchange (orvex-replay) when it is built, and headless Chromium.
import { spawn } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const frontend = resolve(here, '..');
export const outDir = join(frontend, 'test-results');
mkdirSync(outDir, { recursive: true });

export function serverBinFromArgs(argv = process.argv) {
  return resolve(argv[2] ?? join(frontend, '..', 'build', 'backend', 'apps', 'orvex-server'));
}

export function freePort() {
  return new Promise((res, rej) => {
    const s = createServer();
    s.once('error', rej);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
  });
}

export function check(cond, what) {
  if (!cond) throw new Error(`check failed: ${what}`);
  console.log(`ok - ${what}`);
}

function collect(child) {
  const out = { text: '' };
  child.stdout.on('data', (d) => (out.text += d));
  child.stderr.on('data', (d) => (out.text += d));
  return out;
}

// The offline exchange from the shared candle fixtures, next to the server binary; null when either is missing.
export async function startReplay(serverBin) {
  const bin = join(dirname(serverBin), 'orvex-replay');
  const fixtures = resolve(frontend, '..', '..', 'shared', 'fixtures', 'parquet');
  const files = ['BTC', 'ETH'].map((c) => [c, join(fixtures, `${c}_5m.parquet`)]);
  if (!existsSync(bin) || files.some(([, f]) => !existsSync(f))) return null;
  const child = spawn(bin, [...files.flatMap(([c, f]) => ['--data', `${c}=${f}`]), '--port', '0', '--speed', '1'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const log = collect(child);
  for (let i = 0; i < 100; i++) {
    const first = log.text.split('\n')[0];
    const m = /^(ws:\S+) (http:\S+)$/.exec(first.trim());
    if (log.text.includes('\n') && m) return { wsUrl: m[1], infoUrl: m[2], stop: () => child.kill('SIGTERM') };
    if (child.exitCode !== null) throw new Error(`orvex-replay did not start:\n${log.text}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  child.kill('SIGTERM');
  throw new Error(`orvex-replay did not start:\n${log.text}`);
}

// The shared 5-minute candle fixture of a coin, or null when the fixtures are not there.
export function candleFixture(coin) {
  const f = resolve(frontend, '..', '..', 'shared', 'fixtures', 'parquet', `${coin}_5m.parquet`);
  return existsSync(f) ? f : null;
}

// The server on a free port and a fresh data directory; market data from `market` ({wsUrl, infoUrl}) or, without
// it, pointed at a closed local port; `extraEnv` adds or overrides variables (e.g. a local klines server); `seed`
// lists [source file, name] pairs copied into the data directory before the start (e.g. candle files).
export async function startServer(serverBin, market = null, extraEnv = {}, { seed = [] } = {}) {
  const port = await freePort();
  const dataDir = mkdtempSync(join(tmpdir(), 'orvex-e2e-'));
  for (const [src, name] of seed) {
    copyFileSync(src, join(dataDir, name));
    chmodSync(join(dataDir, name), 0o644); // the fixtures are read-only; the server may rewrite its copy
  }
  const base = `http://127.0.0.1:${port}`;
  const child = spawn(serverBin, [], {
    env: {
      ...process.env,
      HOST: '127.0.0.1',
      PORT: String(port),
      ORVEX_DATA_DIR: dataDir,
      FRONTEND_DIST_DIR: join(frontend, 'dist'),
      HL_WS_URL: market?.wsUrl ?? 'ws://127.0.0.1:9/ws',
      HL_INFO_URL: market?.infoUrl ?? 'http://127.0.0.1:9/info',
      API_TOKEN: '',
      ...extraEnv,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const log = collect(child);
  // The server writes its candle files as it stops: remove the directory once it has exited.
  const stop = async () => {
    if (child.exitCode === null) {
      const exited = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      await Promise.race([exited, new Promise((r) => setTimeout(r, 10000))]);
    }
    rmSync(dataDir, { recursive: true, force: true });
  };
  for (let i = 0; ; i++) {
    try {
      if ((await fetch(`${base}/health`)).ok) break;
    } catch {
      /* not up yet */
    }
    if (i > 150 || child.exitCode !== null) {
      await stop();
      throw new Error(`server did not start:\n${log.text}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return { base, port, log, stop, dataDir };
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// A page that records requests to other hosts and page errors, for the checks at the end.
export async function openPage(browser, port, viewport = { width: 1280, height: 800 }) {
  const context = await browser.newContext({ viewport, locale: 'zh-CN' });
  const page = await context.newPage();
  const foreign = [];
  const pageErrors = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.host !== `127.0.0.1:${port}`) foreign.push(r.url());
  });
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  return { page, foreign, pageErrors };
}

// A local stand-in for the exchange's klines endpoint, so backtests and searches run without the network: a
// seeded random walk with alternating trends (5m candles) for BTCUSDT and ETHUSDT; other symbols are refused.
// `slowMs` delays the answers of the symbols it names (e.g. to cancel a job while it waits).
const STEP = 300_000;
function candleAt(openMs) {
  const i = Math.floor(openMs / STEP);
  const noise = (k) => {
    const x = Math.sin(k * 12.9898) * 43758.5453;
    return x - Math.floor(x) - 0.5;
  };
  const price = (k) => 60000 + 4000 * Math.sin(k / 400) + 1500 * Math.sin(k / 37) + 300 * noise(k);
  const o = price(i - 1);
  const c = price(i);
  const h = Math.max(o, c) + 40 + 60 * Math.abs(noise(i + 7));
  const l = Math.min(o, c) - 40 - 60 * Math.abs(noise(i + 11));
  return [openMs, o.toFixed(1), h.toFixed(1), l.toFixed(1), c.toFixed(1), (100 + 50 * Math.abs(noise(i + 3))).toFixed(3), openMs + STEP - 1];
}

export async function startKlines(slowMs = {}) {
  const klines = createHttpServer(async (req, res) => {
    const u = new URL(req.url, 'http://x');
    const sym = u.searchParams.get('symbol');
    if (slowMs[sym]) await new Promise((r) => setTimeout(r, slowMs[sym]));
    if (u.pathname !== '/fapi/v1/klines' || !['BTCUSDT', 'ETHUSDT'].includes(sym)) {
      res.writeHead(400, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ code: -1121, msg: 'Invalid symbol.' }));
      return;
    }
    const start = Math.ceil(Number(u.searchParams.get('startTime')) / STEP) * STEP;
    const end = Number(u.searchParams.get('endTime'));
    const limit = Number(u.searchParams.get('limit') ?? 500);
    const rows = [];
    for (let t = start; t <= end && rows.length < limit; t += STEP) rows.push(candleAt(t));
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(rows));
  });
  await new Promise((r) => klines.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${klines.address().port}`, stop: () => klines.close() };
}
