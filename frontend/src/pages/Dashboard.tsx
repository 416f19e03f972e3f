import { useState } from 'preact/hooks';
import { Card, ConfirmDialog, EquityChart, errorText } from '../components';
import { useAppState, useNow, useServices } from '../context';
import {
  CONF_CN,
  distancePct,
  fmtDuration,
  fmtNum,
  fmtPrice,
  fmtSigned,
  fmtTime,
  liqEstimate,
  SIDE_CN,
  STANCE_CN,
} from '../format';
import type { Position, Proposal } from '../types';

function tone(v: number | null | undefined) {
  return v === null || v === undefined || v === 0 ? '' : v > 0 ? 'up' : 'down';
}

export function Dashboard() {
  const s = useAppState();
  const pnl = s.pnl;
  return (
    <div class="dash">
      <div class="kpis">
        <div class="kpi">
          <span class="kpi-label">权益</span>
          <span class="kpi-value">{pnl ? `$${fmtNum(pnl.equity_usd)}` : '—'}</span>
          <span class="kpi-sub">起始 {pnl ? `$${fmtNum(pnl.start_equity_usd)}` : '—'}</span>
        </div>
        <div class="kpi">
          <span class="kpi-label">今日盈亏</span>
          <span class={`kpi-value ${tone(pnl?.today.net_pnl_usd)}`}>{pnl ? fmtSigned(pnl.today.net_pnl_usd) : '—'}</span>
          <span class="kpi-sub">
            {pnl ? `${fmtSigned(pnl.today.net_pnl_pct, 2, '%')} · 手续费 ${fmtNum(pnl.today.fees_usd)} · 资金费 ${fmtNum(pnl.today.funding_usd)}` : ''}
          </span>
        </div>
        <div class="kpi">
          <span class="kpi-label">最大回撤</span>
          <span class="kpi-value">{pnl ? `${fmtNum(pnl.max_drawdown_pct)}%` : '—'}</span>
          <span class="kpi-sub">待处理提案 {s.proposals.length}</span>
        </div>
      </div>
      <Card title="权益曲线" class="equity">
        <EquityChart points={s.equity} />
      </Card>
      <Card title={`待审批提案（${s.proposals.length}）`} class="proposals">
        {s.proposals.length === 0 ? (
          <p class="muted">暂无待审批提案</p>
        ) : (
          <div class="proposal-list">
            {s.proposals.map((p) => (
              <ProposalCard key={p.id} p={p} />
            ))}
          </div>
        )}
      </Card>
      <Card title={`持仓（${s.positions.length}）`} class="positions">
        {s.positions.length === 0 ? <p class="muted">当前无持仓</p> : <PositionsTable positions={s.positions} />}
      </Card>
      <Card title="最近事件" class="events">
        {s.events.length === 0 ? (
          <p class="muted">暂无事件</p>
        ) : (
          <ul class="event-list">
            {[...s.events]
              .reverse()
              .slice(0, 30)
              .map((e, i) => (
                <li key={e.id ?? `${e.ts}-${i}`} class={`ev ev-${e.level}`}>
                  <time>{fmtTime(e.ts)}</time>
                  <span class="ev-title">{e.title}</span>
                  {e.detail && <span class="muted"> {e.detail}</span>}
                </li>
              ))}
          </ul>
        )}
      </Card>
    </div>
  );
}

function Dist(props: { mark: number; to: number }) {
  const d = distancePct(props.mark, props.to);
  if (d === null) return <span class="muted">—</span>;
  return (
    <span>
      {fmtPrice(props.to)} <small class="muted cell-sub">({fmtSigned(d, 2, '%')})</small>
    </span>
  );
}

function PositionsTable(props: { positions: Position[] }) {
  const { api, refresh } = useServices();
  const now = useNow();
  const [closing, setClosing] = useState<Position | null>(null);
  return (
    <div class="table-wrap">
      <table class="positions-table">
        <thead>
          <tr>
            <th>品种</th>
            <th>方向</th>
            <th>开仓价</th>
            <th>标记价</th>
            <th>未实现盈亏</th>
            <th>止损</th>
            <th>止盈</th>
            <th>强平价</th>
            <th>剩余持仓时间</th>
            <th>
              <span class="sr-only">操作</span>
            </th>
          </tr>
        </thead>
        <tbody>
          {props.positions.map((p) => (
            <tr key={p.id}>
              <td>
                {p.symbol} <small class="muted cell-sub">{p.leverage}x</small>
              </td>
              <td class={p.side === 'long' ? 'up' : 'down'}>{SIDE_CN[p.side] ?? p.side}</td>
              <td>{fmtPrice(p.entry)}</td>
              <td>{fmtPrice(p.mark)}</td>
              <td class={tone(p.unrealized_pnl_usd)}>
                {fmtSigned(p.unrealized_pnl_usd)} <small class="cell-sub">({fmtSigned(p.unrealized_pnl_pct, 2, '%')})</small>
              </td>
              <td>
                <Dist mark={p.mark} to={p.stop_loss} />
              </td>
              <td>
                <Dist mark={p.mark} to={p.take_profit} />
              </td>
              <td>
                <Dist mark={p.mark} to={p.liq_price} />
              </td>
              <td>{p.max_hold_until ? fmtDuration(p.max_hold_until - now) : '不限'}</td>
              <td>
                <button type="button" class="danger small" onClick={() => setClosing(p)} aria-label={`平仓 ${p.symbol}`}>
                  平仓
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {closing && (
        <ConfirmDialog
          title={`平仓 ${closing.symbol}？`}
          confirmLabel="确认平仓"
          danger
          onClose={() => setClosing(null)}
          onConfirm={async () => {
            await api.closePosition(closing.id);
            await refresh(['positions', 'pnl', 'events']);
          }}
        >
          <p>
            {SIDE_CN[closing.side]} {closing.symbol} {closing.leverage}x，开仓价 {fmtPrice(closing.entry)}，当前未实现盈亏{' '}
            {fmtSigned(closing.unrealized_pnl_usd)} USD。将按市价平仓。
          </p>
        </ConfirmDialog>
      )}
    </div>
  );
}

function ProposalCard(props: { p: Proposal }) {
  const { p } = props;
  const { api, store, refresh } = useServices();
  const now = useNow();
  const [busy, setBusy] = useState(false);
  const [msg, setMsg] = useState('');
  const [done, setDone] = useState(false);
  const left = p.expires_at - now;
  const dismiss = () => store.set((s) => ({ ...s, proposals: s.proposals.filter((x) => x.id !== p.id) }));
  const decide = async (decision: 'approve' | 'reject') => {
    setBusy(true);
    setMsg('');
    try {
      const r = await api.decide(p.id, decision);
      if (r.status === 'approved' || (decision === 'reject' && r.status === 'rejected')) {
        dismiss();
        await refresh(['positions', 'pnl', 'events']);
      } else {
        // An approval the server refused (risk gate, no price, failed order) ends the proposal: keep the
        // card with the reason until the trader dismisses it.
        setDone(true);
        setMsg(`未执行：${r.reason || r.status}`);
        void refresh(['events']);
      }
    } catch (e) {
      setMsg(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const sig = p.signal;
  const r = p.research;
  return (
    <article class="proposal" aria-label={`提案 ${p.symbol} ${SIDE_CN[p.side] ?? p.side}`}>
      <header>
        <strong>{p.symbol}</strong>
        <span class={`badge ${p.side === 'long' ? 'up' : 'down'}`}>{SIDE_CN[p.side] ?? p.side}</span>
        <span class="muted">{p.source?.strategy}</span>
        <span class={`countdown ${left < 10000 && !done ? 'urgent' : ''}`}>
          {done ? '已结束' : left > 0 ? `剩余 ${fmtDuration(left)}` : '已过期'}
        </span>
      </header>
      <dl class="grid">
        <dt>入场</dt>
        <dd>{fmtPrice(sig.entry)}</dd>
        <dt>止损</dt>
        <dd>{fmtPrice(sig.stop_loss)}</dd>
        <dt>止盈</dt>
        <dd>{fmtPrice(sig.take_profit)}</dd>
        <dt>盈亏比</dt>
        <dd>{fmtNum(sig.rr, 2)}</dd>
        <dt>保证金</dt>
        <dd>${fmtNum(p.sizing.margin_usd)}</dd>
        <dt>杠杆</dt>
        <dd>{p.sizing.leverage}x</dd>
        <dt>名义价值</dt>
        <dd>${fmtNum(p.sizing.notional_usd)}</dd>
        <dt>强平价（估）</dt>
        <dd>{fmtPrice(liqEstimate(p))}</dd>
        <dt>手续费</dt>
        <dd>
          ${fmtNum(p.est_cost.round_trip_fee_usd)} <small class="muted">({fmtNum(p.est_cost.fee_pct_of_margin)}% 保证金)</small>
        </dd>
        <dt>资金费（估）</dt>
        <dd>{fmtSigned(p.est_cost.est_funding_usd)}</dd>
        <dt>保本波动</dt>
        <dd>{fmtNum(p.est_cost.breakeven_move_pct)}%</dd>
        <dt>置信度</dt>
        <dd>
          {CONF_CN[sig.confidence] ?? sig.confidence}
          {sig.strategy_confidence ? ` / 策略 ${CONF_CN[sig.strategy_confidence] ?? sig.strategy_confidence}` : ''}
        </dd>
      </dl>
      {p.rationale && <p class="rationale">{p.rationale}</p>}
      {r && (
        <div class="research">
          <span class={`badge stance-${r.stance}`}>研究：{STANCE_CN[r.stance] ?? r.stance}</span>{' '}
          <span class="muted">置信度 {CONF_CN[r.confidence] ?? r.confidence}</span>
          <p>{r.rationale}</p>
          {r.key_risks?.length > 0 && (
            <ul>
              {r.key_risks.map((k) => (
                <li key={k}>{k}</li>
              ))}
            </ul>
          )}
        </div>
      )}
      {!p.risk_check?.passed && <p class="error">风控检查未通过：{p.risk_check?.notes?.join('；')}</p>}
      {msg && (
        <p class="error" role="alert">
          {msg}
        </p>
      )}
      <div class="actions">
        {done ? (
          <button type="button" onClick={dismiss}>
            关闭
          </button>
        ) : (
          <>
            <button type="button" class="primary" disabled={busy || left <= 0} onClick={() => decide('approve')}>
              批准
            </button>
            <button type="button" disabled={busy || left <= 0} onClick={() => decide('reject')}>
              拒绝
            </button>
          </>
        )}
      </div>
    </article>
  );
}
