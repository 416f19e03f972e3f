// JSON shapes the server answers and pushes.

export type Side = 'long' | 'short';
export type Mode = 'dryrun' | 'live';
export type Confidence = 'low' | 'medium' | 'high';

export interface ServiceHealth {
  status: 'ok' | 'degraded' | 'down';
  last_beat_ms: number;
  detail?: string | null;
}

export interface SystemStatus {
  ts: number;
  mode: Mode;
  pending_proposals: number;
  coinglass_available?: boolean;
  services: Record<string, ServiceHealth>;
}

export interface PnLToday {
  gross_pnl_usd: number;
  fees_usd: number;
  funding_usd: number;
  net_pnl_usd: number;
  net_pnl_pct: number;
}

export interface PnL {
  as_of: number;
  equity_usd: number;
  start_equity_usd: number;
  today: PnLToday;
  max_drawdown_pct: number;
}

export interface EquityPoint {
  t: number;
  equity: number;
}

export interface Position {
  id: string;
  symbol: string;
  side: Side;
  opened_at: number;
  entry: number;
  mark: number;
  size_contracts: number;
  margin_usd: number;
  leverage: number;
  notional_usd: number;
  liq_price: number;
  unrealized_pnl_usd: number;
  unrealized_pnl_pct: number;
  funding_paid_usd: number;
  fees_paid_usd: number;
  stop_loss: number;
  take_profit: number;
  max_hold_until: number;
  auto_approved?: boolean;
}

export interface ResearchNote {
  stance: 'support' | 'neutral' | 'caution' | 'against';
  confidence: Confidence;
  rationale: string;
  key_risks: string[];
  model: string;
}

export interface Proposal {
  id: string;
  created_at: number;
  expires_at: number;
  status: 'pending' | 'approved' | 'rejected' | 'expired' | 'executed';
  symbol: string;
  side: Side;
  source: { strategy: string; orvex?: boolean };
  signal: {
    entry: number;
    stop_loss: number;
    take_profit: number;
    rr: number;
    confidence: Confidence;
    strategy_confidence?: Confidence | null;
  };
  sizing: { margin_usd: number; leverage: number; notional_usd: number };
  est_cost: {
    entry_fee_usd: number;
    exit_fee_usd: number;
    round_trip_fee_usd: number;
    fee_pct_of_margin: number;
    est_funding_usd: number;
    breakeven_move_pct: number;
    assumptions?: Record<string, unknown>;
  };
  rationale: string;
  bounds: { max_price: number; max_slippage_pct: number; valid_for_ms: number };
  risk_check: { passed: boolean; notes: string[] };
  research?: ResearchNote | null;
}

export interface TradeEvent {
  id?: string;
  ts?: number;
  level: 'info' | 'success' | 'warning' | 'danger';
  category: string;
  title: string;
  detail?: string | null;
  ref?: Record<string, unknown> | null;
}

export interface AutoApprove {
  enabled: boolean;
  confidence: Confidence;
  max_amount: number;
  [key: string]: unknown;
}

export interface RiskLimit {
  key: string;
  label: string;
  used: number;
  limit: number;
  unit: 'usd' | 'pct' | 'count';
}

export interface RiskConfig {
  max_symbol_exposure_usd: number;
  max_leverage: number;
  max_daily_drawdown_pct: number;
  max_positions: number;
}

export interface RiskStatus {
  as_of: number;
  kill_switch: 'armed' | 'tripped';
  limits: RiskLimit[];
  config?: RiskConfig | null;
}

export interface DecisionResponse {
  id: string;
  status: 'approved' | 'rejected' | 'expired';
  order_id?: string | null;
  reason?: string | null;
}

export interface PushEnvelope {
  type: string;
  ts: number;
  data: Record<string, unknown>;
}

export interface MarketOverviewItem {
  symbol: string;
  mid: number | null;
  funding: number | null;
  change_24h_pct: number;
  candle: { t: number; o: number; h: number; l: number; c: number } | null;
}

export interface ClosedTrade {
  id: string;
  symbol: string;
  side: Side;
  opened_at: number;
  entry: number;
  closed_at: number | null;
  close_price: number | null;
  realized_pnl: number | null;
  close_reason: string;
  return_pct: number;
  // The stored review, when one was requested.
  report?: { text: string; created_at: number } | null;
}

export interface SettingsKey {
  key: string;
  label: string;
  status: string;
  has_value: boolean;
  source: 'db' | 'env' | 'none';
  masked: string;
}
