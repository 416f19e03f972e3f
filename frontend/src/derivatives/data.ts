// Pure data code of the 衍生品 page: the gateway records are passed through by the server unchanged, so every
// field is read defensively (missing, null, text or non-finite values count as absent).

export type Json = Record<string, unknown>;

// A finite number from a number or numeric text; null otherwise.
export function num(v: unknown): number | null {
  if (typeof v === 'number') return Number.isFinite(v) ? v : null;
  if (typeof v === 'string' && v.trim() !== '') {
    const n = Number(v);
    return Number.isFinite(n) ? n : null;
  }
  return null;
}

export function text(v: unknown): string {
  return typeof v === 'string' ? v : typeof v === 'number' && Number.isFinite(v) ? String(v) : '';
}

export function asList(v: unknown): Json[] {
  return Array.isArray(v) ? v.filter((x): x is Json => !!x && typeof x === 'object' && !Array.isArray(x)) : [];
}

// ---- numbers as text ----

const UNITS: [number, string][] = [
  [1e12, 'T'],
  [1e9, 'B'],
  [1e6, 'M'],
  [1e3, 'K'],
];

// "$1.23B", "$456.70M", "$950"; the unit is chosen after rounding, so 999,999 is "$1.00M", not "$1000.00K".
export function fmtUsdCompact(v: unknown): string {
  const n = num(v);
  if (n === null) return '—';
  const sign = n < 0 ? '-' : '';
  const a = Math.abs(n);
  for (let i = 0; i < UNITS.length; i++) {
    const [size, unit] = UNITS[i];
    const scaled = Number((a / size).toFixed(2));
    if (scaled >= 1000 && i > 0) return `${sign}$${(a / UNITS[i - 1][0]).toFixed(2)}${UNITS[i - 1][1]}`;
    if (scaled >= 1) return `${sign}$${scaled.toFixed(2)}${unit}`;
  }
  return `${sign}$${Math.round(a) === a ? a.toFixed(0) : a.toFixed(2)}`;
}

// A rate the gateway gives as a percent value (0.0069 means 0.0069 %): "+0.0069%".
export function fmtRatePct(v: unknown, digits = 4): string {
  return signedFixed(v, digits);
}

// Fixed decimals with "+" on positive values; a value that rounds to zero has no sign ("0.00%", never "-0.00%").
function signedFixed(v: unknown, digits: number): string {
  const n = num(v);
  if (n === null) return '—';
  const t = n.toFixed(digits);
  if (Number(t) === 0) return `${(0).toFixed(digits)}%`;
  return `${n > 0 ? '+' : ''}${t}%`;
}

// A signed percent change: "+2.35%", "-0.80%".
export function fmtChangePct(v: unknown, digits = 2): string {
  return signedFixed(v, digits);
}

export function fmtPlain(v: unknown, digits = 2): string {
  const n = num(v);
  if (n === null) return '—';
  return n.toLocaleString('en-US', { minimumFractionDigits: digits, maximumFractionDigits: digits });
}

// A price with the precision its size needs.
export function fmtCoinPrice(v: unknown): string {
  const n = num(v);
  if (n === null) return '—';
  const a = Math.abs(n);
  return fmtPlain(n, a >= 1000 ? 1 : a >= 1 ? 3 : a >= 0.01 ? 5 : 8);
}

// The class that colours a signed value.
export function signClass(v: unknown): string {
  const n = num(v);
  return n === null || n === 0 ? '' : n > 0 ? 'up' : 'down';
}

// ---- freshness ----

// How old a cache is, from its fetch time in epoch seconds (0 = never fetched).
export function ageText(fetchedAtS: unknown, nowMs: number): string {
  const at = num(fetchedAtS);
  if (at === null || at <= 0) return '尚未拉取';
  const s = Math.floor(nowMs / 1000 - at);
  if (s < 5) return '刚刚';
  if (s < 60) return `${s} 秒前`;
  if (s < 3600) return `${Math.floor(s / 60)} 分钟前`;
  if (s < 86400) return `${Math.floor(s / 3600)} 小时前`;
  return `${Math.floor(s / 86400)} 天前`;
}

// Older than `maxAgeS`: the fetcher has missed a few passes.
export function isStale(fetchedAtS: unknown, nowMs: number, maxAgeS: number): boolean {
  const at = num(fetchedAtS);
  return at !== null && at > 0 && nowMs / 1000 - at > maxAgeS;
}

export type FeedState = 'unconfigured' | 'waiting' | 'ready';

// Whether the snapshot holds data, is still awaited, or can never come because no key is set. The status record's
// `coinglass_available` says which when it is known; without it an empty, never-fetched snapshot means no key.
export function feedState(count: number, fetchedAtS: number, available: boolean | undefined): FeedState {
  if (count > 0) return 'ready';
  if (available === false) return 'unconfigured';
  if (available === true) return 'waiting';
  return fetchedAtS > 0 ? 'waiting' : 'unconfigured';
}

// ---- the market snapshot table ----

export type SortDir = 'asc' | 'desc';
export interface SortKey {
  key: string;
  dir: SortDir;
}

// Sorted copy by one field, as numbers (numeric texts included) or, for a text column, as texts; a missing value
// (absent, null, non-numeric in a number column, empty text) always sorts last, whichever the direction. Equal
// values keep their order.
export function sortRows<T extends Json>(rows: T[], key: string, dir: SortDir, textual = false): T[] {
  const sign = dir === 'asc' ? 1 : -1;
  const keyed = rows.map((row, i) => {
    const raw = row[key];
    return { row, i, n: textual ? null : num(raw), t: textual ? text(raw) || null : null };
  });
  const missing = (k: (typeof keyed)[number]) => (textual ? k.t === null : k.n === null);
  keyed.sort((a, b) => {
    const am = missing(a);
    const bm = missing(b);
    if (am || bm) return am && bm ? a.i - b.i : am ? 1 : -1;
    const c = textual ? a.t!.localeCompare(b.t!) : a.n! - b.n!;
    return c !== 0 ? c * sign : a.i - b.i;
  });
  return keyed.map((k) => k.row);
}

// Clicking a column: a new column starts largest first (text columns A→Z), the same column flips.
export function nextSort(cur: SortKey, key: string, textual = false): SortKey {
  if (cur.key === key) return { key, dir: cur.dir === 'asc' ? 'desc' : 'asc' };
  return { key, dir: textual ? 'asc' : 'desc' };
}

// Records whose symbol contains the filter text, case-insensitive; an empty filter keeps all.
export function filterBySymbol<T extends Json>(rows: T[], filter: string): T[] {
  const f = filter.trim().toUpperCase();
  if (!f) return rows;
  return rows.filter((r) => text(r.symbol).toUpperCase().includes(f));
}

// ---- funding ----

export interface AccumTable {
  exchanges: string[];
  rows: { symbol: string; rates: (number | null)[] }[];
}

// Accumulated funding per coin (USDT/USD-margined list) as a table: the exchanges most coins list, up to `maxEx`.
export function accumTable(items: Json[], maxEx = 6): AccumTable {
  const count = new Map<string, number>();
  const perRow = items.map((it) => {
    const rates = new Map<string, number | null>();
    for (const e of asList(it.stablecoin_margin_list)) {
      const ex = text(e.exchange);
      if (!ex || rates.has(ex)) continue;
      rates.set(ex, num(e.funding_rate));
      count.set(ex, (count.get(ex) ?? 0) + 1);
    }
    return { symbol: text(it.symbol), rates };
  });
  // Most listed first; ties keep the order of first appearance (Map keeps insertion order, sort is stable).
  const exchanges = [...count.entries()]
    .sort((a, b) => b[1] - a[1])
    .slice(0, maxEx)
    .map(([ex]) => ex);
  return {
    exchanges,
    rows: perRow.map((r) => ({ symbol: r.symbol, rates: exchanges.map((ex) => r.rates.get(ex) ?? null) })),
  };
}

// ---- liquidation ----

// The longs' share of a coin's liquidations, percent; null when the total is unknown or 0.
export function longShare(longUsd: unknown, shortUsd: unknown): number | null {
  const l = num(longUsd);
  const s = num(shortUsd);
  if (l === null || s === null || l + s <= 0) return null;
  return (l / (l + s)) * 100;
}

// ---- options ----

// Max-pain expiry "250422" (YYMMDD) as "2025-04-22"; other texts unchanged.
export function expiryText(v: unknown): string {
  const s = text(v);
  const m = /^(\d{2})(\d{2})(\d{2})$/.exec(s);
  return m ? `20${m[1]}-${m[2]}-${m[3]}` : s || '—';
}

export function putCallRatio(put: unknown, call: unknown): number | null {
  const p = num(put);
  const c = num(call);
  if (p === null || c === null || c === 0) return null;
  return p / c;
}

// ---- recorded history ----

export interface Coverage {
  rows: number;
  buckets: number;
  symbols: number;
  earliest: number | null;
  latest: number | null;
}

export interface ChartPoint {
  time: number; // UTC seconds
  value: number;
}

// One recorded column of one coin as chart points: the bucket time in seconds, ascending, one point per time
// (the later row wins), rows with no value for the column left out.
export function recordedSeries(rows: Json[], symbol: string, column: string): ChartPoint[] {
  const byTime = new Map<number, number>();
  for (const r of rows) {
    if (text(r.symbol) !== symbol) continue;
    const t = num(r.t);
    const v = num(r[column]);
    if (t === null || v === null) continue;
    byTime.set(Math.floor(t / 1000), v);
  }
  return [...byTime.entries()].sort((a, b) => a[0] - b[0]).map(([time, value]) => ({ time, value }));
}

// A UTC time of the recorder (epoch ms) as "2026-12-14 12:05 UTC".
export function utcMinute(ms: number | null | undefined): string {
  if (ms === null || ms === undefined || !Number.isFinite(ms)) return '—';
  return `${new Date(ms).toISOString().slice(0, 16).replace('T', ' ')} UTC`;
}
