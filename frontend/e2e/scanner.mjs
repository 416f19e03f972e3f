// Browser test of the ICT 雷达, 期权雷达 and 研究 pages: the real orvex-server on the offline exchange (orvex-replay),
// with its candle history from a local klines stand-in, its Coinglass fetchers on the local fake gateway and its options
// client on a local fake of Bybit's public option market data; driven in headless Chromium.
// Usage: node e2e/scanner.mjs [path/to/orvex-server]
import { join } from 'node:path';
import {
  check,
  launchBrowser,
  openPage,
  outDir,
  serverBinFromArgs,
  startKlines,
  startReplay,
  startServer,
} from './harness.mjs';
import { COINS, LSR_RANKING, startFakeCoinglass } from './fake_coinglass.mjs';
import { startFakeBybit } from './fake_bybit.mjs';

const serverBin = serverBinFromArgs();
const KEY = 'test-key';
// The options client's base URL variable; every spelling in use points at the fake.
const BYBIT_URL_VARS = ['BYBIT_BASE_URL', 'BYBIT_BASE', 'BYBIT_API_URL'];

async function api(base, path, method = 'GET') {
  const r = await fetch(base + path, { method });
  const body = await r.text();
  if (!r.ok) throw new Error(`${method} ${path}: HTTP ${r.status} ${body.slice(0, 300)}`);
  return JSON.parse(body);
}

async function waitFor(what, fn, ready, ms = 30000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (ready(last)) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}: ${String(last?.message ?? JSON.stringify(last))?.slice(0, 300)}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

const isEmptyObject = (v) => v && typeof v === 'object' && !Array.isArray(v) && Object.keys(v).length === 0;

let klines;
let gateway;
let bybit;
let replay;
let server;
let browser;
let failed = false;
try {
  replay = await startReplay(serverBin);
  if (!replay) throw new Error('orvex-replay or the candle fixtures are missing: the radar needs live candles');
  klines = await startKlines();
  gateway = await startFakeCoinglass(KEY);
  bybit = await startFakeBybit();
  server = await startServer(serverBin, replay, {
    BINANCE_FAPI_URL: klines.url,
    COINGLASS_API_KEY: KEY,
    COINGLASS_BASE: gateway.url,
    ...Object.fromEntries(BYBIT_URL_VARS.map((v) => [v, bybit.url])),
  });
  const { base, port } = server;
  browser = await launchBrowser();
  const { page, foreign, pageErrors } = await openPage(browser, port);

  // ---- ICT 雷达 ----
  await page.goto(`${base}/#/ict`);
  for (const title of ['研究', 'ICT 雷达', '期权雷达']) await page.getByRole('link', { name: title, exact: true }).waitFor();
  check(await page.getByRole('link', { name: 'ICT 雷达' }).getAttribute('aria-current') === 'page', 'the three pages are in the page list');
  const status = await api(base, '/api/ict/status');
  const bar = page.getByRole('status', { name: '扫描器状态' });
  await bar.getByText('BTC', { exact: true }).waitFor({ timeout: 15000 });
  check(status.map((s) => s.symbol).join(' ') === 'BTC ETH', `the status route lists the feed's coins: ${JSON.stringify(status)}`);
  check((await bar.innerText()).includes('ETH') && /上次扫描/.test(await bar.innerText()), 'the status bar shows each coin and the last scan');
  const before = await api(base, '/api/ict/structures');
  check(Array.isArray(before), 'the structures route answers a list');
  if (before.length === 0) {
    await page.getByText(/暂无结构/).waitFor();
    check(true, 'no structures yet: the list says so');
  }

  // The feed needs 60 closed candles before a scan works on its own bars; the replay streams one a second.
  await waitFor(
    'the replayed candles',
    () => api(base, '/api/market/candles?symbol=BTC-PERP&interval=5m&limit=300'),
    (c) => Array.isArray(c) && c.length >= 60,
    90000,
  );
  await page.getByRole('button', { name: '立即扫描' }).click();
  const scanMsg = page.getByText(/^扫描 \d+ 个品种，发现 \d+ 个结构，保存 \d+ 个$/);
  await scanMsg.waitFor({ timeout: 60000 });
  const [, scanned, found, saved] = /扫描 (\d+) 个品种，发现 (\d+) 个结构，保存 (\d+) 个/.exec(await scanMsg.innerText()).map(Number);
  check(scanned === 3 && found > 0 && saved > 0, `a scan of BTC, ETH and SOL finds and stores structures: ${scanned}/${found}/${saved}`);
  const stored = await api(base, '/api/ict/structures?active_only=true&limit=200');
  check(stored.length > 0 && stored.every((s) => s.id && ['BTC', 'ETH'].includes(s.symbol)), `stored structures of BTC and ETH: ${stored.length}`);
  check(stored.every((s) => ['5m', '15m', '1h'].includes(s.timeframe)), 'every structure has a timeframe of 5m, 15m or 1h');
  const table = page.getByRole('table', { name: 'ICT 结构' });
  await table.locator('tbody tr').first().waitFor();
  check((await table.locator('tbody tr').count()) === stored.length, `the list shows the ${stored.length} active structures`);
  const total = (await api(base, '/api/ict/status')).reduce((n, s) => n + s.struct_count, 0);
  await bar.getByText(`结构总数 ${total}`).waitFor({ timeout: 35000 });
  check(total > 0, `the status bar counts the structures (${total})`);

  // Filters: a timeframe, then a minimum strength above every structure.
  const tf = stored[0].timeframe;
  await page.getByRole('combobox', { name: '周期' }).selectOption(tf);
  const tfCells = await table.locator('tbody tr td:nth-child(2)').allInnerTexts();
  check(tfCells.length === stored.filter((s) => s.timeframe === tf).length && tfCells.every((t) => t === tf), `filter by ${tf}: ${tfCells.length} rows`);
  await page.getByRole('combobox', { name: '周期' }).selectOption('');
  await page.getByRole('slider', { name: '最低强度' }).fill('100');
  const top = Math.max(...stored.map((s) => s.strength ?? s.score ?? 0));
  if (top < 100) {
    await page.getByText('没有符合筛选条件的结构').waitFor();
    check(true, 'a minimum strength above every structure empties the list');
  }
  await page.getByRole('slider', { name: '最低强度' }).fill('0');
  await table.locator('tbody tr').first().waitFor();

  // The strongest structure's chart: candles with its zone.
  const first = table.locator('tbody tr').first();
  const sym = (await first.locator('td').first().innerText()).trim();
  await first.getByRole('button').click();
  const chartCard = page.locator('.ict-chart-card');
  const chartImg = chartCard.getByRole('img', { name: /结构图$/ });
  await chartImg.waitFor();
  await chartCard.getByText('加载中…').waitFor({ state: 'detached', timeout: 20000 });
  check((await chartCard.getByText('暂无 K 线数据').count()) === 0, `the ${sym} structure chart has candles`);
  check((await chartCard.getByText(/结构图表读取失败/).count()) === 0, 'the chart route answered');
  check((await chartImg.locator('canvas').count()) > 0, 'the chart is drawn');
  const best = [...stored].sort((a, b) => (b.strength ?? b.score ?? 0) - (a.strength ?? a.score ?? 0))[0];
  const chart = await api(base, `/api/ict/chart/${encodeURIComponent(best.id)}`);
  check(chart.candles.length > 0 && chart.candles.every((c) => ['t', 'o', 'h', 'l', 'c'].every((k) => typeof c[k] === 'number')), `the chart route gives ${chart.candles.length} full candles`);
  check(chart.overlays.length + chart.lines.length + chart.markers.length > 0, 'the chart route draws the structure (zone, level or marker)');
  await page.screenshot({ path: join(outDir, 'ict-radar-1280x800.png'), fullPage: true });
  const missing = await fetch(`${base}/api/ict/chart/no-such-structure`);
  check(missing.status === 404 && (await missing.json()).detail === '结构不存在', 'an unknown structure answers 404 结构不存在');

  // ---- 期权雷达 ----
  await page.goto(`${base}/#/options`);
  await page.getByRole('button', { name: '扫描期权市场' }).waitFor();
  await page.getByRole('button', { name: '扫描期权市场' }).click();
  const optMsg = page.getByText(/^(扫描完成：发现 \d+ 条告警，保存 \d+ 条|扫描失败：.*)$/);
  await optMsg.waitFor({ timeout: 60000 });
  const optText = await optMsg.innerText();
  const requested = Object.keys(bybit.hits).length;
  check(
    requested > 0,
    `the options scan called the fake options exchange (${JSON.stringify(bybit.hits)}; other paths: ${bybit.unknown.join(' ')}; base URL variables set: ${BYBIT_URL_VARS.join(', ')})`,
  );
  check(optText.startsWith('扫描完成'), `the options scan succeeded: ${optText}`);
  const st = await api(base, '/api/options/status');
  check(st.BTC.total_oi > 0 && st.ETH.total_oi > 0 && st.BTC.scanned_at > 0, 'both currencies have a stored status');
  for (const c of ['BTC', 'ETH']) {
    const card = page.getByRole('region', { name: `${c} 期权` });
    await card.getByText('总持仓').waitFor();
    check((await card.getByText('暂无数据').count()) === 0, `${c} status shows its figures`);
    check((await card.getByRole('table', { name: `${c} 到期日汇总` }).locator('tbody tr').count()) === st[c].expiries.length, `${c} expiry summaries`);
  }
  const alerts = await api(base, '/api/options/alerts?limit=100');
  check(alerts.length > 0, `the anomalies of the fake book raise alerts: ${alerts.map((a) => a.kind).join(' ')}`);
  const alertRows = page.getByRole('table', { name: '期权告警' }).locator('tbody tr');
  await alertRows.first().waitFor();
  check((await alertRows.count()) === Math.min(alerts.length, 100), `the alerts list shows ${alerts.length} alerts`);
  const firstAlert = await alertRows.first().innerText();
  check(/提示|警告|危险/.test(firstAlert) && /\d{2}-\d{2} \d{2}:\d{2}/.test(firstAlert), `an alert row has severity and time: ${firstAlert.replace(/\s+/g, ' ')}`);
  const expList = page.getByRole('list', { name: 'BTC 到期日' });
  await expList.waitFor();
  const exp = await api(base, '/api/options/expiries?currency=BTC');
  check(exp.length === bybit.expiryCodes.length && (await expList.locator('li').count()) === exp.length, `one entry per BTC expiry: ${exp.map((e) => e.label).join(' ')}`);
  await page.screenshot({ path: join(outDir, 'options-radar-1280x800.png'), fullPage: true });

  // ---- 研究 ----
  // The indicators fetcher spaces its calls 6 s apart: its first pass takes about half a minute.
  const research = await waitFor(
    'the research view to fill',
    () => api(base, '/api/orvex/research'),
    (r) => !isEmptyObject(r.indicators) && !isEmptyObject(r.coinglass) && !isEmptyObject(r.lsr) && r.market.length > 0,
    60000,
  );
  check(Object.keys(research).join(' ') === 'market briefing ict_structures options events lsr coinglass indicators', 'the research view has its eight keys in order');
  await page.goto(`${base}/#/research`);
  const region = (name) => page.getByRole('region', { name, exact: true });
  await region('行情').getByRole('table').waitFor({ timeout: 10000 });
  const marketText = await region('行情').innerText();
  check(marketText.includes('BTC-PERP') && marketText.includes('ETH-PERP'), 'market rows');
  const brief = await region('今日情报').innerText();
  check(brief.length > 20 && !brief.includes('暂无数据'), `the briefing is shown: ${brief.split('\n')[0]}`);
  check((await region('今日情报').locator('script').count()) === 0, 'the briefing is text, not markup');
  const ictRows = await region('ICT 结构').locator('tbody tr').count();
  check(ictRows === research.ict_structures.length && ictRows > 0 && ictRows <= 8, `at most 8 ICT structures: ${ictRows}`);
  check((await region('期权市场').innerText()).includes('总持仓'), 'options status');
  const events = research.events.length;
  check(events > 0 ? (await region('近期事件').locator('li').count()) === events : (await region('近期事件').innerText()).includes('暂无数据'), `recent events (${events})`);
  const lsr = region('多空比（LSR）');
  check((await lsr.getByRole('table', { name: '多空比信号' }).locator('tbody tr').count()) === 2, 'LSR signals of BTC and ETH');
  check((await lsr.getByRole('table', { name: '多空比排行' }).locator('tbody tr').count()) === LSR_RANKING.length, 'the LSR ranking');
  const coins = region('持仓前 15 币种');
  check((await coins.locator('tbody tr').count()) === Math.min(15, COINS.length), 'the top coins by open interest');
  check((await coins.locator('tbody tr td').first().innerText()) === 'BTC', 'largest open interest first');
  const ind = region('市场指标');
  check(/\d+/.test(await ind.locator('.rs-fg strong').innerText()), 'fear & greed current value');
  check((await ind.getByRole('img').count()) === 4, 'fear & greed chart and the BTC/ETH/SOL long/short charts');
  check((await ind.getByRole('table', { name: 'RSI 列表' }).locator('tbody tr').count()) === COINS.length, 'the RSI list');
  for (const name of ['行情', '今日情报', 'ICT 结构', '期权市场', '近期事件', '多空比（LSR）', '持仓前 15 币种', '市场指标']) {
    check(!(await region(name).innerText()).includes('加载中'), `${name} is filled or says it is empty`);
  }
  await page.screenshot({ path: join(outDir, 'research-1280x800.png'), fullPage: true });
  await page.setViewportSize({ width: 900, height: 600 });
  await page.waitForTimeout(300);
  await page.screenshot({ path: join(outDir, 'research-900x600.png'), fullPage: true });

  check(foreign.length === 0, `no request leaves the server's host ${foreign.join(' ')}`);
  check(pageErrors.length === 0, `no page errors ${pageErrors.join(' ')}`);
  await page.context().close();
  await server.stop();
  server = null;

  // ---- without a Coinglass key: the key-bound research sections say so, the rest still shows ----
  server = await startServer(serverBin, replay, {
    BINANCE_FAPI_URL: klines.url,
    COINGLASS_API_KEY: '',
    COINGLASS_BASE: gateway.url,
    ...Object.fromEntries(BYBIT_URL_VARS.map((v) => [v, bybit.url])),
  });
  const off = await openPage(browser, server.port);
  const plain = await api(server.base, '/api/orvex/research');
  check(isEmptyObject(plain.lsr) && isEmptyObject(plain.coinglass) && isEmptyObject(plain.indicators), 'without a key lsr, coinglass and indicators are {}');
  await off.page.goto(`${server.base}/#/research`);
  for (const name of ['多空比（LSR）', '持仓前 15 币种', '市场指标']) {
    await off.page.getByRole('region', { name, exact: true }).getByText(/未配置/).waitFor({ timeout: 10000 });
  }
  check(true, 'the key-bound sections say 未配置');
  check((await off.page.getByRole('region', { name: 'ICT 结构', exact: true }).innerText()).includes('暂无数据'), 'ICT structures of a fresh data directory: 暂无数据');
  await off.page.screenshot({ path: join(outDir, 'research-no-key-1280x800.png'), fullPage: true });
  check(off.pageErrors.length === 0, `no page errors ${off.pageErrors.join(' ')}`);
} catch (e) {
  failed = true;
  console.error(e);
  if (server) console.error(process.env.E2E_FULL_LOG ? server.log.text : server.log.text.split('\n').slice(-30).join('\n'));
} finally {
  await browser?.close();
  await server?.stop();
  replay?.stop();
  klines?.stop();
  await gateway?.stop();
  await bybit?.stop();
}
process.exit(failed ? 1 : 0);
