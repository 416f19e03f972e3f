import { describe, expect, it } from 'vitest';
import { toFunding, toOptions, toRecorded, toSnapshot } from './api';
import {
  accumTable,
  ageText,
  expiryText,
  feedState,
  filterBySymbol,
  fmtChangePct,
  fmtRatePct,
  fmtUsdCompact,
  isStale,
  longShare,
  nextSort,
  recordedSeries,
  sortRows,
  utcMinute,
  type Json,
} from './data';

const syms = (rows: Json[]) => rows.map((r) => r.symbol);

describe('sorting the snapshot', () => {
  // Gateway order; OI missing, null, non-finite or text in four records.
  const coins: Json[] = [
    { symbol: 'ETH', open_interest_usd: 2.1e10 },
    { symbol: 'NOOI' },
    { symbol: 'BTC', open_interest_usd: 5.8e10 },
    { symbol: 'NULL', open_interest_usd: null },
    { symbol: 'SOL', open_interest_usd: '6.2e9' },
    { symbol: 'BAD', open_interest_usd: 'n/a' },
    { symbol: 'DOGE', open_interest_usd: 1.9e9 },
    { symbol: 'TIE', open_interest_usd: 1.9e9 },
  ];

  it.each([
    ['desc', ['BTC', 'ETH', 'SOL', 'DOGE', 'TIE', 'NOOI', 'NULL', 'BAD']],
    ['asc', ['DOGE', 'TIE', 'SOL', 'ETH', 'BTC', 'NOOI', 'NULL', 'BAD']],
  ] as const)('%s: numbers (and numeric texts) in order, ties in gateway order, missing values last', (dir, want) => {
    expect(syms(sortRows(coins, 'open_interest_usd', dir))).toEqual(want);
  });

  it('sorts text columns as text and leaves the input untouched', () => {
    const before = syms(coins);
    expect(syms(sortRows(coins, 'symbol', 'asc', true))).toEqual(['BAD', 'BTC', 'DOGE', 'ETH', 'NOOI', 'NULL', 'SOL', 'TIE']);
    const noSymbol = { open_interest_usd: 1 };
    expect(sortRows([noSymbol, ...coins], 'symbol', 'desc', true).at(-1)).toBe(noSymbol);
    expect(syms(sortRows([{ symbol: '1000PEPE' }, { symbol: 'ARB' }], 'symbol', 'asc', true))).toEqual(['1000PEPE', 'ARB']);
    expect(syms(coins)).toEqual(before);
  });

  it('a new column starts largest first (text A→Z), the same column flips', () => {
    const cur = { key: 'open_interest_usd', dir: 'desc' as const };
    expect(nextSort(cur, 'open_interest_usd')).toEqual({ key: 'open_interest_usd', dir: 'asc' });
    expect(nextSort({ key: 'open_interest_usd', dir: 'asc' }, 'open_interest_usd').dir).toBe('desc');
    expect(nextSort(cur, 'avg_funding_rate_by_oi')).toEqual({ key: 'avg_funding_rate_by_oi', dir: 'desc' });
    expect(nextSort(cur, 'symbol', true)).toEqual({ key: 'symbol', dir: 'asc' });
  });

  it('filters by symbol, case-insensitive; records without a symbol only match an empty filter', () => {
    const rows = [{ symbol: 'BTC' }, { symbol: 'WBTC' }, { symbol: 'ETH' }, {}];
    expect(syms(filterBySymbol(rows, ' btc '))).toEqual(['BTC', 'WBTC']);
    expect(filterBySymbol(rows, '')).toHaveLength(4);
  });
});

describe('number texts', () => {
  it.each([
    [1.234e9, '$1.23B'],
    [4.567e12, '$4.57T'],
    [12_345_678, '$12.35M'],
    [12_345, '$12.35K'],
    [999_999, '$1.00M'], // rounds up into the next unit
    [994_990_000, '$994.99M'],
    [950, '$950'],
    [0, '$0'],
    [-2_500_000, '-$2.50M'],
    ['3300000', '$3.30M'],
    [null, '—'],
    [undefined, '—'],
    [Number.NaN, '—'],
    [Number.POSITIVE_INFINITY, '—'],
    ['—', '—'],
  ])('USD %s is %s', (v, want) => {
    expect(fmtUsdCompact(v)).toBe(want);
  });

  it.each([
    [0.0069, '+0.0069%'],
    [-0.01, '-0.0100%'],
    [0, '0.0000%'],
    [0.00000001, '0.0000%'], // no sign on a value that shows as zero
    [-0.00000001, '0.0000%'],
    ['0.005', '+0.0050%'],
    [null, '—'],
  ])('funding rate %s (already percent) is %s', (v, want) => {
    expect(fmtRatePct(v)).toBe(want);
  });

  it('signs percent changes', () => {
    expect([fmtChangePct(2.346), fmtChangePct(-0.8), fmtChangePct(-0.001), fmtChangePct(undefined)]).toEqual([
      '+2.35%',
      '-0.80%',
      '0.00%',
      '—',
    ]);
  });
});

describe('cache freshness', () => {
  const now = Date.UTC(2026, 11, 14, 12, 0, 0);
  const at = (secondsAgo: number) => now / 1000 - secondsAgo;

  it.each([
    [0, '尚未拉取'],
    [null, '尚未拉取'],
    [at(2), '刚刚'],
    [at(-30), '刚刚'], // a server clock slightly ahead
    [at(42), '42 秒前'],
    [at(3 * 60 + 59), '3 分钟前'],
    [at(2 * 3600 + 5), '2 小时前'],
    [at(3 * 86400), '3 天前'],
  ])('fetched at %s reads %s', (fetchedAt, want) => {
    expect(ageText(fetchedAt, now)).toBe(want);
  });

  it('is stale only once fetched and older than the limit', () => {
    expect(isStale(at(901), now, 900)).toBe(true);
    expect(isStale(at(899), now, 900)).toBe(false);
    expect(isStale(0, now, 900)).toBe(false);
  });

  it.each([
    [3, 1700000000, undefined, 'ready'],
    [3, 1700000000, false, 'ready'],
    [0, 0, false, 'unconfigured'],
    [0, 0, true, 'waiting'],
    [0, 0, undefined, 'unconfigured'],
    [0, 1700000000, undefined, 'waiting'],
  ] as const)('count %s, fetched_at %s, key known %s: %s', (count, fetchedAt, available, want) => {
    expect(feedState(count, fetchedAt, available)).toBe(want);
  });
});

describe('recorded history as chart series', () => {
  const T = Date.UTC(2026, 11, 14, 12, 0, 0);
  const rows: Json[] = [
    { t: T + 300_000, symbol: 'BTC', oi_usd: 2, funding_oi: null },
    { t: T, symbol: 'ETH', oi_usd: 99 },
    { t: T, symbol: 'BTC', oi_usd: 1, funding_oi: 0.01 },
    { t: T + 600_000, symbol: 'BTC' },
    { t: T + 900_000, symbol: 'BTC', oi_usd: 3 },
    { t: T + 900_000, symbol: 'BTC', oi_usd: 4 },
    { t: null, symbol: 'BTC', oi_usd: 5 },
    { t: T + 1_200_000, symbol: 'btc', oi_usd: 6 },
  ];

  it('keeps the coin’s rows with a value, in seconds, ascending, the later row winning a repeated time', () => {
    expect(recordedSeries(rows, 'BTC', 'oi_usd')).toEqual([
      { time: T / 1000, value: 1 },
      { time: T / 1000 + 300, value: 2 },
      { time: T / 1000 + 900, value: 4 },
    ]);
    expect(recordedSeries(rows, 'BTC', 'funding_oi')).toEqual([{ time: T / 1000, value: 0.01 }]);
    expect(recordedSeries(rows, 'SOL', 'oi_usd')).toEqual([]);
  });

  it('names recorder times in UTC', () => {
    expect(utcMinute(T + 300_000)).toBe('2026-12-14 12:05 UTC');
    expect(utcMinute(null)).toBe('—');
  });
});

describe('funding, liquidation and options lists', () => {
  it('tabulates accumulated funding by the most-listed exchanges', () => {
    const t = accumTable(
      [
        { symbol: 'BTC', stablecoin_margin_list: [{ exchange: 'BINANCE', funding_rate: 0.07 }, { exchange: 'OKX', funding_rate: 0.05 }] },
        { symbol: 'ETH', stablecoin_margin_list: [{ exchange: 'OKX', funding_rate: -0.02 }, { exchange: 'Bybit', funding_rate: null }] },
        { symbol: 'X', stablecoin_margin_list: 'broken' },
      ],
      2,
    );
    expect(t.exchanges).toEqual(['OKX', 'BINANCE']);
    expect(t.rows).toEqual([
      { symbol: 'BTC', rates: [0.05, 0.07] },
      { symbol: 'ETH', rates: [-0.02, null] },
      { symbol: 'X', rates: [null, null] },
    ]);
  });

  it('gives the longs’ share of liquidations, none without a total', () => {
    expect(longShare(75, 25)).toBe(75);
    expect(longShare(0, 0)).toBeNull();
    expect(longShare(10, null)).toBeNull();
  });

  it('reads max-pain expiries', () => {
    expect([expiryText('250422'), expiryText('PERP'), expiryText(null)]).toEqual(['2025-04-22', 'PERP', '—']);
  });
});

describe('route answers brought to their shape', () => {
  it('keeps well-formed answers', () => {
    const snap = toSnapshot({ coins: [{ symbol: 'BTC' }], count: 1, fetched_at: 1765713600.5 });
    expect(snap).toEqual({ coins: [{ symbol: 'BTC' }], count: 1, fetched_at: 1765713600.5 });
    const rec = toRecorded({
      coverage: { rows: 2, buckets: 1, symbols: 2, earliest: 5, latest: 5 },
      rows: [{ t: 5, symbol: 'BTC', mcap_usd: null }],
    });
    expect(rec.coverage).toEqual({ rows: 2, buckets: 1, symbols: 2, earliest: 5, latest: 5 });
    expect(rec.rows).toHaveLength(1);
  });

  it('turns missing or malformed parts into empty ones instead of breaking the page', () => {
    expect(toSnapshot(null)).toEqual({ coins: [], count: 0, fetched_at: 0 });
    expect(toSnapshot({ coins: {}, fetched_at: 'x' })).toEqual({ coins: [], count: 0, fetched_at: 0 });
    expect(toFunding({ arbitrage: [1, null, { symbol: 'A' }] })).toEqual({
      arbitrage: [{ symbol: 'A' }],
      arbitrage_fetched_at: 0,
      accum_funding: [],
      accum_fetched_at: 0,
    });
    expect(toOptions({ data: { BTC: { info: [{ exchange_name: 'All' }] }, ETH: null }, fetched_at: 7 })).toEqual({
      data: { BTC: { info: [{ exchange_name: 'All' }], max_pain: [] }, ETH: { info: [], max_pain: [] } },
      fetched_at: 7,
    });
    expect(toRecorded({ coverage: { rows: 0, earliest: null } })).toEqual({
      coverage: { rows: 0, buckets: 0, symbols: 0, earliest: null, latest: null },
      rows: [],
    });
  });
});
