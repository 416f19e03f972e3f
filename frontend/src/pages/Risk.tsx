import { useEffect, useState } from 'preact/hooks';
import { ApiError } from '../api';
import { KillSwitchButton } from '../app';
import { Card, errorText } from '../components';
import { useAppState, useServices } from '../context';
import { CONF_CN, fmtNum } from '../format';
import type { Confidence, RiskConfig, RiskLimit } from '../types';

const FIELDS: { key: keyof RiskConfig; label: string; unit: string; integer: boolean }[] = [
  { key: 'max_symbol_exposure_usd', label: '单品种最大敞口', unit: 'USD', integer: false },
  { key: 'max_leverage', label: '最大杠杆', unit: 'x', integer: true },
  { key: 'max_daily_drawdown_pct', label: '单日最大回撤', unit: '%', integer: false },
  { key: 'max_positions', label: '最多持仓数', unit: '个', integer: true },
];

function unitText(l: RiskLimit, v: number) {
  if (l.unit === 'usd') return `$${fmtNum(v)}`;
  if (l.unit === 'pct') return `${fmtNum(v)}%`;
  return fmtNum(v, 0);
}

// A field's text as the request value: a number when it reads as one, else the text itself,
// so the server's validation names the field.
export function fieldValue(text: string): unknown {
  const t = text.trim();
  if (t === '') return t;
  const n = Number(t);
  return Number.isFinite(n) ? n : t;
}

function LimitBar(props: { l: RiskLimit }) {
  const { l } = props;
  const ratio = l.limit > 0 ? Math.min(1, Math.max(0, l.used / l.limit)) : l.used > 0 ? 1 : 0;
  const pct = Math.round(ratio * 100);
  const level = ratio >= 0.9 ? 'bar-danger' : ratio >= 0.7 ? 'bar-warn' : '';
  return (
    <div class="limit">
      <div class="limit-head">
        <span>{l.label}</span>
        <span class="muted">
          {unitText(l, l.used)} / {unitText(l, l.limit)}
        </span>
      </div>
      <div class={`bar ${level}`} role="progressbar" aria-label={l.label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct}>
        <div style={{ width: `${pct}%` }} />
      </div>
    </div>
  );
}

function LimitsForm() {
  const { api, refresh } = useServices();
  const s = useAppState();
  const cfg = s.risk?.config ?? null;
  const [values, setValues] = useState<Record<string, string>>({});
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [msg, setMsg] = useState('');
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (cfg && Object.keys(values).length === 0)
      setValues(Object.fromEntries(FIELDS.map((f) => [f.key, String(cfg[f.key])])));
  }, [cfg]);
  if (!cfg) return <p class="muted">风控配置加载中…</p>;
  const submit = async (e: Event) => {
    e.preventDefault();
    const update: Record<string, unknown> = {};
    for (const f of FIELDS) if (values[f.key] !== String(cfg[f.key])) update[f.key] = fieldValue(values[f.key] ?? '');
    setErrors({});
    setMsg('');
    if (Object.keys(update).length === 0) {
      setMsg('没有改动');
      return;
    }
    setBusy(true);
    try {
      await api.updateRiskConfig(update);
      await refresh(['risk']);
      setMsg('已保存');
      setValues({});
    } catch (x) {
      if (x instanceof ApiError && Object.keys(x.fieldErrors).length > 0) setErrors(x.fieldErrors);
      setMsg(errorText(x));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form class="limits-form" onSubmit={submit} noValidate>
      {FIELDS.map((f) => (
        <label class={`field ${errors[f.key] ? 'has-error' : ''}`} key={f.key}>
          <span>
            {f.label}（{f.unit}）
          </span>
          <input
            inputMode={f.integer ? 'numeric' : 'decimal'}
            value={values[f.key] ?? ''}
            aria-invalid={errors[f.key] ? 'true' : undefined}
            aria-describedby={errors[f.key] ? `err-${f.key}` : undefined}
            onInput={(e) => setValues({ ...values, [f.key]: e.currentTarget.value })}
          />
          {errors[f.key] && (
            <small class="error" id={`err-${f.key}`}>
              {errors[f.key]}
            </small>
          )}
        </label>
      ))}
      <div class="form-actions">
        <button type="submit" class="primary" disabled={busy}>
          保存限额
        </button>
        {msg && (
          <span class={Object.keys(errors).length || msg !== '已保存' ? 'error' : 'ok'} role="status">
            {msg}
          </span>
        )}
      </div>
    </form>
  );
}

function AutoApproveForm() {
  const { api, store } = useServices();
  const s = useAppState();
  const a = s.autoApprove;
  const [amount, setAmount] = useState('');
  const [msg, setMsg] = useState('');
  useEffect(() => {
    if (a) setAmount(String(a.max_amount));
  }, [a?.max_amount]);
  if (!a) return <p class="muted">自动审批配置加载中…</p>;
  const save = async (patch: Record<string, unknown>) => {
    setMsg('');
    try {
      store.set({ autoApprove: await api.setAutoApprove(patch) });
      setMsg('已保存');
    } catch (x) {
      setMsg(errorText(x));
    }
  };
  return (
    <div class="auto-form">
      <label class="check">
        <input type="checkbox" checked={a.enabled} onChange={(e) => save({ enabled: e.currentTarget.checked })} />
        启用全局自动审批
      </label>
      <label class="field">
        <span>最低置信度</span>
        <select value={a.confidence} onChange={(e) => save({ confidence: e.currentTarget.value as Confidence })}>
          {(['low', 'medium', 'high'] as const).map((c) => (
            <option key={c} value={c}>
              {CONF_CN[c]}
            </option>
          ))}
        </select>
      </label>
      <form
        class="field"
        onSubmit={(e) => {
          e.preventDefault();
          const v = fieldValue(amount);
          if (typeof v !== 'number' || v < 0) {
            setMsg('保证金上限应为非负数');
            return;
          }
          void save({ max_amount: v });
        }}
      >
        <label>
          <span>单笔保证金上限（USD）</span>
          <input inputMode="decimal" value={amount} onInput={(e) => setAmount(e.currentTarget.value)} />
        </label>
        <button type="submit">保存上限</button>
      </form>
      {msg && (
        <p class={msg === '已保存' ? 'ok' : 'error'} role="status">
          {msg}
        </p>
      )}
    </div>
  );
}

export function RiskPage() {
  const s = useAppState();
  const tripped = s.risk?.kill_switch === 'tripped';
  return (
    <div class="risk">
      <Card title="限额使用">
        {!s.risk ? (
          <p class="muted">加载中…</p>
        ) : s.risk.limits.length === 0 ? (
          <p class="muted">暂无限额数据</p>
        ) : (
          s.risk.limits.map((l) => <LimitBar key={l.key} l={l} />)
        )}
      </Card>
      <Card title="熔断">
        <p class={tripped ? 'kill-big tripped' : 'kill-big'}>熔断：{s.risk ? (tripped ? '已触发' : '正常') : '未知'}</p>
        <p class="muted">
          {tripped ? '所有新提案将被自动拒绝，不再产生新交易。' : '触发后，所有执行都会被拒绝，直到手动解除。'}
        </p>
        <KillSwitchButton />
      </Card>
      <Card title="风控限额">
        <LimitsForm />
      </Card>
      <Card title="全局自动审批">
        <AutoApproveForm />
      </Card>
    </div>
  );
}
