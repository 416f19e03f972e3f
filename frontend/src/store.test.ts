import { describe, expect, it } from 'vitest';
import { applyPush, initialState, MAX_EVENTS, Store, type AppState } from './store';
import type { Position, Proposal, PushEnvelope } from './types';

const env = (type: string, data: Record<string, unknown>, ts = 1000): PushEnvelope => ({ type, ts, data });

const pos = (id: string, pnl = 0) => ({ id, symbol: 'BTC-PERP', side: 'long', unrealized_pnl_usd: pnl }) as unknown as Position;
const prop = (id: string, status = 'pending') => ({ id, status, symbol: 'BTC-PERP' }) as unknown as Proposal;

describe('applyPush', () => {
  it('keeps the PnL record and auto-approval config as pushed', () => {
    let s = applyPush(initialState(), env('pnl.update', { equity_usd: 10010, today: { net_pnl_usd: 10 } }));
    expect(s.pnl?.equity_usd).toBe(10010);
    s = applyPush(s, env('autoApprove.update', { enabled: true, confidence: 'medium', max_amount: 50 }));
    expect(s.autoApprove).toEqual({ enabled: true, confidence: 'medium', max_amount: 50 });
  });

  it('appends equity points in time order, replacing a point of the same time and ignoring older ones', () => {
    let s = initialState();
    s = applyPush(s, env('equity.update', { t: 1000, equity: 1 }));
    s = applyPush(s, env('equity.update', { t: 2000, equity: 2 }));
    s = applyPush(s, env('equity.update', { t: 2000, equity: 3 }));
    s = applyPush(s, env('equity.update', { t: 1500, equity: 9 }));
    s = applyPush(s, env('equity.update', { t: 'x', equity: 9 }));
    expect(s.equity).toEqual([
      { t: 1000, equity: 1 },
      { t: 2000, equity: 3 },
    ]);
  });

  it('takes a full status record, and a mode-only status without losing the services', () => {
    const services = { market_data: { status: 'ok', last_beat_ms: 10 } };
    let s = applyPush(initialState(), env('status', { ts: 1, mode: 'dryrun', pending_proposals: 0, services }));
    expect(s.mode).toBe('dryrun');
    s = applyPush(s, env('status', { mode: 'live' }));
    expect(s.mode).toBe('live');
    expect(s.status?.mode).toBe('live');
    expect(s.status?.services).toEqual(services);
  });

  it('upserts positions on update and removes them on close', () => {
    let s: AppState = { ...initialState(), positions: [pos('a'), pos('b')] };
    s = applyPush(s, env('position.update', pos('b', 5) as unknown as Record<string, unknown>));
    s = applyPush(s, env('position.update', pos('c') as unknown as Record<string, unknown>));
    expect(s.positions.map((p) => [p.id, p.unrealized_pnl_usd])).toEqual([
      ['a', 0],
      ['b', 5],
      ['c', 0],
    ]);
    s = applyPush(s, env('position.close', { id: 'a' }));
    s = applyPush(s, env('position.close', { id: 'zz' }));
    expect(s.positions.map((p) => p.id)).toEqual(['b', 'c']);
  });

  it('lists new pending proposals once and drops them when executed or expired', () => {
    let s = initialState();
    s = applyPush(s, env('proposal.new', prop('p1') as unknown as Record<string, unknown>));
    s = applyPush(s, env('proposal.new', prop('p1') as unknown as Record<string, unknown>));
    s = applyPush(s, env('proposal.new', prop('p2') as unknown as Record<string, unknown>));
    s = applyPush(s, env('proposal.new', prop('p3', 'executed') as unknown as Record<string, unknown>));
    expect(s.proposals.map((p) => p.id)).toEqual(['p1', 'p2']);
    s = applyPush(s, env('proposal.update', { id: 'p1', status: 'executed' }));
    s = applyPush(s, env('proposal.update', { id: 'p2', status: 'expired' }));
    expect(s.proposals).toEqual([]);
  });

  it('appends events with the push time when they carry none, keeping the newest', () => {
    let s = initialState();
    for (let i = 0; i < MAX_EVENTS + 5; i++) s = applyPush(s, env('event', { level: 'info', category: 'trade', title: `e${i}` }, i));
    expect(s.events).toHaveLength(MAX_EVENTS);
    expect(s.events[0]).toMatchObject({ title: 'e5', ts: 5 });
    expect(s.events[MAX_EVENTS - 1].title).toBe(`e${MAX_EVENTS + 4}`);
  });

  it('ignores unknown push types', () => {
    const s = initialState();
    expect(applyPush(s, env('something.else', { a: 1 }))).toBe(s);
  });
});

describe('Store', () => {
  it('notifies subscribers on change only', () => {
    const store = new Store();
    const seen: number[] = [];
    const off = store.subscribe((s) => seen.push(s.positions.length));
    store.push(env('position.update', pos('a') as unknown as Record<string, unknown>));
    store.push(env('unknown', {}));
    off();
    store.push(env('position.update', pos('b') as unknown as Record<string, unknown>));
    expect(seen).toEqual([1]);
    expect(store.get().positions).toHaveLength(2);
  });
});
