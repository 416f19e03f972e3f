import type { CandleRow } from './market';
import type {
  AutoApprove,
  ClosedTrade,
  MarketOverviewItem,
  SettingsKey,
  DecisionResponse,
  EquityPoint,
  Mode,
  PnL,
  Position,
  Proposal,
  RiskConfig,
  RiskStatus,
  TradeEvent,
} from './types';

// An answer other than 2xx. `detail` is the server's own text; a 422 also keeps its field errors by field name.
export class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly detail: string,
    readonly fieldErrors: Record<string, string> = {},
  ) {
    super(detail);
  }
}

const TOKEN_KEY = 'orvex.api_token';

// The token lives for the browser session only: never in localStorage or a cookie.
export interface TokenStore {
  get(): string | null;
  set(token: string | null): void;
}

export function sessionTokenStore(storage: Storage | undefined = globalThis.sessionStorage): TokenStore {
  return {
    get: () => storage?.getItem(TOKEN_KEY) ?? null,
    set: (token) => {
      if (!storage) return;
      if (token) storage.setItem(TOKEN_KEY, token);
      else storage.removeItem(TOKEN_KEY);
    },
  };
}

// Turns an error body into an ApiError. FastAPI-style bodies carry `detail` as text, and
// validation errors as `errors` (or a `detail` list) of {loc, msg}.
export function errorFromBody(status: number, body: unknown, fallback: string): ApiError {
  const fields: Record<string, string> = {};
  let detail = '';
  if (body && typeof body === 'object') {
    const b = body as Record<string, unknown>;
    const list = Array.isArray(b.errors) ? b.errors : Array.isArray(b.detail) ? b.detail : [];
    for (const item of list) {
      if (!item || typeof item !== 'object') continue;
      const { loc, msg } = item as { loc?: unknown; msg?: unknown };
      if (!Array.isArray(loc) || loc.length === 0) continue;
      const parts = loc.map(String);
      const field = parts[0] === 'body' || parts[0] === 'query' || parts[0] === 'path' ? parts.slice(1) : parts;
      const name = field.join('.') || parts.join('.');
      const text = String(msg ?? '');
      fields[name] = fields[name] ? `${fields[name]}；${text}` : text;
    }
    if (typeof b.detail === 'string') detail = b.detail;
  }
  if (!detail) detail = Object.values(fields).join('；') || fallback;
  return new ApiError(status, detail, fields);
}

export type FetchLike = (input: string, init?: RequestInit) => Promise<Response>;

export class ApiClient {
  // Called on every 401 so the page can ask for the token.
  onUnauthorized: (() => void) | null = null;

  constructor(
    private readonly tokens: TokenStore,
    private readonly fetchImpl: FetchLike = (i, init) => globalThis.fetch(i, init),
    private readonly base = '',
  ) {}

  async request<T>(method: string, path: string, body?: unknown): Promise<T> {
    const headers: Record<string, string> = { Accept: 'application/json' };
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const token = this.tokens.get();
    if (token) headers.Authorization = `Bearer ${token}`;
    let res: Response;
    try {
      res = await this.fetchImpl(this.base + path, {
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
      });
    } catch {
      throw new ApiError(0, '无法连接服务器');
    }
    const text = await res.text();
    let parsed: unknown = null;
    if (text) {
      try {
        parsed = JSON.parse(text);
      } catch {
        parsed = null;
      }
    }
    if (!res.ok) {
      if (res.status === 401) this.onUnauthorized?.();
      throw errorFromBody(res.status, parsed, `请求失败（HTTP ${res.status}）`);
    }
    return parsed as T;
  }

  health = () => this.request<{ ok: boolean; mode: Mode }>('GET', '/health');
  pnl = () => this.request<PnL>('GET', '/api/pnl');
  equityCurve = () => this.request<EquityPoint[]>('GET', '/api/pnl/equity_curve');
  positions = () => this.request<Position[]>('GET', '/api/positions');
  closePosition = (id: string) =>
    this.request<{ ok: boolean }>('POST', `/api/positions/${encodeURIComponent(id)}/close`);
  events = (limit = 50) => this.request<TradeEvent[]>('GET', `/api/events?limit=${limit}`);
  proposals = () => this.request<Proposal[]>('GET', '/api/proposals?status=pending');
  decide = (id: string, decision: 'approve' | 'reject', clientTs = Date.now()) =>
    this.request<DecisionResponse>('POST', `/api/proposals/${encodeURIComponent(id)}/decision`, {
      decision,
      client_ts: clientTs,
    });
  debugProposal = () => this.request<{ id: string; status: string }>('POST', '/api/debug/proposal');
  risk = () => this.request<RiskStatus>('GET', '/api/risk');
  updateRiskConfig = (update: Partial<Record<keyof RiskConfig, unknown>>) =>
    this.request<RiskConfig>('PATCH', '/api/risk/config', update);
  killSwitch = (action: 'activate' | 'deactivate') =>
    this.request<unknown>('POST', '/api/risk/kill_switch', { action });
  autoApprove = () => this.request<AutoApprove>('GET', '/api/auto_approve');
  setAutoApprove = (cfg: Partial<AutoApprove>) => this.request<AutoApprove>('POST', '/api/auto_approve', cfg);
  candles = (symbol: string, interval: '5m' | '1h', limit = 300) =>
    this.request<CandleRow[]>(
      'GET',
      `/api/market/candles?symbol=${encodeURIComponent(symbol)}&interval=${interval}&limit=${limit}`,
    );
  marketOverview = () => this.request<MarketOverviewItem[]>('GET', '/api/market/overview');
  closedTrades = (limit = 50) => this.request<ClosedTrade[]>('GET', `/api/closed-trades?limit=${limit}`);
  settingsKeys = async () => (await this.request<{ keys: SettingsKey[] }>('GET', '/api/settings/keys')).keys;
  saveKey = async (key: string, value: string) =>
    inBand(await this.request<InBand>('POST', '/api/settings/keys', { key, value }));
  deleteKey = async (key: string) =>
    inBand(await this.request<InBand>('DELETE', `/api/settings/keys/${encodeURIComponent(key)}`));
  settingsMode = () => this.request<{ mode: Mode }>('GET', '/api/settings/mode');
  setMode = async (mode: Mode) => inBand(await this.request<InBand & { mode?: Mode }>('POST', '/api/settings/mode', { mode }));
  settingsAutoApprove = () => this.request<AutoApprove>('GET', '/api/settings/auto-approve');
  setSettingsAutoApprove = (cfg: Pick<AutoApprove, 'enabled' | 'confidence' | 'max_amount'>) =>
    this.request<AutoApprove>('POST', '/api/settings/auto-approve', cfg);
}

// The settings writes answer 200 with {ok: false, error} when refused: a failure all the same.
export interface InBand {
  ok: boolean;
  error?: string;
}

export function inBand<T extends InBand>(answer: T): T {
  if (!answer || answer.ok !== true) throw new ApiError(200, answer?.error || '操作失败');
  return answer;
}
