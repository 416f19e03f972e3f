import { describe, expect, it } from 'vitest';
import { backoffMs, defaultWsUrl, parseEnvelope, PushClient, type SocketLike, type WsState } from './ws';

describe('parseEnvelope', () => {
  it.each([
    ['{"type":"pnl.update","ts":5,"data":{"equity_usd":1}}', { type: 'pnl.update', ts: 5, data: { equity_usd: 1 } }],
    ['not json', null],
    ['{"type":"x","ts":"5","data":{}}', null],
    ['{"type":"x","ts":5,"data":[1]}', null],
    ['{"type":"x","ts":5}', null],
    ['[]', null],
  ])('%s', (raw, want) => {
    expect(parseEnvelope(raw)).toEqual(want);
  });
  it('ignores binary frames', () => expect(parseEnvelope(new ArrayBuffer(2))).toBeNull());
});

describe('backoffMs', () => {
  it('doubles from 1 s and stops at 30 s', () => {
    expect([0, 1, 2, 3, 4, 5, 6, 50].map(backoffMs)).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]);
  });
});

class FakeSocket implements SocketLike {
  onopen: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  closed = false;
  close() {
    this.closed = true;
  }
}

describe('PushClient', () => {
  function setup(url: string | (() => string) = 'ws://h/ws') {
    const urls: string[] = [];
    const sockets: FakeSocket[] = [];
    const timers: { fn: () => void; ms: number }[] = [];
    const states: WsState[] = [];
    const pushes: string[] = [];
    const client = new PushClient({
      url,
      onPush: (e) => pushes.push(e.type),
      onState: (s) => states.push(s),
      makeSocket: (u) => {
        urls.push(u);
        const s = new FakeSocket();
        sockets.push(s);
        return s;
      },
      setTimer: (fn, ms) => timers.push({ fn, ms }),
      clearTimer: () => {},
    });
    return { client, sockets, timers, states, pushes, urls };
  }

  it('delivers envelopes, reconnects with growing delays and resets them once connected', () => {
    const { client, sockets, timers, states, pushes } = setup();
    client.start();
    sockets[0].onopen?.({});
    sockets[0].onmessage?.({ data: '{"type":"event","ts":1,"data":{"title":"x"}}' });
    sockets[0].onmessage?.({ data: 'garbage' });
    expect(pushes).toEqual(['event']);
    sockets[0].onclose?.({});
    expect(timers.map((t) => t.ms)).toEqual([1000]);
    timers[0].fn();
    sockets[1].onclose?.({}); // failed attempt
    expect(timers.map((t) => t.ms)).toEqual([1000, 2000]);
    timers[1].fn();
    sockets[2].onopen?.({});
    sockets[2].onclose?.({});
    expect(timers[2].ms).toBe(1000);
    expect(states).toEqual(['connecting', 'open', 'closed', 'connecting', 'closed', 'connecting', 'open', 'closed']);
  });

  it('stays closed after stop and ignores the old socket', () => {
    const { client, sockets, timers, states, pushes } = setup();
    client.start();
    sockets[0].onopen?.({});
    client.stop();
    expect(sockets[0].closed).toBe(true);
    sockets[0].onclose?.({});
    sockets[0].onmessage?.({ data: '{"type":"event","ts":1,"data":{}}' });
    expect(timers).toHaveLength(0);
    expect(pushes).toEqual([]);
    expect(states[states.length - 1]).toBe('closed');
  });

  it('reconnect drops the socket and the pending retry, reads the url again and resets the back-off', () => {
    let token = '';
    const { client, sockets, timers, urls } = setup(() => defaultWsUrl({ protocol: 'http:', host: 'h:1' }, token || null));
    client.start();
    sockets[0].onclose?.({}); // refused: no token yet
    expect(timers.map((t) => t.ms)).toEqual([1000]);
    token = 'a b&c';
    client.reconnect();
    expect(urls).toEqual(['ws://h:1/ws', 'ws://h:1/ws?token=a%20b%26c']);
    timers[0].fn(); // the dropped retry must not open a second socket
    expect(sockets).toHaveLength(2);
    sockets[1].onclose?.({});
    expect(timers[1].ms).toBe(1000);
  });
});

describe('defaultWsUrl', () => {
  it.each([
    [{ protocol: 'http:', host: '127.0.0.1:8000' }, null, 'ws://127.0.0.1:8000/ws'],
    [{ protocol: 'https:', host: 'x.test' }, 'tok', 'wss://x.test/ws?token=tok'],
    [{ protocol: 'http:', host: 'h' }, '', 'ws://h/ws'],
  ])('%o with token %s', (loc, token, want) => expect(defaultWsUrl(loc, token)).toBe(want));
});
