import { useCallback, useEffect, useMemo, useState } from 'preact/hooks';
import { Card, errorText } from '../components';
import { useAppState, useServices } from '../context';
import { distancePct, fmtTime } from '../format';
import { DOWN_COLOR, UP_COLOR } from '../market';
import {
  derivativesApi,
  type Funding,
  type Liquidation,
  type Options,
  type Recorded,
  type Snapshot,
} from '../derivatives/api';
import {
  accumTable,
  ageText,
  expiryText,
  feedState,
  filterBySymbol,
  fmtChangePct,
  fmtCoinPrice,
  fmtPlain,
  fmtRatePct,
  fmtUsdCompact,
  isStale,
  longShare,
  nextSort,
  num,
  putCallRatio,
  recordedSeries,
  signClass,
  sortRows,
  text,
  utcMinute,
  type Json,
  type SortKey,
} from '../derivatives/data';
import { HistoryChart, type SeriesSpec } from '../derivatives/HistoryChart';
import '../derivatives/derivatives.css';
import { useClock, useVisibleRefresh } from '../hooks';

// The fetchers refresh every 3 to 5 minutes: a minute between reads keeps the page current.
const REFRESH_MS = 60_000;
const HISTORY_LIMIT = 2000;
const LIST_ROWS = 20;

// A cache's age; marked when the fetcher has missed several passes.
function Age(props: { at: number; now: number; staleAfterS: number }) {
  const stale = isStale(props.at, props.now, props.staleAfterS);
  return (
    <span class={`cg-age ${stale ? 'cg-stale' : ''}`} title={props.at > 0 ? fmtTime(props.at * 1000) : undefined}>
      更新于 {ageText(props.at, props.now)}
      {stale && '（已过期）'}
    </span>
  );
}

interface Column {
  key: string;
  label: string;
  hint?: string;
  textual?: boolean;
  signed?: boolean;
  fmt: (v: unknown) => string;
}

const SNAPSHOT_COLUMNS: Column[] = [
  { key: 'symbol', label: '币种', textual: true, fmt: (v) => text(v) || '—' },
  { key: 'current_price', label: '价格', fmt: fmtCoinPrice },
  { key: 'price_change_percent_24h', label: '24h 涨跌', signed: true, fmt: (v) => fmtChangePct(v) },
  { key: 'open_interest_usd', label: '持仓量', fmt: fmtUsdCompact },
  { key: 'open_interest_change_percent_24h', label: '24h 持仓变化', signed: true, fmt: (v) => fmtChangePct(v) },
  { key: 'avg_funding_rate_by_oi', label: '资金费率', hint: '按持仓加权的平均资金费率', signed: true, fmt: (v) => fmtRatePct(v) },
  { key: 'liquidation_usd_1h', label: '1h 爆仓', fmt: fmtUsdCompact },
  { key: 'long_short_ratio_5m', label: '多空比 5m', fmt: (v) => fmtPlain(v, 2) },
  { key: 'long_short_ratio_1h', label: '多空比 1h', fmt: (v) => fmtPlain(v, 2) },
];

function SortHeader(props: { col: Column; sort: SortKey; onSort: (k: SortKey) => void }) {
  const { col, sort } = props;
  const active = sort.key === col.key;
  return (
    <th
      aria-sort={active ? (sort.dir === 'asc' ? 'ascending' : 'descending') : 'none'}
      class={col.textual ? '' : 'num'}
      title={col.hint}
    >
      <button type="button" class="cg-sort" onClick={() => props.onSort(nextSort(sort, col.key, col.textual))}>
        {col.label}
        <span class="cg-arrow" aria-hidden="true">
          {active ? (sort.dir === 'asc' ? '▲' : '▼') : ''}
        </span>
      </button>
    </th>
  );
}

function SnapshotTable(props: {
  coins: Json[];
  filter: string;
  sort: SortKey;
  onSort: (k: SortKey) => void;
  selected: string;
  onSelect: (symbol: string) => void;
}) {
  const rows = useMemo(
    () => {
      const textual = SNAPSHOT_COLUMNS.find((c) => c.key === props.sort.key)?.textual;
      return sortRows(filterBySymbol(props.coins, props.filter), props.sort.key, props.sort.dir, textual);
    },
    [props.coins, props.filter, props.sort],
  );
  if (props.coins.length === 0) return <p class="muted">暂无数据</p>;
  return (
    <div class="table-wrap cg-scroll">
      <table class="cg-table" aria-label="合约市场快照">
        <thead>
          <tr>
            {SNAPSHOT_COLUMNS.map((c) => (
              <SortHeader key={c.key} col={c} sort={props.sort} onSort={props.onSort} />
            ))}
          </tr>
        </thead>
        <tbody>
          {rows.map((r, i) => {
            const sym = text(r.symbol);
            return (
              <tr key={`${sym}-${i}`} class={sym && sym === props.selected ? 'selected' : ''}>
                {SNAPSHOT_COLUMNS.map((c) =>
                  c.key === 'symbol' ? (
                    <td key={c.key}>
                      {sym ? (
                        <button type="button" class="link" title="查看录制历史" onClick={() => props.onSelect(sym)}>
                          {sym}
                        </button>
                      ) : (
                        '—'
                      )}
                    </td>
                  ) : c.key === 'liquidation_usd_1h' ? (
                    <td key={c.key} class="num">
                      {c.fmt(r[c.key])}
                      {(num(r.long_liquidation_usd_1h) !== null || num(r.short_liquidation_usd_1h) !== null) && (
                        <span class="cell-sub muted">
                          多 {fmtUsdCompact(r.long_liquidation_usd_1h)} · 空 {fmtUsdCompact(r.short_liquidation_usd_1h)}
                        </span>
                      )}
                    </td>
                  ) : (
                    <td key={c.key} class={`num ${c.signed ? signClass(r[c.key]) : ''}`}>
                      {c.fmt(r[c.key])}
                    </td>
                  ),
                )}
              </tr>
            );
          })}
        </tbody>
      </table>
      {rows.length === 0 && <p class="muted">没有匹配“{props.filter.trim()}”的币种</p>}
    </div>
  );
}

function Leg(props: { leg: unknown }) {
  const l = props.leg && typeof props.leg === 'object' ? (props.leg as Json) : {};
  return (
    <>
      {text(l.exchange) || '—'}
      <span class={`cell-sub ${signClass(l.funding_rate)}`}>{fmtRatePct(l.funding_rate)}</span>
    </>
  );
}

function ArbitrageTable(props: { items: Json[]; filter: string }) {
  const rows = useMemo(
    () => sortRows(filterBySymbol(props.items, props.filter), 'apr', 'desc').slice(0, LIST_ROWS),
    [props.items, props.filter],
  );
  if (rows.length === 0) return <p class="muted">暂无数据</p>;
  return (
    <div class="table-wrap">
      <table aria-label="费率套利">
        <thead>
          <tr>
            <th>币种</th>
            <th title="在资金费率较低的交易所做多">做多</th>
            <th title="在资金费率较高的交易所做空">做空</th>
            <th class="num">费率差</th>
            <th class="num">年化</th>
            <th class="num">价差</th>
            <th>下次结算</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((r, i) => (
            <tr key={`${text(r.symbol)}-${i}`}>
              <td>{text(r.symbol) || '—'}</td>
              <td>
                <Leg leg={r.buy} />
              </td>
              <td>
                <Leg leg={r.sell} />
              </td>
              <td class="num">{fmtRatePct(r.funding)}</td>
              <td class="num up">{num(r.apr) === null ? '—' : `${fmtPlain(r.apr, 2)}%`}</td>
              <td class={`num ${signClass(r.spread)}`}>{fmtChangePct(r.spread, 3)}</td>
              <td>{num(r.next_funding_time) ? fmtTime(num(r.next_funding_time)!).slice(0, 11) : '—'}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function AccumTableView(props: { items: Json[]; filter: string }) {
  const table = useMemo(() => accumTable(filterBySymbol(props.items, props.filter)), [props.items, props.filter]);
  const rows = table.rows.slice(0, LIST_ROWS);
  if (rows.length === 0) return <p class="muted">暂无数据</p>;
  return (
    <div class="table-wrap">
      <table aria-label="累计资金费率">
        <thead>
          <tr>
            <th>币种</th>
            {table.exchanges.map((ex) => (
              <th class="num" key={ex}>
                {ex}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {rows.map((r, i) => (
            <tr key={`${r.symbol}-${i}`}>
              <td>{r.symbol || '—'}</td>
              {r.rates.map((v, j) => (
                <td class={`num ${signClass(v)}`} key={table.exchanges[j]}>
                  {fmtRatePct(v)}
                </td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function LiquidationTable(props: { items: Json[]; filter: string }) {
  const rows = useMemo(
    () => sortRows(filterBySymbol(props.items, props.filter), 'liquidation_usd_24h', 'desc').slice(0, LIST_ROWS),
    [props.items, props.filter],
  );
  if (rows.length === 0) return <p class="muted">暂无数据</p>;
  return (
    <div class="table-wrap">
      <table aria-label="爆仓排行">
        <thead>
          <tr>
            <th>币种</th>
            <th class="num">24h 爆仓</th>
            <th class="num">多单</th>
            <th class="num">空单</th>
            <th>多空占比</th>
            <th class="num">12h</th>
            <th class="num">4h</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((r, i) => {
            const share = longShare(r.long_liquidation_usd_24h, r.short_liquidation_usd_24h);
            return (
              <tr key={`${text(r.symbol)}-${i}`}>
                <td>{text(r.symbol) || '—'}</td>
                <td class="num">{fmtUsdCompact(r.liquidation_usd_24h)}</td>
                <td class="num cg-long">{fmtUsdCompact(r.long_liquidation_usd_24h)}</td>
                <td class="num cg-short">{fmtUsdCompact(r.short_liquidation_usd_24h)}</td>
                <td>
                  {share === null ? (
                    '—'
                  ) : (
                    <span class="cg-split" title={`多单 ${share.toFixed(1)}% · 空单 ${(100 - share).toFixed(1)}%`}>
                      <span class="cg-split-bar" aria-hidden="true">
                        <i style={{ width: `${share}%` }} />
                      </span>
                      {share.toFixed(0)}%
                    </span>
                  )}
                </td>
                <td class="num">{fmtUsdCompact(r.liquidation_usd_12h)}</td>
                <td class="num">{fmtUsdCompact(r.liquidation_usd_4h)}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}

function OptionsView(props: { options: Options; coin: string; price: number | null }) {
  const entry = props.options.data[props.coin];
  if (!entry || (entry.info.length === 0 && entry.max_pain.length === 0)) return <p class="muted">暂无数据</p>;
  return (
    <div class="cg-options">
      <h3>各交易所持仓与成交</h3>
      {entry.info.length === 0 ? (
        <p class="muted">暂无数据</p>
      ) : (
        <div class="table-wrap">
          <table aria-label={`${props.coin} 期权概览`}>
            <thead>
              <tr>
                <th>交易所</th>
                <th class="num">持仓（张）</th>
                <th class="num">持仓价值</th>
                <th class="num">份额</th>
                <th class="num">24h 持仓变化</th>
                <th class="num">24h 成交额</th>
                <th class="num">24h 成交变化</th>
              </tr>
            </thead>
            <tbody>
              {entry.info.map((r, i) => (
                <tr key={`${text(r.exchange_name)}-${i}`}>
                  <td>{text(r.exchange_name) === 'All' ? '全部' : text(r.exchange_name) || '—'}</td>
                  <td class="num">{fmtPlain(r.open_interest, 0)}</td>
                  <td class="num">{fmtUsdCompact(r.open_interest_usd)}</td>
                  <td class="num">{num(r.oi_market_share) === null ? '—' : `${fmtPlain(r.oi_market_share, 1)}%`}</td>
                  <td class={`num ${signClass(r.open_interest_change_24h)}`}>{fmtChangePct(r.open_interest_change_24h)}</td>
                  <td class="num">{fmtUsdCompact(r.volume_usd_24h)}</td>
                  <td class={`num ${signClass(r.volume_change_percent_24h)}`}>{fmtChangePct(r.volume_change_percent_24h)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      <h3>最大痛点（Deribit）</h3>
      {entry.max_pain.length === 0 ? (
        <p class="muted">暂无数据</p>
      ) : (
        <div class="table-wrap">
          <table aria-label={`${props.coin} 最大痛点`}>
            <thead>
              <tr>
                <th>到期日</th>
                <th class="num">最大痛点价</th>
                <th class="num">距现价</th>
                <th class="num">看跌/看涨</th>
                <th class="num">看涨名义价值</th>
                <th class="num">看跌名义价值</th>
              </tr>
            </thead>
            <tbody>
              {entry.max_pain.map((r, i) => {
                const pain = num(r.max_pain_price);
                const dist = props.price !== null && pain !== null ? distancePct(props.price, pain) : null;
                return (
                  <tr key={`${text(r.date)}-${i}`}>
                    <td>{expiryText(r.date)}</td>
                    <td class="num">{fmtCoinPrice(pain)}</td>
                    <td class={`num ${signClass(dist)}`}>{fmtChangePct(dist)}</td>
                    <td class="num" title={`看涨 ${fmtPlain(r.call_open_interest, 1)} 张 · 看跌 ${fmtPlain(r.put_open_interest, 1)} 张`}>
                      {fmtPlain(putCallRatio(r.put_open_interest, r.call_open_interest), 2)}
                    </td>
                    <td class="num">{fmtUsdCompact(r.call_open_interest_notional)}</td>
                    <td class="num">{fmtUsdCompact(r.put_open_interest_notional)}</td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      )}
    </div>
  );
}

const usd = (v: number) => fmtUsdCompact(v);
const pct4 = (v: number) => fmtRatePct(v);
const ratio = (v: number) => v.toFixed(2);

function HistoryView(props: { coin: string; recorded: Recorded | null }) {
  const { coin, recorded } = props;
  const loading = recorded === null;
  const rows = recorded?.rows ?? [];
  const charts = useMemo(() => {
    const s = (name: string, column: string, color: string, kind: SeriesSpec['kind'] = 'line'): SeriesSpec => ({
      name,
      color,
      kind,
      points: recordedSeries(rows, coin, column),
    });
    return {
      oi: [s('持仓量', 'oi_usd', '#5fa8d3', 'area')],
      funding: [s('资金费率', 'funding_oi', '#d9a441')],
      lsr: [s('多空比', 'lsr_5m', '#b48ead')],
      liq: [s('多单爆仓', 'long_liq_1h', DOWN_COLOR), s('空单爆仓', 'short_liq_1h', UP_COLOR)],
    };
  }, [rows, coin]);
  const cov = recorded?.coverage;
  const coinHasRows = rows.some((r) => text(r.symbol) === coin);
  const emptyText = loading ? '加载中…' : '暂无数据';
  return (
    <>
      <p class="cg-coverage muted" aria-label="录制覆盖">
        {cov && cov.rows > 0 ? (
          <>
            录制器共 {cov.rows} 行 · {cov.buckets} 个 5 分钟桶 · {cov.symbols} 个币种 · 最早 {utcMinute(cov.earliest)} · 最新{' '}
            {utcMinute(cov.latest)}
          </>
        ) : loading ? (
          '加载中…'
        ) : (
          '暂无录制数据：录制器在每个新的 5 分钟快照后写入一次'
        )}
      </p>
      {!loading && cov && cov.rows > 0 && !coinHasRows && <p class="muted">{coin} 尚无录制数据</p>}
      <div class="cg-charts">
        <HistoryChart label={`${coin} 持仓量（USD）`} series={charts.oi} format={usd} fitKey={coin} empty={emptyText} />
        <HistoryChart label={`${coin} 资金费率（持仓加权）`} series={charts.funding} format={pct4} fitKey={coin} empty={emptyText} />
        <HistoryChart label={`${coin} 多空比 5m`} series={charts.lsr} format={ratio} fitKey={coin} empty={emptyText} />
        <HistoryChart label={`${coin} 1h 爆仓`} series={charts.liq} format={usd} fitKey={coin} empty={emptyText} />
      </div>
      <p class="muted legend">图中时间为 UTC，每 5 分钟一个点</p>
    </>
  );
}

function Banner(props: { state: 'unconfigured' | 'waiting' }) {
  return props.state === 'unconfigured' ? (
    <div class="cg-banner cg-banner-off" role="status">
      <strong>未配置</strong>
      <span>
        尚未设置 Coinglass API Key，衍生品数据不会拉取。请在环境变量或 .env 文件中设置 COINGLASS_API_KEY，重启服务后生效（<a href="#/settings">设置</a>
        页不保存此密钥）。
      </span>
    </div>
  ) : (
    <div class="cg-banner" role="status">
      <strong>等待首次拉取</strong>
      <span>已配置 API Key，市场快照每 5 分钟刷新一次，首次数据稍后到达。</span>
    </div>
  );
}

export function DerivativesPage() {
  const { api } = useServices();
  const s = useAppState();
  const dapi = useMemo(() => derivativesApi(api), [api]);
  const [snap, setSnap] = useState<Snapshot | null>(null);
  const [funding, setFunding] = useState<Funding | null>(null);
  const [liq, setLiq] = useState<Liquidation | null>(null);
  const [options, setOptions] = useState<Options | null>(null);
  const [err, setErr] = useState('');
  const [round, setRound] = useState(0);
  const [filter, setFilter] = useState('');
  const [sort, setSort] = useState<SortKey>({ key: 'open_interest_usd', dir: 'desc' });
  const [optCoin, setOptCoin] = useState('BTC');
  const [coin, setCoin] = useState('');
  // Null while the chosen coin's history is being read.
  const [recorded, setRecorded] = useState<Recorded | null>(null);
  const now = useClock(15_000);

  const load = useCallback(async () => {
    // Each cache stands alone: one failing read leaves the others shown.
    const got = await Promise.allSettled([dapi.snapshot(), dapi.funding(), dapi.liquidation(), dapi.options()]);
    const [a, b, c, d] = got;
    if (a.status === 'fulfilled') setSnap(a.value);
    if (b.status === 'fulfilled') setFunding(b.value);
    if (c.status === 'fulfilled') setLiq(c.value);
    if (d.status === 'fulfilled') setOptions(d.value);
    const failed = got.find((g): g is PromiseRejectedResult => g.status === 'rejected');
    setErr(failed ? `读取衍生品数据失败：${errorText(failed.reason)}` : '');
    setRound((n) => n + 1);
  }, [dapi]);
  useVisibleRefresh(load, REFRESH_MS);

  const coins = snap?.coins ?? [];
  const symbols = useMemo(() => coins.map((c) => text(c.symbol)).filter(Boolean), [coins]);
  useEffect(() => {
    if (coin || symbols.length === 0) return;
    setCoin(symbols.includes('BTC') ? 'BTC' : symbols[0]);
  }, [symbols, coin]);

  useEffect(() => {
    if (!coin) return;
    let stop = false;
    dapi
      .recorded(coin, HISTORY_LIMIT)
      .then((r) => !stop && setRecorded(r))
      .catch((e) => !stop && setErr(`读取录制历史失败：${errorText(e)}`));
    return () => {
      stop = true;
    };
    // Re-read with every refresh round, and at once when the coin changes.
  }, [dapi, coin, round]);

  const selectCoin = (sym: string) => {
    if (sym === coin) return;
    setRecorded(null);
    setCoin(sym);
  };

  const state = snap ? feedState(snap.count, snap.fetched_at, s.status?.coinglass_available) : null;
  const anyData =
    coins.length > 0 ||
    (funding && (funding.arbitrage.length > 0 || funding.accum_funding.length > 0)) ||
    (liq && liq.liquidation.length > 0) ||
    (options && Object.keys(options.data).length > 0);
  const optPrice = num(coins.find((c) => text(c.symbol).toUpperCase() === optCoin)?.current_price);

  return (
    <div class="cg">
      {!(state === 'unconfigured' && !anyData) && (
        <div class="cg-toolbar">
          <label class="cg-filter">
            <span>筛选币种</span>
            <input
              type="search"
              placeholder="如 BTC"
              value={filter}
              onInput={(e) => setFilter(e.currentTarget.value)}
              aria-label="筛选币种"
            />
          </label>
          <button type="button" onClick={() => void load()}>
            刷新
          </button>
          <span class="muted cg-note">每 60 秒自动刷新（页面可见时）</span>
        </div>
      )}
      {err && (
        <p class="error" role="alert">
          {err}
        </p>
      )}
      {!snap && !err && <p class="muted">加载中…</p>}
      {state && state !== 'ready' && <Banner state={state} />}
      {snap && (state !== 'unconfigured' || anyData) && (
        <>
          <Card
            title="合约市场快照"
            extra={
              <span class="cg-head">
                <span class="muted">{snap.count > 0 ? `${snap.count} 个币种` : ''}</span>
                <Age at={snap.fetched_at} now={now} staleAfterS={900} />
              </span>
            }
          >
            <SnapshotTable
              coins={coins}
              filter={filter}
              sort={sort}
              onSort={setSort}
              selected={coin}
              onSelect={selectCoin}
            />
            <p class="muted legend">点击表头排序（缺失值总在最后），点击币种查看录制历史</p>
          </Card>
          <div class="cg-grid">
            <Card
              title="资金费率套利"
              extra={<Age at={funding?.arbitrage_fetched_at ?? 0} now={now} staleAfterS={600} />}
            >
              <ArbitrageTable items={funding?.arbitrage ?? []} filter={filter} />
            </Card>
            <Card
              title="7 天累计资金费率（U 本位）"
              extra={<Age at={funding?.accum_fetched_at ?? 0} now={now} staleAfterS={900} />}
            >
              <AccumTableView items={funding?.accum_funding ?? []} filter={filter} />
            </Card>
            <Card title="爆仓排行（Binance）" extra={<Age at={liq?.fetched_at ?? 0} now={now} staleAfterS={600} />}>
              <LiquidationTable items={liq?.liquidation ?? []} filter={filter} />
            </Card>
            <Card
              title={`期权 ${optCoin}`}
              extra={
                <span class="cg-head">
                  <div class="seg" role="group" aria-label="期权币种">
                    {['BTC', 'ETH'].map((c) => (
                      <button
                        type="button"
                        key={c}
                        class={optCoin === c ? 'active' : ''}
                        aria-pressed={optCoin === c}
                        onClick={() => setOptCoin(c)}
                      >
                        {c}
                      </button>
                    ))}
                  </div>
                  <Age at={options?.fetched_at ?? 0} now={now} staleAfterS={900} />
                </span>
              }
            >
              {options ? <OptionsView options={options} coin={optCoin} price={optPrice} /> : <p class="muted">暂无数据</p>}
            </Card>
          </div>
          <Card
            title="录制历史"
            class="cg-history"
            extra={
              <label class="cg-coin">
                <span class="muted">币种</span>
                <select value={coin} onChange={(e) => selectCoin(e.currentTarget.value)} aria-label="录制历史币种">
                  {coin && !symbols.includes(coin) && <option value={coin}>{coin}</option>}
                  {symbols.map((sym) => (
                    <option key={sym} value={sym}>
                      {sym}
                    </option>
                  ))}
                </select>
              </label>
            }
          >
            {coin ? (
              <HistoryView coin={coin} recorded={recorded} />
            ) : (
              <p class="muted">市场快照到达后可选择币种</p>
            )}
          </Card>
        </>
      )}
    </div>
  );
}
