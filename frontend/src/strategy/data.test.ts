import { describe, expect, it } from 'vitest';
import {
  candleSeries,
  chartTime,
  drawdownSeries,
  equitySeries,
  fieldsFromSchema,
  initialValues,
  jobFinished,
  moveStep,
  newStep,
  oosView,
  paramsFromForm,
  parseSymbols,
  otherParams,
  tradeMarkers,
  stateText,
  verdictText,
  type BacktestJob,
} from './data';

// The shape /api/blocks answers for a block.
const SCHEMA = {
  lookback: { type: 'int', min: 6, max: 60, default: 24 },
  min_gap_pct: { type: 'float', min: 0.01, max: 0.5, default: 0.05 },
  zone: { type: 'enum', default: 'discount', options: ['discount', 'premium', 'either'] },
  strict: { type: 'bool', default: false },
  odd: { note: 'no type' },
};

describe('forms from parameter schemas', () => {
  it('makes one field per schema entry with its type and bounds, defaults as texts', () => {
    const fields = fieldsFromSchema(SCHEMA);
    expect(fields.map((f) => [f.key, f.spec.type])).toEqual([
      ['lookback', 'int'],
      ['min_gap_pct', 'float'],
      ['zone', 'enum'],
      ['strict', 'bool'],
      ['odd', 'str'],
    ]);
    expect(fields[0].spec).toMatchObject({ min: 6, max: 60 });
    expect(initialValues(fields)).toEqual({ lookback: '24', min_gap_pct: '0.05', zone: 'discount', strict: 'false', odd: '' });
    expect(initialValues(fields, { lookback: 30 }).lookback).toBe('30');
    expect(fieldsFromSchema(null)).toEqual([]);
  });

  it('reads a strategy type schema: choices, texts and labels', () => {
    // The shape /api/strategy/types answers for the pipeline type.
    const f = fieldsFromSchema({
      direction: { type: 'choice', default: 'both', choices: ['both', 'long', 'short'], label: '方向' },
      rr_target: { type: 'float', default: 2.0 },
      max_hold_bars: { type: 'int', default: 48, min: 1, label: '最长持仓K线数' },
      market: { type: 'string', default: '', label: '市场（留空为全部）' },
    });
    expect(f.map((x) => [x.key, x.spec.type, x.spec.label])).toEqual([
      ['direction', 'enum', '方向'],
      ['rr_target', 'float', undefined],
      ['max_hold_bars', 'int', '最长持仓K线数'],
      ['market', 'str', '市场（留空为全部）'],
    ]);
    expect(paramsFromForm(f, { direction: 'sideways', rr_target: '2', max_hold_bars: '0', market: 'BTC' })).toEqual({
      params: { rr_target: 2, market: 'BTC' },
      errors: { direction: '应为 both / long / short 之一', max_hold_bars: '不能小于 1' },
    });
    expect(initialValues(f)).toEqual({ direction: 'both', rr_target: '2', max_hold_bars: '48', market: '' });
  });

  it('keeps stored parameters outside the schema apart', () => {
    const f = fieldsFromSchema({ swing_n: { type: 'int', default: 4 } });
    expect(otherParams(f, { swing_n: 5, markets: ['BTC'], note: null })).toEqual({ markets: ['BTC'], note: null });
    expect(otherParams(f)).toEqual({});
  });

  const fields = fieldsFromSchema(SCHEMA);
  const good = { lookback: '30', min_gap_pct: '0.1', zone: 'premium', strict: 'true', odd: ' t ' };
  it('turns valid texts into typed values', () => {
    expect(paramsFromForm(fields, good)).toEqual({
      params: { lookback: 30, min_gap_pct: 0.1, zone: 'premium', strict: true, odd: 't' },
      errors: {},
    });
  });

  it.each([
    ['lookback', 'abc', '应为数字'],
    ['lookback', '', '应为数字'],
    ['lookback', '7.5', '应为整数'],
    ['lookback', '5', '不能小于 6'],
    ['min_gap_pct', '0.9', '不能大于 0.5'],
    ['zone', 'middle', '应为 discount / premium / either 之一'],
  ])('marks %s = %j with "%s" and leaves it out', (key, text, msg) => {
    const r = paramsFromForm(fields, { ...good, [key]: text });
    expect(r.errors).toEqual({ [key]: msg });
    expect(key in r.params).toBe(false);
  });
});

describe('pipeline steps', () => {
  it('starts a step with its role and schema defaults', () => {
    expect(newStep('sweep_low', 'trigger', '扫低点', SCHEMA)).toEqual({
      block: 'sweep_low',
      role: 'trigger',
      label: '扫低点',
      params: { lookback: 24, min_gap_pct: 0.05, zone: 'discount', strict: false },
    });
  });
  it('moves a step within bounds only', () => {
    expect(moveStep(['a', 'b', 'c'], 1, -1)).toEqual(['b', 'a', 'c']);
    expect(moveStep(['a', 'b', 'c'], 2, 1)).toEqual(['a', 'b', 'c']);
    expect(moveStep(['a', 'b', 'c'], 0, -1)).toEqual(['a', 'b', 'c']);
  });
});

const T0 = 1_700_000_000; // epoch seconds
const ms = (s: number) => (T0 + s) * 1000;

describe('pipeline status words', () => {
  it.each([
    ['StepStatus.HIT', '命中'],
    ['PipelinePhase.BUILDING', '构建中'],
    ['StepRole.TRIGGER', '触发'],
    ['Something.NEW', 'Something.NEW'],
    [null, '—'],
  ])('%j reads %s', (raw, text) => expect(stateText(raw)).toBe(text));
});

describe('backtest results', () => {
  it('reads ms or s times as chart seconds', () => {
    expect(chartTime(1_700_000_000_000)).toBe(1_700_000_000);
    expect(chartTime(1_700_000_000)).toBe(1_700_000_000);
  });

  it('sorts the equity curve, keeps one point per second, and drops broken points', () => {
    const eq = equitySeries([
      { t: ms(2000), equity: 110 },
      { t: ms(1000), equity: 100 },
      { t: ms(2000), equity: 120 },
      { t: ms(3000), equity: null },
    ]);
    expect(eq).toEqual([
      { time: T0 + 1000, value: 100 },
      { time: T0 + 2000, value: 120 },
    ]);
    expect(equitySeries(undefined)).toEqual([]);
  });

  it('measures drawdown from the running peak', () => {
    const dd = drawdownSeries([
      { time: 1, value: 100 },
      { time: 2, value: 120 },
      { time: 3, value: 90 },
      { time: 4, value: 130 },
    ]);
    expect(dd.map((p) => p.value)).toEqual([0, 0, -25, 0]);
  });

  it('keeps candles in strictly rising time order', () => {
    const c = candleSeries([
      { t: ms(1000), o: 1, h: 2, l: 0.5, c: 1.5 },
      { t: ms(1000), o: 1, h: 2, l: 0.5, c: 1.6 },
      { t: ms(2000), o: 1.5, h: 3, l: 1, c: 2 },
      { t: ms(3000), o: 'x' },
    ]);
    expect(c.map((k) => k.time)).toEqual([T0 + 1000, T0 + 2000]);
  });

  it('marks entries and exits of the trades in time order', () => {
    const m = tradeMarkers([
      { side: 'short', entry_ts: ms(5000), exit_ts: ms(6000), net: 3 },
      { side: 'long', entry_ts: ms(1000), exit_ts: ms(2000), net: -1 },
    ]);
    expect(m.map((x) => [x.time, x.text, x.shape])).toEqual([
      [T0 + 1000, '多', 'arrowUp'],
      [T0 + 2000, '平', 'circle'],
      [T0 + 5000, '空', 'arrowDown'],
      [T0 + 6000, '平', 'circle'],
    ]);
    expect(m[1].color).not.toBe(m[3].color); // a loss and a win
  });

  it('reads the in-sample / out-of-sample split', () => {
    const v = oosView({
      oos_frac: 0.3,
      split_at_ts: 123,
      in_sample: { bars: 10, summary: { trades: 4 } },
      out_of_sample: { bars: 5, summary: { trades: 1 } },
      verdict: '样本外表现衰减',
    });
    expect(v).toEqual({ oosFrac: 0.3, splitAt: 123, inSample: { trades: 4 }, outOfSample: { trades: 1 }, verdict: '样本外表现衰减' });
    expect(oosView(null)).toBeNull();
    expect(verdictText('failed')).toMatch(/^失效/);
    expect(verdictText('')).toBe('—');
  });

  it('knows when a job has finished', () => {
    const job = (status: string) => ({ status }) as BacktestJob;
    expect(['queued', 'running', 'done', 'error', 'cancelled'].map((s) => jobFinished(job(s)))).toEqual([
      false,
      false,
      true,
      true,
      true,
    ]);
  });

  it('parses symbols typed with commas or spaces', () => {
    expect(parseSymbols('btc, ETH，sol\nBTC')).toEqual(['BTC', 'ETH', 'SOL']);
    expect(parseSymbols('  ')).toEqual([]);
  });
});
