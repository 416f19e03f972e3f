import { useEffect, useRef } from 'preact/hooks';
import {
  CandlestickSeries,
  createChart,
  createSeriesMarkers,
  LineSeries,
  type IChartApi,
  type UTCTimestamp,
} from 'lightweight-charts';
import type { Candle, TimeValue, TradeMarker } from './data';

const THEME = {
  autoSize: true,
  layout: { background: { color: 'transparent' }, textColor: '#9aa4b2', attributionLogo: false },
  grid: { vertLines: { color: '#222a35' }, horzLines: { color: '#222a35' } },
  rightPriceScale: { borderColor: '#2a3340' },
  timeScale: { borderColor: '#2a3340', timeVisible: true, secondsVisible: false },
};

function useChart(build: (c: IChartApi) => void, deps: unknown[]) {
  const el = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const c = createChart(el.current!, THEME);
    build(c);
    c.timeScale().fitContent();
    return () => c.remove();
  }, deps);
  return el;
}

export function LineChart(props: { points: TimeValue[]; color: string; label: string; empty: string }) {
  const el = useChart(
    (c) => {
      const s = c.addSeries(LineSeries, { color: props.color, lineWidth: 2, priceLineVisible: false });
      s.setData(props.points.map((p) => ({ time: p.time as UTCTimestamp, value: p.value })));
    },
    [props.points],
  );
  return (
    <div class="chart-wrap bt-chart" role="img" aria-label={props.label}>
      <div class="chart" ref={el} />
      {props.points.length === 0 && <div class="chart-empty">{props.empty}</div>}
    </div>
  );
}

export function CandleChart(props: { candles: Candle[]; markers: TradeMarker[]; label: string }) {
  const el = useChart(
    (c) => {
      const s = c.addSeries(CandlestickSeries, {
        upColor: '#3fb68b',
        downColor: '#e05d5d',
        wickUpColor: '#3fb68b',
        wickDownColor: '#e05d5d',
        borderVisible: false,
      });
      s.setData(props.candles.map((k) => ({ ...k, time: k.time as UTCTimestamp })));
      createSeriesMarkers(
        s,
        props.markers.map((m) => ({ ...m, time: m.time as UTCTimestamp })),
      );
    },
    [props.candles, props.markers],
  );
  return (
    <div class="chart-wrap bt-chart tall" role="img" aria-label={props.label}>
      <div class="chart" ref={el} />
      {props.candles.length === 0 && <div class="chart-empty">结果未附带K线</div>}
    </div>
  );
}
