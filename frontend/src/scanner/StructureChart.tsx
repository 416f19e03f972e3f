import { useEffect, useRef } from 'preact/hooks';
import {
  CandlestickSeries,
  createChart,
  createSeriesMarkers,
  LineStyle,
  type AutoscaleInfo,
  type IChartApi,
  type IPriceLine,
  type IPrimitivePaneView,
  type ISeriesApi,
  type ISeriesMarkersPluginApi,
  type ISeriesPrimitive,
  type SeriesAttachedParameter,
  type Time,
  type UTCTimestamp,
} from 'lightweight-charts';
import { DOWN_COLOR, UP_COLOR } from '../market';
import type { StructureChart as ChartData, Zone } from './data';

// Price bands drawn behind the candles: each from its start candle to its end (or the right edge). The chart has
// no rectangle of its own, so the band is painted on the pane in the series' price and time coordinates.
class ZoneBands implements ISeriesPrimitive<Time> {
  private zones: Zone[] = [];
  private param: SeriesAttachedParameter<Time> | null = null;
  private readonly views: IPrimitivePaneView[];

  constructor() {
    this.views = [
      {
        zOrder: () => 'bottom',
        renderer: () => ({
          draw: (target) => {
            const p = this.param;
            if (!p) return;
            const ts = p.chart.timeScale();
            target.useBitmapCoordinateSpace(({ context: ctx, bitmapSize, horizontalPixelRatio: hr, verticalPixelRatio: vr }) => {
              for (const z of this.zones) {
                const x1 = ts.timeToCoordinate(z.from as UTCTimestamp);
                const x2 = z.to === null ? null : ts.timeToCoordinate(z.to as UTCTimestamp);
                const y1 = p.series.priceToCoordinate(z.top);
                const y2 = p.series.priceToCoordinate(z.bottom);
                if (y1 === null || y2 === null) continue;
                // A start scrolled out to the left still draws from the left edge.
                const left = x1 === null ? 0 : Math.round(x1 * hr);
                const right = x2 === null ? bitmapSize.width : Math.round(x2 * hr);
                if (right <= left) continue;
                const top = Math.round(Math.min(y1, y2) * vr);
                const h = Math.max(1, Math.round(Math.abs(y2 - y1) * vr));
                ctx.fillStyle = z.color;
                ctx.fillRect(left, top, right - left, h);
                ctx.strokeStyle = z.border;
                ctx.lineWidth = Math.max(1, Math.round(hr));
                ctx.strokeRect(left + 0.5, top + 0.5, right - left - 1, h - 1);
                if (z.label) {
                  ctx.fillStyle = z.border;
                  ctx.font = `${Math.round(11 * vr)}px system-ui, sans-serif`;
                  ctx.fillText(z.label, left + 4 * hr, top + 13 * vr);
                }
              }
            });
          },
        }),
      },
    ];
  }

  set(zones: Zone[]) {
    this.zones = zones;
    this.param?.requestUpdate();
  }

  attached(param: SeriesAttachedParameter<Time>) {
    this.param = param;
  }

  detached() {
    this.param = null;
  }

  paneViews() {
    return this.views;
  }

  // Keep the whole band in view even when price has moved away from it.
  autoscaleInfo(): AutoscaleInfo | null {
    if (this.zones.length === 0) return null;
    return {
      priceRange: {
        minValue: Math.min(...this.zones.map((z) => z.bottom)),
        maxValue: Math.max(...this.zones.map((z) => z.top)),
      },
    };
  }
}

export function StructureChart(props: { data: ChartData; label: string; fitKey: string; empty: string }) {
  const el = useRef<HTMLDivElement>(null);
  const chart = useRef<IChartApi | null>(null);
  const series = useRef<ISeriesApi<'Candlestick'> | null>(null);
  const markers = useRef<ISeriesMarkersPluginApi<Time> | null>(null);
  const bands = useRef<ZoneBands | null>(null);
  const lines = useRef<IPriceLine[]>([]);
  const fitted = useRef('');
  useEffect(() => {
    const c = createChart(el.current!, {
      autoSize: true,
      layout: { background: { color: 'transparent' }, textColor: '#9aa4b2', attributionLogo: false },
      grid: { vertLines: { color: '#222a35' }, horzLines: { color: '#222a35' } },
      rightPriceScale: { borderColor: '#2a3340' },
      timeScale: { borderColor: '#2a3340', timeVisible: true, secondsVisible: false },
    });
    const s = c.addSeries(CandlestickSeries, {
      upColor: UP_COLOR,
      downColor: DOWN_COLOR,
      borderVisible: false,
      wickUpColor: UP_COLOR,
      wickDownColor: DOWN_COLOR,
    });
    const b = new ZoneBands();
    s.attachPrimitive(b);
    chart.current = c;
    series.current = s;
    bands.current = b;
    markers.current = createSeriesMarkers(s, []);
    return () => {
      c.remove();
      chart.current = null;
      series.current = null;
      bands.current = null;
      markers.current = null;
      lines.current = [];
    };
  }, []);
  useEffect(() => {
    const s = series.current;
    if (!s) return;
    const { candles, zones, levels, marks } = props.data;
    s.setData(candles.map((c) => ({ ...c, time: c.time as UTCTimestamp })));
    bands.current?.set(zones);
    for (const l of lines.current) s.removePriceLine(l);
    lines.current = levels.map((l) =>
      s.createPriceLine({
        price: l.price,
        color: l.color,
        title: l.title,
        lineWidth: 1,
        lineStyle: l.dashed ? LineStyle.Dashed : LineStyle.Solid,
        axisLabelVisible: true,
      }),
    );
    markers.current?.setMarkers(
      marks.map((m) => ({
        time: m.time as UTCTimestamp,
        position: 'atPriceMiddle' as const,
        price: m.price,
        shape: m.shape,
        color: m.color,
        text: m.text,
      })),
    );
    // Fit once per structure, on the zone's part of the history: later reloads keep the trader's zoom.
    if (candles.length > 0 && fitted.current !== props.fitKey) {
      fitted.current = props.fitKey;
      const ts = chart.current?.timeScale();
      const from = zones.length ? Math.min(...zones.map((z) => z.from)) : null;
      const idx = from === null ? -1 : candles.findIndex((c) => c.time >= from);
      if (ts && idx >= 0) ts.setVisibleLogicalRange({ from: Math.max(0, idx - 40), to: candles.length + 3 });
      else ts?.fitContent();
    }
  }, [props.data, props.fitKey]);
  return (
    <div class="chart-wrap ict-chart">
      <div class="chart" ref={el} role="img" aria-label={props.label} />
      {props.data.candles.length === 0 && <div class="chart-empty">{props.empty}</div>}
    </div>
  );
}
