// The review of one closed trade: the stored report, and a request for a new one (the model may take a while).
import { useEffect, useState } from 'preact/hooks';
import { ApiError } from '../api';
import { errorText } from '../components';
import { useServices } from '../context';
import { fmtPrice, fmtSigned, fmtTime, SIDE_CN } from '../format';
import { assistantApi } from './api';
import { CLOSE_REASON_CN, newerReport, readTrade, type ReviewedTrade, type TradeReport } from './data';
import { renderMarkdown } from './render';
import './assistant.css';

// Requests outlive the panel: closing it or switching trades does not lose a review that is being written.
const inFlight = new Map<string, Promise<unknown>>();

export function ReviewPanel(props: {
  tradeId: string;
  known: TradeReport | null;
  onClose: () => void;
  // A review just written, for the list that shows which trades have one.
  onReport?: (tradeId: string, report: TradeReport) => void;
}) {
  const { api } = useServices();
  const ai = assistantApi(api);
  const [trade, setTrade] = useState<ReviewedTrade | null>(null);
  const [report, setReport] = useState<TradeReport | null>(props.known);
  const [busy, setBusy] = useState(inFlight.has(props.tradeId));
  const [err, setErr] = useState('');
  const [noChannel, setNoChannel] = useState(false);

  useEffect(() => setReport((r) => newerReport(r, props.known)), [props.known]);

  useEffect(() => {
    let stop = false;
    setTrade(null);
    setErr('');
    setNoChannel(false);
    setReport(props.known);
    ai.review(props.tradeId)
      .then((raw) => {
        if (stop) return;
        const t = readTrade(raw);
        setTrade(t);
        setReport((r) => newerReport(r, t.report));
      })
      .catch((e) => !stop && setErr(errorText(e)));
    const running = inFlight.get(props.tradeId);
    setBusy(!!running);
    if (running) void running.then((raw) => !stop && take(raw)).catch((e) => !stop && fail(e));
    return () => {
      stop = true;
    };
  }, [api, props.tradeId]);

  const take = (raw: unknown) => {
    const t = readTrade(raw);
    setTrade(t);
    if (t.report) props.onReport?.(t.id, t.report);
    setReport((r) => newerReport(r, t.report));
    setBusy(false);
  };
  const fail = (e: unknown) => {
    setBusy(false);
    setErr(errorText(e));
    // 503 means no channel gave a review (or the system is starting): the earlier review stays valid.
    setNoChannel(e instanceof ApiError && e.status === 503 && e.detail.startsWith('复盘生成失败'));
  };

  const request = async () => {
    setBusy(true);
    setErr('');
    setNoChannel(false);
    const p = ai.requestReview(props.tradeId);
    inFlight.set(props.tradeId, p);
    try {
      take(await p);
    } catch (e) {
      fail(e);
    } finally {
      inFlight.delete(props.tradeId);
    }
  };

  const t = trade;
  return (
    <section class="review" aria-label="交易复盘">
      <div class="review-head">
        <h3>复盘</h3>
        {t && (
          <span class="muted">
            {t.symbol} {SIDE_CN[t.side] ?? t.side} · 开 {fmtPrice(t.entry)} → 平 {fmtPrice(t.closePrice)} ·{' '}
            <span class={(t.realizedPnl ?? 0) > 0 ? 'up' : (t.realizedPnl ?? 0) < 0 ? 'down' : ''}>
              {fmtSigned(t.realizedPnl)} USD（{fmtSigned(t.returnPct, 2, '%')}）
            </span>{' '}
            · {CLOSE_REASON_CN[t.closeReason] ?? (t.closeReason || '—')}
          </span>
        )}
        <div class="actions">
          <button type="button" class="primary" onClick={request} disabled={busy}>
            {report ? '重新生成复盘' : '生成复盘'}
          </button>
          <button type="button" onClick={props.onClose}>
            收起
          </button>
        </div>
      </div>
      {busy && (
        <p class="busy" role="status">
          <span class="spinner" aria-hidden="true" />
          正在生成复盘（模型回答可能需要一两分钟）…
        </p>
      )}
      {err && (
        <p class="error" role="alert">
          {err}
        </p>
      )}
      {noChannel && (
        <div class="notice" role="note">
          <p>没有可用的模型通道。请确认本地 Orvex Gateway 已启动，或在「设置」页配置 Anthropic / DeepSeek 密钥。{report ? '之前的复盘仍保留。' : ''}</p>
        </div>
      )}
      {report ? (
        <div class="review-body" aria-label="复盘报告">
          <p class="muted brief-meta">生成于 {fmtTime(report.createdAt)}</p>
          {renderMarkdown(report.text)}
        </div>
      ) : (
        !busy && <p class="muted">这笔交易还没有复盘。</p>
      )}
    </section>
  );
}
