// A local OpenAI-compatible model for the browser tests: POST /v1/chat/completions answers by the kind of request
// (the briefing and review prompts are recognised by their system text; everything else gets the chat answer).
// Every answer carries raw HTML that must reach the page as text only.
import { createServer } from 'node:http';

export const CHAT_ANSWER = [
  '## 结论',
  '当前 **BTC-PERP** 资金费偏高，建议*观望*。',
  '',
  '- 标记价见快照',
  '- 风险：<script>window.__pwned = "script"</script>',
  '- 图片：<img src=x onerror="window.__pwned = \'img\'">',
  '',
  '[危险链接](javascript:window.__pwned=1) 与 [说明](https://example.com/doc)',
].join('\n');

export const BRIEFING_HEADLINE = '风险偏好回升 <img src=x onerror="window.__pwned=\'brief\'">';
const BRIEFING = {
  headline: BRIEFING_HEADLINE,
  key_points: [{ level: 'bull', text: 'E2E 要点：ETF 净流入' }],
  market_view: [{ symbol: 'BTC', stance: 'neutral', note: 'E2E 区间震荡' }],
  watch: ['E2E 关注 98,000'],
  macro: ['E2E 宏观观察'],
};

export const REVIEW_ANSWER = '【入场逻辑回顾】E2E 复盘：**入场合理**。\n【看漏了什么】<script>window.__pwned="review"</script>';

export async function startFakeModel() {
  const requests = [];
  const server = createServer((req, res) => {
    let raw = '';
    req.on('data', (d) => (raw += d));
    req.on('end', () => {
      let body = null;
      try {
        body = JSON.parse(raw);
      } catch {
        /* answered 400 below */
      }
      requests.push({ path: req.url, auth: req.headers.authorization ?? null, body });
      if (req.method !== 'POST' || req.url !== '/v1/chat/completions' || !Array.isArray(body?.messages)) {
        res.writeHead(400, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ error: 'bad request' }));
        return;
      }
      const system = String(body.messages.find((m) => m.role === 'system')?.content ?? '');
      let content = CHAT_ANSWER;
      if (system.includes('情报分析师')) content = '```json\n' + JSON.stringify(BRIEFING) + '\n```';
      else if (system.includes('复盘教练')) content = REVIEW_ANSWER;
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ id: 'e2e', object: 'chat.completion', model: body.model, choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }] }));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}`, requests, stop: () => server.close() };
}
