import { useEffect, useMemo, useState } from 'preact/hooks';
import { ApiError } from '../api';
import { errorText } from '../components';
import type { BlockInfo, StepOption, Strategy, StrategyApi } from './api';
import {
  fieldsFromSchema,
  initialValues,
  moveStep,
  newStep,
  paramsFromForm,
  ROLES,
  schemaFromDefaults,
  type ParamSchema,
} from './data';
import { ParamFields } from './ParamFields';

// The strategy types the engine builds. The server describes only the momentum-breakout defaults and the
// pipeline blocks; the other types take their parameters as JSON.
export const STRATEGY_TYPES: [string, string][] = [
  ['momentum_breakout', '动量突破'],
  ['pipeline', '流水线'],
  ['scalp_sweep', '剥头皮扫单'],
  ['liquidity_sweep', '流动性扫单'],
  ['ema_trend', 'EMA 趋势'],
  ['fvg', 'FVG 反转'],
  ['fvg_mss', 'FVG + MSS'],
  ['btc_sweep_oneshot', 'BTC 扫单（单次）'],
];

interface StepDraft {
  block: string;
  role: string;
  label: string;
  texts: Record<string, string>;
  extra: Record<string, unknown>; // keys of a stored step this form does not edit, kept as they are
}

function stepDraft(step: Record<string, unknown>, blocks: Map<string, BlockInfo>): StepDraft {
  const { block, role, label, params, ...extra } = step;
  const fields = fieldsFromSchema(blocks.get(String(block))?.params_schema);
  return {
    block: String(block ?? ''),
    role: String(role ?? 'trigger'),
    label: String(label ?? ''),
    texts: initialValues(fields, (params as Record<string, unknown>) ?? {}),
    extra,
  };
}

export function StrategyEditor(props: {
  api: StrategyApi;
  initial: Strategy | null;
  defaults: Record<string, unknown>;
  palette: StepOption[];
  blocks: BlockInfo[];
  onSaved: (s: Strategy) => void;
  onCancel: () => void;
}) {
  const { initial } = props;
  const blockMap = useMemo(() => new Map(props.blocks.map((b) => [b.block, b])), [props.blocks]);
  const [name, setName] = useState(initial?.name ?? '');
  const [type, setType] = useState(initial?.strategy_type ?? 'momentum_breakout');
  const [description, setDescription] = useState(initial?.description ?? '');
  const [status, setStatus] = useState<'lab' | 'active'>('lab');
  // Momentum breakout: a form from its defaults; other types: JSON.
  const schema: ParamSchema | null = type === 'momentum_breakout' ? schemaFromDefaults(props.defaults) : null;
  const fields = useMemo(() => fieldsFromSchema(schema), [type, props.defaults]);
  const [texts, setTexts] = useState<Record<string, string>>(() => initialValues(fields, initial?.params ?? {}));
  const [json, setJson] = useState(() => JSON.stringify(initial?.params ?? {}, null, 2));
  const [steps, setSteps] = useState<StepDraft[]>(() => (initial?.steps ?? []).map((s) => stepDraft(s, blockMap)));
  const [pick, setPick] = useState('');
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [msg, setMsg] = useState('');
  const [busy, setBusy] = useState(false);
  useEffect(() => setTexts(initialValues(fields, initial?.strategy_type === type ? initial.params : {})), [fields]);

  const addStep = () => {
    const opt = props.palette.find((o) => o.block === pick);
    if (!opt) return;
    const s = newStep(opt.block, opt.role, opt.label, blockMap.get(opt.block)?.params_schema);
    setSteps([...steps, stepDraft(s, blockMap)]);
  };

  const submit = async (e: Event) => {
    e.preventDefault();
    setMsg('');
    const errs: Record<string, string> = {};
    if (!name.trim()) errs.name = '请填写名称';
    let params: Record<string, unknown> = {};
    if (schema) {
      const r = paramsFromForm(fields, texts);
      params = r.params;
      for (const [k, v] of Object.entries(r.errors)) errs[`params.${k}`] = v;
    } else {
      try {
        const p = JSON.parse(json.trim() || '{}');
        if (!p || typeof p !== 'object' || Array.isArray(p)) throw new Error();
        params = p;
      } catch {
        errs.params = '参数应为 JSON 对象';
      }
    }
    const stepBodies: Record<string, unknown>[] = [];
    if (type === 'pipeline') {
      if (steps.length === 0) errs.steps = '至少添加一个步骤';
      steps.forEach((s, i) => {
        const r = paramsFromForm(fieldsFromSchema(blockMap.get(s.block)?.params_schema), s.texts);
        for (const [k, v] of Object.entries(r.errors)) errs[`steps.${i}.params.${k}`] = v;
        stepBodies.push({ ...s.extra, block: s.block, role: s.role, label: s.label, params: r.params });
      });
    }
    setErrors(errs);
    if (Object.keys(errs).length) {
      setMsg('请修正标出的字段');
      return;
    }
    const body: Record<string, unknown> = { name: name.trim(), strategy_type: type, description, params };
    if (type === 'pipeline' || (initial && initial.steps.length)) body.steps = stepBodies;
    if (!initial) body.status = status;
    setBusy(true);
    try {
      const saved = initial ? await props.api.update(initial.id, body) : await props.api.create(body);
      props.onSaved(saved);
    } catch (x) {
      if (x instanceof ApiError) setErrors(x.fieldErrors);
      setMsg(errorText(x));
    } finally {
      setBusy(false);
    }
  };

  const fieldError = (k: string) =>
    errors[k] && (
      <small class="error" id={`se-err-${k}`}>
        {errors[k]}
      </small>
    );
  const paramErrors = Object.fromEntries(
    Object.entries(errors)
      .filter(([k]) => k.startsWith('params.'))
      .map(([k, v]) => [k.slice(7), v]),
  );
  const otherStepErrors = Object.entries(errors).filter(([k]) => k.startsWith('steps') && !/^steps\.\d+\.params\./.test(k));

  return (
    <form class="strategy-editor" onSubmit={submit} noValidate aria-label={initial ? `编辑策略 ${initial.name}` : '新建策略'}>
      <div class="param-grid">
        <label class={`field ${errors.name ? 'has-error' : ''}`}>
          <span>名称</span>
          <input
            value={name}
            onInput={(e) => {
              setName(e.currentTarget.value);
              // A refusal about the old name no longer applies.
              setMsg('');
              setErrors(({ name: _, ...rest }) => rest);
            }}
            aria-invalid={errors.name ? 'true' : undefined}
            aria-describedby={errors.name ? 'se-err-name' : undefined}
          />
          {fieldError('name')}
        </label>
        <label class={`field ${errors.strategy_type ? 'has-error' : ''}`}>
          <span>类型</span>
          <select value={type} onChange={(e) => setType(e.currentTarget.value)}>
            {STRATEGY_TYPES.map(([t, label]) => (
              <option key={t} value={t}>
                {label}（{t}）
              </option>
            ))}
            {!STRATEGY_TYPES.some(([t]) => t === type) && <option value={type}>{type}</option>}
          </select>
          {fieldError('strategy_type')}
        </label>
        {!initial && (
          <label class={`field ${errors.status ? 'has-error' : ''}`}>
            <span>初始状态</span>
            <select value={status} onChange={(e) => setStatus(e.currentTarget.value as 'lab' | 'active')}>
              <option value="lab">实验</option>
              <option value="active">运行</option>
            </select>
            {fieldError('status')}
          </label>
        )}
        <label class={`field wide ${errors.description ? 'has-error' : ''}`}>
          <span>说明</span>
          <input value={description} onInput={(e) => setDescription(e.currentTarget.value)} />
          {fieldError('description')}
        </label>
      </div>

      <fieldset>
        <legend>参数</legend>
        {schema ? (
          <ParamFields fields={fields} values={texts} errors={paramErrors} idPrefix="sp" onChange={setTexts} />
        ) : (
          <label class={`field ${errors.params ? 'has-error' : ''}`}>
            <span>{type === 'pipeline' ? '流水线选项（JSON，如 direction、rr_target、cooldown_bars）' : '参数（JSON）'}</span>
            <textarea
              rows={4}
              value={json}
              onInput={(e) => setJson(e.currentTarget.value)}
              aria-invalid={errors.params ? 'true' : undefined}
              aria-describedby={errors.params ? 'se-err-params' : undefined}
            />
            {fieldError('params')}
          </label>
        )}
        {schema && errors.params && <p class="error">{errors.params}</p>}
      </fieldset>

      {type === 'pipeline' && (
        <fieldset class="pipeline-builder">
          <legend>流水线步骤</legend>
          <ol class="steps">
            {steps.map((s, i) => {
              const info = blockMap.get(s.block);
              const stepErrors = Object.fromEntries(
                Object.entries(errors)
                  .filter(([k]) => k.startsWith(`steps.${i}.params.`))
                  .map(([k, v]) => [k.slice(`steps.${i}.params.`.length), v]),
              );
              const update = (patch: Partial<StepDraft>) => setSteps(steps.map((x, j) => (j === i ? { ...x, ...patch } : x)));
              return (
                <li key={i} class="step" aria-label={`步骤 ${i + 1}：${s.label || s.block}`}>
                  <div class="step-head">
                    <strong>
                      {i + 1}. {s.label || s.block}
                    </strong>
                    <span class="muted">{s.block}</span>
                    <label class="inline">
                      <span>角色</span>
                      <select value={s.role} onChange={(e) => update({ role: e.currentTarget.value })}>
                        {ROLES.map(([r, cn]) => (
                          <option key={r} value={r}>
                            {cn}（{r}）
                          </option>
                        ))}
                      </select>
                    </label>
                    <span class="step-tools">
                      <button type="button" aria-label={`上移步骤 ${i + 1}`} onClick={() => setSteps(moveStep(steps, i, -1))} disabled={i === 0}>
                        ↑
                      </button>
                      <button
                        type="button"
                        aria-label={`下移步骤 ${i + 1}`}
                        onClick={() => setSteps(moveStep(steps, i, 1))}
                        disabled={i === steps.length - 1}
                      >
                        ↓
                      </button>
                      <button type="button" aria-label={`移除步骤 ${i + 1}`} onClick={() => setSteps(steps.filter((_, j) => j !== i))}>
                        ✕
                      </button>
                    </span>
                  </div>
                  {info ? (
                    <ParamFields
                      fields={fieldsFromSchema(info.params_schema)}
                      values={s.texts}
                      errors={stepErrors}
                      idPrefix={`step${i}`}
                      onChange={(texts) => update({ texts })}
                    />
                  ) : (
                    <p class="muted">该模块没有参数说明</p>
                  )}
                </li>
              );
            })}
          </ol>
          <div class="step-add">
            <label class="inline">
              <span>步骤模块</span>
              <select value={pick} onChange={(e) => setPick(e.currentTarget.value)}>
                <option value="">选择模块…</option>
                {props.palette.map((o) => (
                  <option key={o.block} value={o.block}>
                    {o.label}（{ROLES.find(([r]) => r === o.role)?.[1] ?? o.role}）
                  </option>
                ))}
              </select>
            </label>
            <button type="button" onClick={addStep} disabled={!pick}>
              添加步骤
            </button>
          </div>
          {otherStepErrors.map(([k, v]) => (
            <p class="error" key={k}>
              {k === 'steps' ? v : `${k}：${v}`}
            </p>
          ))}
        </fieldset>
      )}

      <div class="form-actions">
        <button type="submit" class="primary" disabled={busy}>
          {initial ? '保存修改' : '创建策略'}
        </button>
        <button type="button" onClick={props.onCancel} disabled={busy}>
          取消
        </button>
        {msg && (
          <span class="error" role="alert">
            {msg}
          </span>
        )}
      </div>
    </form>
  );
}
