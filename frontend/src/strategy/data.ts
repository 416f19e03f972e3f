// Data code of the strategy and backtest pages: forms from parameter schemas, steps, and backtest results.

export interface ParamSpec {
  type: 'int' | 'float' | 'bool' | 'enum' | 'str';
  min?: number;
  max?: number;
  default?: unknown;
  options?: string[];
  label?: string;
}
export type ParamSchema = Record<string, ParamSpec>;

export interface FormField {
  key: string;
  spec: ParamSpec;
}

// A schema as form fields, in the schema's order; entries without a usable type are read as text.
// Blocks describe a fixed set of values as "enum" with "options", strategy types as "choice" with "choices".
export function fieldsFromSchema(schema: unknown): FormField[] {
  if (!schema || typeof schema !== 'object') return [];
  return Object.entries(schema as Record<string, unknown>).map(([key, raw]) => {
    const s = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
    const t = String(s.type ?? '');
    const type = (t === 'choice' ? 'enum' : ['int', 'float', 'bool', 'enum'].includes(t) ? t : 'str') as ParamSpec['type'];
    const spec: ParamSpec = { type, default: s.default };
    if (typeof s.min === 'number') spec.min = s.min;
    if (typeof s.max === 'number') spec.max = s.max;
    const options = Array.isArray(s.options) ? s.options : Array.isArray(s.choices) ? s.choices : null;
    if (options) spec.options = options.map(String);
    if (typeof s.label === 'string' && s.label) spec.label = s.label;
    return { key, spec };
  });
}

// Stored parameters split into those the form edits and the others (kept as JSON so nothing is lost).
export function otherParams(fields: FormField[], params: Record<string, unknown> = {}): Record<string, unknown> {
  const known = new Set(fields.map((f) => f.key));
  return Object.fromEntries(Object.entries(params).filter(([k]) => !known.has(k)));
}

// Form texts of the fields: the given values where present, else the defaults.
export function initialValues(fields: FormField[], values: Record<string, unknown> = {}): Record<string, string> {
  const out: Record<string, string> = {};
  for (const f of fields) {
    const v = f.key in values ? values[f.key] : f.spec.default;
    out[f.key] = v === undefined || v === null ? '' : String(v);
  }
  return out;
}

// Form texts as parameter values, with an error per field the text does not fit.
export function paramsFromForm(
  fields: FormField[],
  texts: Record<string, string>,
): { params: Record<string, unknown>; errors: Record<string, string> } {
  const params: Record<string, unknown> = {};
  const errors: Record<string, string> = {};
  for (const { key, spec } of fields) {
    const t = (texts[key] ?? '').trim();
    if (spec.type === 'bool') {
      params[key] = t === 'true';
      continue;
    }
    if (spec.type === 'enum') {
      if (spec.options && !spec.options.includes(t)) errors[key] = `应为 ${spec.options.join(' / ')} 之一`;
      else params[key] = t;
      continue;
    }
    if (spec.type === 'str') {
      params[key] = t;
      continue;
    }
    const n = Number(t);
    if (t === '' || !Number.isFinite(n)) {
      errors[key] = '应为数字';
      continue;
    }
    if (spec.type === 'int' && !Number.isInteger(n)) {
      errors[key] = '应为整数';
      continue;
    }
    if (spec.min !== undefined && n < spec.min) errors[key] = `不能小于 ${spec.min}`;
    else if (spec.max !== undefined && n > spec.max) errors[key] = `不能大于 ${spec.max}`;
    else params[key] = n;
  }
  return { params, errors };
}

export interface PipelineStep {
  block: string;
  role: string;
  label?: string;
  params: Record<string, unknown>;
  [key: string]: unknown;
}

export const ROLES: [string, string][] = [
  ['trigger', '触发'],
  ['confirm', '确认'],
  ['filter', '过滤'],
  ['execute', '入场'],
  ['manage', '管理'],
];

// A new step of a block: its palette role and the defaults of its schema.
export function newStep(block: string, role: string, label: string, schema: unknown): PipelineStep {
  const params: Record<string, unknown> = {};
  for (const f of fieldsFromSchema(schema)) if (f.spec.default !== undefined) params[f.key] = f.spec.default;
  return { block, role, label, params };
}

export function moveStep<T>(steps: T[], i: number, delta: number): T[] {
  const j = i + delta;
  if (i < 0 || i >= steps.length || j < 0 || j >= steps.length) return steps;
  const out = steps.slice();
  [out[i], out[j]] = [out[j], out[i]];
  return out;
}

// ---- backtests ----

export interface Summary {
  trades?: number;
  winrate?: number;
  net_pnl_usd?: number;
  gross_pnl_usd?: number;
  fees_usd?: number;
  funding_usd?: number;
  max_drawdown_pct?: number;
  profit_factor?: number | null;
  sharpe?: number | null;
  trades_per_day?: number;
  [key: string]: unknown;
}

export interface BacktestJob {
  job_id: string;
  status: string;
  total: number;
  completed: number;
  phase: string;
  progress: number;
  results: { id?: string; symbol?: string; summary?: Summary; [k: string]: unknown }[];
  errors: { symbol?: string; error?: string }[];
  elapsed_s: number;
  message: string | null;
}

export const JOB_STATUS_CN: Record<string, string> = {
  queued: '排队中',
  running: '运行中',
  done: '已完成',
  error: '失败',
  cancelled: '已取消',
};

export function jobFinished(job: BacktestJob): boolean {
  return !['queued', 'running'].includes(job.status);
}

// Epoch ms or s as chart seconds.
export function chartTime(t: number): number {
  return Math.floor(t > 1e11 ? t / 1000 : t);
}

// A JSON number, or NaN for anything else (Number(null) would be a silent 0).
function num(v: unknown): number {
  return typeof v === 'number' ? v : NaN;
}

export interface TimeValue {
  time: number;
  value: number;
}

// Points sorted by time with one value per second (the chart refuses repeats).
function series(points: TimeValue[]): TimeValue[] {
  const sorted = points.filter((p) => Number.isFinite(p.time) && Number.isFinite(p.value)).sort((a, b) => a.time - b.time);
  const out: TimeValue[] = [];
  for (const p of sorted) {
    if (out.length && out[out.length - 1].time === p.time) out[out.length - 1] = p;
    else out.push(p);
  }
  return out;
}

export function equitySeries(curve: unknown): TimeValue[] {
  if (!Array.isArray(curve)) return [];
  return series(curve.map((p) => ({ time: chartTime(num(p?.t)), value: num(p?.equity) })));
}

// Drawdown from the running peak, in percent (0 or negative).
export function drawdownSeries(equity: TimeValue[]): TimeValue[] {
  let peak = -Infinity;
  return equity.map((p) => {
    peak = Math.max(peak, p.value);
    return { time: p.time, value: peak > 0 ? ((p.value - peak) / peak) * 100 : 0 };
  });
}

export interface Candle {
  time: number;
  open: number;
  high: number;
  low: number;
  close: number;
}

export function candleSeries(raw: unknown): Candle[] {
  if (!Array.isArray(raw)) return [];
  const out: Candle[] = [];
  for (const c of raw) {
    const k = { time: chartTime(num(c?.t)), open: num(c?.o), high: num(c?.h), low: num(c?.l), close: num(c?.c) };
    if ([k.time, k.open, k.high, k.low, k.close].every(Number.isFinite) && (!out.length || out[out.length - 1].time < k.time))
      out.push(k);
  }
  return out;
}

export interface TradeMarker {
  time: number;
  position: 'belowBar' | 'aboveBar';
  color: string;
  shape: 'arrowUp' | 'arrowDown' | 'circle';
  text: string;
}

// Entries and exits of the trades as chart markers, sorted by time (as the chart requires).
export function tradeMarkers(trades: unknown): TradeMarker[] {
  if (!Array.isArray(trades)) return [];
  const out: TradeMarker[] = [];
  for (const t of trades) {
    const long = t?.side === 'long';
    const entry = chartTime(num(t?.entry_ts));
    const exit = chartTime(num(t?.exit_ts));
    if (Number.isFinite(entry))
      out.push({
        time: entry,
        position: long ? 'belowBar' : 'aboveBar',
        color: long ? '#3fb68b' : '#e05d5d',
        shape: long ? 'arrowUp' : 'arrowDown',
        text: long ? '多' : '空',
      });
    if (Number.isFinite(exit)) {
      const net = Number(t?.net);
      out.push({ time: exit, position: long ? 'aboveBar' : 'belowBar', color: net >= 0 ? '#3fb68b' : '#e05d5d', shape: 'circle', text: '平' });
    }
  }
  return out.sort((a, b) => a.time - b.time);
}

// The server's verdict words, with their meaning for the trader.
export const VERDICT_CN: Record<string, string> = {
  robust: '稳健（样本外每笔收益不低于样本内一半）',
  degraded: '衰减（样本外盈利，但明显弱于样本内）',
  failed: '失效（样本外无交易或亏损）',
};

export function verdictText(v: string): string {
  return VERDICT_CN[v] ?? (v || '—');
}

export interface OosView {
  oosFrac: number | null;
  splitAt: number | null;
  inSample: Summary | null;
  outOfSample: Summary | null;
  verdict: string;
}

export function oosView(oos: unknown): OosView | null {
  if (!oos || typeof oos !== 'object') return null;
  const o = oos as Record<string, any>;
  return {
    oosFrac: typeof o.oos_frac === 'number' ? o.oos_frac : null,
    splitAt: typeof o.split_at_ts === 'number' ? o.split_at_ts : null,
    inSample: o.in_sample?.summary ?? null,
    outOfSample: o.out_of_sample?.summary ?? null,
    verdict: typeof o.verdict === 'string' ? o.verdict : '',
  };
}

// Symbols typed as "BTC, ETH" or one per line.
export function parseSymbols(text: string): string[] {
  return [...new Set(text.split(/[\s,，]+/).map((s) => s.trim().toUpperCase()).filter(Boolean))];
}

// Pipeline status words as the engine stores them ("StepStatus.HIT", "PipelinePhase.BUILDING", "StepRole.TRIGGER").
const STATE_CN: Record<string, string> = {
  idle: '空闲',
  waiting: '等待',
  hit: '命中',
  timeout: '超时',
  skipped: '跳过',
  building: '构建中',
  confirmed: '已确认',
  executed: '已执行',
  ...Object.fromEntries(ROLES),
};

export function stateText(v: unknown): string {
  if (typeof v !== 'string' || v === '') return '—';
  const word = v.slice(v.lastIndexOf('.') + 1).toLowerCase();
  return STATE_CN[word] ?? v;
}
