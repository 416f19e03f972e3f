import { useCallback, useEffect, useMemo, useState } from 'preact/hooks';
import { ApiError } from '../api';
import { Card, errorText } from '../components';
import { useServices } from '../context';
import { fmtTime } from '../format';
import { useClock, useVisibleRefresh } from '../hooks';
import { fmtFunding } from '../market';
import {
  ageText,
  fmtChangePct,
  fmtCoinPrice,
  fmtPlain,
  fmtRatePct,
  fmtUsdCompact,
  num,
  signClass,
  text,
  type Json,
} from '../derivatives/data';
import { HistoryChart } from '../derivatives/HistoryChart';
import '../derivatives/derivatives.css';
import { scannerApi } from '../scanner/api';
import { fearGreedText, rsiClass, rsiColumns, sortStructures, toResearch, type Briefing, type Research } from '../scanner/data';
import { OptionStatusCard, StructureTable } from '../scanner/views';
import '../scanner/scanner.css';

const REFRESH_MS = 60_000;
const RETRY_MS = 3000;
const NOT_CONFIGURED = '未配置或暂无数据（需要 COINGLASS_API_KEY）';

function Empty(props: { children: string }) {
  return <p class="muted rs-empty">{props.children}</p>;
}

const LEVEL_CN: Record<string, string> = { info: '要点', bull: '利多', bear: '利空', warn: '注意' };
const STANCE_CN: Record<string, string> = { bull: '看多', neutral: '中性', bear: '看空' };
const levelClass = (l: string) => (l === 'bull' ? 'up' : l === 'bear' ? 'down' : l === 'warn' ? 'warn' : '');

// Every text of the briefing goes in as a text node (never as markup); line breaks are kept by the style.
function BriefingView(props: { b: Briefing }) {
  const { b } = props;
  return (
    <div class="rs-brief">
      {b.headline && <p class="rs-headline">{b.headline}</p>}
      {b.keyPoints.length > 0 && (
        <ul class="rs-points">
          {b.keyPoints.map((p, i) => (
            <li key={i}>
              {p.level && <span class={`badge rs-level ${levelClass(p.level)}`}>{LEVEL_CN[p.level] ?? p.level}</span>}
              <span class="rs-text">{p.text}</span>
            </li>
          ))}
        </ul>
      )}
      {b.marketView.length > 0 && (
        <div class="table-wrap">
          <table aria-label="品种观点">
            <tbody>
              {b.marketView.map((m, i) => (
                <tr key={i}>
                  <td>{m.symbol || '—'}</td>
                  <td class={levelClass(m.stance)}>{STANCE_CN[m.stance] ?? (m.stance || '—')}</td>
                  <td class="rs-text rs-wrap">{m.note}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      {b.watch.length > 0 && (
        <>
          <h3>今日关注</h3>
          <ul class="rs-list">
            {b.watch.map((w, i) => (
              <li class="rs-text" key={i}>
                {w}
              </li>
            ))}
          </ul>
        </>
      )}
      {b.macro.length > 0 && (
        <>
          <h3>宏观与叙事</h3>
          <ul class="rs-list">
            {b.macro.map((w, i) => (
              <li class="rs-text" key={i}>
                {w}
              </li>
            ))}
          </ul>
        </>
      )}
      {b.extra.map((e, i) => (
        <p class="rs-text" key={i}>
          {e.key && <span class="muted">{e.key}：</span>}
          {e.text}
        </p>
      ))}
      <p class="muted legend">
        {b.source === 'factual' ? '事实简报（由实时行情生成）' : b.source === 'orvex-agent' ? '来源：Orvex Agent' : b.source}
        {b.generatedAt ? ` · 生成于 ${fmtTime(b.generatedAt)}` : ''}
      </p>
    </div>
  );
}

// The fields of an LSR signal or ranking entry worth a column, in this order, when present.
const LSR_FIELDS: [string, string, (v: unknown) => string][] = [
  ['ratio', '多空比', (v) => fmtPlain(v, 3)],
  ['delta_2m', 'Δ2m', (v) => (num(v) === null ? '—' : `${num(v)! > 0 ? '+' : ''}${num(v)!.toFixed(4)}`)],
  ['long_whales', '大户多', (v) => fmtPlain(v, 0)],
  ['short_whales', '大户空', (v) => fmtPlain(v, 0)],
];

function lsrColumns(rows: Json[]) {
  return LSR_FIELDS.filter(([k]) => rows.some((r) => r[k] !== undefined && r[k] !== null));
}

function LsrView(props: { lsr: NonNullable<Research['lsr']>; now: number }) {
  const { signals, ranking } = props.lsr;
  const sigRows: (Json & { symbol: string })[] = signals.map((s) => ({ ...s.data, symbol: s.symbol }));
  const sigCols = lsrColumns(sigRows);
  const rank = ranking.slice(0, 15);
  const rankCols = lsrColumns(rank);
  return (
    <>
      <h3>当前信号</h3>
      {sigRows.length === 0 ? (
        <Empty>暂无新鲜信号</Empty>
      ) : (
        <div class="table-wrap">
          <table aria-label="多空比信号">
            <thead>
              <tr>
                <th>币种</th>
                {sigCols.map(([k, l]) => (
                  <th class="num" key={k}>
                    {l}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {sigRows.map((r) => (
                <tr key={r.symbol}>
                  <td>{r.symbol}</td>
                  {sigCols.map(([k, , f]) => (
                    <td class={`num ${k === 'delta_2m' ? signClass(r[k]) : ''}`} key={k}>
                      {f(r[k])}
                    </td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      <h3>
        排行（按 Δ2m 绝对值）
        <span class="muted opt-when">{props.lsr.updatedAt ? `更新于 ${ageText(props.lsr.updatedAt / 1000, props.now)}` : ''}</span>
      </h3>
      {rank.length === 0 ? (
        <Empty>暂无排行数据</Empty>
      ) : (
        <div class="table-wrap">
          <table aria-label="多空比排行">
            <thead>
              <tr>
                <th>#</th>
                <th>币种</th>
                {rankCols.map(([k, l]) => (
                  <th class="num" key={k}>
                    {l}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {rank.map((r, i) => (
                <tr key={i}>
                  <td class="muted">{i + 1}</td>
                  <td>{text(r.symbol).replace(/USDT$/, '') || '—'}</td>
                  {rankCols.map(([k, , f]) => (
                    <td class={`num ${k === 'delta_2m' ? signClass(r[k]) : ''}`} key={k}>
                      {f(r[k])}
                    </td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </>
  );
}

function CoinsView(props: { cg: NonNullable<Research['coinglass']> }) {
  const { coins } = props.cg;
  if (coins.length === 0) return <Empty>暂无数据</Empty>;
  return (
    <div class="table-wrap">
      <table aria-label="持仓前 15 币种">
        <thead>
          <tr>
            <th>币种</th>
            <th class="num">价格</th>
            <th class="num">24h</th>
            <th class="num">持仓量</th>
            <th class="num">24h 持仓</th>
            <th class="num">资金费率</th>
            <th class="num">多空比 1h</th>
          </tr>
        </thead>
        <tbody>
          {coins.map((c, i) => (
            <tr key={`${text(c.symbol)}-${i}`}>
              <td>{text(c.symbol) || '—'}</td>
              <td class="num">{fmtCoinPrice(c.current_price)}</td>
              <td class={`num ${signClass(c.price_change_percent_24h)}`}>{fmtChangePct(c.price_change_percent_24h)}</td>
              <td class="num">{fmtUsdCompact(c.open_interest_usd)}</td>
              <td class={`num ${signClass(c.open_interest_change_percent_24h)}`}>{fmtChangePct(c.open_interest_change_percent_24h)}</td>
              <td class={`num ${signClass(c.avg_funding_rate_by_oi)}`}>{fmtRatePct(c.avg_funding_rate_by_oi)}</td>
              <td class="num">{fmtPlain(c.long_short_ratio_1h, 2)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

const RSI_ROWS = 15;

function IndicatorsView(props: { ind: NonNullable<Research['indicators']> }) {
  const { rsi, fearGreed, longShort } = props.ind;
  const cols = rsiColumns(rsi);
  const lsSeries = useMemo(
    () =>
      longShort.map((l, i) => ({
        symbol: l.symbol,
        series: [{ name: `${l.symbol} 多空比`, color: ['#5fa8d3', '#b48ead', '#d9a441'][i % 3], kind: 'line' as const, points: l.points }],
      })),
    [longShort],
  );
  const fgSeries = useMemo(
    () => [{ name: '恐惧贪婪指数', color: '#d9a441', kind: 'area' as const, points: fearGreed?.points ?? [] }],
    [fearGreed],
  );
  return (
    <div class="rs-ind">
      <section aria-label="恐惧贪婪指数">
        <h3>恐惧贪婪指数</h3>
        {fearGreed === null ? (
          <Empty>暂无数据</Empty>
        ) : (
          <>
            <p class="rs-fg">
              <strong>{fearGreed.current === null ? '—' : fearGreed.current.toFixed(0)}</strong>
              <span>{fearGreedText(fearGreed.current)}</span>
            </p>
            <HistoryChart label="恐惧贪婪指数 近 60 日" series={fgSeries} format={(v) => v.toFixed(0)} fitKey="fg" empty="暂无数据" />
          </>
        )}
      </section>
      <section aria-label="全网多空账户比">
        <h3>全网多空账户比（Binance 4h）</h3>
        {lsSeries.length === 0 ? (
          <Empty>暂无数据</Empty>
        ) : (
          <div class="rs-ls">
            {lsSeries.map((l) => (
              <HistoryChart key={l.symbol} label={`${l.symbol} 多空比`} series={l.series} format={(v) => v.toFixed(2)} fitKey={l.symbol} empty="暂无数据" />
            ))}
          </div>
        )}
      </section>
      <section aria-label="RSI">
        <h3>RSI（≥70 超买 · ≤30 超卖）</h3>
        {rsi.length === 0 || cols.length === 0 ? (
          <Empty>暂无数据</Empty>
        ) : (
          <div class="table-wrap">
            <table aria-label="RSI 列表">
              <thead>
                <tr>
                  <th>币种</th>
                  {cols.map((c) => (
                    <th class="num" key={c}>
                      {c.replace(/^rsi_/, '')}
                    </th>
                  ))}
                </tr>
              </thead>
              <tbody>
                {rsi.slice(0, RSI_ROWS).map((r, i) => (
                  <tr key={`${text(r.symbol)}-${i}`}>
                    <td>{text(r.symbol) || '—'}</td>
                    {cols.map((c) => (
                      <td class={`num ${rsiClass(r[c])}`} key={c}>
                        {fmtPlain(r[c], 1)}
                      </td>
                    ))}
                  </tr>
                ))}
              </tbody>
            </table>
            {rsi.length > RSI_ROWS && <p class="muted legend">共 {rsi.length} 个币种，显示前 {RSI_ROWS} 个</p>}
          </div>
        )}
      </section>
    </div>
  );
}

export function ResearchPage() {
  const { api } = useServices();
  const sapi = useMemo(() => scannerApi(api), [api]);
  const [data, setData] = useState<Research | null>(null);
  const [starting, setStarting] = useState(false);
  const [err, setErr] = useState('');
  const now = useClock(15_000);

  const load = useCallback(async () => {
    try {
      setData(toResearch(await sapi.research()));
      setStarting(false);
      setErr('');
    } catch (e) {
      if (e instanceof ApiError && e.status === 503) setStarting(true);
      else setErr(`读取研究数据失败：${errorText(e)}`);
    }
  }, [sapi]);
  useVisibleRefresh(load, REFRESH_MS);
  // While the server starts, ask again every few seconds.
  useEffect(() => {
    if (!starting) return;
    const h = setInterval(() => void load(), RETRY_MS);
    return () => clearInterval(h);
  }, [starting, load]);

  if (!data)
    return (
      <div class="rs">
        {starting ? (
          <div class="cg-banner" role="status">
            <strong>系统初始化中</strong>
            <span>服务器正在启动，研究数据稍后可用（每 3 秒自动重试）。</span>
            <button type="button" onClick={() => void load()}>
              重试
            </button>
          </div>
        ) : err ? (
          <p class="error" role="alert">
            {err}{' '}
            <button type="button" onClick={() => void load()}>
              重试
            </button>
          </p>
        ) : (
          <p class="muted">加载中…</p>
        )}
      </div>
    );

  const d = data;
  return (
    <div class="rs">
      <div class="ict-toolbar">
        <button type="button" onClick={() => void load()}>
          刷新
        </button>
        <span class="muted cg-note">每 60 秒自动刷新（页面可见时）</span>
        {starting && <span class="warn">系统初始化中，稍后重试…</span>}
        {err && (
          <span class="error" role="alert">
            {err}
          </span>
        )}
      </div>
      <div class="rs-grid">
        <Card title="行情">
          {d.market.length === 0 ? (
            <Empty>暂无数据</Empty>
          ) : (
            <div class="table-wrap">
              <table aria-label="行情概览">
                <thead>
                  <tr>
                    <th>品种</th>
                    <th class="num">标记价</th>
                    <th class="num">24h</th>
                    <th class="num">资金费率</th>
                  </tr>
                </thead>
                <tbody>
                  {d.market.map((m) => (
                    <tr key={m.symbol}>
                      <td>{m.symbol}</td>
                      <td class="num">{fmtCoinPrice(m.mid)}</td>
                      <td class={`num ${signClass(m.change24hPct)}`}>{fmtChangePct(m.change24hPct)}</td>
                      <td class="num">{fmtFunding(m.funding)}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
          )}
        </Card>
        <Card title="今日情报">{d.briefing ? <BriefingView b={d.briefing} /> : <Empty>暂无数据</Empty>}</Card>
        <Card title="ICT 结构" extra={<a href="#/ict">ICT 雷达 →</a>}>
          {d.ict.length === 0 ? <Empty>暂无数据</Empty> : <StructureTable list={sortStructures(d.ict, 'strength')} label="活跃 ICT 结构" />}
        </Card>
        <Card title="期权市场" extra={<a href="#/options">期权雷达 →</a>}>
          {d.options === null ? (
            <Empty>暂无数据</Empty>
          ) : (
            <div class="rs-opts">
              {Object.values(d.options).map((s) => (
                <OptionStatusCard key={s.currency} s={s} compact />
              ))}
            </div>
          )}
        </Card>
        <Card title="近期事件">
          {d.events.length === 0 ? (
            <Empty>暂无数据</Empty>
          ) : (
            <ul class="event-list">
              {d.events.map((e) => (
                <li key={e.id} class={`ev ev-${e.level}`}>
                  <time>{fmtTime(e.ts ?? undefined)}</time>
                  <span class="ev-title">{e.title}</span>
                  {e.detail && <span class="muted"> {e.detail}</span>}
                </li>
              ))}
            </ul>
          )}
        </Card>
        <Card title="多空比（LSR）">{d.lsr === null ? <Empty>{NOT_CONFIGURED}</Empty> : <LsrView lsr={d.lsr} now={now} />}</Card>
        <Card
          title="持仓前 15 币种"
          class="rs-wide"
          extra={
            d.coinglass ? (
              <span class="muted">
                共 {d.coinglass.fullCount} 个币种
                {d.coinglass.fetchedAt ? ` · 更新于 ${ageText(d.coinglass.fetchedAt / 1000, now)}` : ''}
              </span>
            ) : undefined
          }
        >
          {d.coinglass === null ? <Empty>{NOT_CONFIGURED}</Empty> : <CoinsView cg={d.coinglass} />}
        </Card>
        <Card
          title="市场指标"
          class="rs-wide"
          extra={
            d.indicators?.fetchedAt ? <span class="muted">更新于 {ageText(d.indicators.fetchedAt / 1000, now)}</span> : undefined
          }
        >
          {d.indicators === null ? <Empty>{NOT_CONFIGURED}</Empty> : <IndicatorsView ind={d.indicators} />}
        </Card>
      </div>
    </div>
  );
}
