import { useEffect, useRef } from 'preact/hooks';
import {
  AreaSeries,
  createChart,
  LineSeries,
  type IChartApi,
  type ISeriesApi,
  type SeriesType,
  type UTCTimestamp,
} from 'lightweight-charts';
import type { ChartPoint } from './data';

export interface SeriesSpec {
  name: string;
  color: string;
  kind: 'line' | 'area';
  points: ChartPoint[];
}

const THEME = {
  autoSize: true,
  layout: { background: { color: 'transparent' }, textColor: '#9aa4b2', attributionLogo: false },
  grid: { vertLines: { color: '#222a35' }, horzLines: { color: '#222a35' } },
  rightPriceScale: { borderColor: '#2a3340' },
  timeScale: { borderColor: '#2a3340', timeVisible: true, secondsVisible: false },
};

// A few series over the recorder's 5-minute buckets. The chart is built once per set of series; a refresh only
// replaces the data, so the trader's zoom stays until the coin (`fitKey`) changes.
export function HistoryChart(props: {
  label: string;
  series: SeriesSpec[];
  format: (v: number) => string;
  fitKey: string;
  empty: string;
}) {
  const el = useRef<HTMLDivElement>(null);
  const chart = useRef<IChartApi | null>(null);
  const handles = useRef<ISeriesApi<SeriesType>[]>([]);
  const fitted = useRef('');
  const shape = props.series.map((s) => `${s.kind}:${s.name}:${s.color}`).join('|');
  useEffect(() => {
    const c = createChart(el.current!, THEME);
    const priceFormat = { type: 'custom' as const, formatter: props.format, minMove: 1e-8 };
    handles.current = props.series.map((s) =>
      s.kind === 'area'
        ? c.addSeries(AreaSeries, {
            lineColor: s.color,
            topColor: `${s.color}55`,
            bottomColor: `${s.color}08`,
            lineWidth: 2,
            priceLineVisible: false,
            priceFormat,
          })
        : c.addSeries(LineSeries, {
            color: s.color,
            lineWidth: 2,
            priceLineVisible: false,
            priceFormat,
          }),
    );
    chart.current = c;
    fitted.current = '';
    return () => {
      c.remove();
      chart.current = null;
      handles.current = [];
    };
  }, [shape]);
  useEffect(() => {
    props.series.forEach((s, i) =>
      handles.current[i]?.setData(s.points.map((p) => ({ time: p.time as UTCTimestamp, value: p.value }))),
    );
    const any = props.series.some((s) => s.points.length > 0);
    if (any && fitted.current !== props.fitKey) {
      fitted.current = props.fitKey;
      chart.current?.timeScale().fitContent();
    }
  }, [props.series, props.fitKey, shape]);
  const empty = props.series.every((s) => s.points.length === 0);
  return (
    <figure class="cg-chart">
      <figcaption>
        {props.label}
        {props.series.length > 1 &&
          props.series.map((s) => (
            <span class="cg-key" key={s.name}>
              <i style={{ background: s.color }} aria-hidden="true" />
              {s.name}
            </span>
          ))}
      </figcaption>
      <div class="chart-wrap cg-chart-box" role="img" aria-label={`${props.label} 图`}>
        <div class="chart" ref={el} />
        {empty && <div class="chart-empty">{props.empty}</div>}
      </div>
    </figure>
  );
}
