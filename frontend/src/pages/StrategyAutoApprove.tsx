import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError } from '../api';
import { errorText } from '../components';
import { CONF_CN } from '../format';
import type { Strategy, StrategyApi } from '../strategy/api';

const CONFIDENCES = ['low', 'medium', 'high'] as const;

// The per-strategy auto-approval floor and margin cap, edited in a dialog and saved with one PATCH.
// The server's field errors are shown at their fields.
export function StrategyAutoApproveDialog(props: {
  api: StrategyApi;
  s: Strategy;
  onSaved: (s: Strategy) => void;
  onClose: () => void;
}) {
  const { s } = props;
  const [confidence, setConfidence] = useState(s.auto_confidence);
  const [amount, setAmount] = useState(String(s.auto_max_amount));
  const [fieldErr, setFieldErr] = useState<Record<string, string>>({});
  const [err, setErr] = useState('');
  const [busy, setBusy] = useState(false);
  const first = useRef<HTMLSelectElement>(null);
  useEffect(() => first.current?.focus(), []);

  const save = async (e: Event) => {
    e.preventDefault();
    setErr('');
    setFieldErr({});
    const text = amount.trim();
    const max = Number(text);
    // The server takes any number; a negative cap would silently turn auto-approval off, so it is refused here.
    if (text === '' || !Number.isFinite(max) || max < 0) {
      setFieldErr({ auto_max_amount: '保证金上限应为非负数' });
      return;
    }
    setBusy(true);
    try {
      props.onSaved(await props.api.update(s.id, { auto_confidence: confidence, auto_max_amount: max }));
      props.onClose();
    } catch (x) {
      const fields = x instanceof ApiError ? x.fieldErrors : {};
      const known = ['auto_confidence', 'auto_max_amount'].filter((k) => fields[k]);
      setFieldErr(Object.fromEntries(known.map((k) => [k, fields[k]])));
      if (known.length === 0 || Object.keys(fields).length > known.length) setErr(errorText(x));
    } finally {
      setBusy(false);
    }
  };

  const invalid = (k: string) =>
    fieldErr[k] ? { 'aria-invalid': true as const, 'aria-describedby': `aa-err-${k}` } : {};
  const fieldError = (k: string) =>
    fieldErr[k] && (
      <small class="error" id={`aa-err-${k}`}>
        {fieldErr[k]}
      </small>
    );

  return (
    <div class="backdrop" onKeyDown={(e) => e.key === 'Escape' && !busy && props.onClose()}>
      <div class="dialog" role="dialog" aria-modal="true" aria-labelledby="aa-title">
        <form onSubmit={save} aria-label={`自动审批设置：${s.name}`}>
          <h2 id="aa-title">自动审批设置：{s.name}</h2>
          <div class="dialog-body auto-settings">
            <label class={`field ${fieldErr.auto_confidence ? 'has-error' : ''}`}>
              <span>最低置信度</span>
              <select
                ref={first}
                value={confidence}
                onChange={(e) => setConfidence(e.currentTarget.value)}
                {...invalid('auto_confidence')}
              >
                {CONFIDENCES.map((c) => (
                  <option key={c} value={c}>
                    {CONF_CN[c]}
                  </option>
                ))}
              </select>
              {fieldError('auto_confidence')}
            </label>
            <label class={`field ${fieldErr.auto_max_amount ? 'has-error' : ''}`}>
              <span>保证金上限（USD）</span>
              <input
                inputMode="decimal"
                value={amount}
                onInput={(e) => setAmount(e.currentTarget.value)}
                {...invalid('auto_max_amount')}
              />
              {fieldError('auto_max_amount')}
            </label>
            <p class="muted small">
              自动审批{s.auto_approve ? '已开启' : '未开启'}：置信度不低于下限、保证金不超过上限的提案无需人工批准。
            </p>
          </div>
          {err && (
            <p class="error" role="alert">
              {err}
            </p>
          )}
          <div class="dialog-actions">
            <button type="button" onClick={props.onClose} disabled={busy}>
              取消
            </button>
            <button type="submit" class="primary" disabled={busy}>
              保存
            </button>
          </div>
        </form>
      </div>
    </div>
  );
}
