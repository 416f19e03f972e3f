import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import {
  CandlestickSeries,
  createChart,
  createSeriesMarkers,
  type IChartApi,
  type ISeriesApi,
  type ISeriesMarkersPluginApi,
  type Time,
} from 'lightweight-charts';
import { Card, errorText } from '../components';
import { useAppState, useServices } from '../context';
import { fmtPrice, fmtSigned, fmtTime, SIDE_CN } from '../format';
import {
  DOWN_COLOR,
  fmtFunding,
  toBars,
  tradeMarkers,
  UP_COLOR,
  type Bar,
  type Interval,
  type TradeLike,
} from '../market';
import type { ClosedTrade, MarketOverviewItem } from '../types';
import { newerReport, readReport, type TradeReport } from '../assistant/data';
import { ReviewPanel } from '../assistant/Review';

// The feed closes a 5-minute candle at a time; prices move faster, so re-read a little more often.
const REFRESH_MS = 5000;

function CandleChart(props: { bars: Bar[]; trades: TradeLike[]; symbol: string; interval: Interval }) {
  const el = useRef<HTMLDivElement>(null);
  const chart = useRef<IChartApi | null>(null);
  const series = useRef<ISeriesApi<'Candlestick'> | null>(null);
  const markers = useRef<ISeriesMarkersPluginApi<Time> | null>(null);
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
    chart.current = c;
    series.current = s;
    markers.current = createSeriesMarkers(s, []);
    return () => {
      c.remove();
      chart.current = null;
      series.current = null;
      markers.current = null;
    };
  }, []);
  useEffect(() => {
    series.current?.setData(props.bars);
    markers.current?.setMarkers(tradeMarkers(props.symbol, props.trades, props.bars, props.interval));
    // Fit once per symbol and interval: later re-reads keep the trader's zoom.
    const key = `${props.symbol}/${props.interval}`;
    if (props.bars.length > 0 && fitted.current !== key) {
      fitted.current = key;
      chart.current?.timeScale().fitContent();
    }
  }, [props.bars, props.trades, props.symbol, props.interval]);
  return (
    <div class="chart-wrap market-chart">
      <div class="chart" ref={el} role="img" aria-label={`${props.symbol} ${props.interval} K 线图`} />
      {props.bars.length === 0 && <div class="chart-empty">暂无 K 线数据（行情未连接或尚未收到 K 线）</div>}
    </div>
  );
}

function asTrade(t: ClosedTrade): TradeLike {
  return {
    id: t.id,
    symbol: t.symbol,
    side: t.side,
    opened_at: t.opened_at,
    entry: t.entry,
    closed_at: t.closed_at,
    close_price: t.close_price,
  };
}

export function MarketPage() {
  const { api } = useServices();
  const s = useAppState();
  const [overview, setOverview] = useState<MarketOverviewItem[]>([]);
  const [symbol, setSymbol] = useState('');
  const [interval, setInterval_] = useState<Interval>('5m');
  const [bars, setBars] = useState<Bar[]>([]);
  const [closed, setClosed] = useState<ClosedTrade[]>([]);
  const [err, setErr] = useState('');

  useEffect(() => {
    let stop = false;
    const load = async () => {
      try {
        const [ov, ct] = await Promise.all([api.marketOverview(), api.closedTrades(50)]);
        if (stop) return;
        setOverview(ov);
        setClosed(ct);
        setSymbol((cur) => cur || ov[0]?.symbol || '');
      } catch (e) {
        if (!stop) setErr(errorText(e));
      }
    };
    void load();
    const h = setInterval(load, REFRESH_MS);
    return () => {
      stop = true;
      clearInterval(h);
    };
  }, [api]);

  useEffect(() => {
    if (!symbol) return;
    let stop = false;
    setBars([]);
    const load = async () => {
      try {
        const rows = await api.candles(symbol, interval, 300);
        if (!stop) {
          setBars(toBars(rows));
          setErr('');
        }
      } catch (e) {
        if (!stop) setErr(errorText(e));
      }
    };
    void load();
    const h = setInterval(load, REFRESH_MS);
    return () => {
      stop = true;
      clearInterval(h);
    };
  }, [api, symbol, interval]);

  const current = overview.find((o) => o.symbol === symbol);
  // A trade just closed can be in both lists for a moment: the closed record wins (it has the exit).
  const trades = useMemo<TradeLike[]>(() => {
    const done = closed.map(asTrade);
    const ids = new Set(done.map((t) => t.id));
    return [...s.positions.filter((p) => !ids.has(p.id)), ...done];
  }, [s.positions, closed]);
  const symbolTrades = trades.filter((t) => t.symbol === symbol);
  // Reviews written on this page count before the next read of the list brings them.
  const [written, setWritten] = useState<Record<string, TradeReport>>({});
  const reports = useMemo(
    () => new Map(closed.map((t) => [t.id, newerReport(readReport(t.report), written[t.id] ?? null)])),
    [closed, written],
  );
  const [reviewId, setReviewId] = useState<string | null>(null);

  return (
    <div class="market">
      <div class="market-symbols" role="group" aria-label="品种">
        {overview.map((o) => (
          <button
            type="button"
            key={o.symbol}
            class={`symbol-tile ${o.symbol === symbol ? 'active' : ''}`}
            aria-pressed={o.symbol === symbol}
            onClick={() => setSymbol(o.symbol)}
          >
            <span class="symbol-name">{o.symbol}</span>
            <span class="symbol-price">{fmtPrice(o.mid)}</span>
            <span class={o.change_24h_pct > 0 ? 'up' : o.change_24h_pct < 0 ? 'down' : 'muted'}>
              {fmtSigned(o.change_24h_pct, 2, '%')}
            </span>
          </button>
        ))}
        {overview.length === 0 && <span class="muted">品种加载中…</span>}
      </div>
      <Card
        title={symbol ? `${symbol} K 线` : 'K 线'}
        extra={
          <div class="market-head">
            <span>
              <span class="muted">标记价 </span>
              {fmtPrice(current?.mid)}
            </span>
            <span>
              <span class="muted">资金费率 </span>
              <span class={(current?.funding ?? 0) < 0 ? 'down' : ''}>{fmtFunding(current?.funding)}</span>
            </span>
            <div class="seg" role="group" aria-label="周期">
              {(['5m', '1h'] as const).map((iv) => (
                <button type="button" key={iv} aria-pressed={interval === iv} class={interval === iv ? 'active' : ''} onClick={() => setInterval_(iv)}>
                  {iv === '5m' ? '5 分钟' : '1 小时'}
                </button>
              ))}
            </div>
          </div>
        }
      >
        {err && (
          <p class="error" role="alert">
            {err}
          </p>
        )}
        <CandleChart bars={bars} trades={trades} symbol={symbol} interval={interval} />
        <p class="muted legend">
          <span class="up">▲</span> 开多　<span class="down">▼</span> 开空　<span class="exit-dot">●</span> 平仓　图中时间为 UTC，最后一根 K 线尚未收盘
        </p>
      </Card>
      <Card title="本品种的持仓与近期交易">
        {symbolTrades.length === 0 ? (
          <p class="muted">暂无</p>
        ) : (
          <div class="table-wrap">
            <table>
              <thead>
                <tr>
                  <th>方向</th>
                  <th>开仓时间</th>
                  <th>开仓价</th>
                  <th>平仓时间</th>
                  <th>平仓价</th>
                  <th>复盘</th>
                </tr>
              </thead>
              <tbody>
                {symbolTrades.map((t) => (
                  <tr key={t.id}>
                    <td class={t.side === 'long' ? 'up' : 'down'}>{SIDE_CN[t.side]}</td>
                    <td>{fmtTime(t.opened_at)}</td>
                    <td>{fmtPrice(t.entry)}</td>
                    <td>{t.closed_at ? fmtTime(t.closed_at) : '持仓中'}</td>
                    <td>{t.closed_at ? fmtPrice(t.close_price) : '—'}</td>
                    <td>
                      {t.closed_at ? (
                        <button
                          type="button"
                          class={`small ${reviewId === t.id ? 'primary' : ''}`}
                          aria-pressed={reviewId === t.id}
                          aria-label={`复盘 ${fmtTime(t.opened_at)} ${SIDE_CN[t.side] ?? t.side}`}
                          onClick={() => setReviewId(reviewId === t.id ? null : t.id)}
                        >
                          {reports.get(t.id) ? '查看复盘' : '复盘'}
                        </button>
                      ) : (
                        <span class="muted">—</span>
                      )}
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        )}
        {reviewId && symbolTrades.some((t) => t.id === reviewId) && (
          <ReviewPanel
            tradeId={reviewId}
            known={reports.get(reviewId) ?? null}
            onClose={() => setReviewId(null)}
            onReport={(id, r) => setWritten((w) => ({ ...w, [id]: r }))}
          />
        )}
      </Card>
    </div>
  );
}
