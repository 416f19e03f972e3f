import { describe, expect, it } from 'vitest';
import {
  fearGreedText,
  filterChoices,
  filterStructures,
  fmtIv,
  latestUpdate,
  NO_FILTER,
  plainText,
  rsiColumns,
  snapToCandle,
  sortAlerts,
  sortStructures,
  structureChart,
  toAlerts,
  toBriefing,
  toCandles,
  toExpiries,
  toIctStatus,
  toOptionStatuses,
  toResearch,
  toStructure,
  toStructures,
  type IctView,
} from './data';

const T0 = Date.UTC(2026, 11, 15, 8, 0, 0);
const M5 = 300_000;

// A stored structure as the scanner's contract gives it.
const contractFvg = {
  id: 'ict_btc_1',
  symbol: 'BTC',
  timeframe: '15m',
  struct_type: 'sweep_fvg',
  direction: 'bullish',
  status: 'waiting_fill',
  sweep_price: 99_800,
  sweep_time: T0,
  fvg_low: 100_100,
  fvg_high: 100_400,
  fvg_time: T0 + 2 * M5,
  mss_price: 100_600,
  mss_time: T0 + 3 * M5,
  invalid_level: 99_750,
  score: 72.5,
  reasons: ['扫荡前低', '位移 2.1 ATR'],
  current_price: 100_900,
  created_at: T0 + 4 * M5,
  updated_at: T0 + 6 * M5,
  detail: { gap: 300, atr: 140, displacement_range: 420, bars_since: 3 },
};

const ids = (l: IctView[]) => l.map((s) => s.id);

describe('reading a structure', () => {
  it('reads the contract record', () => {
    const s = toStructure(contractFvg)!;
    expect(s).toMatchObject({
      id: 'ict_btc_1',
      symbol: 'BTC',
      timeframe: '15m',
      kind: 'sweep_fvg',
      direction: 'bullish',
      state: 'waiting_fill',
      strength: 72.5,
      top: 100_400,
      bottom: 100_100,
      start: T0 + 2 * M5,
      sweepPrice: 99_800,
      sweepTime: T0,
      mssPrice: 100_600,
      invalidLevel: 99_750,
      reasons: ['扫荡前低', '位移 2.1 ATR'],
      barsSince: 3,
      updatedAt: T0 + 6 * M5,
    });
  });

  it('prefers the scanner-side names (kind, state, strength, zone) and reads times given in seconds', () => {
    const s = toStructure({
      ...contractFvg,
      symbol: 'eth-perp',
      kind: 'FVG',
      struct_type: undefined,
      state: 'Tested',
      status: null,
      strength: 140, // clamped to the 0–100 scale
      zone_top: 3_480,
      zone_bottom: 3_500, // upside down: still the band 3480–3500
      zone_start: (T0 + M5) / 1000,
    })!;
    expect([s.symbol, s.kind, s.state, s.strength, s.bottom, s.top, s.start]).toEqual([
      'ETH',
      'fvg',
      'tested',
      100,
      3_480,
      3_500,
      T0 + M5,
    ]);
  });

  it.each([
    ['a bare record', { id: 'x' }, { symbol: '', timeframe: '5m', kind: '', strength: null, top: null, bottom: null, start: null, reasons: [] }],
    ['texts for numbers', { id: 'x', score: '55', fvg_low: '10', fvg_high: 'n/a', created_at: String(T0) }, { strength: 55, bottom: 10, top: null, start: T0 }],
    ['a sweep without a gap (zeros)', { id: 'x', struct_type: 'sweep', fvg_low: 0, fvg_high: 0, sweep_price: 5, sweep_time: T0 }, { top: null, bottom: null, start: T0, sweepPrice: 5 }],
    ['reasons with non-texts', { id: 'x', reasons: ['a', null, 3, {}] }, { reasons: ['a', '3'] }],
  ])('tolerates %s', (_, rec, want) => {
    expect(toStructure(rec)).toMatchObject(want);
  });

  it('skips entries that are not records and answers that are not lists', () => {
    expect(ids(toStructures([contractFvg, null, 'x', [1], { id: 'b' }]))).toEqual(['ict_btc_1', 'b']);
    expect(toStructures({ detail: '结构不存在' })).toEqual([]);
  });
});

describe('filtering and sorting structures', () => {
  const mk = (id: string, symbol: string, timeframe: string, kind: string, state: string, score: number | null, updated: number | null): IctView =>
    toStructure({ id, symbol, timeframe, struct_type: kind, status: state, score, updated_at: updated })!;
  const list = [
    mk('a', 'BTC', '5m', 'fvg', 'detected', 40, T0 + 1),
    mk('b', 'ETH', '1h', 'sweep', 'invalidated', 90, T0 + 3),
    mk('c', 'BTC', '15m', 'mss', 'mss_confirmed', null, null),
    mk('d', 'SOL', '5m', 'fvg', 'tested', 65, T0 + 2),
    mk('e', 'BTC', '5m', 'fvg', 'detected', 65, T0 + 2),
  ];

  it.each([
    [{}, ['a', 'b', 'c', 'd', 'e']],
    [{ symbol: 'btc-perp' }, ['a', 'c', 'e']],
    [{ timeframe: '5m' }, ['a', 'd', 'e']],
    [{ kind: 'fvg', symbol: 'BTC' }, ['a', 'e']],
    [{ state: 'invalidated' }, ['b']],
    [{ minStrength: 65 }, ['b', 'd', 'e']], // at the bound passes; no strength fails any minimum above 0
    [{ minStrength: 91 }, []],
  ])('filter %j', (f, want) => {
    expect(ids(filterStructures(list, { ...NO_FILTER, ...f }))).toEqual(want);
  });

  it('sorts strongest or newest first, missing values last, ties in server order, input untouched', () => {
    expect(ids(sortStructures(list, 'strength'))).toEqual(['b', 'd', 'e', 'a', 'c']);
    expect(ids(sortStructures(list, 'newest'))).toEqual(['b', 'd', 'e', 'a', 'c']);
    expect(ids(sortStructures([list[2], list[0]], 'newest'))).toEqual(['a', 'c']);
    expect(ids(list)).toEqual(['a', 'b', 'c', 'd', 'e']);
    expect(latestUpdate(list)).toBe(T0 + 3);
    expect(latestUpdate([])).toBeNull();
  });

  it('offers the known filter values, then others found, once each', () => {
    const more = [...list, mk('f', 'DOGE', '4h', 'order_block', 'expired', 50, null), mk('g', 'DOGE', '30m', 'fvg', 'expired', 1, null)];
    expect(filterChoices(more, 'symbol')).toEqual(['BTC', 'ETH', 'SOL', 'DOGE']);
    expect(filterChoices(more, 'timeframe')).toEqual(['5m', '15m', '1h', '30m', '4h']);
    expect(filterChoices(more, 'kind')).toEqual(['fvg', 'sweep', 'mss', 'sweep_fvg', 'order_block']);
    expect(filterChoices(more, 'state')).toEqual(['detected', 'invalidated', 'mss_confirmed', 'tested', 'expired']);
  });
});

describe('the ICT status', () => {
  it('reads the per-coin list, summing the counts', () => {
    const s = toIctStatus([
      { symbol: 'BTC', price: 100_250.5, funding: 0.0000125, change_24h_pct: 1.25, struct_count: 7 },
      { symbol: 'ETH-PERP', price: null, funding: null, change_24h_pct: 0, struct_count: 3 },
    ]);
    expect(s.items.map((i) => [i.symbol, i.price, i.structCount])).toEqual([
      ['BTC', 100_250.5, 7],
      ['ETH', null, 3],
    ]);
    expect([s.total, s.running, s.lastScanAt]).toEqual([10, null, null]);
  });

  it('reads an object form with the scanner state, and survives garbage', () => {
    const s = toIctStatus({ running: true, last_scan_at: T0 / 1000, items: [{ symbol: 'SOL', count: '4' }] });
    expect([s.running, s.lastScanAt, s.total, s.items[0].symbol]).toEqual([true, T0, 4, 'SOL']);
    expect(toIctStatus(null)).toEqual({ items: [], running: null, lastScanAt: null, total: 0 });
    expect(toIctStatus([{ symbol: 'X', struct_count: -2 }]).total).toBe(0);
  });
});

describe("a structure's chart", () => {
  const candles = [0, 1, 2, 3, 4, 5].map((i) => ({ t: T0 + i * M5, o: 100 + i, h: 110 + i, l: 90 + i, c: 105 + i }));
  const secs = (ms: number) => ms / 1000;

  it('reads candles: ascending, one per time, bad rows dropped, a missing open is the previous close', () => {
    const got = toCandles([
      { t: T0 + M5, h: 12, l: 8, c: 11 },
      { t: T0, o: 9, h: 11, l: 8, c: 10 },
      { t: T0 + M5, o: 10.5, h: 12, l: 8, c: 11.5 }, // same time: the later wins
      { t: T0 + 2 * M5, h: 13, l: 9, c: 12 },
      { t: T0 + 3 * M5, o: 1, h: null, l: 1, c: 1 },
      'x',
    ]);
    expect(got).toEqual([
      { time: secs(T0), open: 9, high: 11, low: 8, close: 10 },
      { time: secs(T0 + M5), open: 10.5, high: 12, low: 8, close: 11.5 },
      { time: secs(T0 + 2 * M5), open: 11.5, high: 13, low: 9, close: 12 },
    ]);
  });

  it.each([
    [T0 - M5, secs(T0)], // before the first candle: the first
    [T0, secs(T0)],
    [T0 + M5 + 1000, secs(T0 + M5)], // inside a candle: that candle
    [T0 + 99 * M5, secs(T0 + 2 * M5)], // after the last: the last
    [null, null],
  ])('snaps %s to the candle it falls in', (ms, want) => {
    expect(snapToCandle([secs(T0), secs(T0 + M5), secs(T0 + 2 * M5)], ms)).toBe(want);
  });

  it("uses the chart route's overlays, lines and markers as sent", () => {
    const s = toStructure(contractFvg)!;
    const c = structureChart(s, {
      candles,
      overlays: [{ type: 'rectangle', low: 100_400, high: 100_100, time: T0 + 2 * M5 + 5, color: '#11223344', border: '#112233', label: 'FVG' }],
      lines: [{ type: 'horizontal', price: 99_800, color: '#d9a441', title: 'Sweep', lineStyle: 'dashed' }, { price: 'x' }],
      markers: [{ type: 'arrowUp', time: T0 + 3 * M5, price: 100_600, color: '#5fa8d3', text: 'MSS' }, { type: 'star', time: T0, price: 99_800, color: '', text: '' }],
    });
    expect(c.candles).toHaveLength(6);
    expect(c.zones).toEqual([{ from: secs(T0 + 2 * M5), to: null, top: 100_400, bottom: 100_100, color: '#11223344', border: '#112233', label: 'FVG' }]);
    expect(c.levels).toEqual([{ price: 99_800, color: '#d9a441', title: 'Sweep', dashed: true }]);
    // Sorted by time, as the chart requires; an unknown shape is drawn as a circle.
    expect(c.marks.map((m) => [m.time, m.shape, m.text])).toEqual([
      [secs(T0), 'circle', ''],
      [secs(T0 + 3 * M5), 'arrowUp', 'MSS'],
    ]);
  });

  it("draws the structure's own zone and levels when the chart route sends none", () => {
    const s = toStructure(contractFvg)!;
    const c = structureChart(s, { candles, overlays: [], lines: [], markers: [] });
    expect(c.zones).toHaveLength(1);
    expect(c.zones[0]).toMatchObject({ from: secs(T0 + 2 * M5), to: null, top: 100_400, bottom: 100_100 });
    expect(c.levels.map((l) => [l.title, l.price])).toEqual([
      ['扫荡', 99_800],
      ['MSS', 100_600],
      ['失效', 99_750],
    ]);
    expect(c.marks).toEqual([expect.objectContaining({ time: secs(T0), price: 99_800 })]);
  });

  it('a sweep without a band gets its level and marker only; no candles means no zone', () => {
    const sweep = toStructure({ id: 's', struct_type: 'sweep', direction: 'bearish', sweep_price: 120, sweep_time: T0 + M5 })!;
    const c = structureChart(sweep, null, toCandles(candles));
    expect([c.zones.length, c.levels.map((l) => l.price), c.marks.length]).toEqual([0, [120], 1]);
    const none = structureChart(toStructure(contractFvg)!, { candles: [] });
    expect([none.candles.length, none.zones.length, none.marks.length]).toEqual([0, 0, 0]);
  });
});

describe('options', () => {
  it('keeps both currencies, filling an absent or empty one with a never-scanned status', () => {
    const s = toOptionStatuses({
      BTC: {
        currency: 'BTC',
        total_oi: 361_000,
        iv_mean: 0.52,
        put_call_ratio: 0.73,
        expiries: [{ expiry: '2026-12-26', expiry_label: '26DEC26', total_oi: 52_000, avg_iv: 0.5, strike_count: 40, underlying_price: 100_250 }],
        alert_count: 2,
        scanned_at: T0,
      },
    });
    expect(Object.keys(s)).toEqual(['BTC', 'ETH']);
    expect(s.BTC).toMatchObject({ totalOi: 361_000, ivMean: 0.52, alertCount: 2, scannedAt: T0 });
    expect(s.BTC.expiries[0]).toEqual({ expiry: '2026-12-26', label: '26DEC26', totalOi: 52_000, avgIv: 0.5, strikeCount: 40, underlyingPrice: 100_250 });
    expect(s.ETH).toMatchObject({ currency: 'ETH', totalOi: null, expiries: [], alertCount: 0, scannedAt: null });
    expect(toOptionStatuses(null).BTC.currency).toBe('BTC');
  });

  it('reads alerts and orders them newest first, the graver first at the same time', () => {
    const a = sortAlerts(
      toAlerts([
        { id: '1', currency: 'btc', kind: 'IV_SPIKE', severity: 'info', title: 'IV 抬升', created_at: T0 },
        { id: '2', currency: 'ETH', kind: 'gamma_wall', severity: 'danger', title: 'Gamma 墙', description: '3600 行权价', strike: 3600, created_at: T0 },
        { id: '3', currency: 'BTC', kind: 'volume_spike', severity: 'warning', message: '成交放量', created_at: T0 + 1000 },
        { id: '4', kind: 'skew_shift' },
        null,
      ]),
    );
    expect(a.map((x) => x.id)).toEqual(['3', '2', '1', '4']);
    expect(a[0]).toMatchObject({ currency: 'BTC', title: '成交放量', severity: 'warning' });
    expect(a[1]).toMatchObject({ kind: 'gamma_wall', description: '3600 行权价', strike: 3600 });
    expect(a[2].kind).toBe('iv_spike');
    expect(a[3]).toMatchObject({ currency: '', createdAt: null, iv: null });
  });

  it('lists each expiry once, in the order given', () => {
    expect(
      toExpiries([
        { expiry: '2026-12-18', label: '18DEC26' },
        { expiry: '2026-12-18', label: 'again' },
        { expiry: '2026-12-26' },
        { label: 'no expiry' },
      ]),
    ).toEqual([
      { expiry: '2026-12-18', label: '18DEC26' },
      { expiry: '2026-12-26', label: '2026-12-26' },
    ]);
  });

  it.each([
    [0.523, '52.3%'],
    [52.3, '52.3%'],
    [4.99, '499.0%'], // under 5 reads as a fraction
    [5, '5.0%'],
    [null, '—'],
    [Number.NaN, '—'],
  ])('IV %s is %s', (v, want) => {
    expect(fmtIv(v)).toBe(want);
  });
});

describe('the research view', () => {
  const full = {
    market: [{ symbol: 'BTC-PERP', mid: 100_250.5, funding: 0.0000125, change_24h_pct: 1.2, candle: null }],
    briefing: {
      headline: '盘面平稳\n等待方向',
      key_points: [{ level: 'bull', text: 'BTC 24h +1.20%' }, 'plain point'],
      market_view: [{ symbol: 'BTC', stance: 'bull', note: '24h +1.20%' }, 'junk'],
      watch: ['ETH 资金费 +0.045% 偏离常态'],
      macro: '美联储议息',
      sentiment: { score: 3, note: '偏多' },
      source: 'orvex-agent',
      generated_at: T0,
    },
    ict_structures: Array.from({ length: 10 }, (_, i) => ({ ...contractFvg, id: `s${i}` })),
    options: { BTC: { currency: 'BTC', total_oi: 1, scanned_at: T0 }, ETH: { currency: 'ETH' } },
    events: [
      { id: 'e1', ts: T0, level: 'info', title: '旧事件' },
      { id: 'e2', ts: T0 + 1000, level: 'danger', title: '新事件', detail: '原因' },
    ],
    lsr: {
      signals: { BTC: { symbol: 'BTCUSDT', ratio: 1.23, delta_2m: 0.0012, long_whales: 410, short_whales: 150, found: true }, ETH: 'bad' },
      ranking: [{ symbol: 'DOGEUSDT', ratio: 2.1, delta_2m: -0.003 }],
      ranking_updated_at: T0 / 1000,
    },
    coinglass: { coins: [{ symbol: 'BTC', open_interest_usd: 6.9e10 }], full_count: 812, fetched_at: T0 / 1000 },
    indicators: {
      rsi: [{ symbol: 'BTC', rsi_4h: 55, rsi_1h: 62, rsi_15m: 48, current_price: 1 }],
      fear_greed: { values: [40, 55, 71], prices: [1, 2, 3], times: [T0 - 2 * 86_400_000, T0 - 86_400_000, T0], current: 71 },
      long_short: {
        BTC: [
          { time: T0, global_account_long_percent: 60, global_account_short_percent: 40 },
          { time: T0 + 14_400_000, global_account_long_short_ratio: 1.2 },
        ],
        ETH: [],
      },
      fetched_at: T0 / 1000,
    },
  };

  it('reads every section when present', () => {
    const r = toResearch(full);
    expect(r.market).toEqual([{ symbol: 'BTC-PERP', mid: 100_250.5, funding: 0.0000125, change24hPct: 1.2 }]);
    expect(r.briefing).toMatchObject({
      headline: '盘面平稳\n等待方向',
      keyPoints: [{ level: 'bull', text: 'BTC 24h +1.20%' }, { level: '', text: 'plain point' }],
      marketView: [{ symbol: 'BTC', stance: 'bull', note: '24h +1.20%' }],
      watch: ['ETH 资金费 +0.045% 偏离常态'],
      macro: ['美联储议息'],
      extra: [{ key: 'sentiment', text: 'score：3\nnote：偏多' }],
      source: 'orvex-agent',
      generatedAt: T0,
    });
    expect(r.ict).toHaveLength(8);
    expect(r.options?.BTC.scannedAt).toBe(T0);
    expect(r.events.map((e) => e.title)).toEqual(['新事件', '旧事件']);
    expect(r.lsr).toEqual({
      signals: [{ symbol: 'BTC', data: full.lsr.signals.BTC }],
      ranking: full.lsr.ranking,
      updatedAt: T0,
    });
    expect(r.coinglass).toEqual({ coins: full.coinglass.coins, fullCount: 812, fetchedAt: T0 });
    expect(r.indicators?.fearGreed).toEqual({
      current: 71,
      points: [
        { time: (T0 - 2 * 86_400_000) / 1000, value: 40 },
        { time: (T0 - 86_400_000) / 1000, value: 55 },
        { time: T0 / 1000, value: 71 },
      ],
    });
    // A point without the ratio gets long ÷ short; a coin without points is left out.
    expect(r.indicators?.longShort).toEqual([
      { symbol: 'BTC', points: [{ time: T0 / 1000, value: 1.5 }, { time: (T0 + 14_400_000) / 1000, value: 1.2 }], last: full.indicators.long_short.BTC[1] },
    ]);
    expect(r.indicators?.rsi).toHaveLength(1);
  });

  it.each([
    ['empty objects and lists (no key, nothing yet)', { market: [], briefing: {}, ict_structures: [], options: {}, events: [], lsr: {}, coinglass: {}, indicators: {} }],
    ['nulls', { market: null, briefing: null, ict_structures: null, options: null, events: null, lsr: null, coinglass: null, indicators: null }],
    ['missing keys', {}],
    ['not an object', 'oops'],
  ])('every section absent: %s', (_, answer) => {
    expect(toResearch(answer)).toEqual({
      market: [],
      briefing: null,
      ict: [],
      options: null,
      events: [],
      lsr: null,
      coinglass: null,
      indicators: null,
    });
  });

  it('keeps a configured section with nothing in it apart from an unconfigured one', () => {
    const r = toResearch({ lsr: { signals: {}, ranking: [], ranking_updated_at: 0 }, coinglass: { coins: [] }, indicators: { rsi: [], fear_greed: {}, long_short: {}, fetched_at: 5 } });
    expect(r.lsr).toEqual({ signals: [], ranking: [], updatedAt: null });
    expect(r.coinglass).toEqual({ coins: [], fullCount: 0, fetchedAt: null });
    expect(r.indicators).toEqual({ rsi: [], fearGreed: null, longShort: [], fetchedAt: 5000 });
  });

  it('reads a bare-text briefing and turns values into plain text, markup included as text', () => {
    expect(toBriefing('第一行\n<b>第二行</b>')?.extra).toEqual([{ key: '', text: '第一行\n<b>第二行</b>' }]);
    expect(toBriefing('  ')).toBeNull();
    expect(plainText({ a: [1, 'x'], b: null, c: { d: true } })).toBe('a：1\nx\nc：d：true');
  });
});

describe('indicator texts', () => {
  it('orders the RSI columns a list holds by period, unknown ones last', () => {
    expect(rsiColumns([{ symbol: 'BTC', rsi_24h: 1, rsi_1h: 2 }, { rsi_15m: 3, rsi_2d: 4, rsi_4h: 5, current_price: 6 }])).toEqual([
      'rsi_15m',
      'rsi_1h',
      'rsi_4h',
      'rsi_24h',
      'rsi_2d',
    ]);
    expect(rsiColumns([{ symbol: 'BTC' }])).toEqual([]);
  });

  it.each([
    [0, '极度恐惧'],
    [24, '极度恐惧'],
    [25, '恐惧'],
    [45, '中性'],
    [55, '中性'],
    [56, '贪婪'],
    [75, '贪婪'],
    [76, '极度贪婪'],
    [null, '—'],
  ])('fear & greed %s reads %s', (v, want) => {
    expect(fearGreedText(v)).toBe(want);
  });
});
