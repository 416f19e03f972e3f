import { describe, expect, it } from 'vitest';
import { ApiClient, ApiError, errorFromBody, sessionTokenStore, type TokenStore } from './api';

function memTokens(initial: string | null = null): TokenStore {
  let t = initial;
  return { get: () => t, set: (v) => void (t = v) };
}

function fakeFetch(status: number, body: unknown, calls: { url: string; init?: RequestInit }[] = []) {
  return async (url: string, init?: RequestInit) => {
    calls.push({ url, init });
    return new Response(body === undefined ? '' : typeof body === 'string' ? body : JSON.stringify(body), { status });
  };
}

describe('errorFromBody', () => {
  it.each([
    ['server detail text', 404, { detail: '持仓不存在或已平仓' }, '持仓不存在或已平仓', {}],
    [
      'validation errors kept per field',
      422,
      {
        detail: 'body.max_leverage: 应为整数',
        errors: [
          { loc: ['body', 'max_leverage'], msg: '应为整数' },
          { loc: ['body', 'max_positions'], msg: '应大于 0' },
        ],
      },
      'body.max_leverage: 应为整数',
      { max_leverage: '应为整数', max_positions: '应大于 0' },
    ],
    [
      'a detail list, without detail text',
      422,
      { detail: [{ loc: ['body', 'decision'], msg: '缺少字段' }] },
      '缺少字段',
      { decision: '缺少字段' },
    ],
    ['no JSON body', 502, null, 'fallback', {}],
  ])('%s', (_name, status, body, detail, fields) => {
    const e = errorFromBody(status, body, 'fallback');
    expect(e).toBeInstanceOf(ApiError);
    expect(e.status).toBe(status);
    expect(e.detail).toBe(detail);
    expect(e.fieldErrors).toEqual(fields);
  });
});

describe('ApiClient', () => {
  it('sends the session token as a bearer header and JSON bodies', async () => {
    const calls: { url: string; init?: RequestInit }[] = [];
    const api = new ApiClient(memTokens('s3cret'), fakeFetch(200, { id: 'p', status: 'rejected' }, calls));
    const r = await api.decide('prop_1', 'reject', 42);
    expect(r.status).toBe('rejected');
    expect(calls[0].url).toBe('/api/proposals/prop_1/decision');
    expect(calls[0].init?.method).toBe('POST');
    const headers = calls[0].init?.headers as Record<string, string>;
    expect(headers.Authorization).toBe('Bearer s3cret');
    expect(JSON.parse(String(calls[0].init?.body))).toEqual({ decision: 'reject', client_ts: 42 });
  });

  it('sends no Authorization header without a token', async () => {
    const calls: { url: string; init?: RequestInit }[] = [];
    await new ApiClient(memTokens(), fakeFetch(200, [], calls)).positions();
    expect((calls[0].init?.headers as Record<string, string>).Authorization).toBeUndefined();
  });

  it('surfaces the detail of a failure and asks for a token on 401', async () => {
    let asked = 0;
    const api = new ApiClient(memTokens(), fakeFetch(401, { detail: '未授权' }));
    api.onUnauthorized = () => asked++;
    await expect(api.pnl()).rejects.toMatchObject({ status: 401, detail: '未授权' });
    expect(asked).toBe(1);
    const api2 = new ApiClient(memTokens(), fakeFetch(409, { detail: '提案订单处理中' }));
    await expect(api2.closePosition('x')).rejects.toMatchObject({ status: 409, detail: '提案订单处理中' });
  });

  it('reports a network failure as status 0', async () => {
    const api = new ApiClient(memTokens(), async () => {
      throw new TypeError('fetch failed');
    });
    await expect(api.risk()).rejects.toMatchObject({ status: 0, detail: '无法连接服务器' });
  });

  it('escapes ids in paths', async () => {
    const calls: { url: string; init?: RequestInit }[] = [];
    await new ApiClient(memTokens(), fakeFetch(200, { ok: true }, calls)).closePosition('a/../b');
    expect(calls[0].url).toBe('/api/positions/a%2F..%2Fb/close');
  });
});

describe('sessionTokenStore', () => {
  it('keeps the token in the given session storage and clears it', () => {
    const m = new Map<string, string>();
    const storage = {
      getItem: (k: string) => m.get(k) ?? null,
      setItem: (k: string, v: string) => void m.set(k, v),
      removeItem: (k: string) => void m.delete(k),
    } as unknown as Storage;
    const t = sessionTokenStore(storage);
    expect(t.get()).toBeNull();
    t.set('abc');
    expect(t.get()).toBe('abc');
    t.set(null);
    expect(t.get()).toBeNull();
    expect(m.size).toBe(0);
  });
});
