import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ApiError } from '../api';
import { Card, errorText } from '../components';
import { useServices } from '../context';
import { fmtNum, fmtSigned, fmtTime } from '../format';
import { strategyApi, type Strategy } from '../strategy/api';
import { CandleChart, LineChart } from '../strategy/BacktestCharts';
import {
  candleSeries,
  drawdownSeries,
  equitySeries,
  JOB_STATUS_CN,
  jobFinished,
  oosView,
  parseSymbols,
  tradeMarkers,
  verdictText,
  type BacktestJob,
  type Summary,
} from '../strategy/data';
import '../strategy/strategy.css';

// Polling the job: the API allows 120 requests a minute per path.
const POLL_MS = 1500;

const FORM_FIELDS: { key: string; label: string; def: string; numeric: boolean }[] = [
  { key: 'days', label: '天数', def: '45', numeric: true },
  { key: 'taker_fee_pct', label: '吃单费率（%）', def: '0.045', numeric: true },
  { key: 'slippage_pct', label: '滑点（%）', def: '0.02', numeric: true },
  { key: 'oos_frac', label: '样本外占比（0–1）', def: '0.3', numeric: true },
];

function SummaryCards(props: { s: Summary }) {
  const s = props.s;
  const items: [string, string, string][] = [
    ['净盈亏', fmtSigned(s.net_pnl_usd), (s.net_pnl_usd ?? 0) >= 0 ? 'up' : 'down'],
    ['交易数', fmtNum(s.trades, 0), ''],
    ['胜率', s.winrate === undefined ? '—' : `${fmtNum(s.winrate, 1)}%`, ''],
    ['最大回撤', s.max_drawdown_pct === undefined ? '—' : `${fmtNum(s.max_drawdown_pct)}%`, 'down'],
    ['盈亏比因子', fmtNum(s.profit_factor ?? null), ''],
    ['夏普', fmtNum(s.sharpe ?? null), ''],
    ['手续费', fmtNum(s.fees_usd), ''],
    ['资金费', fmtSigned(s.funding_usd), ''],
  ];
  return (
    <div class="kpi-row">
      {items.map(([k, v, cls]) => (
        <div class="kpi-card" key={k}>
          <span class="muted">{k}</span>
          <strong class={cls}>{v}</strong>
        </div>
      ))}
    </div>
  );
}

function OosTable(props: { oos: unknown }) {
  const v = oosView(props.oos);
  if (!v) return <p class="muted">无样本外检验</p>;
  const rows: [string, (s: Summary) => string][] = [
    ['交易数', (s) => fmtNum(s.trades, 0)],
    ['胜率', (s) => (s.winrate === undefined ? '—' : `${fmtNum(s.winrate, 1)}%`)],
    ['净盈亏', (s) => fmtSigned(s.net_pnl_usd)],
    ['最大回撤', (s) => (s.max_drawdown_pct === undefined ? '—' : `${fmtNum(s.max_drawdown_pct)}%`)],
    ['盈亏比因子', (s) => fmtNum(s.profit_factor ?? null)],
  ];
  return (
    <div>
      <p>
        结论：<strong class={`verdict verdict-${v.verdict}`}>{verdictText(v.verdict)}</strong>
        {v.splitAt ? <span class="muted">（分割点 {fmtTime(v.splitAt > 1e11 ? v.splitAt : v.splitAt * 1000)}，样本外占比 {fmtNum(v.oosFrac, 2)}）</span> : null}
      </p>
      <table aria-label="样本内与样本外">
        <thead>
          <tr>
            <th></th>
            <th>样本内</th>
            <th>样本外</th>
          </tr>
        </thead>
        <tbody>
          {rows.map(([k, f]) => (
            <tr key={k}>
              <th>{k}</th>
              <td>{v.inSample ? f(v.inSample) : '—'}</td>
              <td>{v.outOfSample ? f(v.outOfSample) : '—'}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function ResultView(props: { run: Record<string, any> }) {
  const r = props.run;
  const equity = useMemo(() => equitySeries(r.equity_curve), [r]);
  const dd = useMemo(() => drawdownSeries(equity), [equity]);
  const candles = useMemo(() => candleSeries(r.candles), [r]);
  const markers = useMemo(() => tradeMarkers(r.trades_detail), [r]);
  return (
    <div class="bt-result">
      <p class="muted">
        {String(r.strategy_name ?? '')} · {fmtTime(Number(r.created_at))}
      </p>
      <SummaryCards s={(r.summary ?? {}) as Summary} />
      <div class="bt-charts">
        <section aria-label="权益曲线">
          <h3>权益</h3>
          <LineChart points={equity} color="#5fa8d3" label="权益曲线" empty="无权益数据" />
        </section>
        <section aria-label="回撤曲线">
          <h3>回撤（%）</h3>
          <LineChart points={dd} color="#e05d5d" label="回撤曲线" empty="无回撤数据" />
        </section>
      </div>
      <section aria-label="K线与交易">
        <h3>K线与交易（{markers.length / 2 >= 1 ? `${Math.round(markers.length / 2)} 笔` : '无交易'}）</h3>
        <CandleChart candles={candles} markers={markers} label="K线与交易标记" />
      </section>
      <section aria-label="样本内与样本外检验">
        <h3>样本内 / 样本外</h3>
        <OosTable oos={r.oos} />
      </section>
    </div>
  );
}

export function BacktestsPage() {
  const { api } = useServices();
  const sapi = useMemo(() => strategyApi(api), [api]);
  const [strategies, setStrategies] = useState<Strategy[]>([]);
  const [sid, setSid] = useState('');
  const [symbols, setSymbols] = useState('BTC');
  const [values, setValues] = useState<Record<string, string>>(Object.fromEntries(FORM_FIELDS.map((f) => [f.key, f.def])));
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [msg, setMsg] = useState('');
  const [job, setJob] = useState<BacktestJob | null>(null);
  const [runs, setRuns] = useState<Record<string, unknown>[]>([]);
  const [run, setRun] = useState<Record<string, unknown> | null>(null);
  const [runErr, setRunErr] = useState('');
  const [cancelling, setCancelling] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    sapi.list().then(
      (l) => {
        setStrategies(l);
        setSid((cur) => cur || l.find((s) => s.status === 'active')?.id || l[0]?.id || '');
      },
      (e) => setMsg(errorText(e)),
    );
    return () => {
      if (timer.current) clearTimeout(timer.current);
    };
  }, [sapi]);

  const loadRuns = (id: string) => {
    if (!id) return setRuns([]);
    sapi.runs(id).then(setRuns, () => setRuns([]));
  };
  useEffect(() => loadRuns(sid), [sid]);

  const openRun = async (id: string) => {
    setRunErr('');
    try {
      setRun(await sapi.backtest(id));
    } catch (e) {
      setRunErr(errorText(e));
    }
  };

  const poll = (jobId: string) => {
    timer.current = setTimeout(async () => {
      try {
        const j = await sapi.job(jobId);
        setJob(j);
        if (!jobFinished(j)) return poll(jobId);
        loadRuns(sid);
        const first = j.results.find((x) => x.id);
        if (first?.id) void openRun(String(first.id));
      } catch (e) {
        setMsg(`查询任务失败：${errorText(e)}`);
        if (!(e instanceof ApiError && e.status === 404)) poll(jobId);
      }
    }, POLL_MS);
  };

  const submit = async (e: Event) => {
    e.preventDefault();
    setMsg('');
    const errs: Record<string, string> = {};
    const list = parseSymbols(symbols);
    if (!sid) errs.strategy_id = '请选择策略';
    if (list.length === 0) errs.symbols = '至少填写一个品种';
    const body: Record<string, unknown> = { strategy_id: sid, symbols: list };
    for (const f of FORM_FIELDS) {
      const t = (values[f.key] ?? '').trim();
      const n = Number(t);
      // Anything that is not a number goes to the server as typed, so its error names the field.
      body[f.key] = t !== '' && Number.isFinite(n) ? n : t;
    }
    const s = strategies.find((x) => x.id === sid);
    if (s) {
      body.strategy_type = s.strategy_type;
      body.params = s.params;
      if (s.steps.length) body.steps = s.steps;
    }
    setErrors(errs);
    if (Object.keys(errs).length) return;
    try {
      if (timer.current) clearTimeout(timer.current);
      const j = await sapi.startBacktest(body);
      setCancelling(false);
      setJob(j);
      setRun(null);
      if (!jobFinished(j)) poll(j.job_id);
    } catch (x) {
      if (x instanceof ApiError) setErrors(x.fieldErrors);
      setMsg(errorText(x));
    }
  };

  const cancel = async () => {
    if (!job) return;
    // A started job stops at its next step; the poll shows when it has.
    setCancelling(true);
    try {
      setJob(await sapi.cancelJob(job.job_id));
    } catch (e) {
      setCancelling(false);
      setMsg(errorText(e));
    }
  };

  const running = job !== null && !jobFinished(job);
  const pct = job ? Math.round(Math.min(1, Math.max(0, job.progress)) * 100) : 0;
  const errEl = (k: string) =>
    errors[k] && (
      <small class="error" id={`bt-err-${k}`}>
        {errors[k]}
      </small>
    );
  const inv = (k: string) => ({ 'aria-invalid': errors[k] ? ('true' as const) : undefined, 'aria-describedby': errors[k] ? `bt-err-${k}` : undefined });

  return (
    <div class="backtests">
      <Card title="运行回测">
        <form class="bt-form" onSubmit={submit} noValidate>
          <label class={`field ${errors.strategy_id ? 'has-error' : ''}`}>
            <span>策略</span>
            <select value={sid} onChange={(e) => setSid(e.currentTarget.value)} {...inv('strategy_id')}>
              {strategies.map((s) => (
                <option key={s.id} value={s.id}>
                  {s.name}
                </option>
              ))}
            </select>
            {errEl('strategy_id')}
          </label>
          <label class={`field ${errors.symbols ? 'has-error' : ''}`}>
            <span>品种（逗号分隔）</span>
            <input value={symbols} onInput={(e) => setSymbols(e.currentTarget.value)} {...inv('symbols')} />
            {errEl('symbols')}
          </label>
          {FORM_FIELDS.map((f) => (
            <label class={`field ${errors[f.key] ? 'has-error' : ''}`} key={f.key}>
              <span>{f.label}</span>
              <input
                inputMode="decimal"
                value={values[f.key]}
                onInput={(e) => setValues({ ...values, [f.key]: e.currentTarget.value })}
                {...inv(f.key)}
              />
              {errEl(f.key)}
            </label>
          ))}
          <div class="form-actions">
            <button type="submit" class="primary" disabled={running}>
              开始回测
            </button>
            {msg && (
              <span class="error" role="alert">
                {msg}
              </span>
            )}
          </div>
        </form>
        {job && (
          <div class="bt-job" aria-label="回测任务">
            <div class="limit-head">
              <span>
                任务 {job.job_id}：<strong class={`job-${job.status}`}>{JOB_STATUS_CN[job.status] ?? job.status}</strong>
                {job.phase && job.phase !== JOB_STATUS_CN[job.status] ? ` · ${job.phase}` : ''}
              </span>
              <span class="muted">
                {job.completed}/{job.total} · {fmtNum(job.elapsed_s, 1)} 秒
              </span>
            </div>
            <div
              class={`bar ${job.status === 'error' || job.status === 'cancelled' ? 'bar-danger' : ''}`}
              role="progressbar"
              aria-label="回测进度"
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={pct}
            >
              <div style={{ width: `${pct}%` }} />
            </div>
            {running && (
              <button type="button" onClick={cancel} disabled={cancelling}>
                {cancelling ? '正在取消…' : '取消回测'}
              </button>
            )}
            {job.errors.length > 0 && (
              <ul class="bt-errors" role="alert" aria-label="回测错误">
                {job.errors.map((x, i) => (
                  <li key={i} class="error">
                    {x.symbol ? `${x.symbol}：` : ''}
                    {x.error}
                  </li>
                ))}
              </ul>
            )}
            {job.status === 'error' && job.errors.length === 0 && job.message && (
              <p class="error" role="alert">
                {job.message}
              </p>
            )}
          </div>
        )}
      </Card>

      <Card title="历史回测">
        {runs.length === 0 ? (
          <p class="muted">该策略暂无回测记录</p>
        ) : (
          <div class="table-wrap">
            <table aria-label="历史回测">
              <thead>
                <tr>
                  <th>时间</th>
                  <th>名称</th>
                  <th>交易数</th>
                  <th>净盈亏</th>
                  <th>结论</th>
                  <th></th>
                </tr>
              </thead>
              <tbody>
                {runs.map((r: any) => (
                  <tr key={String(r.id)}>
                    <td>{fmtTime(Number(r.created_at))}</td>
                    <td>{String(r.strategy_name ?? '')}</td>
                    <td>{fmtNum(r.summary?.trades, 0)}</td>
                    <td>{fmtSigned(r.summary?.net_pnl_usd)}</td>
                    <td>{verdictText(String(r.oos?.verdict ?? ''))}</td>
                    <td>
                      <button type="button" onClick={() => openRun(String(r.id))} aria-label={`查看回测 ${fmtTime(Number(r.created_at))}`}>
                        查看
                      </button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        )}
        {runErr && <p class="error">{runErr}</p>}
      </Card>

      {run && (
        <Card title="回测结果" class="wide">
          <ResultView run={run as Record<string, any>} />
        </Card>
      )}
    </div>
  );
}
