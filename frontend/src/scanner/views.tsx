// Pieces shared by the ICT 雷达, 期权雷达 and 研究 pages: a structure table and an options status block.
import { fmtTime } from '../format';
import { fmtCoinPrice, fmtPlain } from '../derivatives/data';
import { directionText, fmtIv, hasOptionData, isLive, kindText, stateText, type IctView, type OptionStatus } from './data';


export function StrengthBar(props: { value: number | null }) {
  const v = props.value;
  if (v === null) return <span class="muted">—</span>;
  const cls = v >= 70 ? 'ict-str-high' : v >= 50 ? 'ict-str-mid' : '';
  return (
    <span class={`ict-str ${cls}`} title={`强度 ${v.toFixed(0)} / 100`}>
      <span class="ict-str-bar" aria-hidden="true">
        <i style={{ width: `${v}%` }} />
      </span>
      {v.toFixed(0)}
    </span>
  );
}

export function Zone(props: { s: IctView }) {
  const { s } = props;
  if (s.top === null || s.bottom === null) return <>{s.sweepPrice !== null ? `扫荡 ${fmtCoinPrice(s.sweepPrice)}` : '—'}</>;
  return (
    <>
      {fmtCoinPrice(s.bottom)} – {fmtCoinPrice(s.top)}
    </>
  );
}

export function StructureRow(props: { s: IctView; selected?: boolean; onSelect?: () => void }) {
  const { s } = props;
  const dirCls = s.direction === 'bullish' ? 'up' : s.direction === 'bearish' ? 'down' : '';
  return (
    <tr class={props.selected ? 'selected' : ''} aria-selected={props.selected ? true : undefined}>
      <td>
        {props.onSelect ? (
          <button type="button" class="link" onClick={props.onSelect} title="查看图表">
            {s.symbol || '—'}
          </button>
        ) : (
          s.symbol || '—'
        )}
      </td>
      <td>{s.timeframe}</td>
      <td>{kindText(s.kind)}</td>
      <td class={dirCls}>{directionText(s.direction)}</td>
      <td>
        <span class={`ict-state ${isLive(s) ? '' : 'ict-state-ended'}`}>{stateText(s.state)}</span>
      </td>
      <td>
        <StrengthBar value={s.strength} />
      </td>
      <td class="num">
        <Zone s={s} />
      </td>
      <td title={fmtTime(s.start ?? s.createdAt ?? undefined)}>{fmtTime(s.start ?? s.createdAt ?? undefined).slice(0, 11) || '—'}</td>
    </tr>
  );
}

export function StructureTable(props: {
  list: IctView[];
  label: string;
  selected?: string;
  onSelect?: (s: IctView) => void;
}) {
  return (
    <div class="table-wrap ict-scroll">
      <table class="ict-table" aria-label={props.label}>
        <thead>
          <tr>
            <th>品种</th>
            <th>周期</th>
            <th>类型</th>
            <th>方向</th>
            <th>状态</th>
            <th>强度</th>
            <th class="num">区间</th>
            <th>起始</th>
          </tr>
        </thead>
        <tbody>
          {props.list.map((s, i) => (
            <StructureRow
              key={s.id || i}
              s={s}
              selected={!!s.id && s.id === props.selected}
              onSelect={props.onSelect ? () => props.onSelect!(s) : undefined}
            />
          ))}
        </tbody>
      </table>
    </div>
  );
}

// The options total open interest is in contracts (coins), not USD.
export const fmtOi = (v: number | null) => (v === null ? '—' : fmtPlain(v, v >= 100 ? 0 : 2));

export function OptionStatusCard(props: { s: OptionStatus; compact?: boolean }) {
  const { s } = props;
  const title = `${s.currency} 期权`;
  if (!hasOptionData(s))
    return (
      <section class="opt-status" aria-label={title}>
        <h3>{title}</h3>
        <p class="muted">暂无数据：尚未扫描</p>
      </section>
    );
  return (
    <section class="opt-status" aria-label={title}>
      <h3>
        {title}
        <span class="muted opt-when">{s.scannedAt ? `扫描于 ${fmtTime(s.scannedAt)}` : ''}</span>
      </h3>
      <dl class="grid">
        <dt>总持仓</dt>
        <dd>{fmtOi(s.totalOi)}</dd>
        <dt>看跌/看涨</dt>
        <dd>{fmtPlain(s.putCallRatio, 2)}</dd>
        <dt>IV 均值</dt>
        <dd>{fmtIv(s.ivMean)}</dd>
        <dt>IV 标准差</dt>
        <dd>{fmtIv(s.ivStd)}</dd>
        <dt>IV 最低</dt>
        <dd>{fmtIv(s.ivMin)}</dd>
        <dt>IV 最高</dt>
        <dd>{fmtIv(s.ivMax)}</dd>
        <dt>看涨 IV</dt>
        <dd>{fmtIv(s.avgCallIv)}</dd>
        <dt>看跌 IV</dt>
        <dd>{fmtIv(s.avgPutIv)}</dd>
        <dt title="看跌 IV ÷ 看涨 IV">偏度比</dt>
        <dd>{fmtPlain(s.skewRatio, 3)}</dd>
        <dt>告警</dt>
        <dd class={s.alertCount > 0 ? 'warn' : ''}>{s.alertCount}</dd>
      </dl>
      {!props.compact &&
        (s.expiries.length === 0 ? (
          <p class="muted">暂无到期日汇总</p>
        ) : (
          <div class="table-wrap">
            <table aria-label={`${s.currency} 到期日汇总`}>
              <thead>
                <tr>
                  <th>到期日</th>
                  <th class="num">持仓</th>
                  <th class="num">平均 IV</th>
                  <th class="num">行权价数</th>
                  <th class="num">标的价格</th>
                </tr>
              </thead>
              <tbody>
                {s.expiries.map((e, i) => (
                  <tr key={`${e.expiry}-${i}`}>
                    <td>{e.label || '—'}</td>
                    <td class="num">{fmtOi(e.totalOi)}</td>
                    <td class="num">{fmtIv(e.avgIv)}</td>
                    <td class="num">{e.strikeCount ?? '—'}</td>
                    <td class="num">{fmtCoinPrice(e.underlyingPrice)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        ))}
    </section>
  );
}
