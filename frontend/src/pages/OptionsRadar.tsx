import { useCallback, useEffect, useMemo, useState } from 'preact/hooks';
import { Card, errorText } from '../components';
import { useServices } from '../context';
import { fmtTime } from '../format';
import { useVisibleRefresh } from '../hooks';
import { fmtCoinPrice } from '../derivatives/data';
import { scannerApi } from '../scanner/api';
import {
  ALERT_KIND_CN,
  alertKindText,
  fmtIv,
  OPTION_CURRENCIES,
  SEVERITY_CN,
  severityText,
  sortAlerts,
  toAlerts,
  toExpiries,
  toOptionStatuses,
  type ExpiryItem,
  type OptionAlertView,
  type OptionStatus,
} from '../scanner/data';
import { fmtOi, OptionStatusCard } from '../scanner/views';
import '../scanner/scanner.css';

const REFRESH_MS = 60_000;

function AlertsTable(props: { alerts: OptionAlertView[] }) {
  return (
    <div class="table-wrap opt-scroll">
      <table aria-label="期权告警">
        <thead>
          <tr>
            <th>时间</th>
            <th>币种</th>
            <th>级别</th>
            <th>类型</th>
            <th>内容</th>
            <th class="num">行权价</th>
            <th>到期</th>
            <th class="num">IV</th>
            <th class="num">持仓</th>
            <th class="num">成交量</th>
          </tr>
        </thead>
        <tbody>
          {props.alerts.map((a, i) => (
            <tr key={a.id || i}>
              <td>{fmtTime(a.createdAt ?? undefined) || '—'}</td>
              <td>{a.currency || '—'}</td>
              <td>
                <span class={`sev sev-${a.severity}`}>{severityText(a.severity)}</span>
              </td>
              <td>{alertKindText(a.kind)}</td>
              <td class="opt-msg">
                <span>{a.title || '—'}</span>
                {a.description && <span class="cell-sub muted">{a.description}</span>}
              </td>
              <td class="num">{a.strike === null ? '—' : fmtCoinPrice(a.strike)}</td>
              <td>{a.expiry || '—'}</td>
              <td class="num">{fmtIv(a.iv)}</td>
              <td class="num">{fmtOi(a.oi)}</td>
              <td class="num">{fmtOi(a.volume)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

export function OptionsRadarPage() {
  const { api } = useServices();
  const sapi = useMemo(() => scannerApi(api), [api]);
  const [statuses, setStatuses] = useState<Record<string, OptionStatus> | null>(null);
  const [alerts, setAlerts] = useState<OptionAlertView[] | null>(null);
  const [severity, setSeverity] = useState('');
  const [currency, setCurrency] = useState('');
  const [expCur, setExpCur] = useState<string>('BTC');
  const [expiries, setExpiries] = useState<ExpiryItem[] | null>(null);
  const [expErr, setExpErr] = useState('');
  const [err, setErr] = useState('');
  const [scanning, setScanning] = useState(false);
  const [scanMsg, setScanMsg] = useState('');

  const load = useCallback(async () => {
    const [a, b] = await Promise.allSettled([sapi.optionsStatus(), sapi.alerts({ severity, currency })]);
    if (a.status === 'fulfilled') setStatuses(toOptionStatuses(a.value));
    if (b.status === 'fulfilled') setAlerts(sortAlerts(toAlerts(b.value)));
    const failed = [a, b].find((g): g is PromiseRejectedResult => g.status === 'rejected');
    setErr(failed ? `读取期权雷达失败：${errorText(failed.reason)}` : '');
  }, [sapi, severity, currency]);
  useVisibleRefresh(load, REFRESH_MS);

  useEffect(() => {
    let stop = false;
    setExpiries(null);
    setExpErr('');
    sapi
      .expiries(expCur)
      .then((v) => !stop && setExpiries(toExpiries(v)))
      .catch((e) => {
        if (stop) return;
        setExpiries([]);
        setExpErr(`到期日读取失败：${errorText(e)}`);
      });
    return () => {
      stop = true;
    };
  }, [sapi, expCur]);

  const scan = async () => {
    setScanning(true);
    setScanMsg('');
    try {
      const r = (await sapi.scanOptions()) as Record<string, unknown> | null;
      setScanMsg(`扫描完成：发现 ${Number(r?.alerts_found ?? 0)} 条告警，保存 ${Number(r?.saved ?? 0)} 条`);
      await load();
    } catch (e) {
      setScanMsg(`扫描失败：${errorText(e)}`);
    } finally {
      setScanning(false);
    }
  };

  return (
    <div class="opt">
      <div class="ict-toolbar">
        <button type="button" class="primary" onClick={() => void scan()} disabled={scanning}>
          {scanning ? '扫描中…' : '扫描期权市场'}
        </button>
        {scanMsg && (
          <span class={scanMsg.startsWith('扫描失败') ? 'error' : 'muted'} role="status">
            {scanMsg}
          </span>
        )}
        <span class="muted cg-note">数据来自 Bybit 期权公开行情；每 60 秒自动刷新（页面可见时）</span>
      </div>
      {err && (
        <p class="error" role="alert">
          {err}
        </p>
      )}
      <div class="opt-grid">
        {statuses === null ? (
          <Card title="市场状态">
            <p class="muted">{err ? '暂无数据' : '加载中…'}</p>
          </Card>
        ) : (
          Object.values(statuses).map((s) => (
            <Card title={`${s.currency} 市场状态`} key={s.currency}>
              <OptionStatusCard s={s} />
            </Card>
          ))
        )}
      </div>
      <Card
        title="异常告警"
        extra={
          <span class="cg-head">
            <label class="ict-field">
              <span>级别</span>
              <select value={severity} onChange={(e) => setSeverity(e.currentTarget.value)} aria-label="告警级别">
                <option value="">全部</option>
                {Object.entries(SEVERITY_CN).map(([k, v]) => (
                  <option key={k} value={k}>
                    {v}
                  </option>
                ))}
              </select>
            </label>
            <label class="ict-field">
              <span>币种</span>
              <select value={currency} onChange={(e) => setCurrency(e.currentTarget.value)} aria-label="告警币种">
                <option value="">全部</option>
                {OPTION_CURRENCIES.map((c) => (
                  <option key={c} value={c}>
                    {c}
                  </option>
                ))}
              </select>
            </label>
          </span>
        }
      >
        {alerts === null ? (
          <p class="muted">{err ? '暂无数据' : '加载中…'}</p>
        ) : alerts.length === 0 ? (
          <p class="muted">暂无告警</p>
        ) : (
          <AlertsTable alerts={alerts} />
        )}
        <p class="muted legend">类型：{Object.values(ALERT_KIND_CN).join(' · ')}</p>
      </Card>
      <Card
        title="可交易到期日"
        extra={
          <div class="seg" role="group" aria-label="到期日币种">
            {OPTION_CURRENCIES.map((c) => (
              <button type="button" key={c} class={expCur === c ? 'active' : ''} aria-pressed={expCur === c} onClick={() => setExpCur(c)}>
                {c}
              </button>
            ))}
          </div>
        }
      >
        {expErr && <p class="error">{expErr}</p>}
        {expiries === null ? (
          <p class="muted">加载中…</p>
        ) : expiries.length === 0 ? (
          !expErr && <p class="muted">暂无数据</p>
        ) : (
          <ul class="opt-expiries" aria-label={`${expCur} 到期日`}>
            {expiries.map((e) => (
              <li key={e.expiry} title={e.expiry}>
                {e.label}
              </li>
            ))}
          </ul>
        )}
      </Card>
    </div>
  );
}
