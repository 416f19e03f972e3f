import { useEffect, useState } from 'preact/hooks';
import { Card, ConfirmDialog, errorText } from '../components';
import { useAppState, useServices } from '../context';
import { CONF_CN } from '../format';
import type { Confidence, Mode, SettingsKey } from '../types';

const SOURCE_CN: Record<string, string> = { db: '已保存', env: '来自环境', none: '未设置' };

function KeyRow(props: { k: SettingsKey; onChanged: () => Promise<void> }) {
  const { api } = useServices();
  const { k } = props;
  const [value, setValue] = useState('');
  const [msg, setMsg] = useState<{ ok: boolean; text: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const save = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setMsg(null);
    try {
      await api.saveKey(k.key, value.trim());
      setValue('');
      await props.onChanged();
      setMsg({ ok: true, text: '已保存' });
    } catch (x) {
      setMsg({ ok: false, text: errorText(x) });
    } finally {
      setBusy(false);
    }
  };
  const inputId = `key-${k.key}`;
  return (
    <form class="key-row" onSubmit={save} aria-label={k.label}>
      <div class="key-info">
        <label for={inputId} class="key-label">
          {k.label}
        </label>
        <span class="muted key-name">
          {k.key} · {k.status}
        </span>
      </div>
      <div class="key-current">
        <span class={k.has_value ? 'key-masked' : 'muted'}>{k.has_value ? k.masked : '未设置'}</span>
        {k.has_value && <span class="badge">{SOURCE_CN[k.source] ?? k.source}</span>}
      </div>
      <input
        id={inputId}
        type="password"
        autoComplete="off"
        placeholder={k.has_value ? '输入新值以替换' : '输入值'}
        value={value}
        onInput={(e) => setValue(e.currentTarget.value)}
      />
      <div class="key-actions">
        <button type="submit" class="primary" disabled={busy || !value.trim()} aria-label={`保存 ${k.label}`}>
          保存
        </button>
        <button
          type="button"
          class="danger"
          disabled={busy || !k.has_value}
          aria-label={`删除 ${k.label}`}
          onClick={() => setConfirmDelete(true)}
        >
          删除
        </button>
      </div>
      {msg && (
        <p class={`key-msg ${msg.ok ? 'ok' : 'error'}`} role={msg.ok ? 'status' : 'alert'}>
          {msg.text}
        </p>
      )}
      {confirmDelete && (
        <ConfirmDialog
          title={`删除 ${k.label}？`}
          confirmLabel="确认删除"
          danger
          onClose={() => setConfirmDelete(false)}
          onConfirm={async () => {
            await api.deleteKey(k.key);
            await props.onChanged();
            setMsg({ ok: true, text: '已删除' });
          }}
        >
          <p>
            {k.key} 将从数据库和运行环境中移除，直到再次保存或下次启动时从环境文件读入。
            {k.status === 'signing' && ' 没有它将无法签名下单。'}
          </p>
        </ConfirmDialog>
      )}
    </form>
  );
}

function KeysCard() {
  const { api } = useServices();
  const [keys, setKeys] = useState<SettingsKey[] | null>(null);
  const [err, setErr] = useState('');
  const load = async () => {
    try {
      setKeys(await api.settingsKeys());
      setErr('');
    } catch (x) {
      setErr(errorText(x));
    }
  };
  useEffect(() => void load(), [api]);
  return (
    <Card title="API 密钥" class="keys-card">
      <p class="muted">已保存的值只显示掩码；敏感密钥加密保存。</p>
      {err && (
        <p class="error" role="alert">
          {err}
        </p>
      )}
      {!keys && !err && <p class="muted">加载中…</p>}
      {keys?.map((k) => <KeyRow key={k.key} k={k} onChanged={load} />)}
    </Card>
  );
}

function ModeCard() {
  const { api, store } = useServices();
  const s = useAppState();
  const [target, setTarget] = useState<Mode | null>(null);
  useEffect(() => {
    api
      .settingsMode()
      .then((m) => store.set({ mode: m.mode }))
      .catch(() => undefined);
  }, [api]);
  const live = s.mode === 'live';
  const switchTo = async (mode: Mode) => {
    await api.setMode(mode);
    store.set({ mode });
  };
  return (
    <Card title="运行模式">
      <p class={`mode-now ${live ? 'mode-now-live' : ''}`}>当前：{s.mode === null ? '未知' : live ? '实盘' : '模拟'}</p>
      <p class="muted">
        {live ? '实盘模式：批准的提案以真实订单在交易所成交，使用真实资金。' : '模拟模式：提案按市场价模拟成交，不向交易所下单。'}
      </p>
      <div class="seg" role="group" aria-label="运行模式">
        <button type="button" aria-pressed={!live} class={!live ? 'active' : ''} disabled={s.mode === 'dryrun'} onClick={() => setTarget('dryrun')}>
          切换到模拟
        </button>
        <button type="button" aria-pressed={live} class={live ? 'active danger' : 'danger'} disabled={live} onClick={() => setTarget('live')}>
          切换到实盘
        </button>
      </div>
      {target && (
        <ConfirmDialog
          title={target === 'live' ? '切换到实盘？' : '切换到模拟？'}
          confirmLabel={target === 'live' ? '确认切换到实盘' : '确认切换到模拟'}
          danger={target === 'live'}
          onClose={() => setTarget(null)}
          onConfirm={() => switchTo(target)}
        >
          {target === 'live' ? (
            <ul class="change-list">
              <li>此后批准（含自动审批）的提案将以<strong>真实订单</strong>发送到交易所。</li>
              <li>使用账户中的<strong>真实资金</strong>，盈亏与手续费均为真实发生。</li>
              <li>实盘下单需要已配置的签名密钥（API 钱包地址与私钥）。</li>
            </ul>
          ) : (
            <p>此后批准的提案只做模拟成交，不再向交易所下单。</p>
          )}
        </ConfirmDialog>
      )}
    </Card>
  );
}

function AutoApproveCard() {
  const { api, store } = useServices();
  const s = useAppState();
  const [enabled, setEnabled] = useState(false);
  const [confidence, setConfidence] = useState<Confidence>('high');
  const [amount, setAmount] = useState('');
  const [msg, setMsg] = useState<{ ok: boolean; text: string } | null>(null);
  const a = s.autoApprove;
  useEffect(() => {
    api
      .settingsAutoApprove()
      .then((cfg) => store.set({ autoApprove: cfg }))
      .catch(() => undefined);
  }, [api]);
  useEffect(() => {
    if (!a) return;
    setEnabled(a.enabled);
    setConfidence(a.confidence);
    setAmount(String(a.max_amount));
  }, [a?.enabled, a?.confidence, a?.max_amount]);
  if (!a) return <Card title="全局自动审批"><p class="muted">加载中…</p></Card>;
  const save = async (e: Event) => {
    e.preventDefault();
    setMsg(null);
    const max = Number(amount.trim());
    if (amount.trim() === '' || !Number.isFinite(max) || max < 0) {
      setMsg({ ok: false, text: '单笔保证金上限应为非负数' });
      return;
    }
    try {
      store.set({ autoApprove: await api.setSettingsAutoApprove({ enabled, confidence, max_amount: max }) });
      setMsg({ ok: true, text: '已保存' });
    } catch (x) {
      setMsg({ ok: false, text: errorText(x) });
    }
  };
  return (
    <Card title="全局自动审批">
      <form class="auto-settings" onSubmit={save}>
        <label class="check">
          <input type="checkbox" checked={enabled} onChange={(e) => setEnabled(e.currentTarget.checked)} />
          启用全局自动审批
        </label>
        <label class="field">
          <span>最低置信度</span>
          <select value={confidence} onChange={(e) => setConfidence(e.currentTarget.value as Confidence)}>
            {(['low', 'medium', 'high'] as const).map((c) => (
              <option key={c} value={c}>
                {CONF_CN[c]}
              </option>
            ))}
          </select>
        </label>
        <label class="field">
          <span>单笔保证金上限（USD）</span>
          <input inputMode="decimal" value={amount} onInput={(e) => setAmount(e.currentTarget.value)} />
        </label>
        <div class="form-actions">
          <button type="submit" class="primary">
            保存自动审批
          </button>
          {msg && (
            <span class={msg.ok ? 'ok' : 'error'} role={msg.ok ? 'status' : 'alert'}>
              {msg.text}
            </span>
          )}
        </div>
        <p class="muted">开启后，满足置信度且保证金不超过上限的提案无需人工批准即被执行{s.mode === 'live' ? '（实盘：真实下单）' : ''}。</p>
      </form>
    </Card>
  );
}

export function SettingsPage() {
  return (
    <div class="settings">
      <KeysCard />
      <div class="settings-side">
        <ModeCard />
        <AutoApproveCard />
      </div>
    </div>
  );
}
