import type {
  AutoApprove,
  EquityPoint,
  Mode,
  PnL,
  Position,
  Proposal,
  PushEnvelope,
  RiskStatus,
  SystemStatus,
  TradeEvent,
} from './types';
import type { WsState } from './ws';

export interface AppState {
  mode: Mode | null;
  status: SystemStatus | null;
  pnl: PnL | null;
  equity: EquityPoint[];
  positions: Position[];
  proposals: Proposal[]; // pending only
  events: TradeEvent[]; // oldest first
  autoApprove: AutoApprove | null;
  risk: RiskStatus | null;
  ws: WsState;
}

export const MAX_EVENTS = 100;
export const MAX_EQUITY_POINTS = 2000;

export function initialState(): AppState {
  return {
    mode: null,
    status: null,
    pnl: null,
    equity: [],
    positions: [],
    proposals: [],
    events: [],
    autoApprove: null,
    risk: null,
    ws: 'closed',
  };
}

function upsert<T extends { id: string }>(list: T[], item: T): T[] {
  const i = list.findIndex((x) => x.id === item.id);
  if (i < 0) return [...list, item];
  const next = list.slice();
  next[i] = item;
  return next;
}

// Applies one push to the state; unknown types leave it unchanged.
export function applyPush(state: AppState, env: PushEnvelope): AppState {
  const d = env.data;
  switch (env.type) {
    case 'pnl.update':
      return { ...state, pnl: d as unknown as PnL };
    case 'equity.update': {
      const p = { t: Number(d.t), equity: Number(d.equity) };
      if (!Number.isFinite(p.t) || !Number.isFinite(p.equity)) return state;
      const last = state.equity[state.equity.length - 1];
      if (last && p.t < last.t) return state;
      const base = last && last.t === p.t ? state.equity.slice(0, -1) : state.equity;
      const equity = [...base, p];
      return { ...state, equity: equity.length > MAX_EQUITY_POINTS ? equity.slice(-MAX_EQUITY_POINTS) : equity };
    }
    case 'status': {
      const mode = (d.mode as Mode | undefined) ?? state.mode;
      // A mode switch pushes only {mode}; the rest of the record stays as it was.
      if (!d.services) return { ...state, mode, status: state.status ? { ...state.status, mode: mode! } : null };
      return { ...state, mode, status: d as unknown as SystemStatus };
    }
    case 'position.update':
      return { ...state, positions: upsert(state.positions, d as unknown as Position) };
    case 'position.close':
      return { ...state, positions: state.positions.filter((p) => p.id !== d.id) };
    case 'proposal.new': {
      const p = d as unknown as Proposal;
      if (p.status && p.status !== 'pending') return state;
      return { ...state, proposals: upsert(state.proposals, p) };
    }
    case 'proposal.update':
      if (d.status === 'pending') return state;
      return { ...state, proposals: state.proposals.filter((p) => p.id !== d.id) };
    case 'event': {
      const e = { ts: env.ts, ...(d as unknown as TradeEvent) };
      const events = [...state.events, e];
      return { ...state, events: events.length > MAX_EVENTS ? events.slice(-MAX_EVENTS) : events };
    }
    case 'autoApprove.update':
      return { ...state, autoApprove: d as unknown as AutoApprove };
    default:
      return state;
  }
}

// A tiny observable holder for the state: components subscribe and re-render on change.
export class Store {
  private listeners = new Set<(s: AppState) => void>();
  constructor(public state: AppState = initialState()) {}

  get(): AppState {
    return this.state;
  }

  set(patch: Partial<AppState> | ((s: AppState) => AppState)) {
    const next = typeof patch === 'function' ? patch(this.state) : { ...this.state, ...patch };
    if (next === this.state) return;
    this.state = next;
    for (const l of this.listeners) l(next);
  }

  push(env: PushEnvelope) {
    this.set((s) => applyPush(s, env));
  }

  subscribe(fn: (s: AppState) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
}
