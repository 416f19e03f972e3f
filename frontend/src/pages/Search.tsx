import { useEffect, useMemo, useState } from 'preact/hooks';
import { ApiError } from '../api';
import { Card, errorText } from '../components';
import { useServices } from '../context';
import { fmtDuration, fmtNum } from '../format';
import { searchApi, type SearchApi } from '../search/api';
import {
  blockGroups,
  categoryText,
  defaultForm,
  defaultSaveForm,
  DIRECTION_RULES,
  figureColumns,
  figureLabel,
  progressFraction,
  readSaveAnswer,
  readTask,
  REQUIRES_CN,
  saveRequest,
  SEARCH_FIELDS,
  searchRequest,
  TASK_STATUS_CN,
  taskFinished,
  verdictLabel,
  verdictTone,
  type BlockConfig,
  type Candidate,
  type FigureColumn,
  type Figures,
  type SaveForm,
  type Scalar,
  type SearchBlock,
  type SearchForm,
  type SearchResult,
  type TaskView,
} from '../search/data';
import { VERDICT_CN } from '../strategy/data';
import '../strategy/strategy.css';
import '../search/search.css';

// One poll a second: well inside the API's 120 requests a minute per path.
const POLL_MS = 1000;
// The task being watched and the form that started it survive leaving the page (and a reload of the tab).
const STORE_KEY = 'orvex.search';

interface Stored {
  taskId: string;
  form: SearchForm;
  selected: string[] | null;
  saved?: Record<number, string>;
}

function loadStored(): Stored | null {
  try {
    const s = JSON.parse(sessionStorage.getItem(STORE_KEY) ?? 'null');
    return s && typeof s.taskId === 'string' && s.form?.values ? s : null;
  } catch {
    return null;
  }
}

function scalarText(v: Scalar): string {
  if (typeof v === 'number') return Number.isInteger(v) ? String(v) : fmtNum(v, 3);
  if (typeof v === 'boolean') return v ? '是' : '否';
  return v;
}

function Extras(props: { items: [string, Scalar][]; label: string }) {
  if (props.items.length === 0) return null;
  return (
    <dl class="search-extras" aria-label={props.label}>
      {props.items.map(([k, v]) => (
        <div key={k}>
          <dt>{figureLabel(k)}</dt>
          <dd>{scalarText(v)}</dd>
        </div>
      ))}
    </dl>
  );
}

function BlockPicker(props: {
  blocks: SearchBlock[];
  selected: Set<string>;
  onChange: (s: Set<string>) => void;
  error?: string;
}) {
  const { blocks, selected } = props;
  const setMany = (names: string[], on: boolean) => {
    const next = new Set(selected);
    for (const n of names) on ? next.add(n) : next.delete(n);
    props.onChange(next);
  };
  return (
    <fieldset class="block-picker" aria-describedby={props.error ? 'search-err-blocks' : undefined}>
      <legend>
        可用积木（已选 {blocks.filter((b) => selected.has(b.name)).length} / {blocks.length}）
      </legend>
      <div class="picker-tools">
        <button type="button" class="small" onClick={() => setMany(blocks.map((b) => b.name), true)}>
          全选
        </button>
        <button type="button" class="small" onClick={() => setMany(blocks.map((b) => b.name), false)}>
          全不选
        </button>
        {props.error && (
          <small class="error" id="search-err-blocks">
            {props.error}
          </small>
        )}
      </div>
      <div class="picker-groups">
        {blockGroups(blocks).map((g) => {
          const names = g.blocks.map((b) => b.name);
          const all = names.every((n) => selected.has(n));
          const title = categoryText(g.category);
          return (
            <div class="picker-group" role="group" aria-label={title} key={g.category}>
              <div class="picker-head">
                <strong>{title}</strong>
                <button type="button" class="small" onClick={() => setMany(names, !all)} aria-label={`${all ? '全不选' : '全选'} ${title}`}>
                  {all ? '全不选' : '全选'}
                </button>
              </div>
              {g.blocks.map((b) => (
                <label class="check picker-item" key={b.name} title={b.name}>
                  <input type="checkbox" checked={selected.has(b.name)} onChange={(e) => setMany([b.name], e.currentTarget.checked)} />
                  <span>{b.label || b.name}</span>
                  {b.requires.length > 0 && (
                    <small class="muted">需{b.requires.map((r) => REQUIRES_CN[r] ?? r).join('、')}</small>
                  )}
                </label>
              ))}
            </div>
          );
        })}
      </div>
    </fieldset>
  );
}

function ProgressView(props: { view: TaskView; startedAt: number | null; now: number; cancelling: boolean; onCancel: () => void }) {
  const { view } = props;
  const p = view.progress;
  const running = !taskFinished(view.status);
  const frac = view.status === 'done' ? 1 : progressFraction(p);
  const pct = Math.round(frac * 100);
  const elapsed = p?.elapsedS ?? (running && props.startedAt ? (props.now - props.startedAt) / 1000 : null);
  return (
    <div class="bt-job" aria-label="搜索进度">
      <div class="limit-head">
        <span>
          状态：<strong class={`job-${view.status}`}>{TASK_STATUS_CN[view.status] ?? view.status}</strong>
          {p?.generation !== null && p?.generation !== undefined && (
            <>
              {' '}
              · 第 {p.generation}
              {p.generations ? ` / ${p.generations}` : ''} 代
            </>
          )}
        </span>
        <span class="muted">用时 {elapsed === null ? '—' : fmtDuration(elapsed * 1000)}</span>
      </div>
      {(p || running) && (
        <div
          class={`bar ${view.status === 'error' || view.status === 'cancelled' ? 'bar-danger' : ''}`}
          role="progressbar"
          aria-label="搜索进度条"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={pct}
        >
          <div style={{ width: `${pct}%` }} />
        </div>
      )}
      {p && (
        <div class="search-figures">
          <span>
            已评估 <strong>{p.evaluated === null ? '—' : fmtNum(p.evaluated, 0)}</strong> 个候选
          </span>
          <span>
            当前最佳适应度 <strong>{fmtNum(p.bestFitness, 3)}</strong>
          </span>
        </div>
      )}
      {p && <Extras items={p.extra} label="其他进度" />}
      {running && (
        <button type="button" onClick={props.onCancel} disabled={props.cancelling}>
          {props.cancelling ? '正在取消…' : '取消搜索'}
        </button>
      )}
      {view.status === 'error' && (
        <p class="error" role="alert">
          搜索失败：{view.error ?? '未知错误'}
        </p>
      )}
      {view.status === 'done' && !view.result && <p class="muted">搜索已完成，但服务器没有返回结果。</p>}
      {view.status === 'not_found' && (
        <p class="error" role="alert">
          任务不存在：可能已过期，或服务器已重启。请重新开始搜索。
        </p>
      )}
    </div>
  );
}

function blockText(b: BlockConfig, labels: Map<string, string>): { label: string; params: string } {
  const params = Object.entries(b.params)
    // Drawn parameters print with float noise ("0.15000000000000002"): four decimals are plenty.
    .map(([k, v]) => `${k}=${typeof v === 'number' ? String(Number(v.toFixed(4))) : String(v)}`)
    .join(' ');
  return { label: labels.get(b.name) ?? b.name, params };
}

function figureText(f: Figures | null, c: FigureColumn): string {
  const v = f?.[c.key];
  if (v === null || v === undefined) return '—';
  return `${fmtNum(v, c.digits)}${c.suffix}`;
}

function ResultTable(props: {
  result: SearchResult;
  labels: Map<string, string>;
  saved: Record<number, string>;
  saving: number | null;
  onSave: (rank: number) => void;
}) {
  const { result } = props;
  const cols = figureColumns(result.top);
  if (result.top.length === 0) return <p class="muted">没有得到候选策略</p>;
  return (
    <div class="table-wrap">
      <table class="search-table" aria-label="候选策略">
        <thead>
          <tr>
            <th rowSpan={2}>排名</th>
            <th rowSpan={2}>积木组合</th>
            <th rowSpan={2}>适应度</th>
            <th colSpan={cols.length} class="group">
              样本内（搜索所用）
            </th>
            <th colSpan={cols.length} class="group oos">
              样本外（搜索未见）
            </th>
            <th rowSpan={2}>结论</th>
            <th rowSpan={2}></th>
          </tr>
          <tr>
            {cols.map((c) => (
              <th key={`i-${c.key}`}>{c.label}</th>
            ))}
            {cols.map((c) => (
              <th key={`o-${c.key}`} class="oos">
                {c.label}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {result.top.map((c: Candidate) => (
            <tr key={c.rank} aria-label={`第 ${c.rank} 名`}>
              <td>#{c.rank}</td>
              <td class="search-blocks">
                {c.blocks.map((b, i) => {
                  const t = blockText(b, props.labels);
                  return (
                    <span class="block-chip" key={i} title={`${b.name} ${t.params}`}>
                      {t.label}
                      {t.params && <small>{t.params}</small>}
                    </span>
                  );
                })}
                <Extras items={c.extra} label={`第 ${c.rank} 名的其他数据`} />
              </td>
              <td>{fmtNum(c.fitness, 3)}</td>
              {cols.map((col) => (
                <td key={`i-${col.key}`}>{figureText(c.inSample, col)}</td>
              ))}
              {cols.map((col) => (
                <td key={`o-${col.key}`} class="oos">
                  {figureText(c.outOfSample, col)}
                </td>
              ))}
              <td>
                <span class={`verdict-tag tone-${verdictTone(c.verdict)}`} title={VERDICT_CN[c.verdict] ?? ''}>
                  {verdictLabel(c.verdict)}
                </span>
              </td>
              <td>
                {props.saved[c.rank] ? (
                  <a href="#/strategies" class="small">
                    已保存
                  </a>
                ) : (
                  <button
                    type="button"
                    class="small"
                    disabled={props.saving === c.rank}
                    onClick={() => props.onSave(c.rank)}
                    aria-label={`保存第 ${c.rank} 名`}
                  >
                    保存
                  </button>
                )}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function SavePanel(props: {
  api: SearchApi;
  taskId: string;
  rank: number;
  initial: SaveForm;
  onSaved: (rank: number, name: string) => void;
  onClose: () => void;
}) {
  const [f, setF] = useState<SaveForm>(props.initial);
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [msg, setMsg] = useState('');
  const [busy, setBusy] = useState(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    setMsg('');
    const { body, errors: errs } = saveRequest(props.rank, f);
    setErrors(errs);
    if (!body) return;
    setBusy(true);
    try {
      const a = readSaveAnswer(await props.api.save(props.taskId, body));
      if (a.ok) props.onSaved(props.rank, a.name || f.name.trim());
      else setMsg(a.error);
    } catch (x) {
      if (x instanceof ApiError) setErrors(x.fieldErrors);
      setMsg(errorText(x));
    } finally {
      setBusy(false);
    }
  };
  const field = (key: keyof SaveForm, label: string) => (
    <label class={`field ${errors[key] ? 'has-error' : ''}`}>
      <span>{label}</span>
      <input
        value={f[key]}
        onInput={(e) => setF({ ...f, [key]: e.currentTarget.value })}
        aria-invalid={errors[key] ? 'true' : undefined}
        aria-describedby={errors[key] ? `save-err-${key}` : undefined}
      />
      {errors[key] && (
        <small class="error" id={`save-err-${key}`}>
          {errors[key]}
        </small>
      )}
    </label>
  );
  return (
    <form class="save-panel" onSubmit={submit} aria-label={`保存第 ${props.rank} 名`} noValidate>
      <h3>保存第 {props.rank} 名为实验策略</h3>
      <div class="bt-form">
        {field('name', '名称')}
        {field('threshold', '触发阈值（加权平均分）')}
        <label class="field">
          <span>方向规则</span>
          <select value={f.direction_rule} onChange={(e) => setF({ ...f, direction_rule: e.currentTarget.value })}>
            {DIRECTION_RULES.map(([v, t]) => (
              <option key={v} value={v}>
                {t}
              </option>
            ))}
          </select>
        </label>
        {field('rr_target', '盈亏比目标')}
        {field('max_hold_bars', '最长持仓（K线数）')}
        <div class="form-actions">
          <button type="submit" class="primary" disabled={busy}>
            {busy ? '保存中…' : '保存为实验策略'}
          </button>
          <button type="button" onClick={props.onClose} disabled={busy}>
            取消
          </button>
          {msg && (
            <span class="error" role="alert">
              {msg}
            </span>
          )}
        </div>
      </div>
    </form>
  );
}

export function SearchPage() {
  const { api } = useServices();
  const sapi = useMemo(() => searchApi(api), [api]);
  const stored = useMemo(loadStored, []);
  const [blocks, setBlocks] = useState<SearchBlock[] | null>(null);
  const [blocksErr, setBlocksErr] = useState('');
  const [symbols, setSymbols] = useState<string[]>([]);
  const [form, setForm] = useState<SearchForm>(stored?.form ?? defaultForm());
  const [selected, setSelected] = useState<Set<string> | null>(stored?.selected ? new Set(stored.selected) : null);
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [msg, setMsg] = useState('');
  const [starting, setStarting] = useState(false);
  const [taskId, setTaskId] = useState<string | null>(stored?.taskId ?? null);
  // The form as it was when the watched task started: the save form starts from its target and hold limit.
  const [taskForm, setTaskForm] = useState<SearchForm>(stored?.form ?? defaultForm());
  const [startedAt, setStartedAt] = useState<number | null>(null);
  const [view, setView] = useState<TaskView | null>(null);
  const [pollErr, setPollErr] = useState('');
  const [cancelling, setCancelling] = useState(false);
  const [saveRank, setSaveRank] = useState<number | null>(null);
  const [saved, setSaved] = useState<Record<number, string>>(stored?.saved ?? {});
  const [savedNote, setSavedNote] = useState('');
  const [now, setNow] = useState(Date.now());

  useEffect(() => {
    sapi.blocks().then(
      (l) => {
        setBlocks(l);
        // Nothing chosen yet: every block.
        setSelected((cur) => cur ?? new Set(l.map((b) => b.name)));
      },
      (e) => setBlocksErr(`无法读取积木列表：${errorText(e)}`),
    );
    api.marketOverview().then(
      (ov) => setSymbols(ov.map((o) => o.symbol)),
      () => undefined,
    );
  }, [sapi]);

  // The symbol list comes from the server's configured symbols; keep the form's symbol selectable.
  const symbolOptions = useMemo(() => {
    const list = symbols.length ? [...symbols] : ['BTC-PERP'];
    if (form.symbol && !list.includes(form.symbol)) list.unshift(form.symbol);
    return list;
  }, [symbols, form.symbol]);

  useEffect(() => {
    if (!taskId) return;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const tick = async () => {
      try {
        const v = readTask(await sapi.task(taskId));
        if (stopped) return;
        setView(v);
        setPollErr('');
        if (taskFinished(v.status)) {
          setCancelling(false);
          // Expired or lost with a restart: not worth asking again on the next visit.
          if (v.status === 'not_found') sessionStorage.removeItem(STORE_KEY);
          return;
        }
      } catch (e) {
        if (stopped) return;
        setPollErr(`查询进度失败：${errorText(e)}（将继续重试）`);
      }
      timer = setTimeout(tick, POLL_MS);
    };
    timer = setTimeout(tick, 0);
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [taskId, sapi]);

  const running = view !== null && !taskFinished(view.status);
  // A clock for the elapsed time while the server's progress has none.
  useEffect(() => {
    if (!running) return;
    const h = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(h);
  }, [running]);

  const labels = useMemo(() => new Map((blocks ?? []).map((b) => [b.name, b.label || b.name])), [blocks]);

  const submit = async (e: Event) => {
    e.preventDefault();
    setMsg('');
    if (!blocks || !selected) return setMsg('积木列表尚未加载');
    const names = blocks.map((b) => b.name);
    const { body, errors: errs } = searchRequest(form, selected, names);
    setErrors(errs);
    if (!body) return;
    setStarting(true);
    try {
      const a = await sapi.start(body);
      if (!a || typeof a.task_id !== 'string') throw new Error('服务器没有返回任务编号');
      const sel = body.enabled_block_names === null ? null : names.filter((n) => selected.has(n));
      sessionStorage.setItem(STORE_KEY, JSON.stringify({ taskId: a.task_id, form, selected: sel } satisfies Stored));
      setView(readTask({ status: a.status ?? 'running' }));
      setPollErr('');
      setCancelling(false);
      setSaveRank(null);
      setSaved({});
      setSavedNote('');
      setStartedAt(Date.now());
      setNow(Date.now());
      setTaskForm(form);
      setTaskId(a.task_id);
    } catch (x) {
      if (x instanceof ApiError) setErrors(x.fieldErrors);
      setMsg(`无法开始搜索：${errorText(x)}`);
    } finally {
      setStarting(false);
    }
  };

  const cancel = async () => {
    if (!taskId) return;
    // The search stops between candidates; the poll shows when it has.
    setCancelling(true);
    try {
      const raw = await sapi.cancel(taskId);
      // A refusal (e.g. the task has just finished) comes back in-band.
      if (raw && typeof raw === 'object' && (raw as { ok?: unknown }).ok === false) {
        setCancelling(false);
        setPollErr(`取消失败：${String((raw as { error?: unknown }).error ?? '服务器拒绝取消')}`);
        return;
      }
      const a = readTask(raw);
      if (a.status !== 'unknown') setView((cur) => (cur && taskFinished(cur.status) ? cur : { ...(cur ?? a), status: a.status }));
    } catch (e) {
      setCancelling(false);
      setPollErr(`取消失败：${errorText(e)}`);
    }
  };

  const setValue = (k: string, v: string) => setForm({ ...form, values: { ...form.values, [k]: v } });
  const errEl = (k: string) =>
    errors[k] && (
      <small class="error" id={`search-err-${k}`}>
        {errors[k]}
      </small>
    );
  const inv = (k: string) => ({
    'aria-invalid': errors[k] ? ('true' as const) : undefined,
    'aria-describedby': errors[k] ? `search-err-${k}` : undefined,
  });
  const result = view?.result ?? null;

  return (
    <div class="backtests search">
      <Card title="策略搜索">
        <p class="muted small search-intro">
          遗传算法在所选积木中组合候选策略，用历史数据的前一部分（样本内）评分和进化；排名靠前的候选再在搜索从未见过的后一部分（样本外）上检验。
        </p>
        <form class="search-form" onSubmit={submit} noValidate aria-label="搜索设置">
          <div class="bt-form">
            <label class={`field ${errors.symbol ? 'has-error' : ''}`}>
              <span>品种</span>
              <select value={form.symbol} onChange={(e) => setForm({ ...form, symbol: e.currentTarget.value })} {...inv('symbol')}>
                {symbolOptions.map((s) => (
                  <option key={s} value={s}>
                    {s}
                  </option>
                ))}
              </select>
              {errEl('symbol')}
            </label>
            {SEARCH_FIELDS.map((f) => (
              <label class={`field ${errors[f.key] ? 'has-error' : ''}`} key={f.key}>
                <span>{f.label}</span>
                <input
                  inputMode={f.int ? 'numeric' : 'decimal'}
                  value={form.values[f.key] ?? ''}
                  onInput={(e) => setValue(f.key, e.currentTarget.value)}
                  {...inv(f.key)}
                />
                {errEl(f.key)}
              </label>
            ))}
            <label class={`field ${errors.random_seed ? 'has-error' : ''}`}>
              <span>随机种子（留空则每次不同）</span>
              <input inputMode="numeric" value={form.seed} onInput={(e) => setForm({ ...form, seed: e.currentTarget.value })} {...inv('random_seed')} />
              {errEl('random_seed')}
            </label>
          </div>
          {blocksErr && (
            <p class="error" role="alert">
              {blocksErr}
            </p>
          )}
          {blocks === null && !blocksErr && <p class="muted">积木列表加载中…</p>}
          {blocks && selected && (
            <BlockPicker blocks={blocks} selected={selected} onChange={setSelected} error={errors.enabled_block_names} />
          )}
          <div class="form-actions">
            <button type="submit" class="primary" disabled={running || starting || !blocks}>
              {starting ? '正在开始…' : '开始搜索'}
            </button>
            {msg && (
              <span class="error" role="alert">
                {msg}
              </span>
            )}
          </div>
        </form>
        {view && (
          <ProgressView view={view} startedAt={startedAt} now={now} cancelling={cancelling} onCancel={cancel} />
        )}
        {pollErr && (
          <p class="error" role="alert">
            {pollErr}
          </p>
        )}
      </Card>

      {result && taskId && (
        <Card title="搜索结果" class="wide">
          <div class="search-summary">
            <span>
              已试候选：<strong>{result.candidatesTried === null ? '—' : fmtNum(result.candidatesTried, 0)}</strong>
            </span>
            {result.deflatedSharpe ? (
              <span aria-label="最佳候选的折算夏普">
                最佳候选的折算夏普：
                {result.deflatedSharpe.map(([k, v], i) => (
                  <span key={k}>
                    {i > 0 ? ' · ' : ''}
                    {result.deflatedSharpe!.length > 1 || k !== 'deflated_sharpe' ? `${figureLabel(k)} ` : ''}
                    <strong>{scalarText(v)}</strong>
                  </span>
                ))}
              </span>
            ) : (
              <span class="muted">无折算夏普</span>
            )}
          </div>
          <Extras items={result.extra} label="其他结果" />
          <p class="honesty" role="note">
            只有<strong>样本外</strong>各列是诚实的估计：样本内数字正是搜索所优化的，试的候选越多，它越会偏高。折算夏普已按试过的候选数校正。
          </p>
          <ResultTable
            result={result}
            labels={labels}
            saved={saved}
            saving={saveRank}
            onSave={setSaveRank}
          />
          {saveRank !== null && (
            <SavePanel
              key={saveRank}
              api={sapi}
              taskId={taskId}
              rank={saveRank}
              initial={defaultSaveForm(saveRank, taskForm)}
              onClose={() => setSaveRank(null)}
              onSaved={(rank, name) => {
                const next = { ...saved, [rank]: name };
                setSaved(next);
                const s = loadStored();
                if (s && s.taskId === taskId) sessionStorage.setItem(STORE_KEY, JSON.stringify({ ...s, saved: next } satisfies Stored));
                setSaveRank(null);
                setSavedNote(name);
              }}
            />
          )}
          {savedNote && (
            <p class="ok" role="status">
              已保存为实验策略「{savedNote}」。可在 <a href="#/strategies">策略</a> 页面查看、回测和批准。
            </p>
          )}
        </Card>
      )}
    </div>
  );
}
