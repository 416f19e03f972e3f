import { Fragment } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { Card, errorText } from '../components';
import { useServices } from '../context';
import { fmtTime } from '../format';
import { assistantApi } from '../assistant/api';
import { LEVEL_CN, readBriefing, sourceText, type Briefing } from '../assistant/data';
import { renderInline } from '../assistant/render';
import '../assistant/assistant.css';

function TextList(props: { items: string[]; empty: string; label: string }) {
  if (props.items.length === 0) return <p class="muted">{props.empty}</p>;
  return (
    <ul class="brief-list" aria-label={props.label}>
      {props.items.map((t, i) => (
        <li key={i}>{renderInline(t)}</li>
      ))}
    </ul>
  );
}

function BriefingView(props: { b: Briefing }) {
  const { b } = props;
  return (
    <>
      <p class="brief-headline">{renderInline(b.headline || '（无标题）')}</p>
      <div class="brief-cols">
        <section aria-label="要点">
          <h3 class="muted">要点</h3>
          {b.keyPoints.length === 0 ? (
            <p class="muted">无</p>
          ) : (
            <ul class="brief-points">
              {b.keyPoints.map((p, i) => (
                <li key={i}>
                  <span class={`badge level-${p.level}`}>{LEVEL_CN[p.level]}</span>
                  <span>{renderInline(p.text)}</span>
                </li>
              ))}
            </ul>
          )}
        </section>
        <section aria-label="品种观点">
          <h3 class="muted">品种观点</h3>
          {b.marketView.length === 0 ? (
            <p class="muted">无</p>
          ) : (
            <div class="table-wrap">
              <table class="brief-table">
                <thead>
                  <tr>
                    <th>品种</th>
                    <th>观点</th>
                    <th>理由</th>
                  </tr>
                </thead>
                <tbody>
                  {b.marketView.map((v, i) => (
                    <tr key={i}>
                      <td>{v.symbol}</td>
                      <td class={v.stance === 'bull' ? 'up' : v.stance === 'bear' ? 'down' : ''}>{v.stanceText}</td>
                      <td>{renderInline(v.note)}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
          )}
        </section>
        <section aria-label="今日关注">
          <h3 class="muted">今日关注</h3>
          <TextList items={b.watch} empty="无" label="今日关注" />
        </section>
        <section aria-label="宏观与叙事">
          <h3 class="muted">宏观 / 链上 / 叙事</h3>
          <TextList items={b.macro} empty={b.factual ? '事实简报不含宏观信息' : '无'} label="宏观与叙事" />
        </section>
        {b.extra.length > 0 && (
          <section aria-label="其他">
            <h3 class="muted">其他</h3>
            <dl class="grid">
              {b.extra.map((x) => (
                <Fragment key={x.key}>
                  <dt>{x.key}</dt>
                  <dd>{renderInline(x.text)}</dd>
                </Fragment>
              ))}
            </dl>
          </section>
        )}
      </div>
    </>
  );
}

export function BriefingPage() {
  const { api } = useServices();
  const ai = assistantApi(api);
  const [b, setB] = useState<Briefing | null>(null);
  const [loading, setLoading] = useState(true);
  const [busy, setBusy] = useState(false);
  const [err, setErr] = useState('');
  const [refreshed, setRefreshed] = useState(false);

  useEffect(() => {
    let stop = false;
    ai.briefing()
      .then((raw) => !stop && setB(readBriefing(raw)))
      .catch((e) => !stop && setErr(errorText(e)))
      .finally(() => !stop && setLoading(false));
    return () => {
      stop = true;
    };
  }, [api]);

  const refresh = async () => {
    setBusy(true);
    setErr('');
    try {
      setB(readBriefing(await ai.refreshBriefing()));
      setRefreshed(true);
    } catch (e) {
      setErr(`刷新失败：${errorText(e)}`);
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="briefing">
      <Card
        title="今日简报"
        extra={
          <button type="button" class="primary" onClick={refresh} disabled={busy}>
            {busy ? '生成中…' : '刷新'}
          </button>
        }
      >
        {b && (
          <p class="brief-meta" aria-label="简报信息">
            <span>
              <span class="muted">生成于 </span>
              {b.generatedAt ? fmtTime(b.generatedAt) : '未知'}
            </span>
            <span>
              <span class="muted">来源 </span>
              {sourceText(b.source)}
            </span>
          </p>
        )}
        {busy && (
          <p class="busy" role="status">
            <span class="spinner" aria-hidden="true" />
            正在请求 Orvex Agent 生成简报（最长约 90 秒）…
          </p>
        )}
        {err && (
          <p class="error" role="alert">
            {err}
          </p>
        )}
        {b?.factual && (
          <div class="notice" role="note">
            <p>
              {refreshed ? '刷新没有得到模型简报' : '当前不是模型简报'}：本地 Orvex Gateway 无响应或需配置密钥（「设置」页的 Orvex
              Gateway 地址 / 密钥）。以下是根据实时行情生成的事实简报，不含新闻或推测。
            </p>
          </div>
        )}
        {loading && !b && !err && <p class="muted">加载中…</p>}
        {b && <BriefingView b={b} />}
      </Card>
    </div>
  );
}
