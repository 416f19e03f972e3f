import { useEffect, useMemo, useState } from 'preact/hooks';
import { Card, ConfirmDialog, errorText } from '../components';
import { useServices } from '../context';
import { CONF_CN, fmtNum, fmtPrice, fmtSigned, fmtTime } from '../format';
import {
  strategyApi,
  type BlockInfo,
  type Performance,
  type StepOption,
  type Strategy,
  type StrategyApi,
  type StrategyTypeInfo,
} from '../strategy/api';
import { stateText } from '../strategy/data';
import { StrategyEditor } from '../strategy/StrategyEditor';
import '../strategy/strategy.css';
import { StrategyAutoApproveDialog } from './StrategyAutoApprove';

export const STATUS_CN: Record<string, string> = { lab: '实验', active: '运行', archived: '已归档' };
const SIDE_CN: Record<string, string> = { long: '做多', short: '做空' };

type Pending = { kind: 'approve' | 'archive' | 'delete'; s: Strategy } | null;

function typeName(t: string, types: StrategyTypeInfo[]) {
  return types.find((x) => x.type === t)?.label ?? t;
}

function SignalLog(props: { api: StrategyApi; s: Strategy }) {
  const [rows, setRows] = useState<Record<string, unknown>[] | null>(null);
  const [status, setStatus] = useState<Record<string, unknown>[] | null>(null);
  const [err, setErr] = useState('');
  useEffect(() => {
    setRows(null);
    setStatus(null);
    setErr('');
    props.api.signals(props.s.id).then(setRows, (e) => setErr(errorText(e)));
    props.api.pipelineStatus(props.s.id).then(setStatus, (e) => setErr(errorText(e)));
  }, [props.s.id]);
  return (
    <div class="strategy-detail">
      <h3>流水线状态</h3>
      {status === null ? (
        <p class="muted">加载中…</p>
      ) : status.length === 0 ? (
        <p class="muted">{props.s.strategy_type === 'pipeline' ? '尚无流水线状态' : '非流水线策略，无步骤状态'}</p>
      ) : (
        status.map((row, i) => (
          <div class="pipe-status" key={i}>
            <span>
              {String(row.symbol ?? '')} · 阶段：{stateText(row.phase)} · {fmtTime(Number(row.created_at))}
            </span>
            <span class="muted"> 市场：{Array.isArray(row.markets) ? row.markets.join('、') : '—'}</span>
            {Array.isArray(row.steps) && (
              <ol class="pipe-steps">
                {row.steps.map((st: any, j: number) => (
                  <li key={j}>
                    {String(st?.label ?? st?.block ?? `步骤 ${j + 1}`)}
                    {st?.role ? `（${stateText(st.role)}）` : ''}：{stateText(st?.status)}
                    {typeof st?.hit_at === 'number' ? ` · 第 ${st.hit_at} 根K线命中` : ''}
                  </li>
                ))}
              </ol>
            )}
          </div>
        ))
      )}
      <h3>信号记录</h3>
      {err && <p class="error">{err}</p>}
      {rows === null ? (
        <p class="muted">加载中…</p>
      ) : rows.length === 0 ? (
        <p class="muted">暂无信号</p>
      ) : (
        <div class="table-wrap">
          <table aria-label={`${props.s.name} 信号记录`}>
            <thead>
              <tr>
                <th>时间</th>
                <th>品种</th>
                <th>方向</th>
                <th>入场</th>
                <th>止损</th>
                <th>止盈</th>
                <th>置信度</th>
                <th>状态</th>
                <th>原因</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((r, i) => (
                <tr key={String(r.id ?? i)}>
                  <td>{fmtTime(Number(r.created_at))}</td>
                  <td>{String(r.symbol ?? '')}</td>
                  <td>{SIDE_CN[String(r.side)] ?? String(r.side ?? '')}</td>
                  <td>{fmtPrice(Number(r.entry))}</td>
                  <td>{fmtPrice(Number(r.stop_loss))}</td>
                  <td>{fmtPrice(Number(r.take_profit))}</td>
                  <td>{String(r.confidence ?? '')}</td>
                  <td>{String(r.status ?? '')}</td>
                  <td class="reason">{String(r.reason ?? '')}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </div>
  );
}

export function StrategiesPage() {
  const { api } = useServices();
  const sapi = useMemo(() => strategyApi(api), [api]);
  const [list, setList] = useState<Strategy[] | null>(null);
  const [perf, setPerf] = useState<Performance[]>([]);
  const [types, setTypes] = useState<StrategyTypeInfo[] | null>(null);
  const [palette, setPalette] = useState<StepOption[]>([]);
  const [blocks, setBlocks] = useState<BlockInfo[]>([]);
  const [editing, setEditing] = useState<Strategy | 'new' | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [pending, setPending] = useState<Pending>(null);
  const [autoFor, setAutoFor] = useState<Strategy | null>(null);
  const [err, setErr] = useState('');
  const [note, setNote] = useState('');

  const load = async () => {
    try {
      setList(await sapi.list());
      setErr('');
    } catch (e) {
      setErr(errorText(e));
    }
    sapi.performance().then(setPerf, () => undefined);
  };
  useEffect(() => {
    void load();
    sapi.types().then(setTypes, (e) => setErr(errorText(e)));
    sapi.steps().then(setPalette, () => undefined);
    sapi.blocks().then(setBlocks, () => undefined);
  }, [sapi]);

  const toggle = async (s: Strategy, patch: Record<string, unknown>) => {
    setNote('');
    try {
      const u = await sapi.update(s.id, patch);
      setList((l) => l?.map((x) => (x.id === u.id ? u : x)) ?? null);
    } catch (e) {
      setNote(errorText(e));
    }
  };

  const perfOf = (id: string) => perf.find((p) => p.strategy_id === id);
  const sel = list?.find((s) => s.id === selected) ?? null;

  return (
    <div class="strategies">
      <Card
        title="策略目录"
        extra={
          <button type="button" class="primary" onClick={() => setEditing('new')}>
            新建策略
          </button>
        }
      >
        {err && <p class="error">{err}</p>}
        {note && (
          <p class="error" role="alert">
            {note}
          </p>
        )}
        {list === null ? (
          <p class="muted">加载中…</p>
        ) : list.length === 0 ? (
          <p class="muted">还没有策略</p>
        ) : (
          <div class="table-wrap">
            <table aria-label="策略列表">
              <thead>
                <tr>
                  <th>名称</th>
                  <th>类型</th>
                  <th>状态</th>
                  <th>启用</th>
                  <th>自动审批</th>
                  <th>交易数</th>
                  <th>胜率</th>
                  <th>净盈亏</th>
                  <th>操作</th>
                </tr>
              </thead>
              <tbody>
                {list.map((s) => {
                  const p = perfOf(s.id);
                  return (
                    <tr key={s.id} class={selected === s.id ? 'selected' : ''}>
                      <td>
                        <button type="button" class="link" onClick={() => setSelected(selected === s.id ? null : s.id)} title={s.description}>
                          {s.name}
                        </button>
                      </td>
                      <td>{typeName(s.strategy_type, types ?? [])}</td>
                      <td>
                        <span class={`badge st-${s.status}`}>{STATUS_CN[s.status] ?? s.status}</span>
                      </td>
                      <td>
                        <input
                          type="checkbox"
                          aria-label={`启用 ${s.name}`}
                          checked={s.enabled}
                          disabled={s.status === 'archived'}
                          onChange={(e) => toggle(s, { enabled: e.currentTarget.checked })}
                        />
                      </td>
                      <td>
                        <input
                          type="checkbox"
                          aria-label={`自动审批 ${s.name}`}
                          checked={s.auto_approve}
                          onChange={(e) => toggle(s, { auto_approve: e.currentTarget.checked })}
                        />{' '}
                        <button
                          type="button"
                          class="small"
                          onClick={() => setAutoFor(s)}
                          aria-label={`自动审批设置 ${s.name}`}
                          title="最低置信度 · 保证金上限（USD）"
                        >
                          {CONF_CN[s.auto_confidence] ?? s.auto_confidence} · ≤{fmtNum(s.auto_max_amount)}
                        </button>
                      </td>
                      <td>{p ? p.trades : 0}</td>
                      <td>{p ? `${fmtNum(p.winrate, 1)}%` : '—'}</td>
                      <td class={p ? (p.net_pnl >= 0 ? 'up' : 'down') : ''}>{p ? fmtSigned(p.net_pnl) : '—'}</td>
                      <td>
                        <span class="row-actions">
                          <button type="button" onClick={() => setEditing(s)} aria-label={`编辑 ${s.name}`}>
                            编辑
                          </button>
                          {s.status === 'lab' && (
                            <button type="button" onClick={() => setPending({ kind: 'approve', s })} aria-label={`批准 ${s.name}`}>
                              批准
                            </button>
                          )}
                          {s.status !== 'archived' && (
                            <button type="button" onClick={() => setPending({ kind: 'archive', s })} aria-label={`归档 ${s.name}`}>
                              归档
                            </button>
                          )}
                          <button type="button" class="danger" onClick={() => setPending({ kind: 'delete', s })} aria-label={`删除 ${s.name}`}>
                            删除
                          </button>
                        </span>
                      </td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          </div>
        )}
        <p class="muted small">点击策略名称查看信号记录与流水线状态。</p>
      </Card>

      {editing && types && (
        <Card title={editing === 'new' ? '新建策略' : `编辑策略：${editing.name}`}>
          <StrategyEditor
            key={editing === 'new' ? 'new' : editing.id}
            api={sapi}
            initial={editing === 'new' ? null : editing}
            types={types ?? []}
            palette={palette}
            blocks={blocks}
            onCancel={() => setEditing(null)}
            onSaved={(s) => {
              setEditing(null);
              setSelected(s.id);
              setNote('');
              void load();
            }}
          />
        </Card>
      )}

      {sel && (
        <Card title={`${sel.name}：信号与状态`}>
          <SignalLog api={sapi} s={sel} />
        </Card>
      )}

      {autoFor && (
        <StrategyAutoApproveDialog
          api={sapi}
          s={autoFor}
          onSaved={(u) => setList((l) => l?.map((x) => (x.id === u.id ? u : x)) ?? null)}
          onClose={() => setAutoFor(null)}
        />
      )}

      {pending && (
        <ConfirmDialog
          title={
            pending.kind === 'approve'
              ? `批准策略「${pending.s.name}」？`
              : pending.kind === 'archive'
                ? `归档策略「${pending.s.name}」？`
                : `删除策略「${pending.s.name}」？`
          }
          confirmLabel={pending.kind === 'approve' ? '确认批准' : pending.kind === 'archive' ? '确认归档' : '确认删除'}
          danger={pending.kind !== 'approve'}
          onClose={() => setPending(null)}
          onConfirm={async () => {
            const { kind, s } = pending;
            if (kind === 'approve') await sapi.approve(s.id);
            else if (kind === 'archive') await sapi.archive(s.id);
            else {
              await sapi.remove(s.id);
              if (selected === s.id) setSelected(null);
            }
            await load();
          }}
        >
          <p>
            {pending.kind === 'approve'
              ? '批准后策略从实验转为运行，会开始产生交易提案。'
              : pending.kind === 'archive'
                ? '归档后策略停止运行，不再产生信号。'
                : '删除后无法恢复。'}
          </p>
        </ConfirmDialog>
      )}
    </div>
  );
}
