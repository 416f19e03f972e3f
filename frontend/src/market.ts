// Chart data for the market page: server candles to chart bars, trades to markers.
import type { SeriesMarker, UTCTimestamp } from 'lightweight-charts';
import type { Side } from './types';

export type Interval = '5m' | '1h';
export const INTERVAL_MS: Record<Interval, number> = { '5m': 300_000, '1h': 3_600_000 };

export interface CandleRow {
  t: number; // open time, ms
  o: number;
  h: number;
  l: number;
  c: number;
}

export interface Bar {
  time: UTCTimestamp;
  open: number;
  high: number;
  low: number;
  close: number;
}

// Server candles (ms) to chart bars (UTC seconds), strictly ascending: a repeated time keeps its last candle,
// one out of order or with a missing price is dropped.
export function toBars(rows: CandleRow[]): Bar[] {
  const out: Bar[] = [];
  for (const r of rows) {
    if (![r.t, r.o, r.h, r.l, r.c].every(Number.isFinite)) continue;
    const time = Math.floor(r.t / 1000) as UTCTimestamp;
    const bar = { time, open: r.o, high: r.h, low: r.l, close: r.c };
    const last = out[out.length - 1];
    if (last && time < last.time) continue;
    if (last && time === last.time) out[out.length - 1] = bar;
    else out.push(bar);
  }
  return out;
}

// What the markers need of an open position or a closed trade.
export interface TradeLike {
  id: string;
  symbol: string;
  side: Side;
  opened_at: number;
  entry: number;
  closed_at?: number | null;
  close_price?: number | null;
}

export const UP_COLOR = '#4fb286';
export const DOWN_COLOR = '#e06c6c';
const EXIT_COLOR = '#d9a441';

// Entry and exit markers of the symbol's trades, on the bar each falls in (a marker needs a bar time);
// those outside the bars shown are left out. Sorted by time, as the chart requires.
export function tradeMarkers(symbol: string, trades: TradeLike[], bars: Bar[], interval: Interval): SeriesMarker<UTCTimestamp>[] {
  if (bars.length === 0) return [];
  const step = INTERVAL_MS[interval];
  const first = bars[0].time;
  const last = bars[bars.length - 1].time;
  const barTime = (ms: number): UTCTimestamp | null => {
    const t = (Math.floor(ms / step) * step) / 1000;
    return t < first || t > last ? null : (t as UTCTimestamp);
  };
  const seen = new Set<string>();
  const out: SeriesMarker<UTCTimestamp>[] = [];
  for (const tr of trades) {
    if (tr.symbol !== symbol || seen.has(tr.id)) continue;
    seen.add(tr.id);
    const long = tr.side === 'long';
    const entryAt = barTime(tr.opened_at);
    if (entryAt !== null) {
      out.push({
        time: entryAt,
        position: long ? 'belowBar' : 'aboveBar',
        shape: long ? 'arrowUp' : 'arrowDown',
        color: long ? UP_COLOR : DOWN_COLOR,
        text: `${long ? '开多' : '开空'} ${tr.entry}`,
        id: `${tr.id}-entry`,
      });
    }
    if (tr.closed_at) {
      const exitAt = barTime(tr.closed_at);
      if (exitAt !== null) {
        out.push({
          time: exitAt,
          position: long ? 'aboveBar' : 'belowBar',
          shape: 'circle',
          color: EXIT_COLOR,
          text: `平仓 ${tr.close_price ?? ''}`.trim(),
          id: `${tr.id}-exit`,
        });
      }
    }
  }
  return out.sort((a, b) => a.time - b.time);
}

// The funding rate (per hour, a fraction) as percent text: 0.0000125 -> "0.0013%".
export function fmtFunding(rate: number | null | undefined): string {
  if (rate === null || rate === undefined || !Number.isFinite(rate)) return '—';
  const pct = rate * 100;
  return `${pct > 0 ? '+' : ''}${pct.toFixed(4)}%`;
}
