import { useEffect, useRef, useState } from 'preact/hooks';
import {
  CandlestickSeries,
  createChart,
  createSeriesMarkers,
  LineStyle,
  type IChartApi,
  type IPriceLine,
  type ISeriesApi,
  type ISeriesMarkersPluginApi,
  type Time,
  type UTCTimestamp,
} from 'lightweight-charts';
import { Card, ConfirmDialog, errorText } from '../components';
import { useServices } from '../context';
import { fmtPrice, fmtTime } from '../format';
import { DOWN_COLOR, UP_COLOR } from '../market';
import { assistantApi } from '../assistant/api';
import {
  defaultGenerateForm,
  GENERATE_SYMBOLS,
  generateRequest,
  readArtifact,
  readArtifactList,
  readMeta,
  type ArtifactMeta,
  type ArtifactView,
  type GenerateForm,
} from '../assistant/data';
import '../assistant/assistant.css';

function ArtifactChart(props: { view: ArtifactView }) {
  const el = useRef<HTMLDivElement>(null);
  const chart = useRef<IChartApi | null>(null);
  const series = useRef<ISeriesApi<'Candlestick'> | null>(null);
  const markers = useRef<ISeriesMarkersPluginApi<Time> | null>(null);
  const lines = useRef<IPriceLine[]>([]);
  useEffect(() => {
    const c = createChart(el.current!, {
      autoSize: true,
      layout: { background: { color: 'transparent' }, textColor: '#9aa4b2', attributionLogo: false },
      grid: { vertLines: { color: '#222a35' }, horzLines: { color: '#222a35' } },
      rightPriceScale: { borderColor: '#2a3340' },
      timeScale: { borderColor: '#2a3340', timeVisible: true, secondsVisible: false },
    });
    const s = c.addSeries(CandlestickSeries, {
      upColor: UP_COLOR,
      downColor: DOWN_COLOR,
      borderVisible: false,
      wickUpColor: UP_COLOR,
      wickDownColor: DOWN_COLOR,
    });
    chart.current = c;
    series.current = s;
    markers.current = createSeriesMarkers(s, []);
    return () => {
      c.remove();
      chart.current = null;
      series.current = null;
      markers.current = null;
      lines.current = [];
    };
  }, []);
  useEffect(() => {
    const s = series.current;
    if (!s) return;
    const v = props.view;
    s.setData(v.bars.map((b) => ({ ...b, time: b.time as UTCTimestamp })));
    markers.current?.setMarkers(
      v.markers.map((m) => ({ time: m.time as UTCTimestamp, position: m.position, shape: m.shape, color: m.color, text: m.text })),
    );
    for (const l of lines.current) s.removePriceLine(l);
    lines.current = v.levels.map((l) =>
      s.createPriceLine({ price: l.price, color: l.color, title: l.title, lineStyle: LineStyle.Dashed, lineWidth: 1, axisLabelVisible: true }),
    );
    chart.current?.timeScale().fitContent();
  }, [props.view]);
  return (
    <div class="chart-wrap art-chart">
      <div class="chart" ref={el} role="img" aria-label={`${props.view.meta.title} K 线图`} />
    </div>
  );
}

function GenerateCard(props: { onCreated: (m: ArtifactMeta) => void }) {
  const { api } = useServices();
  const ai = assistantApi(api);
  const [f, setF] = useState<GenerateForm>(defaultGenerateForm());
  const [busy, setBusy] = useState(false);
  const [err, setErr] = useState('');
  const submit = async (e: Event) => {
    e.preventDefault();
    const req = generateRequest(f);
    if (!req.ok) {
      setErr(req.error);
      return;
    }
    setBusy(true);
    setErr('');
    try {
      const meta = readMeta(await ai.generateArtifact(req.body));
      if (!meta) throw new Error('服务器的回答缺少图表 id');
      props.onCreated(meta);
    } catch (x) {
      setErr(errorText(x));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Card title="生成 K 线图">
      <form class="gen-form" aria-label="生成 K 线图" onSubmit={submit}>
        <label class="field">
          <span>品种</span>
          <select value={f.symbol} onChange={(e) => setF({ ...f, symbol: e.currentTarget.value })}>
            {GENERATE_SYMBOLS.map((s) => (
              <option key={s} value={s}>
                {s}
              </option>
            ))}
          </select>
        </label>
        <label class="field">
          <span>K 线根数（5 分钟，10–1000）</span>
          <input inputMode="numeric" value={f.limit} onInput={(e) => setF({ ...f, limit: e.currentTarget.value })} />
        </label>
        <label class="field wide">
          <span>标题（可留空）</span>
          <input value={f.title} onInput={(e) => setF({ ...f, title: e.currentTarget.value })} />
        </label>
        <label class="check wide">
          <input type="checkbox" checked={f.ict} onChange={(e) => setF({ ...f, ict: e.currentTarget.checked })} />
          <span>ICT 标注（FVG 价位线、流动性扫荡标记）</span>
        </label>
        {err && (
          <p class="error wide" role="alert">
            {err}
          </p>
        )}
        <div class="form-actions">
          <button type="submit" class="primary" disabled={busy}>
            {busy ? '生成中…' : '生成'}
          </button>
          <span class="muted">读取本地 5 分钟 K 线文件，无需模型通道</span>
        </div>
      </form>
    </Card>
  );
}

type Shown = { id: string; state: 'loading' } | { id: string; state: 'error'; error: string } | { id: string; state: 'ok'; view: ArtifactView };

export function ArtifactsPage() {
  const { api } = useServices();
  const ai = assistantApi(api);
  const [list, setList] = useState<ArtifactMeta[] | null>(null);
  const [listErr, setListErr] = useState('');
  const [shown, setShown] = useState<Shown | null>(null);
  const [deleting, setDeleting] = useState<ArtifactMeta | null>(null);

  const loadList = async () => {
    try {
      setList(readArtifactList(await ai.artifacts()));
      setListErr('');
    } catch (e) {
      setListErr(errorText(e));
    }
  };
  useEffect(() => {
    void loadList();
  }, [api]);

  const open = async (id: string) => {
    setShown({ id, state: 'loading' });
    let next: Shown;
    try {
      const r = readArtifact(await ai.artifact(id));
      next = r.ok ? { id, state: 'ok', view: r.view } : { id, state: 'error', error: r.error };
    } catch (e) {
      next = { id, state: 'error', error: errorText(e) };
    }
    setShown((cur) => (cur?.id === id ? next : cur));
  };

  const meta = shown ? list?.find((m) => m.id === shown.id) ?? (shown.state === 'ok' ? shown.view.meta : null) : null;

  return (
    <div class="artifacts">
      <div class="artifacts-side">
        <Card
          title={`图表列表${list ? `（${list.length}）` : ''}`}
          extra={
            <button type="button" class="small" onClick={() => void loadList()}>
              刷新
            </button>
          }
        >
          {listErr && (
            <p class="error" role="alert">
              {listErr}
            </p>
          )}
          {list && list.length === 0 && <p class="muted">还没有图表。可在下方生成，或由 Gateway 后的 Agent 写入。</p>}
          {list && list.length > 0 && (
            <ul class="art-list" aria-label="图表列表">
              {list.map((m) => (
                <li key={m.id}>
                  <button type="button" aria-current={shown?.id === m.id} onClick={() => void open(m.id)}>
                    <span class="art-title">{m.title}</span>
                    <small>
                      {[m.symbol, m.kind === 'candlestick' ? 'K 线' : m.kind, m.createdAt ? fmtTime(m.createdAt) : '时间未知'].filter(Boolean).join(' · ')}
                    </small>
                    {m.summary && <small>{m.summary}</small>}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </Card>
        <GenerateCard
          onCreated={(m) => {
            void loadList();
            void open(m.id);
          }}
        />
      </div>
      <Card
        title={meta?.title ?? (shown ? shown.id : '图表')}
        extra={
          shown && (
            <button
              type="button"
              class="danger small"
              onClick={() => setDeleting(meta ?? { id: shown.id, title: shown.id, kind: '', symbol: '', createdAt: 0, summary: '' })}
            >
              删除
            </button>
          )
        }
      >
        {!shown && <p class="muted">在左侧选择一个图表查看。</p>}
        {shown?.state === 'loading' && <p class="muted">加载中…</p>}
        {shown?.state === 'error' && (
          <div class="notice" role="alert">
            <p>无法显示这个图表：{shown.error}</p>
          </div>
        )}
        {shown?.state === 'ok' && (
          <>
            <p class="muted art-summary">
              {[shown.view.meta.summary || `${shown.view.bars.length} 根 K 线`, shown.view.meta.createdAt ? `生成于 ${fmtTime(shown.view.meta.createdAt)}` : '']
                .filter(Boolean)
                .join(' · ')}
            </p>
            <ArtifactChart view={shown.view} />
            <div class="art-legend" aria-label="图表标注">
              {shown.view.levels.map((l, i) => (
                <span key={i}>
                  <i style={{ borderColor: l.color }} />
                  {l.title || '价位'} {fmtPrice(l.price)}
                </span>
              ))}
              {shown.view.markers.length > 0 && <span>标记 {shown.view.markers.length} 个</span>}
              {shown.view.skipped > 0 && <span class="muted">另有 {shown.view.skipped} 个标注格式不对或不在 K 线范围内，未画出</span>}
              <span class="muted">图中时间为 UTC</span>
            </div>
          </>
        )}
      </Card>
      {deleting && (
        <ConfirmDialog
          title={`删除图表「${deleting.title}」？`}
          confirmLabel="确认删除"
          danger
          onClose={() => setDeleting(null)}
          onConfirm={async () => {
            await ai.deleteArtifact(deleting.id);
            setShown((cur) => (cur?.id === deleting.id ? null : cur));
            await loadList();
          }}
        >
          <p>图表文件将被删除，无法恢复。</p>
        </ConfirmDialog>
      )}
    </div>
  );
}
