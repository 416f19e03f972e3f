import { describe, expect, it } from 'vitest';
import { ApiClient, ApiError, type TokenStore } from './api';

const tokens: TokenStore = { get: () => null, set: () => undefined };

function client(body: unknown, calls: { url: string; init?: RequestInit }[] = []) {
  return new ApiClient(tokens, async (url, init) => {
    calls.push({ url, init });
    return new Response(JSON.stringify(body), { status: 200 });
  });
}

describe('settings writes', () => {
  it('a refusal answered in band is an error carrying the server text', async () => {
    const err = await client({ ok: false, error: '不允许的密钥: X' }).saveKey('X', 'v').catch((e) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect((err as ApiError).detail).toBe('不允许的密钥: X');
    await expect(client({ ok: false }).setMode('live')).rejects.toThrow('操作失败');
  });

  it('sends the key and value, and names the key in the delete path', async () => {
    const calls: { url: string; init?: RequestInit }[] = [];
    const api = client({ ok: true }, calls);
    await api.saveKey('LLM_API_KEY', 'sk-1');
    await api.deleteKey('A/B');
    expect(calls[0].init?.method).toBe('POST');
    expect(JSON.parse(String(calls[0].init?.body))).toEqual({ key: 'LLM_API_KEY', value: 'sk-1' });
    expect(calls[1].url).toBe('/api/settings/keys/A%2FB');
    expect(calls[1].init?.method).toBe('DELETE');
  });

  it('asks for candles with the symbol encoded', async () => {
    const calls: { url: string; init?: RequestInit }[] = [];
    await client([], calls).candles('BTC-PERP', '1h', 200);
    expect(calls[0].url).toBe('/api/market/candles?symbol=BTC-PERP&interval=1h&limit=200');
  });
});
