// Data of the assistant pages: the chat conversation and its storage, the briefing, closed trades with their
// reviews, and chart artifacts. Everything a model or an outside agent wrote is read defensively here, so the pages
// only meet the shapes below.

export type Json = Record<string, unknown>;

const isObj = (v: unknown): v is Json => !!v && typeof v === 'object' && !Array.isArray(v);
const finite = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const str = (v: unknown): string => (typeof v === 'string' ? v : '');

// Any value as display text: objects a model put where a text belongs are shown as JSON, not lost.
export function asText(v: unknown): string {
  if (v === null || v === undefined) return '';
  if (typeof v === 'string') return v;
  if (typeof v === 'number' || typeof v === 'boolean') return String(v);
  try {
    return JSON.stringify(v);
  } catch {
    return String(v);
  }
}

// ---------------------------------------------------------------- chat

export type ChatMode = 'default' | 'devil';

export interface ChatEntry {
  role: 'user' | 'assistant';
  content: string;
  ts: number;
  // 'reply': the model's answer; 'fallback': the server's sentence when no channel answered (content = the reason);
  // 'error': the request itself failed (content = the error text). Only replies go back to the model as history.
  kind?: 'reply' | 'fallback' | 'error';
  mode?: ChatMode;
}

export interface WireMessage {
  role: 'user' | 'assistant';
  content: string;
}

const FALLBACK = /^Orvex 暂时无法回复（([\s\S]*)）。请稍后再试。$/;

// The reason inside the server's fallback sentence, or null for a model's answer.
export function fallbackReason(reply: string): string | null {
  const m = FALLBACK.exec(reply.trim());
  return m ? m[1] : null;
}

export function readReply(answer: unknown): string {
  if (!isObj(answer) || typeof answer.reply !== 'string') throw new Error('服务器的回答缺少 reply');
  return answer.reply;
}

// The entry an answer of /api/chat becomes.
export function replyEntry(answer: unknown, mode: ChatMode, now = Date.now()): ChatEntry {
  const reply = readReply(answer);
  const reason = fallbackReason(reply);
  return reason === null
    ? { role: 'assistant', content: reply, ts: now, kind: 'reply', mode }
    : { role: 'assistant', content: reason, ts: now, kind: 'fallback', mode };
}

// The history sent with a new message: the user's messages and the model's own answers, in order. Fallback
// sentences and request errors are not things the model said, so they stay out.
export function wireMessages(entries: ChatEntry[]): WireMessage[] {
  return entries
    .filter((e) => (e.role === 'user' || (e.kind ?? 'reply') === 'reply') && e.content.trim() !== '')
    .map((e) => ({ role: e.role, content: e.content }));
}

export const CHAT_KEY = 'orvex.chat';
const MAX_ENTRIES = 200;

export interface ChatState {
  entries: ChatEntry[];
  mode: ChatMode;
}

export function loadChat(storage: Storage | undefined): ChatState {
  const empty: ChatState = { entries: [], mode: 'default' };
  let raw: unknown;
  try {
    raw = JSON.parse(storage?.getItem(CHAT_KEY) ?? 'null');
  } catch {
    return empty;
  }
  if (!isObj(raw) || !Array.isArray(raw.entries)) return empty;
  const entries: ChatEntry[] = [];
  for (const e of raw.entries) {
    if (!isObj(e) || (e.role !== 'user' && e.role !== 'assistant') || typeof e.content !== 'string') continue;
    const kind = e.kind === 'fallback' || e.kind === 'error' ? e.kind : 'reply';
    entries.push({
      role: e.role,
      content: e.content,
      ts: finite(e.ts) ?? 0,
      kind,
      mode: e.mode === 'devil' ? 'devil' : 'default',
    });
  }
  return { entries, mode: raw.mode === 'devil' ? 'devil' : 'default' };
}

// Keeps the newest entries; a full or refused storage only loses the saved copy, never the page's conversation.
export function saveChat(storage: Storage | undefined, state: ChatState): void {
  try {
    storage?.setItem(CHAT_KEY, JSON.stringify({ entries: state.entries.slice(-MAX_ENTRIES), mode: state.mode }));
  } catch {
    /* the conversation stays on the page */
  }
}

export interface KeyState {
  key: string;
  has_value: boolean;
}

// What the settings say about the three channels. The gateway has a default local address, so it is always tried.
export function channelSummary(keys: KeyState[]): { gateway: string; anthropic: boolean; deepseek: boolean; anyKey: boolean } {
  const has = (k: string) => keys.some((x) => x.key === k && x.has_value);
  const gateway = `${has('ORVEX_GATEWAY_URL') ? '已设地址' : '默认本地地址'}${has('ORVEX_GATEWAY_KEY') ? '，带密钥' : ''}`;
  const anthropic = has('LLM_API_KEY');
  const deepseek = has('DEEPSEEK_API_KEY');
  return { gateway, anthropic, deepseek, anyKey: anthropic || deepseek || has('ORVEX_GATEWAY_KEY') || has('ORVEX_GATEWAY_URL') };
}

// ---------------------------------------------------------------- briefing

export const LEVELS = ['info', 'bull', 'bear', 'warn'] as const;
export type Level = (typeof LEVELS)[number];
export const LEVEL_CN: Record<Level, string> = { info: '信息', bull: '利多', bear: '利空', warn: '警示' };
export const STANCES = ['bull', 'neutral', 'bear'] as const;
export type Stance = (typeof STANCES)[number] | 'other';
export const BRIEF_STANCE_CN: Record<Stance, string> = { bull: '看多', neutral: '中性', bear: '看空', other: '—' };

export interface Briefing {
  headline: string;
  keyPoints: { level: Level; text: string }[];
  marketView: { symbol: string; stance: Stance; stanceText: string; note: string }[];
  watch: string[];
  macro: string[];
  source: string;
  factual: boolean;
  generatedAt: number;
  // Keys a model added beyond the usual ones, shown as they came.
  extra: { key: string; text: string }[];
}

const KNOWN = new Set(['headline', 'key_points', 'market_view', 'watch', 'macro', 'source', 'generated_at']);
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : v === null || v === undefined || v === '' ? [] : [v]);

export function readBriefing(raw: unknown): Briefing {
  if (!isObj(raw)) throw new Error('简报格式无效');
  const keyPoints = list(raw.key_points)
    .map((p) => {
      if (!isObj(p)) return { level: 'info' as Level, text: asText(p) };
      const level = (LEVELS as readonly string[]).includes(str(p.level)) ? (p.level as Level) : 'info';
      return { level, text: asText(p.text) };
    })
    .filter((p) => p.text.trim() !== '');
  const marketView = list(raw.market_view)
    .filter(isObj)
    .map((v) => {
      const s = str(v.stance);
      const stance: Stance = (STANCES as readonly string[]).includes(s) ? (s as Stance) : 'other';
      return { symbol: asText(v.symbol), stance, stanceText: stance === 'other' ? asText(v.stance) || '—' : BRIEF_STANCE_CN[stance], note: asText(v.note) };
    });
  const texts = (v: unknown) => list(v).map(asText).filter((t) => t.trim() !== '');
  const source = asText(raw.source);
  return {
    headline: asText(raw.headline),
    keyPoints,
    marketView,
    watch: texts(raw.watch),
    macro: texts(raw.macro),
    source,
    factual: source === 'factual',
    generatedAt: finite(raw.generated_at) ?? 0,
    extra: Object.keys(raw)
      .filter((k) => !KNOWN.has(k))
      .map((k) => ({ key: k, text: asText(raw[k]) }))
      .filter((x) => x.text.trim() !== ''),
  };
}

export function sourceText(source: string): string {
  if (source === 'orvex-agent') return 'Orvex Agent';
  if (source === 'factual') return '事实简报（行情数据）';
  return source || '未知来源';
}

// ---------------------------------------------------------------- reviews

export interface TradeReport {
  text: string;
  createdAt: number;
}

export interface ReviewedTrade {
  id: string;
  symbol: string;
  side: string;
  openedAt: number;
  closedAt: number | null;
  entry: number | null;
  closePrice: number | null;
  realizedPnl: number | null;
  returnPct: number | null;
  closeReason: string;
  report: TradeReport | null;
}

export function readReport(v: unknown): TradeReport | null {
  if (!isObj(v) || typeof v.text !== 'string' || !v.text.trim()) return null;
  return { text: v.text, createdAt: finite(v.created_at) ?? 0 };
}

export function readTrade(raw: unknown): ReviewedTrade {
  if (!isObj(raw) || typeof raw.id !== 'string') throw new Error('交易记录格式无效');
  return {
    id: raw.id,
    symbol: asText(raw.symbol),
    side: asText(raw.side),
    openedAt: finite(raw.opened_at) ?? 0,
    closedAt: finite(raw.closed_at),
    entry: finite(raw.entry),
    closePrice: finite(raw.close_price),
    realizedPnl: finite(raw.realized_pnl),
    returnPct: finite(raw.return_pct),
    closeReason: asText(raw.close_reason),
    report: readReport(raw.report),
  };
}

// Two reads of one trade's review (the list polled in the background, a request just answered): the newer wins.
export function newerReport(a: TradeReport | null, b: TradeReport | null): TradeReport | null {
  if (!a) return b;
  if (!b) return a;
  return b.createdAt >= a.createdAt ? b : a;
}

export const CLOSE_REASON_CN: Record<string, string> = {
  stop_loss: '止损',
  take_profit: '止盈',
  time_limit: '到期',
  manual: '手动',
};

// ---------------------------------------------------------------- artifacts

export interface ArtifactMeta {
  id: string;
  title: string;
  kind: string;
  symbol: string;
  createdAt: number;
  summary: string;
}

export function readMeta(raw: unknown): ArtifactMeta | null {
  if (!isObj(raw) || typeof raw.id !== 'string' || !raw.id) return null;
  return {
    id: raw.id,
    title: asText(raw.title) || raw.id,
    kind: asText(raw.kind) || 'candlestick',
    symbol: asText(raw.symbol),
    createdAt: finite(raw.created_at) ?? 0,
    summary: asText(raw.summary),
  };
}

// Newest first; entries without an id are left out.
export function readArtifactList(raw: unknown): ArtifactMeta[] {
  if (!Array.isArray(raw)) throw new Error('图表列表格式无效');
  return raw
    .map(readMeta)
    .filter((m): m is ArtifactMeta => m !== null)
    .map((m, i) => ({ m, i }))
    .sort((a, b) => b.m.createdAt - a.m.createdAt || a.i - b.i)
    .map((x) => x.m);
}

export interface ChartBar {
  time: number; // UTC seconds
  open: number;
  high: number;
  low: number;
  close: number;
}

export interface ChartMarker {
  time: number;
  position: 'aboveBar' | 'belowBar';
  shape: 'arrowDown' | 'arrowUp';
  color: string;
  text: string;
  price: number;
}

export interface ChartLevel {
  price: number;
  title: string;
  color: string;
}

export interface ArtifactView {
  meta: ArtifactMeta;
  bars: ChartBar[];
  markers: ChartMarker[];
  levels: ChartLevel[];
  // Annotations that could not be drawn (malformed, or outside the candles).
  skipped: number;
}

const DEFAULT_MARK = '#d9a441';

// Colours come from files anyone may write: only plain hex and rgb()/rgba() reach the chart.
export function safeColor(v: unknown, fallback = DEFAULT_MARK): string {
  const s = str(v).trim();
  if (/^#(?:[0-9a-f]{3}|[0-9a-f]{4}|[0-9a-f]{6}|[0-9a-f]{8})$/i.test(s)) return s;
  if (/^rgba?\(\s*\d{1,3}\s*,\s*\d{1,3}\s*,\s*\d{1,3}\s*(,\s*(0|1|0?\.\d+)\s*)?\)$/i.test(s)) return s;
  return fallback;
}

// An envelope as the chart draws it, or the reason it cannot be drawn.
export function readArtifact(raw: unknown): { ok: true; view: ArtifactView } | { ok: false; error: string } {
  const meta = readMeta(raw);
  if (!meta || !isObj(raw)) return { ok: false, error: '图表文件格式无效：缺少 id' };
  if (meta.kind !== 'candlestick') return { ok: false, error: `不支持的图表类型：${meta.kind}` };
  const spec = raw.spec;
  if (!isObj(spec)) return { ok: false, error: '图表文件格式无效：缺少 spec' };
  if (!Array.isArray(spec.candles) || spec.candles.length === 0) return { ok: false, error: '图表文件格式无效：没有 K 线' };
  const byTime = new Map<number, ChartBar>();
  for (let i = 0; i < spec.candles.length; i++) {
    const c = spec.candles[i];
    const t = isObj(c) ? finite(c.t) : null;
    const [o, h, l, cl] = isObj(c) ? [finite(c.o), finite(c.h), finite(c.l), finite(c.c)] : [null, null, null, null];
    if (t === null || t <= 0 || o === null || h === null || l === null || cl === null || h < l)
      return { ok: false, error: `图表文件格式无效：第 ${i + 1} 根 K 线不完整` };
    // The chart needs strictly ascending seconds: a repeated time keeps the later row.
    const time = Math.floor(t / 1000);
    byTime.set(time, { time, open: o, high: h, low: l, close: cl });
  }
  const bars = [...byTime.values()].sort((a, b) => a.time - b.time);
  let skipped = 0;
  const markers: ChartMarker[] = [];
  for (const m of Array.isArray(spec.markers) ? spec.markers : []) {
    const t = isObj(m) ? finite(m.t) : null;
    const price = isObj(m) ? finite(m.price) : null;
    const bar = t === null ? undefined : barAt(bars, Math.floor(t / 1000));
    if (!isObj(m) || price === null || !bar) {
      skipped++;
      continue;
    }
    const above = price >= (bar.high + bar.low) / 2;
    markers.push({
      time: bar.time,
      position: above ? 'aboveBar' : 'belowBar',
      shape: above ? 'arrowDown' : 'arrowUp',
      color: safeColor(m.color),
      text: asText(m.text),
      price,
    });
  }
  markers.sort((a, b) => a.time - b.time);
  const levels: ChartLevel[] = [];
  for (const l of Array.isArray(spec.levels) ? spec.levels : []) {
    const price = isObj(l) ? finite(l.price) : null;
    if (!isObj(l) || price === null) {
      skipped++;
      continue;
    }
    levels.push({ price, title: asText(l.title), color: safeColor(l.color) });
  }
  return { ok: true, view: { meta, bars, markers, levels, skipped } };
}

// The bar a time falls in: the last bar opening at or before it, if the time is not past that bar's span.
function barAt(bars: ChartBar[], time: number): ChartBar | undefined {
  let lo = 0;
  let hi = bars.length - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (bars[mid].time <= time) {
      found = mid;
      lo = mid + 1;
    } else hi = mid - 1;
  }
  if (found < 0) return undefined;
  const span = bars.length > 1 ? bars[1].time - bars[0].time : 300;
  return time - bars[found].time < Math.max(span, 1) || found < bars.length - 1 ? bars[found] : undefined;
}

export interface GenerateForm {
  symbol: string;
  limit: string;
  ict: boolean;
  title: string;
}

export const GENERATE_SYMBOLS = ['BTC', 'ETH'];

export function defaultGenerateForm(): GenerateForm {
  return { symbol: 'BTC', limit: '150', ict: true, title: '' };
}

export function generateRequest(
  f: GenerateForm,
): { ok: true; body: { symbol: string; limit: number; ict: boolean; title: string | null } } | { ok: false; error: string } {
  const symbol = f.symbol.trim();
  if (!symbol) return { ok: false, error: '请选择品种' };
  const limit = Number(f.limit.trim());
  if (!/^\d+$/.test(f.limit.trim()) || limit < 10 || limit > 1000) return { ok: false, error: 'K 线根数需为 10 到 1000 的整数' };
  const title = f.title.trim();
  return { ok: true, body: { symbol, limit, ict: f.ict, title: title || null } };
}
