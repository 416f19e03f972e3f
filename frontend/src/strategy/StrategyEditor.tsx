import { useMemo, useState } from 'preact/hooks';
import { ApiError } from '../api';
import { errorText } from '../components';
import type { BlockInfo, StepOption, Strategy, StrategyApi, StrategyTypeInfo } from './api';
import {
  fieldsFromSchema,
  initialValues,
  moveStep,
  newStep,
  paramsFromForm,
  otherParams,
  ROLES,
} from './data';
import { ParamFields } from './ParamFields';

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
  types: StrategyTypeInfo[];
  palette: StepOption[];
  blocks: BlockInfo[];
  onSaved: (s: Strategy) => void;
  onCancel: () => void;
}) {
  const { initial } = props;
  const blockMap = useMemo(() => new Map(props.blocks.map((b) => [b.block, b])), [props.blocks]);
  const [name, setName] = useState(initial?.name ?? '');
  const [type, setType] = useState(initial?.strategy_type ?? props.types[0]?.type ?? 'momentum_breakout');
  const [description, setDescription] = useState(initial?.description ?? '');
  const [status, setStatus] = useState<'lab' | 'active'>('lab');
  // The form of the type from its schema; stored keys outside the schema stay editable as JSON.
  const info = props.types.find((t) => t.type === type);
  const fields = useMemo(() => fieldsFromSchema(info?.params_schema), [info]);
  const ownParams = (t: string) => (initial?.strategy_type === t ? initial.params : {});
  const jsonOf = (p: Record<string, unknown>) => (Object.keys(p).length ? JSON.stringify(p, null, 2) : '');
  const [texts, setTexts] = useState<Record<string, string>>(() => initialValues(fields, ownParams(type)));
  const [json, setJson] = useState(() => jsonOf(otherParams(fields, ownParams(type))));
  const [steps, setSteps] = useState<StepDraft[]>(() => (initial?.steps ?? []).map((s) => stepDraft(s, blockMap)));
  const [pick, setPick] = useState('');
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [msg, setMsg] = useState('');
  const [busy, setBusy] = useState(false);
  const chooseType = (t: string) => {
    const f = fieldsFromSchema(props.types.find((x) => x.type === t)?.params_schema);
    setType(t);
    setTexts(initialValues(f, ownParams(t)));
    setJson(jsonOf(otherParams(f, ownParams(t))));
    setErrors({});
  };

  // An edited field's old error no longer applies.
  const editParams = (next: Record<string, string>) => {
    const changed = (k: string) => k.startsWith('params.') && next[k.slice(7)] !== texts[k.slice(7)];
    setErrors((errs) => Object.fromEntries(Object.entries(errs).filter(([k]) => !changed(k))));
    setTexts(next);
    setMsg('');
  };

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
    try {
      const p = JSON.parse(json.trim() || '{}');
      if (!p || typeof p !== 'object' || Array.isArray(p)) throw new Error();
      params = p;
    } catch {
      errs.params = '其他参数应为 JSON 对象';
    }
    const r = paramsFromForm(fields, texts);
    // The form's values win over a key repeated in the JSON box.
    params = { ...params, ...r.params };
    for (const [k, v] of Object.entries(r.errors)) errs[`params.${k}`] = v;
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
          <select value={type} onChange={(e) => chooseType(e.currentTarget.value)}>
            {props.types.map((t) => (
              <option key={t.type} value={t.type}>
                {t.label}（{t.type}）
              </option>
            ))}
            {!info && <option value={type}>{type}</option>}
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
        <legend>
          {type === 'pipeline' ? '流水线选项' : '参数'}
          {info && `（${info.interval} K线）`}
        </legend>
        {info ? (
          <ParamFields fields={fields} values={texts} errors={paramErrors} idPrefix="sp" onChange={editParams} />
        ) : (
          <p class="muted">服务器未描述此类型的参数，请在下方以 JSON 填写。</p>
        )}
        <label class={`field wide ${errors.params ? 'has-error' : ''}`}>
          <span>其他参数（JSON）</span>
          <textarea
              rows={3}
              placeholder="{}"
              value={json}
              onInput={(e) => setJson(e.currentTarget.value)}
              aria-invalid={errors.params ? 'true' : undefined}
              aria-describedby={errors.params ? 'se-err-params' : undefined}
            />
            {fieldError('params')}
        </label>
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
