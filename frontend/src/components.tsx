import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { createChart, LineSeries, type IChartApi, type ISeriesApi, type UTCTimestamp } from 'lightweight-charts';
import { ApiError } from './api';
import { toChartSeries } from './format';
import type { EquityPoint } from './types';

export function errorText(e: unknown): string {
  if (e instanceof ApiError) return e.detail;
  return e instanceof Error ? e.message : String(e);
}

// A modal confirmation: the action runs on 确认 and its failure is shown in the dialog.
export function ConfirmDialog(props: {
  title: string;
  children?: ComponentChildren;
  confirmLabel: string;
  danger?: boolean;
  onConfirm: () => Promise<void>;
  onClose: () => void;
}) {
  const [busy, setBusy] = useState(false);
  const [err, setErr] = useState('');
  const ref = useRef<HTMLButtonElement>(null);
  useEffect(() => ref.current?.focus(), []);
  const run = async () => {
    setBusy(true);
    setErr('');
    try {
      await props.onConfirm();
      props.onClose();
    } catch (e) {
      setErr(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="backdrop" onKeyDown={(e) => e.key === 'Escape' && props.onClose()}>
      <div class="dialog" role="dialog" aria-modal="true" aria-labelledby="dlg-title">
        <h2 id="dlg-title">{props.title}</h2>
        <div class="dialog-body">{props.children}</div>
        {err && (
          <p class="error" role="alert">
            {err}
          </p>
        )}
        <div class="dialog-actions">
          <button type="button" onClick={props.onClose} disabled={busy}>
            取消
          </button>
          <button type="button" ref={ref} class={props.danger ? 'danger' : 'primary'} onClick={run} disabled={busy}>
            {props.confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}

export function Card(props: { title: string; children: ComponentChildren; extra?: ComponentChildren; class?: string }) {
  return (
    <section class={`card ${props.class ?? ''}`} aria-label={props.title}>
      <header class="card-head">
        <h2>{props.title}</h2>
        {props.extra}
      </header>
      {props.children}
    </section>
  );
}

export function EquityChart(props: { points: EquityPoint[] }) {
  const el = useRef<HTMLDivElement>(null);
  const chart = useRef<IChartApi | null>(null);
  const series = useRef<ISeriesApi<'Line'> | null>(null);
  useEffect(() => {
    const c = createChart(el.current!, {
      autoSize: true,
      layout: { background: { color: 'transparent' }, textColor: '#9aa4b2', attributionLogo: false },
      grid: { vertLines: { color: '#222a35' }, horzLines: { color: '#222a35' } },
      rightPriceScale: { borderColor: '#2a3340' },
      timeScale: { borderColor: '#2a3340', timeVisible: true, secondsVisible: false },
    });
    series.current = c.addSeries(LineSeries, { color: '#5fa8d3', lineWidth: 2, priceLineVisible: false });
    chart.current = c;
    return () => {
      c.remove();
      chart.current = null;
      series.current = null;
    };
  }, []);
  useEffect(() => {
    const data = toChartSeries(props.points).map((p) => ({ time: p.time as UTCTimestamp, value: p.value }));
    series.current?.setData(data);
    // A curve of a few minutes would label every tick with the same minute: show seconds until it spans an hour.
    const span = data.length > 1 ? data[data.length - 1].time - data[0].time : 0;
    chart.current?.applyOptions({ timeScale: { secondsVisible: span < 3600 } });
    chart.current?.timeScale().fitContent();
  }, [props.points]);
  return (
    <div class="chart-wrap">
      <div class="chart" ref={el} />
      {props.points.length === 0 && <div class="chart-empty">暂无权益数据</div>}
    </div>
  );
}
