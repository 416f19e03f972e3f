// Data code of the ICT 雷达, 期权雷达 and 研究 pages. Every key these pages read from the scanner and research
// answers is read here, tolerantly (missing, null, text or non-finite values count as absent), so a renamed or
// added field is handled in this one file.
import { asList, num, text, type ChartPoint, type Json } from '../derivatives/data';

export type { Json } from '../derivatives/data';

const obj = (v: unknown): Json => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Json) : {});
const isObj = (v: unknown): v is Json => !!v && typeof v === 'object' && !Array.isArray(v);

// The first of several keys that holds a finite number / a non-empty text.
function firstNum(o: Json, keys: string[]): number | null {
  for (const k of keys) {
    const n = num(o[k]);
    if (n !== null) return n;
  }
  return null;
}
function firstText(o: Json, keys: string[]): string {
  for (const k of keys) {
    const t = text(o[k]);
    if (t) return t;
  }
  return '';
}

// Epoch milliseconds from a time given in ms or in seconds (a value below 1e11 is taken as seconds).
export function toMs(v: unknown): number | null {
  const n = num(v);
  if (n === null || n <= 0) return null;
  return n < 1e11 ? n * 1000 : n;
}

// ---- ICT structures ----

export interface IctView {
  id: string;
  symbol: string; // coin, "BTC"
  timeframe: string; // "5m", "15m", "1h"
  kind: string; // "fvg", "sweep", "mss", "sweep_fvg", …
  direction: string; // "bullish", "bearish" or ""
  state: string; // "detected", "active", "tested", "mitigated", "invalidated", "expired", …
  strength: number | null; // 0–100
  top: number | null; // zone top
  bottom: number | null; // zone bottom
  start: number | null; // when the zone begins, ms
  sweepPrice: number | null;
  sweepTime: number | null;
  mssPrice: number | null;
  mssTime: number | null;
  invalidLevel: number | null;
  currentPrice: number | null;
  reasons: string[];
  createdAt: number | null;
  updatedAt: number | null;
  expiresAt: number | null;
  barsSince: number | null;
  raw: Json;
}

// The coin of a symbol: "BTC-PERP" and "btc" are both "BTC".
export function coinOf(symbol: string): string {
  return symbol.trim().toUpperCase().replace(/-PERP$/, '');
}

function lowerText(v: unknown): string {
  return text(v).trim().toLowerCase();
}

// One structure record as the pages use it. The record's own names come first, then the alternatives a scanner
// may use (`kind`/`type`, `state`, `strength`, `zone_top`/`zone_bottom`, `zone_start`).
export function toStructure(v: unknown): IctView | null {
  if (!isObj(v)) return null;
  const o = v;
  const detail = obj(o.detail);
  const zone = obj(o.zone);
  const strength = firstNum(o, ['strength', 'score']);
  let top = firstNum(o, ['zone_top', 'top', 'fvg_high']) ?? num(zone.top) ?? num(zone.high);
  let bottom = firstNum(o, ['zone_bottom', 'bottom', 'fvg_low']) ?? num(zone.bottom) ?? num(zone.low);
  // A zone given upside down is still the same band.
  if (top !== null && bottom !== null && bottom > top) [top, bottom] = [bottom, top];
  // A sweep alone has no band: a zero-width "gap" is no zone.
  if (top !== null && bottom !== null && top === bottom && top === 0) top = bottom = null;
  const sweepTime = toMs(o.sweep_time);
  const mssTime = toMs(o.mss_time);
  const createdAt = toMs(o.created_at);
  return {
    id: text(o.id),
    symbol: coinOf(text(o.symbol)),
    timeframe: text(o.timeframe) || '5m',
    kind: lowerText(o.struct_type) || lowerText(o.kind) || lowerText(o.type),
    direction: lowerText(o.direction),
    state: lowerText(o.status) || lowerText(o.state),
    strength: strength === null ? null : Math.max(0, Math.min(100, strength)),
    top,
    bottom,
    start: toMs(o.zone_start) ?? toMs(zone.start) ?? toMs(o.fvg_time) ?? sweepTime ?? mssTime ?? createdAt,
    sweepPrice: num(o.sweep_price),
    sweepTime,
    mssPrice: num(o.mss_price),
    mssTime,
    invalidLevel: firstNum(o, ['invalid_level', 'invalidation']),
    currentPrice: num(o.current_price),
    reasons: Array.isArray(o.reasons) ? o.reasons.map(text).filter(Boolean) : [],
    createdAt,
    updatedAt: toMs(o.updated_at),
    expiresAt: toMs(o.expires_at),
    barsSince: num(detail.bars_since) ?? num(o.bars_since),
    raw: o,
  };
}

export function toStructures(v: unknown): IctView[] {
  return (Array.isArray(v) ? v : []).map(toStructure).filter((s): s is IctView => s !== null);
}

export const KIND_CN: Record<string, string> = {
  fvg: 'FVG 缺口',
  sweep: '流动性扫荡',
  mss: '结构转换',
  sweep_fvg: '扫荡 + FVG',
  order_block: '订单块',
};
export const STATE_CN: Record<string, string> = {
  detected: '已识别',
  active: '活跃',
  waiting_fill: '等待回补',
  tested: '已测试',
  filled: '已回补',
  mitigated: '已缓解',
  mss_confirmed: 'MSS 确认',
  invalidated: '已失效',
  expired: '已过期',
};
export const DIRECTION_CN: Record<string, string> = { bullish: '看涨', bearish: '看跌' };

export const kindText = (k: string) => KIND_CN[k] ?? (k || '—');
export const stateText = (s: string) => STATE_CN[s] ?? (s || '—');
export const directionText = (d: string) => DIRECTION_CN[d] ?? (d || '—');

// States after which a structure no longer offers a trade.
const ENDED = new Set(['filled', 'mitigated', 'invalidated', 'expired']);
export const isLive = (s: IctView) => !ENDED.has(s.state);

export interface IctFilter {
  symbol: string; // "" = all
  timeframe: string;
  kind: string;
  state: string;
  minStrength: number;
}
export const NO_FILTER: IctFilter = { symbol: '', timeframe: '', kind: '', state: '', minStrength: 0 };

// Structures passing every filter. A structure without a strength passes only a minimum of 0.
export function filterStructures(list: IctView[], f: IctFilter): IctView[] {
  const sym = coinOf(f.symbol);
  return list.filter(
    (s) =>
      (!sym || s.symbol === sym) &&
      (!f.timeframe || s.timeframe === f.timeframe) &&
      (!f.kind || s.kind === f.kind) &&
      (!f.state || s.state === f.state) &&
      (f.minStrength <= 0 || (s.strength !== null && s.strength >= f.minStrength)),
  );
}

export type IctSort = 'strength' | 'newest';

// Strongest first (or newest first); missing values last; equal ones keep the server's order.
export function sortStructures(list: IctView[], by: IctSort): IctView[] {
  const key = (s: IctView) => (by === 'strength' ? s.strength : (s.updatedAt ?? s.createdAt ?? s.start));
  return list
    .map((s, i) => ({ s, i, k: key(s) }))
    .sort((a, b) => {
      if (a.k === null || b.k === null) return a.k === null && b.k === null ? a.i - b.i : a.k === null ? 1 : -1;
      return b.k - a.k || a.i - b.i;
    })
    .map((x) => x.s);
}

const TF_ORDER = ['1m', '5m', '15m', '30m', '1h', '4h', '1d'];

// The values one filter can take: the known ones first, then any other the list holds, none twice.
export function filterChoices(list: IctView[], field: 'symbol' | 'timeframe' | 'kind' | 'state'): string[] {
  const known: Record<typeof field, string[]> = {
    symbol: ['BTC', 'ETH', 'SOL'],
    timeframe: ['5m', '15m', '1h'],
    kind: Object.keys(KIND_CN).filter((k) => k !== 'order_block'),
    state: [],
  };
  const out = [...known[field]];
  const extra = list.map((s) => s[field]).filter((v) => v && !out.includes(v));
  const uniq = [...new Set(extra)];
  if (field === 'timeframe') uniq.sort((a, b) => TF_ORDER.indexOf(a) - TF_ORDER.indexOf(b));
  return [...out, ...uniq];
}

// ---- the ICT status bar ----

export interface IctStatusItem {
  symbol: string;
  price: number | null;
  funding: number | null; // fraction per hour
  change24hPct: number | null;
  structCount: number;
}

export interface IctStatus {
  items: IctStatusItem[];
  running: boolean | null; // null: the server does not say
  lastScanAt: number | null; // ms
  total: number;
}

// The status answer: a list of per-coin items, or an object carrying them (`items`/`symbols`) with the scanner's
// own state (`running`/`scanning`, `last_scan_at`/`last_scan`).
export function toIctStatus(v: unknown): IctStatus {
  const o = obj(v);
  const list = Array.isArray(v) ? asList(v) : asList(o.items ?? o.symbols);
  const items = list.map((it) => ({
    symbol: coinOf(text(it.symbol)),
    price: num(it.price),
    funding: num(it.funding),
    change24hPct: num(it.change_24h_pct),
    structCount: Math.max(0, Math.trunc(firstNum(it, ['struct_count', 'count']) ?? 0)),
  }));
  const runningRaw = o.running ?? o.scanning;
  return {
    items,
    running: typeof runningRaw === 'boolean' ? runningRaw : null,
    lastScanAt: toMs(o.last_scan_at ?? o.last_scan),
    total: items.reduce((n, it) => n + it.structCount, 0),
  };
}

// When the structures were last written: the newest update or creation among them.
export function latestUpdate(list: IctView[]): number | null {
  let best: number | null = null;
  for (const s of list) {
    const t = s.updatedAt ?? s.createdAt;
    if (t !== null && (best === null || t > best)) best = t;
  }
  return best;
}

export interface IctScanResult {
  scanned: number;
  found: number;
  saved: number;
}

export function toScanResult(v: unknown): IctScanResult {
  const o = obj(v);
  return { scanned: num(o.scanned) ?? 0, found: num(o.structures_found) ?? 0, saved: num(o.saved) ?? 0 };
}

// ---- a structure's chart ----

export interface ChartCandle {
  time: number; // UTC seconds
  open: number;
  high: number;
  low: number;
  close: number;
}

export interface Zone {
  from: number; // UTC seconds, snapped to a candle
  to: number | null; // null: to the right edge
  top: number;
  bottom: number;
  color: string;
  border: string;
  label: string;
}

export interface Level {
  price: number;
  color: string;
  title: string;
  dashed: boolean;
}

export interface Mark {
  time: number; // UTC seconds, snapped to a candle
  price: number;
  color: string;
  text: string;
  shape: 'circle' | 'square' | 'arrowUp' | 'arrowDown';
}

export interface StructureChart {
  candles: ChartCandle[];
  zones: Zone[];
  levels: Level[];
  marks: Mark[];
}

// Candles {t, o, h, l, c} (t in ms or s) as chart candles, ascending, one per time (the later wins); a candle with a
// missing price is dropped. A missing opening price is the previous close (or the close itself for the first).
export function toCandles(v: unknown): ChartCandle[] {
  const byTime = new Map<number, ChartCandle>();
  for (const c of asList(v)) {
    const t = toMs(c.t ?? c.time);
    const h = num(c.h ?? c.high);
    const l = num(c.l ?? c.low);
    const cl = num(c.c ?? c.close);
    if (t === null || h === null || l === null || cl === null) continue;
    const o = num(c.o ?? c.open);
    byTime.set(Math.floor(t / 1000), { time: Math.floor(t / 1000), open: o ?? Number.NaN, high: h, low: l, close: cl });
  }
  const out = [...byTime.values()].sort((a, b) => a.time - b.time);
  out.forEach((c, i) => {
    if (Number.isNaN(c.open)) c.open = i > 0 ? out[i - 1].close : c.close;
  });
  return out;
}

// The candle a time falls in: the last candle opening at or before it; a time before the first candle snaps to the
// first one, a missing time is null.
export function snapToCandle(times: number[], ms: number | null): number | null {
  if (ms === null || times.length === 0) return null;
  const s = Math.floor(ms / 1000);
  let lo = 0;
  let hi = times.length - 1;
  if (s <= times[0]) return times[0];
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (times[mid] <= s) lo = mid;
    else hi = mid - 1;
  }
  return times[lo];
}

const BULL = '#4fb286';
const BEAR = '#e06c6c';
const SWEEP = '#d9a441';
const MSS = '#5fa8d3';

const MARK_SHAPES = new Set(['circle', 'square', 'arrowUp', 'arrowDown']);

// The chart of a structure: the chart route's overlays, lines and markers when it sent any, else the structure's own
// zone (band from its start to the right edge), sweep level, MSS level and invalidation level.
export function structureChart(s: IctView, answer: unknown, fallbackCandles?: ChartCandle[]): StructureChart {
  const a = obj(answer);
  const candles = fallbackCandles ?? toCandles(a.candles);
  const times = candles.map((c) => c.time);
  const zones: Zone[] = [];
  for (const ov of asList(a.overlays)) {
    const lo = num(ov.low);
    const hi = num(ov.high);
    const from = snapToCandle(times, toMs(ov.time));
    if (lo === null || hi === null || from === null) continue;
    zones.push({
      from,
      to: snapToCandle(times, toMs(ov.end_time ?? ov.time_end)),
      top: Math.max(lo, hi),
      bottom: Math.min(lo, hi),
      color: text(ov.color) || 'rgba(95,168,211,0.18)',
      border: text(ov.border) || MSS,
      label: text(ov.label),
    });
  }
  const levels: Level[] = [];
  for (const ln of asList(a.lines)) {
    const p = num(ln.price);
    if (p === null) continue;
    const style = lowerText(ln.lineStyle ?? ln.line_style);
    levels.push({ price: p, color: text(ln.color) || SWEEP, title: text(ln.title), dashed: style !== '' && style !== 'solid' });
  }
  const marks: Mark[] = [];
  for (const m of asList(a.markers)) {
    const p = num(m.price);
    const t = snapToCandle(times, toMs(m.time));
    if (p === null || t === null) continue;
    const shape = text(m.shape) || text(m.type);
    marks.push({
      time: t,
      price: p,
      color: text(m.color) || SWEEP,
      text: text(m.text),
      shape: (MARK_SHAPES.has(shape) ? shape : 'circle') as Mark['shape'],
    });
  }
  const color = s.direction === 'bearish' ? BEAR : BULL;
  if (zones.length === 0 && s.top !== null && s.bottom !== null) {
    const from = snapToCandle(times, s.start);
    if (from !== null)
      zones.push({
        from,
        to: null,
        top: s.top,
        bottom: s.bottom,
        color: `${color}2e`,
        border: color,
        label: kindText(s.kind),
      });
  }
  if (levels.length === 0) {
    if (s.sweepPrice !== null) levels.push({ price: s.sweepPrice, color: SWEEP, title: '扫荡', dashed: true });
    if (s.mssPrice !== null) levels.push({ price: s.mssPrice, color: MSS, title: 'MSS', dashed: true });
    if (s.invalidLevel !== null) levels.push({ price: s.invalidLevel, color: '#8893a2', title: '失效', dashed: true });
  }
  if (marks.length === 0 && s.sweepPrice !== null) {
    const t = snapToCandle(times, s.sweepTime);
    if (t !== null) marks.push({ time: t, price: s.sweepPrice, color: SWEEP, text: '扫荡', shape: 'circle' });
  }
  marks.sort((x, y) => x.time - y.time);
  return { candles, zones, levels, marks };
}

// ---- options ----

export interface ExpirySummary {
  expiry: string;
  label: string;
  totalOi: number | null;
  avgIv: number | null;
  strikeCount: number | null;
  underlyingPrice: number | null;
}

export interface OptionStatus {
  currency: string;
  totalOi: number | null;
  ivMean: number | null;
  ivMax: number | null;
  ivMin: number | null;
  ivStd: number | null;
  putCallRatio: number | null;
  avgCallIv: number | null;
  avgPutIv: number | null;
  skewRatio: number | null;
  expiries: ExpirySummary[];
  alertCount: number;
  scannedAt: number | null; // ms; null = never scanned
}

export function toOptionStatus(v: unknown, currency: string): OptionStatus {
  const o = obj(v);
  return {
    currency: text(o.currency) || currency,
    totalOi: num(o.total_oi),
    ivMean: num(o.iv_mean),
    ivMax: num(o.iv_max),
    ivMin: num(o.iv_min),
    ivStd: num(o.iv_std),
    putCallRatio: num(o.put_call_ratio),
    avgCallIv: num(o.avg_call_iv),
    avgPutIv: num(o.avg_put_iv),
    skewRatio: num(o.skew_ratio),
    expiries: asList(o.expiries).map((e) => ({
      expiry: text(e.expiry),
      label: text(e.expiry_label) || text(e.label) || text(e.expiry),
      totalOi: num(e.total_oi),
      avgIv: num(e.avg_iv),
      strikeCount: num(e.strike_count),
      underlyingPrice: num(e.underlying_price),
    })),
    alertCount: num(o.alert_count) ?? 0,
    scannedAt: toMs(o.scanned_at),
  };
}

export const OPTION_CURRENCIES = ['BTC', 'ETH'] as const;

// {"BTC": status, "ETH": status}: both currencies always present (an absent one is an empty, never-scanned status).
export function toOptionStatuses(v: unknown): Record<string, OptionStatus> {
  const o = obj(v);
  const out: Record<string, OptionStatus> = {};
  for (const c of OPTION_CURRENCIES) out[c] = toOptionStatus(o[c], c);
  for (const [k, val] of Object.entries(o)) if (!(k in out) && isObj(val)) out[k] = toOptionStatus(val, k);
  return out;
}

// A status that holds market data (a scan has stored something).
export const hasOptionData = (s: OptionStatus) => (s.scannedAt ?? 0) > 0 || (s.totalOi ?? 0) > 0 || s.expiries.length > 0;

export interface OptionAlertView {
  id: string;
  currency: string;
  kind: string;
  severity: string;
  title: string;
  description: string;
  strike: number | null;
  expiry: string;
  iv: number | null;
  oi: number | null;
  volume: number | null;
  createdAt: number | null;
}

export function toAlerts(v: unknown): OptionAlertView[] {
  return asList(v).map((a) => ({
    id: text(a.id),
    currency: text(a.currency).toUpperCase(),
    kind: lowerText(a.kind),
    severity: lowerText(a.severity),
    title: firstText(a, ['title', 'message']),
    description: firstText(a, ['description', 'detail']),
    strike: num(a.strike),
    expiry: text(a.expiry),
    iv: num(a.iv),
    oi: num(a.oi),
    volume: num(a.volume),
    createdAt: toMs(a.created_at),
  }));
}

export const ALERT_KIND_CN: Record<string, string> = {
  iv_spike: 'IV 异动',
  oi_concentration: '持仓集中',
  skew_shift: '偏度变化',
  gamma_wall: 'Gamma 墙',
  volume_spike: '成交放量',
};
export const SEVERITY_CN: Record<string, string> = { info: '提示', warning: '警告', danger: '危险' };
const SEVERITY_RANK: Record<string, number> = { danger: 0, warning: 1, info: 2 };

export const alertKindText = (k: string) => ALERT_KIND_CN[k] ?? (k || '—');
export const severityText = (s: string) => SEVERITY_CN[s] ?? (s || '—');

// Newest first; at the same time the graver first.
export function sortAlerts(list: OptionAlertView[]): OptionAlertView[] {
  return list
    .map((a, i) => ({ a, i }))
    .sort(
      (x, y) =>
        (y.a.createdAt ?? 0) - (x.a.createdAt ?? 0) ||
        (SEVERITY_RANK[x.a.severity] ?? 3) - (SEVERITY_RANK[y.a.severity] ?? 3) ||
        x.i - y.i,
    )
    .map((x) => x.a);
}

export interface ExpiryItem {
  expiry: string;
  label: string;
}

// The expiries list, one entry per expiry, in the order given.
export function toExpiries(v: unknown): ExpiryItem[] {
  const seen = new Set<string>();
  const out: ExpiryItem[] = [];
  for (const e of asList(v)) {
    const expiry = text(e.expiry);
    if (!expiry || seen.has(expiry)) continue;
    seen.add(expiry);
    out.push({ expiry, label: text(e.label) || text(e.expiry_label) || expiry });
  }
  return out;
}

// Implied volatility as percent text. Scanners give it as a fraction (0.55) or as percent (55); no traded crypto
// option has an IV under 5 %, so a value under 5 is a fraction.
export function fmtIv(v: number | null | undefined, digits = 1): string {
  if (v === null || v === undefined || !Number.isFinite(v)) return '—';
  const pct = Math.abs(v) < 5 ? v * 100 : v;
  return `${pct.toFixed(digits)}%`;
}

// ---- the research view ----

export interface MarketRow {
  symbol: string;
  mid: number | null;
  funding: number | null; // fraction per hour
  change24hPct: number | null;
}

export interface BriefingPoint {
  level: string;
  text: string;
}
export interface BriefingView {
  symbol: string;
  stance: string;
  note: string;
}

export interface Briefing {
  headline: string;
  keyPoints: BriefingPoint[];
  marketView: BriefingView[];
  watch: string[];
  macro: string[];
  // Other keys a model may add, as text lines.
  extra: { key: string; text: string }[];
  source: string;
  generatedAt: number | null;
}

const BRIEFING_KEYS = new Set(['headline', 'key_points', 'market_view', 'watch', 'macro', 'source', 'generated_at']);

// Any JSON value as readable text: texts as they are, lists one item a line, objects as "key：value" lines.
export function plainText(v: unknown): string {
  if (v === null || v === undefined) return '';
  if (typeof v === 'string') return v;
  if (typeof v === 'number' || typeof v === 'boolean') return String(v);
  if (Array.isArray(v)) return v.map(plainText).filter(Boolean).join('\n');
  if (isObj(v))
    return Object.entries(v)
      .map(([k, val]) => {
        const t = plainText(val);
        return t ? `${k}：${t}` : '';
      })
      .filter(Boolean)
      .join('\n');
  return '';
}

// The briefing object; a model may return texts where lists belong, or a bare text: read what is there.
export function toBriefing(v: unknown): Briefing | null {
  if (typeof v === 'string') {
    return v.trim()
      ? { headline: '', keyPoints: [], marketView: [], watch: [], macro: [], extra: [{ key: '', text: v }], source: '', generatedAt: null }
      : null;
  }
  if (!isObj(v) || Object.keys(v).length === 0) return null;
  const texts = (x: unknown): string[] =>
    Array.isArray(x) ? x.map(plainText).filter(Boolean) : plainText(x) ? [plainText(x)] : [];
  const keyPoints = (Array.isArray(v.key_points) ? v.key_points : texts(v.key_points)).map((p) =>
    isObj(p) ? { level: lowerText(p.level), text: plainText(p.text) } : { level: '', text: plainText(p) },
  );
  const marketView = (Array.isArray(v.market_view) ? v.market_view : [])
    .filter(isObj)
    .map((m) => ({ symbol: text(m.symbol), stance: lowerText(m.stance), note: plainText(m.note) }));
  const extra = Object.entries(v)
    .filter(([k]) => !BRIEFING_KEYS.has(k))
    .map(([key, val]) => ({ key, text: plainText(val) }))
    .filter((e) => e.text);
  return {
    headline: plainText(v.headline),
    keyPoints: keyPoints.filter((p) => p.text),
    marketView,
    watch: texts(v.watch),
    macro: texts(v.macro),
    extra,
    source: text(v.source),
    generatedAt: toMs(v.generated_at),
  };
}

export interface EventRow {
  id: string;
  ts: number | null;
  level: string;
  title: string;
  detail: string;
}

export interface LsrSection {
  signals: { symbol: string; data: Json }[];
  ranking: Json[];
  updatedAt: number | null; // ms
}

export interface CoinglassSection {
  coins: Json[];
  fullCount: number;
  fetchedAt: number | null; // ms
}

export interface IndicatorsSection {
  rsi: Json[];
  fearGreed: { current: number | null; points: ChartPoint[] } | null;
  longShort: { symbol: string; points: ChartPoint[]; last: Json | null }[];
  fetchedAt: number | null; // ms
}

export interface Research {
  market: MarketRow[];
  briefing: Briefing | null;
  ict: IctView[];
  options: Record<string, OptionStatus> | null;
  events: EventRow[];
  lsr: LsrSection | null; // null: {} (no key or no fetcher)
  coinglass: CoinglassSection | null;
  indicators: IndicatorsSection | null;
}

// A series of (time, value) points, ascending by time, one per second (the later wins).
function series(pairs: [unknown, unknown][]): ChartPoint[] {
  const m = new Map<number, number>();
  for (const [t, v] of pairs) {
    const ms = toMs(t);
    const n = num(v);
    if (ms !== null && n !== null) m.set(Math.floor(ms / 1000), n);
  }
  return [...m.entries()].sort((a, b) => a[0] - b[0]).map(([time, value]) => ({ time, value }));
}

// The long/short ratio of one history point: the ratio when given, else long % ÷ short %.
export function longShortRatio(p: Json): number | null {
  const r = firstNum(p, ['global_account_long_short_ratio', 'long_short_ratio', 'ratio']);
  if (r !== null) return r;
  const l = firstNum(p, ['global_account_long_percent', 'long_percent']);
  const s = firstNum(p, ['global_account_short_percent', 'short_percent']);
  return l !== null && s !== null && s > 0 ? l / s : null;
}

function toIndicators(v: unknown): IndicatorsSection | null {
  if (!isObj(v) || Object.keys(v).length === 0) return null;
  const fg = obj(v.fear_greed);
  const values = Array.isArray(fg.values) ? fg.values : [];
  const times = Array.isArray(fg.times) ? fg.times : [];
  const fgPoints = series(values.map((val, i) => [times[i], val]));
  const current = num(fg.current) ?? (values.length ? num(values[values.length - 1]) : null);
  const ls = obj(v.long_short);
  const longShort = Object.entries(ls)
    .map(([symbol, list]) => {
      const pts = asList(list);
      return {
        symbol,
        points: series(pts.map((p) => [p.time ?? p.t, longShortRatio(p)])),
        last: pts.length ? pts[pts.length - 1] : null,
      };
    })
    .filter((x) => x.points.length > 0);
  return {
    rsi: asList(v.rsi),
    fearGreed: current === null && fgPoints.length === 0 ? null : { current, points: fgPoints },
    longShort,
    fetchedAt: toMs(v.fetched_at),
  };
}

function toLsr(v: unknown): LsrSection | null {
  if (!isObj(v) || Object.keys(v).length === 0) return null;
  return {
    signals: Object.entries(obj(v.signals))
      .filter(([, d]) => isObj(d))
      .map(([symbol, d]) => ({ symbol, data: d as Json })),
    ranking: asList(v.ranking),
    updatedAt: toMs(v.ranking_updated_at),
  };
}

function toCoinglass(v: unknown): CoinglassSection | null {
  if (!isObj(v) || Object.keys(v).length === 0) return null;
  const coins = asList(v.coins);
  return { coins, fullCount: num(v.full_count) ?? coins.length, fetchedAt: toMs(v.fetched_at) };
}

export function toResearch(v: unknown): Research {
  const o = obj(v);
  const options = isObj(o.options) && Object.keys(o.options).length > 0 ? toOptionStatuses(o.options) : null;
  return {
    market: asList(o.market).map((r) => ({
      symbol: text(r.symbol),
      mid: num(r.mid),
      funding: num(r.funding),
      change24hPct: num(r.change_24h_pct),
    })),
    briefing: toBriefing(o.briefing),
    ict: toStructures(o.ict_structures).slice(0, 8),
    options,
    events: asList(o.events)
      .map((e, i) => ({
        id: text(e.id) || `ev-${i}`,
        ts: toMs(e.ts),
        level: lowerText(e.level),
        title: text(e.title),
        detail: plainText(e.detail),
      }))
      // Newest first, whatever order the store keeps.
      .sort((a, b) => (b.ts ?? 0) - (a.ts ?? 0)),
    lsr: toLsr(o.lsr),
    coinglass: toCoinglass(o.coinglass),
    indicators: toIndicators(o.indicators),
  };
}

// The RSI columns a list holds ("rsi_15m", "rsi_1h", …), shortest period first.
export function rsiColumns(rows: Json[]): string[] {
  const order = ['rsi_5m', 'rsi_15m', 'rsi_1h', 'rsi_4h', 'rsi_12h', 'rsi_24h', 'rsi_1d', 'rsi_1w'];
  const seen = new Set<string>();
  for (const r of rows) for (const k of Object.keys(r)) if (/^rsi_/.test(k)) seen.add(k);
  return [...seen].sort((a, b) => {
    const ia = order.indexOf(a);
    const ib = order.indexOf(b);
    return (ia < 0 ? 99 : ia) - (ib < 0 ? 99 : ib) || a.localeCompare(b);
  });
}

// Where an RSI stands: overbought at 70 and above, oversold at 30 and below.
export function rsiClass(v: unknown): string {
  const n = num(v);
  return n === null ? '' : n >= 70 ? 'down' : n <= 30 ? 'up' : '';
}

// The fear & greed label of an index value.
export function fearGreedText(v: number | null): string {
  if (v === null) return '—';
  if (v < 25) return '极度恐惧';
  if (v < 45) return '恐惧';
  if (v <= 55) return '中性';
  if (v <= 75) return '贪婪';
  return '极度贪婪';
}
