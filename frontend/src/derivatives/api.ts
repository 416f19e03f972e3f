// The derivatives routes, over the shared client. Each answer is brought to its full shape here, so the page never
// meets a missing list or a text where a time belongs (fetch times are epoch seconds, 0 = never).
import type { ApiClient } from '../api';
import { asList, num, type Coverage, type Json } from './data';

export interface Snapshot {
  coins: Json[];
  count: number;
  fetched_at: number;
}

export interface Funding {
  arbitrage: Json[];
  arbitrage_fetched_at: number;
  accum_funding: Json[];
  accum_fetched_at: number;
}

export interface Liquidation {
  liquidation: Json[];
  fetched_at: number;
}

export interface OptionsCoin {
  info: Json[];
  max_pain: Json[];
}

export interface Options {
  data: Record<string, OptionsCoin>;
  fetched_at: number;
}

export interface Recorded {
  coverage: Coverage;
  rows: Json[];
}

const obj = (v: unknown): Json => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Json) : {});
const secs = (v: unknown) => num(v) ?? 0;

export function toSnapshot(a: unknown): Snapshot {
  const o = obj(a);
  const coins = asList(o.coins);
  return { coins, count: num(o.count) ?? coins.length, fetched_at: secs(o.fetched_at) };
}

export function toFunding(a: unknown): Funding {
  const o = obj(a);
  return {
    arbitrage: asList(o.arbitrage),
    arbitrage_fetched_at: secs(o.arbitrage_fetched_at),
    accum_funding: asList(o.accum_funding),
    accum_fetched_at: secs(o.accum_fetched_at),
  };
}

export function toLiquidation(a: unknown): Liquidation {
  const o = obj(a);
  return { liquidation: asList(o.liquidation), fetched_at: secs(o.fetched_at) };
}

export function toOptions(a: unknown): Options {
  const o = obj(a);
  const data: Record<string, OptionsCoin> = {};
  for (const [coin, entry] of Object.entries(obj(o.data))) {
    const e = obj(entry);
    data[coin] = { info: asList(e.info), max_pain: asList(e.max_pain) };
  }
  return { data, fetched_at: secs(o.fetched_at) };
}

export function toRecorded(a: unknown): Recorded {
  const o = obj(a);
  const c = obj(o.coverage);
  return {
    coverage: {
      rows: num(c.rows) ?? 0,
      buckets: num(c.buckets) ?? 0,
      symbols: num(c.symbols) ?? 0,
      earliest: num(c.earliest),
      latest: num(c.latest),
    },
    rows: asList(o.rows),
  };
}

export function derivativesApi(api: ApiClient) {
  return {
    snapshot: async () => toSnapshot(await api.request<unknown>('GET', '/api/coinglass/snapshot')),
    funding: async () => toFunding(await api.request<unknown>('GET', '/api/coinglass/funding')),
    liquidation: async () => toLiquidation(await api.request<unknown>('GET', '/api/coinglass/liquidation')),
    options: async () => toOptions(await api.request<unknown>('GET', '/api/coinglass/options')),
    recorded: async (symbol: string, limit = 2000) =>
      toRecorded(
        await api.request<unknown>('GET', `/api/coinglass/recorded?symbol=${encodeURIComponent(symbol)}&limit=${limit}`),
      ),
  };
}
export type DerivativesApi = ReturnType<typeof derivativesApi>;
