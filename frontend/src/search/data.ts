// Data code of the search page: the search form as a request body, and the task answers read into one view.
// Every key the page reads from a search task is read here, so a renamed key is fixed in this file alone.

// ---- blocks ----

export interface SearchBlock {
  name: string;
  label: string;
  category: string;
  params_schema: Record<string, unknown>;
  requires: string[];
  produces_direction: boolean;
}

const CATEGORY_CN: Record<string, string> = {
  ict: 'ICT 结构',
  trend: '趋势与指标',
  funding: '资金费率与多空比',
  execution: '入场与出场',
};

export function categoryText(c: string): string {
  return CATEGORY_CN[c] ?? (c || '其他');
}

export const REQUIRES_CN: Record<string, string> = { funding_rates: '资金费率', lsr: '多空比' };

// Blocks grouped by category, categories in the order they first appear (the registry's order).
export function blockGroups(blocks: SearchBlock[]): { category: string; blocks: SearchBlock[] }[] {
  const groups = new Map<string, SearchBlock[]>();
  for (const b of blocks) {
    const list = groups.get(b.category) ?? [];
    list.push(b);
    groups.set(b.category, list);
  }
  return [...groups].map(([category, list]) => ({ category, blocks: list }));
}

// ---- the search form ----

export interface FormFieldDef {
  key: string;
  label: string;
  def: string;
  int: boolean;
}

export const SEARCH_FIELDS: FormFieldDef[] = [
  { key: 'days', label: '历史天数', def: '90', int: true },
  { key: 'generations', label: '代数', def: '20', int: true },
  { key: 'population_size', label: '每代候选数', def: '50', int: true },
  { key: 'min_blocks', label: '最少积木数', def: '2', int: true },
  { key: 'max_blocks', label: '最多积木数', def: '8', int: true },
  { key: 'rr_target', label: '盈亏比目标', def: '2.0', int: false },
  { key: 'max_hold_bars', label: '最长持仓（K线数）', def: '48', int: true },
  { key: 'leverage', label: '杠杆', def: '10', int: true },
  { key: 'margin', label: '保证金（USD）', def: '100', int: false },
];

export interface SearchForm {
  symbol: string;
  values: Record<string, string>;
  seed: string;
}

export function defaultForm(symbol = 'BTC-PERP'): SearchForm {
  return { symbol, values: Object.fromEntries(SEARCH_FIELDS.map((f) => [f.key, f.def])), seed: '' };
}

function parseNumber(text: string, int: boolean): number | string {
  const t = text.trim();
  if (t === '') return '必填';
  const n = Number(t);
  if (!Number.isFinite(n)) return '应为数字';
  if (int && !Number.isInteger(n)) return '应为整数';
  return n;
}

// The request body of a search, or the errors by field. Ranges are the server's to judge (it answers 422);
// here only what cannot be sent as a number is refused. All blocks selected is sent as null ("every block"),
// so blocks added to the server later are searched too.
export function searchRequest(
  form: SearchForm,
  selected: ReadonlySet<string>,
  allNames: string[],
): { body: Record<string, unknown> | null; errors: Record<string, string> } {
  const errors: Record<string, string> = {};
  const body: Record<string, unknown> = { symbol: form.symbol };
  if (!form.symbol) errors.symbol = '请选择品种';
  for (const f of SEARCH_FIELDS) {
    const v = parseNumber(form.values[f.key] ?? '', f.int);
    if (typeof v === 'string') errors[f.key] = v;
    else body[f.key] = v;
  }
  const chosen = allNames.filter((n) => selected.has(n));
  if (chosen.length === 0) errors.enabled_block_names = '至少选择一个积木';
  body.enabled_block_names = chosen.length === allNames.length ? null : chosen;
  if (form.seed.trim() === '') body.random_seed = null;
  else {
    const s = parseNumber(form.seed, true);
    if (typeof s === 'string') errors.random_seed = s;
    else body.random_seed = s;
  }
  return Object.keys(errors).length ? { body: null, errors } : { body, errors };
}

// ---- the task ----

export type Scalar = number | string | boolean;

export interface Figures {
  [key: string]: number | null;
}

export interface BlockConfig {
  name: string;
  params: Record<string, unknown>;
}

export interface Candidate {
  rank: number;
  blocks: BlockConfig[];
  fitness: number | null;
  inSample: Figures | null;
  outOfSample: Figures | null;
  verdict: string;
  extra: [string, Scalar][];
}

export interface Progress {
  generation: number | null;
  generations: number | null;
  evaluated: number | null;
  bestFitness: number | null;
  elapsedS: number | null;
  extra: [string, Scalar][];
}

export interface SearchResult {
  top: Candidate[];
  candidatesTried: number | null;
  // The best candidate's Sharpe ratio corrected for the number of candidates tried: a bare figure or its parts.
  deflatedSharpe: [string, Scalar][] | null;
  extra: [string, Scalar][];
}

export interface TaskView {
  status: string;
  progress: Progress | null;
  result: SearchResult | null;
  error: string | null;
}

type Obj = Record<string, unknown>;

const isObj = (v: unknown): v is Obj => !!v && typeof v === 'object' && !Array.isArray(v);
const numOrNull = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

// The first of the keys that holds a number.
function pick(o: Obj, keys: string[]): number | null {
  for (const k of keys) {
    const n = numOrNull(o[k]);
    if (n !== null) return n;
  }
  return null;
}

// Keys not read into named fields, kept when they are plain values so the page can still show them.
function extras(o: Obj, known: string[]): [string, Scalar][] {
  const out: [string, Scalar][] = [];
  for (const [k, v] of Object.entries(o)) {
    if (known.includes(k)) continue;
    if (typeof v === 'number' ? Number.isFinite(v) : typeof v === 'string' || typeof v === 'boolean') out.push([k, v as Scalar]);
  }
  return out;
}

const PROGRESS_KEYS = {
  generation: ['generation', 'current_generation'],
  generations: ['generations', 'total_generations'],
  evaluated: ['evaluated', 'candidates_evaluated', 'candidates_tried'],
  bestFitness: ['best_fitness'],
  elapsedS: ['elapsed_s'],
};

function readProgress(p: Obj): Progress {
  const known = [...Object.values(PROGRESS_KEYS).flat(), 'elapsed_ms', 'status'];
  const elapsedMs = numOrNull(p.elapsed_ms);
  return {
    generation: pick(p, PROGRESS_KEYS.generation),
    generations: pick(p, PROGRESS_KEYS.generations),
    evaluated: pick(p, PROGRESS_KEYS.evaluated),
    bestFitness: pick(p, PROGRESS_KEYS.bestFitness),
    elapsedS: pick(p, PROGRESS_KEYS.elapsedS) ?? (elapsedMs === null ? null : elapsedMs / 1000),
    extra: extras(p, known),
  };
}

// In- and out-of-sample figures: numbers only (null for a figure given as null, e.g. no profit factor without
// losses); `winrate` is read as `win_rate`. A record of backtest shape nests its figures under `summary`.
function readFigures(raw: unknown): Figures | null {
  if (!isObj(raw)) return null;
  const src = isObj(raw.summary) ? raw.summary : raw;
  const out: Figures = {};
  for (const [k, v] of Object.entries(src)) {
    const key = k === 'winrate' ? 'win_rate' : k;
    if (v === null) out[key] = null;
    else if (typeof v === 'number' && Number.isFinite(v)) out[key] = v;
  }
  return out;
}

function readBlocks(raw: unknown): BlockConfig[] {
  if (!Array.isArray(raw)) return [];
  return raw
    .map((b) => (typeof b === 'string' ? { name: b, params: {} } : isObj(b) ? { name: String(b.name ?? ''), params: isObj(b.params) ? b.params : {} } : null))
    .filter((b): b is BlockConfig => b !== null && b.name !== '');
}

// `verdict_label` repeats the verdict in words, which the page already shows.
const CANDIDATE_KEYS = ['rank', 'blocks', 'fitness', 'in_sample', 'out_of_sample', 'verdict', 'verdict_label', 'deflated_sharpe'];

function readCandidate(c: Obj, i: number): Candidate {
  return {
    rank: numOrNull(c.rank) ?? i + 1,
    blocks: readBlocks(c.blocks),
    fitness: numOrNull(c.fitness),
    inSample: readFigures(c.in_sample),
    outOfSample: readFigures(c.out_of_sample),
    verdict: typeof c.verdict === 'string' ? c.verdict : '',
    extra: extras(c, CANDIDATE_KEYS),
  };
}

function readDeflated(v: unknown): [string, Scalar][] | null {
  if (typeof v === 'number' && Number.isFinite(v)) return [['deflated_sharpe', v]];
  if (isObj(v)) {
    const parts = extras(v, []);
    return parts.length ? parts : null;
  }
  return null;
}

const RESULT_KEYS = ['top_strategies', 'candidates_tried', 'deflated_sharpe'];

function readResult(r: Obj): SearchResult {
  const top = Array.isArray(r.top_strategies) ? r.top_strategies.filter(isObj).map(readCandidate) : [];
  const first = Array.isArray(r.top_strategies) && isObj(r.top_strategies[0]) ? r.top_strategies[0] : {};
  return {
    top,
    candidatesTried: numOrNull(r.candidates_tried),
    deflatedSharpe: readDeflated(r.deflated_sharpe) ?? readDeflated(first.deflated_sharpe),
    extra: extras(r, RESULT_KEYS),
  };
}

// A task as the server answers GET /api/search/{task_id}. Anything unreadable is a task in an unknown state
// rather than an exception: the page keeps showing what it can.
export function readTask(raw: unknown): TaskView {
  if (!isObj(raw)) return { status: 'unknown', progress: null, result: null, error: null };
  const status = typeof raw.status === 'string' ? raw.status : 'unknown';
  const error = typeof raw.error === 'string' && raw.error ? raw.error : typeof raw.message === 'string' && status === 'error' ? raw.message : null;
  return {
    status,
    progress: isObj(raw.progress) ? readProgress(raw.progress) : null,
    result: isObj(raw.result) ? readResult(raw.result) : null,
    error: error || null,
  };
}

export function taskFinished(status: string): boolean {
  return status !== 'running' && status !== 'queued';
}

export const TASK_STATUS_CN: Record<string, string> = {
  queued: '排队中',
  running: '运行中',
  done: '已完成',
  cancelled: '已取消',
  error: '失败',
  not_found: '任务不存在',
  unknown: '状态未知',
};

// Share of the generations done, 0..1 (0 while the total is unknown).
export function progressFraction(p: Progress | null): number {
  if (!p || p.generation === null || !p.generations) return 0;
  return Math.min(1, Math.max(0, p.generation / p.generations));
}

// ---- figures and verdicts ----

export interface FigureColumn {
  key: string;
  label: string;
  digits: number;
  suffix: string;
}

const KNOWN_FIGURES: FigureColumn[] = [
  { key: 'trades', label: '交易数', digits: 0, suffix: '' },
  { key: 'win_rate', label: '胜率', digits: 1, suffix: '%' },
  { key: 'return_pct', label: '收益率', digits: 2, suffix: '%' },
  { key: 'max_drawdown_pct', label: '最大回撤', digits: 2, suffix: '%' },
  { key: 'sharpe', label: '夏普', digits: 2, suffix: '' },
  { key: 'profit_factor', label: '盈亏比因子', digits: 2, suffix: '' },
];

// Other figures the search reports, named in words when they appear. The
// bookkeeping ones are left out so the in- and out-of-sample groups both fit.
const EXTRA_FIGURES: Record<string, { label: string; digits: number }> = {
  trade_sharpe: { label: '单笔夏普', digits: 3 },
};
const HIDDEN_FIGURES = new Set(['net_pnl_usd', 'trades_per_day', 'bars']);

// The figure columns of the candidates: the known ones, then any other figure some candidate carries, by name.
export function figureColumns(top: Candidate[]): FigureColumn[] {
  const seen = new Set(KNOWN_FIGURES.map((c) => c.key));
  const cols = [...KNOWN_FIGURES];
  for (const c of top)
    for (const f of [c.inSample, c.outOfSample])
      for (const k of Object.keys(f ?? {}))
        if (!seen.has(k) && !HIDDEN_FIGURES.has(k)) {
          seen.add(k);
          const named = EXTRA_FIGURES[k];
          cols.push({
            key: k,
            label: named?.label ?? k,
            digits: named?.digits ?? (k.endsWith('_pct') ? 2 : 3),
            suffix: k.endsWith('_pct') ? '%' : '',
          });
        }
  return cols;
}

// Verdict words to a tone for colour; words not known here are shown as they are, in the neutral tone.
const VERDICT_TONE: Record<string, 'good' | 'warn' | 'bad'> = {
  robust: 'good',
  pass: 'good',
  passed: 'good',
  degraded: 'warn',
  weak: 'warn',
  insufficient_trades: 'warn',
  failed: 'bad',
  fail: 'bad',
  overfit: 'bad',
  overfitted: 'bad',
};

const VERDICT_LABEL: Record<string, string> = {
  robust: '稳健',
  pass: '通过',
  passed: '通过',
  degraded: '衰减',
  weak: '偏弱',
  insufficient_trades: '样本不足',
  failed: '失效',
  fail: '失效',
  overfit: '过拟合',
  overfitted: '过拟合',
};

export function verdictTone(v: string): 'good' | 'warn' | 'bad' | 'neutral' {
  return VERDICT_TONE[v.toLowerCase()] ?? 'neutral';
}

export function verdictLabel(v: string): string {
  return VERDICT_LABEL[v.toLowerCase()] ?? (v || '—');
}

// Names of the deflated-Sharpe parts and other figures the page may meet, in words.
const FIGURE_CN: Record<string, string> = {
  deflated_sharpe: '折算夏普',
  dsr: '折算夏普',
  sharpe: '夏普',
  probability: '真实为正的概率',
  psr: '真实为正的概率',
  p_value: 'p 值',
  n_trials: '试验次数',
  trials: '试验次数',
  expected_max_sharpe: '随机最优夏普期望',
  sharpe_threshold: '随机最优夏普期望',
  candidates_tried: '已试候选数',
  fitness: '适应度',
  fitness_formula: '适应度公式',
  seed: '随机种子',
  random_seed: '随机种子',
};

export function figureLabel(key: string): string {
  return FIGURE_CN[key] ?? key;
}

// ---- saving a candidate ----

export const DIRECTION_RULES: [string, string][] = [
  ['majority', '多数投票'],
  ['bullish_only', '只做多'],
  ['bearish_only', '只做空'],
];

export interface SaveForm {
  name: string;
  threshold: string;
  direction_rule: string;
  rr_target: string;
  max_hold_bars: string;
}

// The save form of a candidate, starting from the search's own reward-to-risk target and hold limit.
export function defaultSaveForm(rank: number, search: SearchForm): SaveForm {
  return {
    name: `GA搜索结果 #${rank}`,
    threshold: '0.4',
    direction_rule: 'majority',
    rr_target: search.values.rr_target?.trim() || '2.0',
    max_hold_bars: search.values.max_hold_bars?.trim() || '48',
  };
}

export function saveRequest(rank: number, f: SaveForm): { body: Record<string, unknown> | null; errors: Record<string, string> } {
  const errors: Record<string, string> = {};
  const body: Record<string, unknown> = { rank, direction_rule: f.direction_rule };
  const name = f.name.trim();
  if (!name) errors.name = '请填写名称';
  body.name = name;
  for (const [key, int] of [
    ['threshold', false],
    ['rr_target', false],
    ['max_hold_bars', true],
  ] as const) {
    const v = parseNumber(f[key], int);
    if (typeof v === 'string') errors[key] = v;
    else body[key] = v;
  }
  return Object.keys(errors).length ? { body: null, errors } : { body, errors };
}

// The answer of the save route: the stored strategy, or the refusal's text.
export function readSaveAnswer(raw: unknown): { ok: true; id: string; name: string } | { ok: false; error: string } {
  if (isObj(raw) && raw.ok === true) {
    const s = isObj(raw.strategy) ? raw.strategy : {};
    return { ok: true, id: String(s.id ?? ''), name: String(s.name ?? '') };
  }
  const error = isObj(raw) && typeof raw.error === 'string' && raw.error ? raw.error : '保存失败';
  return { ok: false, error };
}
