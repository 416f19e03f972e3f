// The strategy, signal and backtest routes, over the shared client.
import type { ApiClient } from '../api';
import type { BacktestJob, ParamSchema } from './data';

export interface Strategy {
  id: string;
  name: string;
  strategy_type: string;
  status: 'lab' | 'active' | 'archived';
  enabled: boolean;
  auto_approve: boolean;
  auto_confidence: string;
  auto_max_amount: number;
  description: string;
  created_at: number;
  updated_at: number;
  params: Record<string, unknown>;
  steps: Record<string, unknown>[];
}

export interface Performance {
  strategy_id: string;
  trades: number;
  winrate: number;
  net_pnl: number;
}

export interface StepOption {
  block: string;
  label: string;
  role: string;
  category: string;
}

export interface BlockInfo extends StepOption {
  produces_direction: boolean;
  params_schema: ParamSchema;
}

// A strategy type a record can take, as /api/strategy/types describes it.
export interface StrategyTypeInfo {
  type: string;
  label: string;
  interval: string;
  params_schema: ParamSchema;
}

export type SignalRow = Record<string, unknown>;
export type PipelineStatusRow = Record<string, unknown>;

const id = (s: string) => encodeURIComponent(s);

export function strategyApi(api: ApiClient) {
  return {
    list: () => api.request<Strategy[]>('GET', '/api/strategies'),
    performance: () => api.request<Performance[]>('GET', '/api/strategies/performance'),
    types: () => api.request<StrategyTypeInfo[]>('GET', '/api/strategy/types'),
    steps: () => api.request<StepOption[]>('GET', '/api/pipeline/steps'),
    blocks: () => api.request<BlockInfo[]>('GET', '/api/blocks'),
    create: (body: Record<string, unknown>) => api.request<Strategy>('POST', '/api/strategies', body),
    update: (sid: string, body: Record<string, unknown>) => api.request<Strategy>('PATCH', `/api/strategies/${id(sid)}`, body),
    remove: (sid: string) => api.request<{ ok: boolean }>('DELETE', `/api/strategies/${id(sid)}`),
    approve: (sid: string) => api.request<Strategy>('POST', `/api/strategies/${id(sid)}/approve`),
    archive: (sid: string) => api.request<Strategy>('POST', `/api/strategies/${id(sid)}/archive`),
    signals: (sid: string, limit = 50) =>
      api.request<SignalRow[]>('GET', `/api/signals?strategy_id=${id(sid)}&limit=${limit}`),
    pipelineStatus: (sid: string) => api.request<PipelineStatusRow[]>('GET', `/api/pipeline/status?strategy_id=${id(sid)}`),
    startBacktest: (body: Record<string, unknown>) => api.request<BacktestJob>('POST', '/api/backtests', body),
    job: (jobId: string) => api.request<BacktestJob>('GET', `/api/backtests/jobs/${id(jobId)}`),
    cancelJob: (jobId: string) => api.request<BacktestJob>('DELETE', `/api/backtests/jobs/${id(jobId)}`),
    backtest: (runId: string) => api.request<Record<string, unknown>>('GET', `/api/backtests/${id(runId)}`),
    runs: (sid: string, limit = 20) =>
      api.request<Record<string, unknown>[]>('GET', `/api/strategies/${id(sid)}/backtests?limit=${limit}`),
  };
}
export type StrategyApi = ReturnType<typeof strategyApi>;
