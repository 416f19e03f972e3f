import { useCallback, useEffect, useMemo, useState } from 'preact/hooks';
import { ApiError } from '../api';
import { Card, errorText } from '../components';
import { useServices } from '../context';
import { fmtTime } from '../format';
import { useVisibleRefresh } from '../hooks';
import { fmtFunding } from '../market';
import { fmtChangePct, fmtCoinPrice, signClass } from '../derivatives/data';
import { scannerApi } from '../scanner/api';
import {
  directionText,
  filterChoices,
  filterStructures,
  kindText,
  latestUpdate,
  NO_FILTER,
  sortStructures,
  stateText,
  structureChart,
  toCandles,
  toIctStatus,
  toScanResult,
  toStructures,
  type IctFilter,
  type IctSort,
  type IctStatus,
  type IctView,
  type StructureChart as ChartData,
} from '../scanner/data';
import { StructureChart } from '../scanner/StructureChart';
import { StrengthBar, StructureTable, Zone } from '../scanner/views';
import '../scanner/scanner.css';

const REFRESH_MS = 30_000;

function StatusBar(props: { status: IctStatus | null; lastScan: number | null; scanning: boolean; err: string }) {
  const { status } = props;
  const running = props.scanning || status?.running === true;
  return (
    <div class="ict-status" role="status" aria-label="扫描器状态">
      <span class={`ict-run ${running ? 'ict-run-on' : ''}`}>
        <i aria-hidden="true" />
        扫描器：{running ? '扫描中' : status?.running === false ? '空闲' : status ? '就绪' : '未知'}
      </span>
      <span>
        <span class="muted">上次扫描 </span>
        {props.lastScan ? fmtTime(props.lastScan) : '尚未扫描'}
      </span>
      <span>
        <span class="muted">结构总数 </span>
        {status ? status.total : '—'}
      </span>
      {status?.items.map((it) => (
        <span class="ict-coin" key={it.symbol}>
          <strong>{it.symbol}</strong>
          <span>{fmtCoinPrice(it.price)}</span>
          <span class={signClass(it.change24hPct)}>{fmtChangePct(it.change24hPct)}</span>
          <span class="muted" title="资金费率（每小时）">{fmtFunding(it.funding)}</span>
          <span class="badge">{it.structCount} 个结构</span>
        </span>
      ))}
      {props.err && <span class="error">{props.err}</span>}
    </div>
  );
}

function Select(props: { label: string; value: string; choices: string[]; text: (v: string) => string; onChange: (v: string) => void }) {
  return (
    <label class="ict-field">
      <span>{props.label}</span>
      <select value={props.value} onChange={(e) => props.onChange(e.currentTarget.value)} aria-label={props.label}>
        <option value="">全部</option>
        {props.choices.map((c) => (
          <option key={c} value={c}>
            {props.text(c)}
          </option>
        ))}
      </select>
    </label>
  );
}

function ChartCard(props: { s: IctView }) {
  const { api } = useServices();
  const sapi = useMemo(() => scannerApi(api), [api]);
  const { s } = props;
  const [data, setData] = useState<ChartData | null>(null);
  const [note, setNote] = useState('');
  useEffect(() => {
    let stop = false;
    setData(null);
    setNote('');
    (async () => {
      try {
        const answer = await sapi.chart(s.id);
        if (!stop) setData(structureChart(s, answer));
      } catch (e) {
        if (stop) return;
        // The structure's own zone on the market candles is better than no chart.
        try {
          const rows = await api.candles(`${s.symbol || 'BTC'}-PERP`, s.timeframe === '1h' ? '1h' : '5m', 300);
          if (stop) return;
          setData(structureChart(s, null, toCandles(rows)));
          setNote(`结构图表读取失败（${errorText(e)}），改用行情 K 线`);
        } catch {
          if (stop) return;
          setData(structureChart(s, null, []));
          setNote(`结构图表读取失败：${errorText(e)}`);
        }
      }
    })();
    return () => {
      stop = true;
    };
  }, [sapi, api, s.id]);
  const title = `${s.symbol} ${s.timeframe} ${kindText(s.kind)} ${directionText(s.direction)}`;
  return (
    <Card title={title} class="ict-chart-card">
      {note && (
        <p class="error" role="alert">
          {note}
        </p>
      )}
      <StructureChart
        data={data ?? { candles: [], zones: [], levels: [], marks: [] }}
        label={`${title} 结构图`}
        fitKey={s.id}
        empty={data === null ? '加载中…' : '暂无 K 线数据'}
      />
      <dl class="ict-detail">
        <dt>状态</dt>
        <dd>{stateText(s.state)}</dd>
        <dt>强度</dt>
        <dd>
          <StrengthBar value={s.strength} />
        </dd>
        <dt>区间</dt>
        <dd>
          <Zone s={s} />
        </dd>
        <dt>扫荡价</dt>
        <dd>{s.sweepPrice === null ? '—' : fmtCoinPrice(s.sweepPrice)}</dd>
        <dt>MSS</dt>
        <dd>{s.mssPrice === null ? '—' : fmtCoinPrice(s.mssPrice)}</dd>
        <dt>失效位</dt>
        <dd>{s.invalidLevel === null ? '—' : fmtCoinPrice(s.invalidLevel)}</dd>
        <dt>现价</dt>
        <dd>{fmtCoinPrice(s.currentPrice)}</dd>
        <dt>更新</dt>
        <dd>{fmtTime(s.updatedAt ?? s.createdAt ?? undefined) || '—'}</dd>
        {s.expiresAt !== null && (
          <>
            <dt>到期</dt>
            <dd>{fmtTime(s.expiresAt)}</dd>
          </>
        )}
      </dl>
      {s.reasons.length > 0 && (
        <ul class="ict-reasons">
          {s.reasons.map((r, i) => (
            <li key={i}>{r}</li>
          ))}
        </ul>
      )}
      <p class="muted legend">色块为结构区间（自起始 K 线起），虚线为扫荡价 / MSS / 失效位；图中时间为本地时间</p>
    </Card>
  );
}

export function IctRadarPage() {
  const { api } = useServices();
  const sapi = useMemo(() => scannerApi(api), [api]);
  const [list, setList] = useState<IctView[] | null>(null);
  const [status, setStatus] = useState<IctStatus | null>(null);
  const [statusErr, setStatusErr] = useState('');
  const [err, setErr] = useState('');
  const [activeOnly, setActiveOnly] = useState(true);
  const [filter, setFilter] = useState<IctFilter>(NO_FILTER);
  const [sort, setSort] = useState<IctSort>('strength');
  const [selectedId, setSelectedId] = useState('');
  const [scanning, setScanning] = useState(false);
  const [scanMsg, setScanMsg] = useState('');

  const load = useCallback(async () => {
    const [a, b] = await Promise.allSettled([sapi.structures({ activeOnly }), sapi.ictStatus()]);
    if (a.status === 'fulfilled') {
      setList(toStructures(a.value));
      setErr('');
    } else setErr(`读取结构失败：${errorText(a.reason)}`);
    if (b.status === 'fulfilled') {
      setStatus(toIctStatus(b.value));
      setStatusErr('');
    } else
      setStatusErr(
        b.reason instanceof ApiError && b.reason.status === 503 ? '系统初始化中，稍后自动重试' : `状态读取失败：${errorText(b.reason)}`,
      );
  }, [sapi, activeOnly]);
  useVisibleRefresh(load, REFRESH_MS);

  const scan = async () => {
    setScanning(true);
    setScanMsg('');
    try {
      const r = toScanResult(await sapi.scanIct(filter.symbol || undefined));
      setScanMsg(`扫描 ${r.scanned} 个品种，发现 ${r.found} 个结构，保存 ${r.saved} 个`);
      await load();
    } catch (e) {
      setScanMsg(`扫描失败：${errorText(e)}`);
    } finally {
      setScanning(false);
    }
  };

  const all = list ?? [];
  const shown = useMemo(() => sortStructures(filterStructures(all, filter), sort), [all, filter, sort]);
  const selected = all.find((s) => s.id === selectedId) ?? null;
  const set = (patch: Partial<IctFilter>) => setFilter((f) => ({ ...f, ...patch }));
  const lastScan = status?.lastScanAt ?? latestUpdate(all);

  return (
    <div class="ict">
      <StatusBar status={status} lastScan={lastScan} scanning={scanning} err={statusErr} />
      <div class="ict-toolbar" role="group" aria-label="结构筛选">
        <Select label="品种" value={filter.symbol} choices={filterChoices(all, 'symbol')} text={(v) => v} onChange={(v) => set({ symbol: v })} />
        <Select label="周期" value={filter.timeframe} choices={filterChoices(all, 'timeframe')} text={(v) => v} onChange={(v) => set({ timeframe: v })} />
        <Select label="类型" value={filter.kind} choices={filterChoices(all, 'kind')} text={kindText} onChange={(v) => set({ kind: v })} />
        <Select label="状态" value={filter.state} choices={filterChoices(all, 'state')} text={stateText} onChange={(v) => set({ state: v })} />
        <label class="ict-field ict-slider">
          <span>最低强度 {filter.minStrength}</span>
          <input
            type="range"
            min={0}
            max={100}
            step={5}
            value={filter.minStrength}
            aria-label="最低强度"
            onInput={(e) => set({ minStrength: Number(e.currentTarget.value) })}
          />
        </label>
        <label class="ict-field">
          <span>排序</span>
          <select value={sort} onChange={(e) => setSort(e.currentTarget.value as IctSort)} aria-label="排序">
            <option value="strength">强度优先</option>
            <option value="newest">最新优先</option>
          </select>
        </label>
        <label class="check">
          <input type="checkbox" checked={activeOnly} onChange={(e) => setActiveOnly(e.currentTarget.checked)} />
          仅活跃
        </label>
        <button type="button" class="primary" onClick={() => void scan()} disabled={scanning}>
          {scanning ? '扫描中…' : filter.symbol ? `扫描 ${filter.symbol}` : '立即扫描'}
        </button>
        {scanMsg && (
          <span class={scanMsg.startsWith('扫描失败') ? 'error' : 'muted'} role="status">
            {scanMsg}
          </span>
        )}
      </div>
      {err && (
        <p class="error" role="alert">
          {err}
        </p>
      )}
      <div class="ict-main">
        <Card title="结构列表" extra={<span class="muted">{list ? `显示 ${shown.length} / ${all.length}` : ''}</span>}>
          {list === null ? (
            <p class="muted">{err ? '暂无数据' : '加载中…'}</p>
          ) : all.length === 0 ? (
            <p class="muted">暂无结构：点击“立即扫描”在 BTC、ETH、SOL 的 5m / 15m / 1h 上寻找 FVG、扫荡与结构转换</p>
          ) : shown.length === 0 ? (
            <p class="muted">没有符合筛选条件的结构</p>
          ) : (
            <StructureTable list={shown} label="ICT 结构" selected={selectedId} onSelect={(s) => setSelectedId(s.id)} />
          )}
        </Card>
        {selected ? (
          <ChartCard s={selected} />
        ) : (
          <Card title="结构图表" class="ict-chart-card">
            <p class="muted">在列表中点击品种查看该结构的 K 线与区间</p>
          </Card>
        )}
      </div>
    </div>
  );
}
