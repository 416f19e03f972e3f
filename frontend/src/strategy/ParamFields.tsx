import type { FormField } from './data';

// Inputs generated from a parameter schema; `errors` are shown at their field.
export function ParamFields(props: {
  fields: FormField[];
  values: Record<string, string>;
  errors: Record<string, string>;
  idPrefix: string;
  onChange: (values: Record<string, string>) => void;
}) {
  const { fields, values, errors } = props;
  if (fields.length === 0) return <p class="muted">无可调参数</p>;
  const set = (k: string, v: string) => props.onChange({ ...values, [k]: v });
  return (
    <div class="param-grid">
      {fields.map(({ key, spec }) => {
        const err = errors[key];
        const errId = `${props.idPrefix}-err-${key}`;
        const range =
          spec.min !== undefined && spec.max !== undefined
            ? `（${spec.min}–${spec.max}）`
            : spec.min !== undefined
              ? `（≥${spec.min}）`
              : spec.max !== undefined
                ? `（≤${spec.max}）`
                : '';
        const common = {
          'aria-invalid': err ? ('true' as const) : undefined,
          'aria-describedby': err ? errId : undefined,
        };
        return (
          <label class={`field ${err ? 'has-error' : ''}`} key={key}>
            <span>
              {key}
              {range}
              {spec.label && <em class="param-label"> {spec.label}</em>}
            </span>
            {spec.type === 'bool' ? (
              <select value={values[key] ?? 'false'} onChange={(e) => set(key, e.currentTarget.value)} {...common}>
                <option value="true">是</option>
                <option value="false">否</option>
              </select>
            ) : spec.type === 'enum' ? (
              <select value={values[key] ?? ''} onChange={(e) => set(key, e.currentTarget.value)} {...common}>
                {(spec.options ?? []).map((o) => (
                  <option key={o} value={o}>
                    {o}
                  </option>
                ))}
              </select>
            ) : (
              <input
                inputMode={spec.type === 'int' ? 'numeric' : spec.type === 'float' ? 'decimal' : undefined}
                value={values[key] ?? ''}
                onInput={(e) => set(key, e.currentTarget.value)}
                {...common}
              />
            )}
            {err && (
              <small class="error" id={errId}>
                {err}
              </small>
            )}
          </label>
        );
      })}
    </div>
  );
}
