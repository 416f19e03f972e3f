// The scanner and research routes, over the shared client. Answers come back raw; data.ts reads them.
import type { ApiClient } from '../api';

const q = (params: Record<string, string | number | boolean | null | undefined>) => {
  const parts = Object.entries(params)
    .filter(([, v]) => v !== null && v !== undefined && v !== '')
    .map(([k, v]) => `${k}=${encodeURIComponent(String(v))}`);
  return parts.length ? `?${parts.join('&')}` : '';
};
const id = (s: string) => encodeURIComponent(s);

export function scannerApi(api: ApiClient) {
  const get = (path: string) => api.request<unknown>('GET', path);
  return {
    structures: (p: { activeOnly: boolean; minStrength?: number; symbol?: string; limit?: number }) =>
      get(
        `/api/ict/structures${q({ active_only: p.activeOnly, min_strength: p.minStrength || null, symbol: p.symbol, limit: p.limit ?? 200 })}`,
      ),
    chart: (structureId: string) => get(`/api/ict/chart/${id(structureId)}`),
    ictStatus: () => get('/api/ict/status'),
    scanIct: (symbol?: string) => api.request<unknown>('POST', `/api/ict/scan${q({ symbol })}`),
    optionsStatus: () => get('/api/options/status'),
    alerts: (p: { severity?: string; currency?: string; limit?: number }) =>
      get(`/api/options/alerts${q({ severity: p.severity, currency: p.currency, limit: p.limit ?? 100 })}`),
    expiries: (currency: string) => get(`/api/options/expiries${q({ currency })}`),
    scanOptions: () => api.request<unknown>('POST', '/api/options/scan'),
    research: () => get('/api/orvex/research'),
  };
}
export type ScannerApi = ReturnType<typeof scannerApi>;
