import type { PushEnvelope } from './types';

export type WsState = 'connecting' | 'open' | 'closed';

// Returns the envelope, or null for anything that is not {type: text, ts: number, data: object}.
export function parseEnvelope(raw: unknown): PushEnvelope | null {
  if (typeof raw !== 'string') return null;
  let v: unknown;
  try {
    v = JSON.parse(raw);
  } catch {
    return null;
  }
  if (!v || typeof v !== 'object') return null;
  const { type, ts, data } = v as Record<string, unknown>;
  if (typeof type !== 'string' || typeof ts !== 'number') return null;
  if (!data || typeof data !== 'object' || Array.isArray(data)) return null;
  return { type, ts, data: data as Record<string, unknown> };
}

// Delay before reconnect attempt n (0-based): doubles from 1 s up to 30 s.
export function backoffMs(attempt: number): number {
  return Math.min(30000, 1000 * 2 ** Math.min(attempt, 15));
}

export interface SocketLike {
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  close(): void;
}

export interface PushClientOptions {
  // Read at every connect, so a token entered later is used by the next attempt.
  url: string | (() => string);
  onPush: (env: PushEnvelope) => void;
  onState: (state: WsState) => void;
  makeSocket?: (url: string) => SocketLike;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

// Keeps one /ws connection open: reconnects with back-off after every close, until stop().
export class PushClient {
  private socket: SocketLike | null = null;
  private attempt = 0;
  private timer: unknown = null;
  private stopped = true;
  state: WsState = 'closed';

  constructor(private readonly opts: PushClientOptions) {}

  start() {
    this.stopped = false;
    this.connect();
  }

  stop() {
    this.stopped = true;
    if (this.timer !== null) (this.opts.clearTimer ?? clearTimeout)(this.timer as never);
    this.timer = null;
    const s = this.socket;
    this.socket = null;
    s?.close();
    this.setState('closed');
  }

  // Drops the current socket and any pending retry and connects now, with the back-off reset
  // (after the access token changed, a refused connection should not wait out its delay).
  reconnect() {
    if (this.stopped) return;
    if (this.timer !== null) (this.opts.clearTimer ?? clearTimeout)(this.timer as never);
    this.timer = null;
    const s = this.socket;
    this.socket = null;
    s?.close();
    this.attempt = 0;
    this.connect();
  }

  private setState(s: WsState) {
    if (this.state === s) return;
    this.state = s;
    this.opts.onState(s);
  }

  private connect() {
    if (this.stopped) return;
    this.setState('connecting');
    const make = this.opts.makeSocket ?? ((u: string) => new WebSocket(u) as unknown as SocketLike);
    let sock: SocketLike;
    try {
      sock = make(typeof this.opts.url === 'function' ? this.opts.url() : this.opts.url);
    } catch {
      this.scheduleReconnect();
      return;
    }
    this.socket = sock;
    sock.onopen = () => {
      if (this.socket !== sock) return;
      this.attempt = 0;
      this.setState('open');
    };
    sock.onmessage = (ev) => {
      if (this.socket !== sock) return;
      const env = parseEnvelope(ev.data);
      if (env) this.opts.onPush(env);
    };
    sock.onerror = () => {};
    sock.onclose = () => {
      if (this.socket !== sock) return;
      this.socket = null;
      this.setState('closed');
      this.scheduleReconnect();
    };
  }

  private scheduleReconnect() {
    if (this.stopped) return;
    const delay = backoffMs(this.attempt++);
    const set = this.opts.setTimer ?? ((fn: () => void, ms: number) => setTimeout(fn, ms));
    // A retry that was cancelled (stop, reconnect) must not connect even where clearing it came too late.
    const handle: unknown = set(() => {
      if (this.timer !== handle) return;
      this.timer = null;
      this.connect();
    }, delay);
    this.timer = handle;
  }
}

// A browser WebSocket cannot send an Authorization header: the access token, when there is one, goes in the
// `token` query parameter, which the server checks on the upgrade.
export function defaultWsUrl(loc: Pick<Location, 'protocol' | 'host'> = window.location, token: string | null = null): string {
  const base = `${loc.protocol === 'https:' ? 'wss:' : 'ws:'}//${loc.host}/ws`;
  return token ? `${base}?token=${encodeURIComponent(token)}` : base;
}
