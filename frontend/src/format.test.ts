import { describe, expect, it } from 'vitest';
import { distancePct, fmtDuration, fmtSigned, liqEstimate, toChartSeries } from './format';
import type { Proposal } from './types';

describe('format helpers', () => {
  it('distancePct: signed percent of the mark; none when a price is 0', () => {
    expect(distancePct(100, 95)).toBeCloseTo(-5);
    expect(distancePct(100, 110)).toBeCloseTo(10);
    expect(distancePct(100, 0)).toBeNull();
    expect(distancePct(0, 10)).toBeNull();
  });

  it.each([
    [-5, '0秒'],
    [59_999, '59秒'],
    [125_000, '2分05秒'],
    [3_900_000, '1时05分'],
    [90_000_000, '1天1时'],
  ])('fmtDuration(%d) = %s', (ms, text) => expect(fmtDuration(ms)).toBe(text));

  it('fmtSigned marks gains with + and shows — for missing numbers', () => {
    expect(fmtSigned(1.5)).toBe('+1.50');
    expect(fmtSigned(-1.5, 1, '%')).toBe('-1.5%');
    expect(fmtSigned(undefined)).toBe('—');
  });

  it('liqEstimate matches the server (10x long at 60000 → 54300, short → 65700)', () => {
    const p = (side: 'long' | 'short') => ({ side, signal: { entry: 60000 }, sizing: { leverage: 10 } }) as unknown as Proposal;
    expect(liqEstimate(p('long'))).toBe(54300);
    expect(liqEstimate(p('short'))).toBe(65700);
  });

  it('toChartSeries: ms to seconds, one point per second, ascending', () => {
    expect(
      toChartSeries([
        { t: 1000, equity: 1 },
        { t: 1500, equity: 2 },
        { t: 3000, equity: 3 },
        { t: 2000, equity: 9 },
      ]),
    ).toEqual([
      { time: 1, value: 2 },
      { time: 3, value: 3 },
    ]);
  });
});
