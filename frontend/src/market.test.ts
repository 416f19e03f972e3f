import { describe, expect, it } from 'vitest';
import { fmtFunding, toBars, tradeMarkers, type TradeLike } from './market';

const H = 3_600_000;
const M5 = 300_000;
const T0 = 1_700_002_800_000; // on an hour

function row(t: number, p: number) {
  return { t, o: p, h: p + 2, l: p - 1, c: p + 1 };
}

describe('toBars', () => {
  it('turns ms candles into ascending second bars', () => {
    const bars = toBars([row(T0, 10), row(T0 + M5, 11)]);
    expect(bars).toEqual([
      { time: T0 / 1000, open: 10, high: 12, low: 9, close: 11 },
      { time: (T0 + M5) / 1000, open: 11, high: 13, low: 10, close: 12 },
    ]);
  });

  it('keeps the last of a repeated time and drops out-of-order or broken rows', () => {
    const bars = toBars([row(T0, 1), row(T0 + M5, 2), row(T0 + M5, 3), row(T0, 4), { ...row(T0 + 2 * M5, 5), c: NaN }]);
    expect(bars.map((b) => [b.time, b.open])).toEqual([
      [T0 / 1000, 1],
      [(T0 + M5) / 1000, 3],
    ]);
  });
});

describe('tradeMarkers', () => {
  const bars = toBars([0, 1, 2, 3].map((i) => row(T0 + i * H, 100)));
  const trades: TradeLike[] = [
    { id: 'b', symbol: 'BTC-PERP', side: 'short', opened_at: T0 + 2 * H + 5 * 60_000, entry: 101, closed_at: null },
    { id: 'a', symbol: 'BTC-PERP', side: 'long', opened_at: T0 + 20 * 60_000, entry: 100, closed_at: T0 + H + 59 * 60_000, close_price: 105 },
    { id: 'eth', symbol: 'ETH-PERP', side: 'long', opened_at: T0, entry: 3, closed_at: null },
    { id: 'old', symbol: 'BTC-PERP', side: 'long', opened_at: T0 - 5 * H, entry: 90, closed_at: T0 + 3 * H + 1, close_price: 91 },
    { id: 'a', symbol: 'BTC-PERP', side: 'long', opened_at: T0 + 20 * 60_000, entry: 100, closed_at: null }, // same trade again
  ];

  it('puts entries and exits of the symbol on their hour bars, sorted by time', () => {
    const m = tradeMarkers('BTC-PERP', trades, bars, '1h');
    expect(m.map((x) => [x.id, x.time, x.shape, x.position, x.text])).toEqual([
      ['a-entry', T0 / 1000, 'arrowUp', 'belowBar', '开多 100'],
      ['a-exit', (T0 + H) / 1000, 'circle', 'aboveBar', '平仓 105'],
      ['b-entry', (T0 + 2 * H) / 1000, 'arrowDown', 'aboveBar', '开空 101'],
      ['old-exit', (T0 + 3 * H) / 1000, 'circle', 'aboveBar', '平仓 91'], // its entry is before the first bar
    ]);
  });

  it('leaves out trades outside the 5-minute bars shown, and gives none without bars', () => {
    const five = toBars([0, 1, 2].map((i) => row(T0 + i * M5, 100)));
    expect(tradeMarkers('BTC-PERP', trades, five, '5m')).toEqual([]);
    expect(tradeMarkers('BTC-PERP', trades, [], '1h')).toEqual([]);
  });
});

describe('fmtFunding', () => {
  it.each([
    [0.0000125, '+0.0013%'],
    [-0.0001, '-0.0100%'],
    [0, '0.0000%'],
    [null, '—'],
    [NaN, '—'],
  ])('%s -> %s', (rate, text) => expect(fmtFunding(rate)).toBe(text));
});
