// Browser test of the assistant pages (助手, 简报, 复盘 on the market page, 图表): the real orvex-server with its model
// gateway pointed at a local fake OpenAI-compatible server whose answers carry raw HTML, then a server without any
// model channel, where every page says so. Trades for the review need live prices (orvex-replay and the shared
// candle fixtures); the charts need the candle fixtures copied into the data directory. Without them those parts
// check the plain refusal instead. Usage: node e2e/assistant.mjs [path/to/orvex-server]
import { writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import {
  candleFixture,
  check,
  launchBrowser,
  openPage,
  outDir,
  serverBinFromArgs,
  startReplay,
  startServer,
} from './harness.mjs';
import { BRIEFING_HEADLINE, startFakeModel } from './fake_model.mjs';

const serverBin = serverBinFromArgs();
const replay = await startReplay(serverBin);
if (!replay) console.log('# orvex-replay or the candle fixtures are missing: no trade to review, the review part is skipped');
const candleFiles = ['BTC', 'ETH'].map((c) => [candleFixture(c), `${c}_5m.parquet`]).filter(([f]) => f);
const haveCandles = candleFiles.length === 2;
if (!haveCandles) console.log('# candle fixtures missing: the chart part checks the refusal for want of data');

const MODEL = 'e2e-model';
// No key for the other channels: nothing may leave this machine, and the fallback order ends at the gateway.
const NO_KEYS = { ORVEX_GATEWAY_KEY: '', LLM_ENABLED: 'false', LLM_API_KEY: '', DEEPSEEK_ENABLED: 'false', DEEPSEEK_API_KEY: '' };

async function getJson(url, init) {
  const r = await fetch(url, init);
  if (!r.ok) throw new Error(`${init?.method ?? 'GET'} ${url}: ${r.status} ${await r.text()}`);
  return r.json();
}
const post = (url, body) =>
  getJson(url, { method: 'POST', headers: { 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) });

// A closed BTC-PERP trade: a proposal at the live mark, approved and closed by hand through the API.
async function closedTrade(base) {
  let mark = 0;
  for (let i = 0; i < 100 && !(mark > 0); i++) {
    mark = (await getJson(`${base}/api/market/overview`)).find((r) => r.symbol === 'BTC-PERP')?.mid ?? 0;
    if (!(mark > 0)) await new Promise((r) => setTimeout(r, 100));
  }
  if (!(mark > 0)) throw new Error('no mark for BTC-PERP');
  const r2 = (v) => Math.round(v * 100) / 100;
  const created = await post(`${base}/api/proposals`, {
    strategy_id: 'e2e_assistant',
    symbol: 'BTC-PERP',
    side: 'long',
    signal: { entry: r2(mark), stop_loss: r2(mark * 0.98), take_profit: r2(mark * 1.04), rr: 2.0, confidence: 'medium' },
    sizing: { margin_usd: 100, leverage: 10, notional_usd: 1000 },
    est_cost: { entry_fee_usd: 0.45, exit_fee_usd: 0.45, round_trip_fee_usd: 0.9, fee_pct_of_margin: 0.9, est_funding_usd: -0.5, breakeven_move_pct: 0.09 },
    bounds: { max_price: r2(mark * 1.02), max_slippage_pct: 0.1, valid_for_ms: 60000 },
    rationale: '浏览器测试：复盘用的交易。',
  });
  // The engine's own strategies may hold positions on the same prices: ours is the one that is new.
  const held = new Set((await getJson(`${base}/api/positions`)).map((p) => p.id));
  const decided = await post(`${base}/api/proposals/${created.id}/decision`, { decision: 'approve', client_ts: Date.now() });
  if (decided.status !== 'approved') throw new Error(`approval refused: ${JSON.stringify(decided)}`);
  const pos = (await getJson(`${base}/api/positions`)).find((p) => p.symbol === 'BTC-PERP' && !held.has(p.id));
  if (!pos) throw new Error('the approved proposal opened no position');
  await post(`${base}/api/positions/${pos.id}/close`);
  return pos.id;
}

// Elements a model's HTML would have made, and the marker its scripts would have set.
async function noInjected(page, scope) {
  const made = await page.locator(`${scope} script, ${scope} img, ${scope} iframe`).count();
  const pwned = await page.evaluate(() => window.__pwned);
  return made === 0 && pwned === undefined;
}

let server;
let browser;
let model;
let failed = false;
try {
  model = await startFakeModel();
  browser = await launchBrowser();

  // ---------------- with the fake gateway as the only channel ----------------
  server = await startServer(
    serverBin,
    replay,
    { ...NO_KEYS, ORVEX_GATEWAY_URL: model.url, ORVEX_GATEWAY_MODEL: MODEL },
    { seed: haveCandles ? candleFiles : [] },
  );
  const { base, port } = server;
  const { page, foreign, pageErrors } = await openPage(browser, port);

  // 助手: the answer's Markdown is rendered, its raw HTML shown as text.
  await page.goto(`${base}/#/assistant`);
  check(await page.getByRole('link', { name: '助手', exact: true }).getAttribute('aria-current') === 'page', '助手 is in the page list');
  const question = '现在适合做多 BTC 吗？';
  await page.getByRole('textbox', { name: '消息' }).fill(question);
  await page.getByRole('button', { name: '发送' }).click();
  const answer = page.getByRole('article', { name: '助手回答' });
  await answer.waitFor({ timeout: 30000 });
  const answerText = await answer.innerText();
  check(answerText.includes('<script>window.__pwned = "script"</script>'), 'the <script> of the answer is shown as text');
  check(answerText.includes('<img src=x onerror='), 'the <img onerror> of the answer is shown as text');
  check(await noInjected(page, '.chat-log'), 'no script or img element was made and no handler ran');
  check((await answer.locator('h4').innerText()) === '结论' && (await answer.locator('strong').first().innerText()) === 'BTC-PERP', 'Markdown heading and bold rendered');
  check((await answer.getByRole('link', { name: '说明' }).getAttribute('href')) === 'https://example.com/doc', 'an https link stays a link');
  check((await answer.getByRole('link', { name: '危险链接' }).count()) === 0, 'a javascript: link is text only');
  const chatReq = model.requests.find((r) => r.body?.messages?.at(-1)?.content === question);
  check(!!chatReq && chatReq.body.model === MODEL && chatReq.auth === null, `the gateway got the question with model ${MODEL} and no Authorization header`);
  check(String(chatReq.body.messages[0].content).includes('【实时快照】'), 'the system message carries the live snapshot');
  await page.screenshot({ path: join(outDir, 'assistant-chat-1280x800.png'), fullPage: true });

  // The conversation survives a reload, and goes back to the model as history.
  await page.reload();
  await page.getByRole('article', { name: '助手回答' }).waitFor();
  check((await page.getByRole('article', { name: '你的消息' }).innerText()).includes(question), 'the conversation is kept across a reload');
  await page.getByRole('textbox', { name: '消息' }).fill('那做空呢？');
  await page.getByRole('button', { name: '拆台' }).click();
  await page.getByRole('button', { name: '发送' }).click();
  await page.getByRole('article', { name: '助手回答' }).nth(1).waitFor({ timeout: 30000 });
  const second = model.requests.find((r) => r.body?.messages?.at(-1)?.content === '那做空呢？');
  const roles = second?.body.messages.map((m) => m.role).join(',');
  check(roles === 'system,user,assistant,user', `the second turn sends the history (${roles})`);
  check(String(second.body.messages[0].content).includes('拆台模式'), 'the devil mode reaches the system prompt');

  // 简报: the cached (factual) briefing first, then a refresh through the gateway.
  await page.getByRole('link', { name: '简报', exact: true }).click();
  const meta = page.getByLabel('简报信息');
  await meta.waitFor({ timeout: 10000 });
  check((await meta.innerText()).includes('事实简报'), 'the first briefing is the factual one');
  await page.getByText('当前不是模型简报', { exact: false }).waitFor();
  await page.getByRole('button', { name: '刷新' }).click();
  await meta.getByText('Orvex Agent').waitFor({ timeout: 100000 });
  check(true, 'after 刷新 the briefing comes from Orvex Agent');
  check(await page.getByText(BRIEFING_HEADLINE, { exact: false }).isVisible(), 'the headline with its <img> is shown as text');
  check(await page.getByText('E2E 要点：ETF 净流入').isVisible() && await page.getByText('E2E 关注 98,000').isVisible(), 'key points and watch list shown');
  check(await noInjected(page, '.briefing'), 'no element made from the briefing text');
  check((await page.getByText('当前不是模型简报', { exact: false }).count()) === 0, 'the factual note is gone');
  await page.screenshot({ path: join(outDir, 'assistant-briefing-1280x800.png'), fullPage: true });

  // 复盘 on the market page's closed trades.
  if (replay) {
    await closedTrade(base);
    await page.getByRole('link', { name: '行情', exact: true }).click();
    await page.getByRole('button', { name: /^BTC-PERP/ }).click();
    const reviewButton = page.getByRole('button', { name: /^复盘 / }).first();
    await reviewButton.waitFor({ timeout: 10000 });
    await reviewButton.click();
    const panel = page.getByRole('region', { name: '交易复盘' });
    await panel.getByText('这笔交易还没有复盘').waitFor({ timeout: 10000 });
    await panel.getByRole('button', { name: '生成复盘' }).click();
    const report = panel.getByLabel('复盘报告');
    await report.waitFor({ timeout: 100000 });
    const reportText = await report.innerText();
    check(reportText.includes('E2E 复盘') && reportText.includes('<script>window.__pwned="review"</script>'), 'the review is shown, its <script> as text');
    check(/生成于 \d\d-\d\d \d\d:\d\d:\d\d/.test(reportText), 'the review shows its time');
    check(await noInjected(page, '.review'), 'no element made from the review text');
    check((await reviewButton.innerText()) === '查看复盘', 'the row now offers 查看复盘');
    await page.screenshot({ path: join(outDir, 'assistant-review-1280x800.png'), fullPage: true });
  }

  // 图表: generate, list, view with annotations, a malformed agent file, delete.
  await page.getByRole('link', { name: '图表', exact: true }).click();
  const form = page.getByRole('form', { name: '生成 K 线图' });
  await form.waitFor();
  await form.getByLabel('品种').selectOption('BTC');
  await form.getByLabel(/K 线根数/).fill('150');
  if (!(await form.getByLabel(/ICT 标注/).isChecked())) await form.getByLabel(/ICT 标注/).check();
  await form.getByRole('button', { name: '生成' }).click();
  if (haveCandles) {
    const list = page.getByRole('list', { name: '图表列表' });
    const item = list.getByRole('button', { name: /BTC 5m · 最近150根 · ICT/ });
    await item.waitFor({ timeout: 15000 });
    check(true, 'the generated chart is listed');
    const metas = await getJson(`${base}/api/artifacts`);
    const art = await getJson(`${base}/api/artifacts/${metas[0].id}`);
    check(art.spec.candles.length === 150, 'the envelope holds 150 candles');
    const chart = page.getByRole('img', { name: /BTC 5m · 最近150根 · ICT K 线图/ });
    await chart.waitFor({ timeout: 10000 });
    check((await chart.locator('canvas').count()) > 0, 'the candlestick chart is drawn');
    const legend = await page.getByLabel('图表标注', { exact: true }).innerText();
    const levels = art.spec.levels ?? [];
    const markers = art.spec.markers ?? [];
    check(levels.every((l) => legend.includes(l.title)), `every FVG level is in the legend (${levels.length}): ${legend}`);
    check(markers.length === 0 || legend.includes(`标记 ${markers.length} 个`), `the sweep markers are counted (${markers.length})`);
    await page.screenshot({ path: join(outDir, 'assistant-charts-1280x800.png'), fullPage: true });

    // An envelope the outside agent wrote badly: listed, and shown as an error card.
    mkdirSync(join(server.dataDir, 'artifacts'), { recursive: true });
    writeFileSync(
      join(server.dataDir, 'artifacts', 'art_e2e_bad.json'),
      JSON.stringify({ id: 'art_e2e_bad', title: 'E2E 坏图', created_at: 1, spec: { candles: [{ t: 1, o: 1 }] } }),
    );
    await page.getByRole('button', { name: '刷新' }).click();
    await list.getByRole('button', { name: /E2E 坏图/ }).click();
    await page.getByText('无法显示这个图表', { exact: false }).waitFor();
    check(true, 'a malformed envelope shows an error card');
    check(pageErrors.length === 0, 'the malformed envelope raised no page error');

    // Delete through the confirmation.
    await item.click();
    await chart.waitFor();
    await page.getByRole('button', { name: '删除' }).click();
    await page.getByRole('dialog').getByRole('button', { name: '确认删除' }).click();
    await item.waitFor({ state: 'detached', timeout: 10000 });
    const gone = await fetch(`${base}/api/artifacts/${metas[0].id}`);
    check(gone.status === 404, 'the deleted chart is gone from the server');
  } else {
    const refusal = form.getByRole('alert');
    await refusal.waitFor({ timeout: 10000 });
    check((await refusal.innerText()).includes('无历史数据'), `without candle files the refusal is shown: ${await refusal.innerText()}`);
  }
  check(foreign.length === 0, `no request leaves the server's host ${foreign.join(' ')}`);
  check(pageErrors.length === 0, `no page errors ${pageErrors.join(' ')}`);
  await page.context().close();
  await server.stop();
  server = null;

  // ---------------- without any model channel ----------------
  const before = model.requests.length;
  server = await startServer(serverBin, replay, { ...NO_KEYS, ORVEX_GATEWAY_URL: 'http://127.0.0.1:9' });
  const off = await openPage(browser, server.port);
  await off.page.goto(`${server.base}/#/assistant`);
  await off.page.getByRole('textbox', { name: '消息' }).fill('有通道吗？');
  await off.page.getByRole('button', { name: '发送' }).click();
  const fb = off.page.getByRole('article', { name: '未得到模型回答' });
  await fb.waitFor({ timeout: 60000 });
  check((await fb.innerText()).includes('gateway / Anthropic / DeepSeek 均不可用'), 'the chat shows the fallback as such, with its reason');
  check(await off.page.getByText('未配置可用的模型通道', { exact: false }).isVisible(), 'the chat page says no channel answered');
  await off.page.screenshot({ path: join(outDir, 'assistant-chat-no-channel-1280x800.png'), fullPage: true });

  await off.page.getByRole('link', { name: '简报', exact: true }).click();
  await off.page.getByText('当前不是模型简报', { exact: false }).waitFor({ timeout: 10000 });
  await off.page.getByRole('button', { name: '刷新' }).click();
  await off.page.getByText('刷新没有得到模型简报', { exact: false }).waitFor({ timeout: 60000 });
  check(true, 'the briefing page says the refresh got no model briefing');

  if (replay) {
    await closedTrade(server.base);
    await off.page.getByRole('link', { name: '行情', exact: true }).click();
    await off.page.getByRole('button', { name: /^BTC-PERP/ }).click();
    await off.page.getByRole('button', { name: /^复盘 / }).first().click();
    const panel = off.page.getByRole('region', { name: '交易复盘' });
    await panel.getByRole('button', { name: '生成复盘' }).click();
    const alert = panel.getByRole('alert');
    await alert.waitFor({ timeout: 60000 });
    check((await alert.innerText()).startsWith('复盘生成失败：'), `the 503 detail is shown: ${await alert.innerText()}`);
    check(await panel.getByText('没有可用的模型通道', { exact: false }).isVisible(), 'the review says no channel is available');
  }

  await off.page.getByRole('link', { name: '图表', exact: true }).click();
  await off.page.getByText('还没有图表', { exact: false }).waitFor({ timeout: 10000 });
  check(true, 'the chart page works without a channel');
  check(model.requests.length === before, 'nothing reached the fake gateway in the run without a channel');
  check(off.pageErrors.length === 0, `no page errors ${off.pageErrors.join(' ')}`);
} catch (e) {
  failed = true;
  console.error(e);
  if (server) console.error(server.log.text.split('\n').slice(-30).join('\n'));
} finally {
  await browser?.close();
  await server?.stop();
  model?.stop();
  replay?.stop();
}
process.exit(failed ? 1 : 0);
