import { describe, expect, it } from 'vitest';
import {
  blockGroups,
  defaultForm,
  defaultSaveForm,
  figureColumns,
  progressFraction,
  readSaveAnswer,
  readTask,
  saveRequest,
  searchRequest,
  taskFinished,
  verdictLabel,
  verdictTone,
  type SearchBlock,
} from './data';

const block = (name: string, category: string): SearchBlock => ({
  name,
  label: name.toUpperCase(),
  category,
  params_schema: {},
  requires: [],
  produces_direction: false,
});
const BLOCKS = [block('fvg_bullish', 'ict'), block('ema_trend', 'trend'), block('sweep_low', 'ict'), block('lsr_filter', 'funding')];
const NAMES = BLOCKS.map((b) => b.name);

const figures = (over: Record<string, unknown> = {}) => ({
  trades: 40,
  win_rate: 55.0,
  return_pct: 12.5,
  max_drawdown_pct: 4.2,
  sharpe: 1.8,
  profit_factor: 1.6,
  ...over,
});

describe('reading a search task', () => {
  it('reads a running task: generation, total, evaluated, best fitness, elapsed, and keeps unknown figures', () => {
    const v = readTask({
      task_id: 't1',
      status: 'running',
      progress: { generation: 3, generations: 20, evaluated: 150, best_fitness: 0.8123, elapsed_s: 4.5, workers: 2, phase: '评估', nested: { a: 1 } },
    });
    expect(v.status).toBe('running');
    expect(v.result).toBeNull();
    expect(v.progress).toMatchObject({ generation: 3, generations: 20, evaluated: 150, bestFitness: 0.8123, elapsedS: 4.5 });
    // Plain values are kept for display, nested ones are not.
    expect(v.progress!.extra).toEqual([
      ['workers', 2],
      ['phase', '评估'],
    ]);
    expect(taskFinished(v.status)).toBe(false);
  });

  it('reads progress with missing figures as nulls and elapsed milliseconds as seconds', () => {
    const v = readTask({ status: 'running', progress: { generation: 0, elapsed_ms: 2500, best_fitness: null } });
    expect(v.progress).toMatchObject({ generation: 0, generations: null, evaluated: null, bestFitness: null, elapsedS: 2.5 });
    expect(readTask({ status: 'running' }).progress).toBeNull();
  });

  it('reads a finished task: candidates with both samples, verdicts, trials and the deflated Sharpe', () => {
    const v = readTask({
      status: 'done',
      progress: { generation: 20, generations: 20 },
      result: {
        top_strategies: [
          {
            rank: 1,
            blocks: [{ name: 'sweep_low', params: { lookback: 24 } }, { name: 'ema_trend' }],
            fitness: 1.23456,
            in_sample: figures(),
            out_of_sample: figures({ trades: 12, return_pct: -1.5, profit_factor: null, expectancy_usd: 0.4 }),
            verdict: 'degraded',
            generation_found: 7,
          },
          { rank: 2, blocks: ['fvg_bullish'], fitness: 0.9, in_sample: { summary: { winrate: 60, trades: 10 } }, verdict: 'robust' },
        ],
        candidates_tried: 1000,
        deflated_sharpe: { sharpe: 1.8, deflated_sharpe: 0.42, n_trials: 1000, detail: { x: 1 } },
        fitness_formula: 'sharpe × min(1, trades/30)',
        split_at: 1700000000000,
      },
    });
    expect(taskFinished(v.status)).toBe(true);
    const r = v.result!;
    expect(r.candidatesTried).toBe(1000);
    expect(r.deflatedSharpe).toEqual([
      ['sharpe', 1.8],
      ['deflated_sharpe', 0.42],
      ['n_trials', 1000],
    ]);
    expect(r.extra).toEqual([
      ['fitness_formula', 'sharpe × min(1, trades/30)'],
      ['split_at', 1700000000000],
    ]);
    const [a, b] = r.top;
    expect(a.rank).toBe(1);
    expect(a.blocks).toEqual([
      { name: 'sweep_low', params: { lookback: 24 } },
      { name: 'ema_trend', params: {} },
    ]);
    expect(a.fitness).toBe(1.23456);
    expect(a.inSample).toEqual(figures());
    // A figure given as null stays null (shown as "—"), not 0.
    expect(a.outOfSample).toMatchObject({ trades: 12, return_pct: -1.5, profit_factor: null, expectancy_usd: 0.4 });
    expect(a.verdict).toBe('degraded');
    expect(a.extra).toEqual([['generation_found', 7]]);
    // Block names as plain texts, figures nested under `summary`, `winrate` for `win_rate`, a missing sample.
    expect(b.blocks).toEqual([{ name: 'fvg_bullish', params: {} }]);
    expect(b.inSample).toEqual({ win_rate: 60, trades: 10 });
    expect(b.outOfSample).toBeNull();
  });

  it('finds the deflated Sharpe as a bare number, on the best candidate, or not at all', () => {
    const top = (extra: Record<string, unknown> = {}) => [{ rank: 1, blocks: ['a'], fitness: 1, ...extra }];
    const cases: [Record<string, unknown>, unknown][] = [
      [{ top_strategies: top(), deflated_sharpe: 0.37 }, [['deflated_sharpe', 0.37]]],
      [{ top_strategies: top({ deflated_sharpe: { dsr: 0.2, p_value: 0.04 } }) }, [['dsr', 0.2], ['p_value', 0.04]]],
      [{ top_strategies: top(), deflated_sharpe: null }, null],
      [{ top_strategies: top(), deflated_sharpe: {} }, null],
      [{ top_strategies: [] }, null],
    ];
    for (const [result, want] of cases) expect(readTask({ status: 'done', result }).result!.deflatedSharpe).toEqual(want);
  });

  it('reads a finished task with missing figures without failing', () => {
    const r = readTask({ status: 'done', result: { top_strategies: [{ blocks: null, verdict: 3 }, 'junk', null] } }).result!;
    expect(r.top).toHaveLength(1);
    expect(r.top[0]).toMatchObject({ rank: 1, blocks: [], fitness: null, inSample: null, outOfSample: null, verdict: '' });
    expect(r.candidatesTried).toBeNull();
    expect(readTask({ status: 'done', result: {} }).result!.top).toEqual([]);
  });

  it('reads cancelled, failed and unknown tasks', () => {
    const cancelled = readTask({ status: 'cancelled', progress: { generation: 4, generations: 20 }, result: { top_strategies: [{ rank: 1, blocks: ['a'] }] } });
    expect(cancelled.status).toBe('cancelled');
    expect(taskFinished('cancelled')).toBe(true);
    // What was found before the cancel is still shown.
    expect(cancelled.result!.top).toHaveLength(1);

    const failed = readTask({ status: 'error', error: '历史数据不足' });
    expect(failed).toEqual({ status: 'error', progress: null, result: null, error: '历史数据不足' });
    expect(readTask({ status: 'error', message: '回测失败' }).error).toBe('回测失败');
    expect(readTask({ status: 'error', error: '' }).error).toBeNull();

    expect(readTask({ status: 'not_found' })).toEqual({ status: 'not_found', progress: null, result: null, error: null });
    expect(taskFinished('not_found')).toBe(true);
    for (const raw of [null, 'x', [1], { status: 5 }]) expect(readTask(raw).status).toBe('unknown');
    expect(taskFinished('unknown')).toBe(true);
  });

  it('turns progress into a bar fraction only when the total is known', () => {
    const p = (generation: number | null, generations: number | null) =>
      ({ generation, generations, evaluated: null, bestFitness: null, elapsedS: null, extra: [] });
    expect(progressFraction(p(5, 20))).toBe(0.25);
    expect(progressFraction(p(25, 20))).toBe(1);
    expect(progressFraction(p(5, null))).toBe(0);
    expect(progressFraction(p(5, 0))).toBe(0);
    expect(progressFraction(p(null, 20))).toBe(0);
    expect(progressFraction(null)).toBe(0);
  });
});

describe('the search request', () => {
  const all = new Set(NAMES);

  it('sends the form as numbers, every block as null and an empty seed as null', () => {
    const { body, errors } = searchRequest(defaultForm('ETH-PERP'), all, NAMES);
    expect(errors).toEqual({});
    expect(body).toEqual({
      symbol: 'ETH-PERP',
      days: 90,
      generations: 20,
      population_size: 50,
      min_blocks: 2,
      max_blocks: 8,
      rr_target: 2,
      max_hold_bars: 48,
      leverage: 10,
      margin: 100,
      enabled_block_names: null,
      random_seed: null,
    });
  });

  it('sends a subset of blocks in registry order and a typed seed as a number', () => {
    const f = defaultForm();
    f.values = { ...f.values, days: ' 10 ', rr_target: '1.5', margin: '250.5' };
    f.seed = ' 42 ';
    const { body } = searchRequest(f, new Set(['lsr_filter', 'fvg_bullish']), NAMES);
    expect(body).toMatchObject({ days: 10, rr_target: 1.5, margin: 250.5, random_seed: 42, enabled_block_names: ['fvg_bullish', 'lsr_filter'] });
  });

  it('refuses what cannot be sent, by field, and sends nothing', () => {
    const cases: [Partial<Record<string, string>>, string, Set<string>, Record<string, string>][] = [
      [{ days: '' }, '', all, { days: '必填' }],
      [{ generations: 'abc' }, '', all, { generations: '应为数字' }],
      [{ population_size: '6.5' }, '', all, { population_size: '应为整数' }],
      [{ rr_target: '2,5' }, '', all, { rr_target: '应为数字' }],
      [{}, '1.5', all, { random_seed: '应为整数' }],
      [{}, 'x', all, { random_seed: '应为数字' }],
      [{}, '', new Set(), { enabled_block_names: '至少选择一个积木' }],
    ];
    for (const [values, seed, sel, want] of cases) {
      const f = defaultForm();
      f.values = { ...f.values, ...(values as Record<string, string>) };
      f.seed = seed;
      expect(searchRequest(f, sel, NAMES)).toEqual({ body: null, errors: want });
    }
  });

  it('leaves ranges to the server', () => {
    const f = defaultForm();
    f.values = { ...f.values, min_blocks: '9', max_blocks: '2', days: '-1' };
    expect(searchRequest(f, all, NAMES).body).toMatchObject({ min_blocks: 9, max_blocks: 2, days: -1 });
  });

  it('groups blocks by category in the order the registry lists them', () => {
    expect(blockGroups(BLOCKS).map((g) => [g.category, g.blocks.map((b) => b.name)])).toEqual([
      ['ict', ['fvg_bullish', 'sweep_low']],
      ['trend', ['ema_trend']],
      ['funding', ['lsr_filter']],
    ]);
  });
});

describe('the result table', () => {
  it('shows the known figures first, then every other figure once', () => {
    const { top } = readTask({
      status: 'done',
      result: {
        top_strategies: [
          { rank: 1, in_sample: figures({ calmar: 2 }), out_of_sample: figures({ expectancy_usd: 1 }) },
          { rank: 2, in_sample: figures({ calmar: 3 }) },
        ],
      },
    }).result!;
    const cols = figureColumns(top);
    expect(cols.map((c) => c.key)).toEqual(['trades', 'win_rate', 'return_pct', 'max_drawdown_pct', 'sharpe', 'profit_factor', 'calmar', 'expectancy_usd']);
    expect(cols.find((c) => c.key === 'win_rate')).toMatchObject({ suffix: '%', digits: 1 });
    expect(figureColumns([]).length).toBe(6);
  });

  it('colours verdicts by what they mean and names unknown ones as they are', () => {
    const cases: [string, string, string][] = [
      ['robust', 'good', '稳健'],
      ['degraded', 'warn', '衰减'],
      ['failed', 'bad', '失效'],
      ['Overfit', 'bad', '过拟合'],
      ['promising', 'neutral', 'promising'],
      ['', 'neutral', '—'],
    ];
    for (const [v, tone, label] of cases) {
      expect(verdictTone(v)).toBe(tone);
      expect(verdictLabel(v)).toBe(label);
    }
  });
});

describe('saving a candidate', () => {
  it('starts from the rank name and the search target and hold limit', () => {
    const search = defaultForm();
    search.values = { ...search.values, rr_target: '3', max_hold_bars: '24' };
    const f = defaultSaveForm(2, search);
    expect(f).toEqual({ name: 'GA搜索结果 #2', threshold: '0.4', direction_rule: 'majority', rr_target: '3', max_hold_bars: '24' });
    expect(saveRequest(2, f)).toEqual({
      body: { rank: 2, name: 'GA搜索结果 #2', threshold: 0.4, direction_rule: 'majority', rr_target: 3, max_hold_bars: 24 },
      errors: {},
    });
  });

  it('refuses an empty name and values that are not numbers', () => {
    const f = { name: ' ', threshold: 'a', direction_rule: 'majority', rr_target: '2', max_hold_bars: '1.5' };
    expect(saveRequest(1, f)).toEqual({ body: null, errors: { name: '请填写名称', threshold: '应为数字', max_hold_bars: '应为整数' } });
  });

  it('reads the answer: the stored strategy, or the refusal', () => {
    expect(readSaveAnswer({ ok: true, strategy: { id: 's1', name: 'GA搜索结果 #1', status: 'lab' } })).toEqual({ ok: true, id: 's1', name: 'GA搜索结果 #1' });
    expect(readSaveAnswer({ ok: false, error: '任务未完成或不存在' })).toEqual({ ok: false, error: '任务未完成或不存在' });
    // Anything but an explicit success is a failure.
    for (const raw of [{ ok: false }, { ok: 'true' }, null, {}]) expect(readSaveAnswer(raw)).toEqual({ ok: false, error: '保存失败' });
  });
});
