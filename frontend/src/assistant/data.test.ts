import { describe, expect, it } from 'vitest';
import {
  CHAT_KEY,
  channelSummary,
  fallbackReason,
  generateRequest,
  defaultGenerateForm,
  loadChat,
  newerReport,
  readArtifact,
  readArtifactList,
  readBriefing,
  readTrade,
  replyEntry,
  safeColor,
  saveChat,
  wireMessages,
  type ChatEntry,
} from './data';

function memoryStorage(failWrites = false): Storage {
  const m = new Map<string, string>();
  return {
    get length() {
      return m.size;
    },
    clear: () => m.clear(),
    getItem: (k) => m.get(k) ?? null,
    key: (i) => [...m.keys()][i] ?? null,
    removeItem: (k) => void m.delete(k),
    setItem: (k, v) => {
      if (failWrites) throw new Error('QuotaExceededError');
      m.set(k, v);
    },
  };
}

describe('chat', () => {
  it.each([
    ['Orvex 暂时无法回复（gateway / Anthropic / DeepSeek 均不可用）。请稍后再试。', 'gateway / Anthropic / DeepSeek 均不可用'],
    ['Orvex 暂时无法回复（对话失败：TimeoutError）。请稍后再试。', '对话失败：TimeoutError'],
    ['  Orvex 暂时无法回复（x（y））。请稍后再试。\n', 'x（y）'],
    ['BTC 资金费偏高。Orvex 暂时无法回复（引用）。请稍后再试。', null],
    ['**结论**：观望。', null],
  ])('fallbackReason(%j)', (reply, want) => expect(fallbackReason(reply)).toBe(want));

  it('an answer becomes a reply or a fallback entry; an answer without reply is an error', () => {
    expect(replyEntry({ reply: '好的' }, 'devil', 5)).toEqual({ role: 'assistant', content: '好的', ts: 5, kind: 'reply', mode: 'devil' });
    const fb = replyEntry({ reply: 'Orvex 暂时无法回复（空消息）。请稍后再试。' }, 'default', 6);
    expect(fb.kind).toBe('fallback');
    expect(fb.content).toBe('空消息');
    for (const bad of [null, {}, { reply: 3 }, 'text']) expect(() => replyEntry(bad, 'default')).toThrow('reply');
  });

  it('the history sent holds user messages and model replies only, in order', () => {
    const entries: ChatEntry[] = [
      { role: 'user', content: '看多吗', ts: 1 },
      { role: 'assistant', content: 'gateway / Anthropic / DeepSeek 均不可用', ts: 2, kind: 'fallback' },
      { role: 'user', content: '再问一次', ts: 3 },
      { role: 'assistant', content: '无法连接服务器', ts: 4, kind: 'error' },
      { role: 'assistant', content: '偏空', ts: 5, kind: 'reply' },
      { role: 'user', content: '   ', ts: 6 },
      { role: 'assistant', content: '旧版本保存的回答', ts: 7 },
    ];
    expect(wireMessages(entries)).toEqual([
      { role: 'user', content: '看多吗' },
      { role: 'user', content: '再问一次' },
      { role: 'assistant', content: '偏空' },
      { role: 'assistant', content: '旧版本保存的回答' },
    ]);
  });

  it('the conversation survives a reload of the session; odd stored data is dropped, a full storage is ignored', () => {
    const s = memoryStorage();
    const entries: ChatEntry[] = [
      { role: 'user', content: 'q', ts: 1, kind: 'reply', mode: 'devil' },
      { role: 'assistant', content: 'a', ts: 2, kind: 'fallback', mode: 'devil' },
    ];
    saveChat(s, { entries, mode: 'devil' });
    expect(loadChat(s)).toEqual({ entries, mode: 'devil' });

    s.setItem(CHAT_KEY, JSON.stringify({ entries: [{ role: 'system', content: 'x' }, { role: 'user' }, 7, { role: 'user', content: 'ok', kind: 'weird' }], mode: 'x' }));
    expect(loadChat(s)).toEqual({ entries: [{ role: 'user', content: 'ok', ts: 0, kind: 'reply', mode: 'default' }], mode: 'default' });
    s.setItem(CHAT_KEY, '{not json');
    expect(loadChat(s)).toEqual({ entries: [], mode: 'default' });
    expect(loadChat(undefined).entries).toEqual([]);

    const many = Array.from({ length: 250 }, (_, i): ChatEntry => ({ role: 'user', content: String(i), ts: i }));
    saveChat(s, { entries: many, mode: 'default' });
    const back = loadChat(s).entries;
    expect(back).toHaveLength(200);
    expect(back[0].content).toBe('50');
    expect(() => saveChat(memoryStorage(true), { entries: many, mode: 'default' })).not.toThrow();
  });

  it('channel summary from the stored keys', () => {
    expect(channelSummary([])).toEqual({ gateway: '默认本地地址', anthropic: false, deepseek: false, anyKey: false });
    const keys = [
      { key: 'ORVEX_GATEWAY_URL', has_value: true },
      { key: 'ORVEX_GATEWAY_KEY', has_value: true },
      { key: 'LLM_API_KEY', has_value: false },
      { key: 'DEEPSEEK_API_KEY', has_value: true },
    ];
    expect(channelSummary(keys)).toEqual({ gateway: '已设地址，带密钥', anthropic: false, deepseek: true, anyKey: true });
  });
});

describe('briefing', () => {
  it('a factual briefing as the server builds it', () => {
    const b = readBriefing({
      headline: '盘面事实简报（Orvex Agent 未接入：本地 Gateway 无响应或需配置密钥）',
      key_points: [{ level: 'bull', text: 'BTC-PERP 24h +1.23%,标记价 97000.5' }],
      market_view: [{ symbol: 'BTC-PERP', stance: 'bull', note: '24h +1.23%' }],
      watch: ['BTC-PERP 资金费 +0.045% 偏离常态'],
      macro: [],
      source: 'factual',
      generated_at: 1765720000000,
    });
    expect(b.factual).toBe(true);
    expect(b.keyPoints).toEqual([{ level: 'bull', text: 'BTC-PERP 24h +1.23%,标记价 97000.5' }]);
    expect(b.marketView).toEqual([{ symbol: 'BTC-PERP', stance: 'bull', stanceText: '看多', note: '24h +1.23%' }]);
    expect(b.generatedAt).toBe(1765720000000);
    expect(b.extra).toEqual([]);
  });

  it('a model briefing with odd shapes keeps every text and never throws', () => {
    const b = readBriefing({
      headline: 42,
      key_points: ['裸文本要点', { level: 'panic', text: '未知级别' }, { level: 'warn' }, null, { text: '' }],
      market_view: [{ symbol: 'ETH', stance: 'sideways', note: { why: '区间' } }, 'not an object'],
      watch: '单条关注',
      macro: [1, '', { a: 1 }],
      source: 'orvex-agent',
      generated_at: 'yesterday',
      risk_budget: '降低仓位',
    });
    expect(b.headline).toBe('42');
    expect(b.keyPoints).toEqual([
      { level: 'info', text: '裸文本要点' },
      { level: 'info', text: '未知级别' },
    ]);
    expect(b.marketView).toEqual([{ symbol: 'ETH', stance: 'other', stanceText: 'sideways', note: '{"why":"区间"}' }]);
    expect(b.watch).toEqual(['单条关注']);
    expect(b.macro).toEqual(['1', '{"a":1}']);
    expect(b.factual).toBe(false);
    expect(b.generatedAt).toBe(0);
    expect(b.extra).toEqual([{ key: 'risk_budget', text: '降低仓位' }]);
    for (const bad of [null, [], 'x']) expect(() => readBriefing(bad)).toThrow('简报格式无效');
  });
});

describe('reviews', () => {
  it('reads a closed trade with and without its report', () => {
    const t = readTrade({
      id: 'pos_1',
      symbol: 'BTC-PERP',
      side: 'long',
      opened_at: 1,
      closed_at: 2,
      entry: 100,
      close_price: null,
      realized_pnl: -1.5,
      return_pct: -1.5,
      close_reason: 'stop_loss',
      report: { text: '【入场逻辑回顾】…', created_at: 9 },
    });
    expect(t.report).toEqual({ text: '【入场逻辑回顾】…', createdAt: 9 });
    expect(t.closePrice).toBeNull();
    expect(readTrade({ id: 'pos_2', report: null }).report).toBeNull();
    expect(readTrade({ id: 'pos_3', report: { text: '  ' } }).report).toBeNull();
    expect(() => readTrade({ symbol: 'x' })).toThrow();
  });

  it('the newer of two reads of a review wins', () => {
    const a = { text: 'a', createdAt: 1 };
    const b = { text: 'b', createdAt: 2 };
    expect(newerReport(a, b)).toBe(b);
    expect(newerReport(b, a)).toBe(b);
    expect(newerReport(null, a)).toBe(a);
    expect(newerReport(a, null)).toBe(a);
  });
});

describe('artifacts', () => {
  const candles = [
    { t: 1_700_000_000_000, o: 100, h: 105, l: 99, c: 104 },
    { t: 1_700_000_300_000, o: 104, h: 110, l: 103, c: 108 },
    { t: 1_700_000_600_000, o: 108, h: 109, l: 95, c: 96 },
  ];
  const envelope = (spec: unknown, more: Record<string, unknown> = {}) => ({
    id: 'art_1700000600000_btc',
    title: 'BTC 5m · 最近3根 · ICT',
    kind: 'candlestick',
    symbol: 'BTC',
    created_at: 1_700_000_600_000,
    summary: '3 根',
    spec,
    ...more,
  });

  it('the list is newest first, fills defaults and leaves out entries without an id', () => {
    const list = readArtifactList([
      { id: 'art_a', created_at: 1 },
      { id: 'art_b', title: 'B', kind: 'candlestick', created_at: 3, symbol: null, summary: null },
      { title: 'no id' },
      'junk',
      { id: 'art_c', created_at: 3 },
    ]);
    expect(list.map((m) => m.id)).toEqual(['art_b', 'art_c', 'art_a']);
    expect(list[2]).toEqual({ id: 'art_a', title: 'art_a', kind: 'candlestick', symbol: '', createdAt: 1, summary: '' });
    expect(() => readArtifactList({ items: [] })).toThrow();
  });

  it('candles to chart bars; sweeps to markers on their bar, FVG levels to price lines', () => {
    const r = readArtifact(
      envelope({
        candles: [candles[1], candles[0], candles[2], { ...candles[2], c: 97 }],
        markers: [
          { t: candles[1].t, price: 110, text: '扫高', color: '#EF454A' },
          { t: candles[2].t + 60_000, price: 95, text: '扫低', color: '#20B26C' },
          { t: candles[0].t - 1, price: 90, text: '在第一根之前', color: '#fff' },
          { t: candles[2].t + 3_600_000, price: 90, text: '在最后一根之后', color: '#fff' },
          { t: candles[0].t, price: 'x', text: '坏价格', color: '#fff' },
        ],
        levels: [
          { price: 101.5, title: 'FVG↑', color: '#20B26C' },
          { price: 106, title: 'FVG↓', color: 'url(javascript:alert(1))' },
          { title: '无价格' },
        ],
      }),
    );
    if (!r.ok) throw new Error(r.error);
    const v = r.view;
    expect(v.bars.map((b) => b.time)).toEqual([1_700_000_000, 1_700_000_300, 1_700_000_600]);
    expect(v.bars[2].close).toBe(97);
    expect(v.markers).toEqual([
      { time: 1_700_000_300, position: 'aboveBar', shape: 'arrowDown', color: '#EF454A', text: '扫高', price: 110 },
      { time: 1_700_000_600, position: 'belowBar', shape: 'arrowUp', color: '#20B26C', text: '扫低', price: 95 },
    ]);
    expect(v.levels).toEqual([
      { price: 101.5, title: 'FVG↑', color: '#20B26C' },
      { price: 106, title: 'FVG↓', color: '#d9a441' },
    ]);
    expect(v.skipped).toBe(4);
  });

  it('an envelope without annotations (null or absent) draws the candles alone', () => {
    for (const spec of [{ candles }, { candles, markers: null, levels: null }]) {
      const r = readArtifact(envelope(spec));
      expect(r.ok && r.view.markers.length === 0 && r.view.levels.length === 0 && r.view.bars.length === 3).toBe(true);
    }
  });

  it.each([
    ['no spec', envelope(undefined), '缺少 spec'],
    ['spec is a list', envelope([]), '缺少 spec'],
    ['no candles', envelope({ candles: [] }), '没有 K 线'],
    ['candles not a list', envelope({ candles: 'x' }), '没有 K 线'],
    ['a candle without a close', envelope({ candles: [candles[0], { t: 1, o: 1, h: 1, l: 1 }] }), '第 2 根'],
    ['a price as text', envelope({ candles: [{ ...candles[0], h: '105' }] }), '第 1 根'],
    ['high below low', envelope({ candles: [{ ...candles[0], h: 90 }] }), '第 1 根'],
    ['another kind', envelope({ candles }, { kind: 'table' }), '不支持的图表类型：table'],
    ['no id', { spec: { candles } }, '缺少 id'],
    ['not an object', [1, 2], '缺少 id'],
  ])('%s is refused with a reason', (_, raw, msg) => {
    const r = readArtifact(raw);
    expect(r.ok).toBe(false);
    if (!r.ok) expect(r.error).toContain(msg);
  });

  it.each([
    ['#20B26C', '#20B26C'],
    ['#abc', '#abc'],
    ['rgba(1, 2, 3, 0.5)', 'rgba(1, 2, 3, 0.5)'],
    ['red', '#d9a441'],
    ['#12345', '#d9a441'],
    ['expression(alert(1))', '#d9a441'],
    [7, '#d9a441'],
  ])('safeColor(%j)', (v, want) => expect(safeColor(v)).toBe(want));

  it('the generate form', () => {
    expect(generateRequest(defaultGenerateForm())).toEqual({ ok: true, body: { symbol: 'BTC', limit: 150, ict: true, title: null } });
    expect(generateRequest({ symbol: 'ETH', limit: ' 1000 ', ict: false, title: ' 我的图 ' })).toEqual({
      ok: true,
      body: { symbol: 'ETH', limit: 1000, ict: false, title: '我的图' },
    });
    for (const limit of ['9', '1001', '15.5', 'abc', '', '-20'])
      expect(generateRequest({ ...defaultGenerateForm(), limit }).ok, limit).toBe(false);
    expect(generateRequest({ ...defaultGenerateForm(), symbol: ' ' }).ok).toBe(false);
  });
});
