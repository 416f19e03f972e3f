// Number and time texts for the pages.
import type { Proposal } from './types';

export function fmtNum(v: number | null | undefined, digits = 2): string {
  if (v === null || v === undefined || !Number.isFinite(v)) return '—';
  return v.toLocaleString('en-US', { minimumFractionDigits: digits, maximumFractionDigits: digits });
}

export function fmtSigned(v: number | null | undefined, digits = 2, suffix = ''): string {
  if (v === null || v === undefined || !Number.isFinite(v)) return '—';
  return `${v > 0 ? '+' : ''}${fmtNum(v, digits)}${suffix}`;
}

export function fmtPrice(v: number | null | undefined): string {
  if (v === null || v === undefined || !Number.isFinite(v)) return '—';
  const a = Math.abs(v);
  return fmtNum(v, a >= 1000 ? 1 : a >= 1 ? 3 : 5);
}

// Signed distance from `from` to `to` in percent of `from`; null when a price is missing (0 means "none").
export function distancePct(from: number, to: number): number | null {
  if (!from || !to || !Number.isFinite(from) || !Number.isFinite(to)) return null;
  return ((to - from) / from) * 100;
}

// "1时05分", "3分20秒"; a negative or zero span is "0秒".
export function fmtDuration(ms: number): string {
  if (!Number.isFinite(ms) || ms <= 0) return '0秒';
  const s = Math.floor(ms / 1000);
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  if (d > 0) return `${d}天${h}时`;
  if (h > 0) return `${h}时${String(m).padStart(2, '0')}分`;
  if (m > 0) return `${m}分${String(sec).padStart(2, '0')}秒`;
  return `${sec}秒`;
}

export function fmtTime(ms: number | undefined): string {
  if (!ms) return '';
  const d = new Date(ms);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

export const SIDE_CN: Record<string, string> = { long: '做多', short: '做空' };
export const CONF_CN: Record<string, string> = { low: '低', medium: '中', high: '高' };
export const STANCE_CN: Record<string, string> = { support: '支持', neutral: '中性', caution: '谨慎', against: '反对' };

// Equity points (ms) to chart points (UTC seconds, strictly ascending: the last value of a second wins).
export function toChartSeries(points: { t: number; equity: number }[]): { time: number; value: number }[] {
  const out: { time: number; value: number }[] = [];
  for (const p of points) {
    const time = Math.floor(p.t / 1000);
    const last = out[out.length - 1];
    if (last && time < last.time) continue;
    if (last && last.time === time) last.value = p.equity;
    else out.push({ time, value: p.equity });
  }
  return out;
}

// The proposal carries no liquidation price: show the estimate the server will set when the position opens
// at the entry (0.5 % maintenance margin).
export function liqEstimate(p: Proposal): number | null {
  const { entry } = p.signal;
  const { leverage } = p.sizing;
  if (!entry || !leverage) return null;
  const factor = p.side === 'long' ? 1 - 1 / leverage + 0.005 : 1 + 1 / leverage - 0.005;
  return Math.round(entry * factor * 100) / 100;
}
