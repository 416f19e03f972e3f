// Browser test of the 衍生品 page: the real orvex-server (market data offline) with its derivatives fetchers pointed
// at a local fake gateway, driven in headless Chromium; then a server without a key, whose page says "未配置".
// Usage: node e2e/derivatives.mjs [path/to/orvex-server]
import { join } from 'node:path';
import { check, launchBrowser, openPage, outDir, serverBinFromArgs, startServer } from './harness.mjs';
import { COINS, LIQUIDATION, startFakeCoinglass } from './fake_coinglass.mjs';

const serverBin = serverBinFromArgs();
const KEY = 'test-key';

async function getJson(base, path) {
  const r = await fetch(base + path);
  if (!r.ok) throw new Error(`${path}: HTTP ${r.status}`);
  return r.json();
}

// Polls until `ready(answer)` holds; the fetchers fill their caches shortly after start.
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
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}: ${JSON.stringify(last)?.slice(0, 300)}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

const firstColumn = (table) => table.locator('tbody tr td:first-child').allInnerTexts();

let gateway;
let server;
let browser;
let failed = false;
try {
  gateway = await startFakeCoinglass(KEY);
  browser = await launchBrowser();

  // ---- with a key: every section filled from the fake gateway ----
  server = await startServer(serverBin, null, { COINGLASS_API_KEY: KEY, COINGLASS_BASE: gateway.url });
  const { base, port } = server;
  const snap = await waitFor('the snapshot', () => getJson(base, '/api/coinglass/snapshot'), (a) => a.count > 0);
  check(snap.count === COINS.length && snap.fetched_at > 1e9, `the snapshot route holds the gateway's ${COINS.length} coins`);
  await waitFor('funding', () => getJson(base, '/api/coinglass/funding'), (a) => a.arbitrage.length > 0 && a.accum_funding.length > 0);
  await waitFor('liquidation', () => getJson(base, '/api/coinglass/liquidation'), (a) => a.liquidation.length > 0);
  await waitFor('options', () => getJson(base, '/api/coinglass/options'), (a) => a.data?.BTC?.max_pain?.length > 0 && a.data?.ETH?.info?.length > 0);
  check(Object.keys(gateway.refused).length === 0, 'every gateway request carried the key');

  const { page, foreign, pageErrors } = await openPage(browser, port);
  await page.goto(`${base}/#/derivatives`);
  check(await page.getByRole('link', { name: '衍生品' }).getAttribute('aria-current') === 'page', '衍生品 is in the page list');

  // The snapshot table, largest open interest first; numbers compact, funding as percent.
  const table = page.getByRole('table', { name: '合约市场快照' });
  await table.locator('tbody tr').first().waitFor({ timeout: 10000 });
  check((await table.locator('tbody tr').count()) === COINS.length, 'one table row per coin');
  let order = await firstColumn(table);
  check(order[0] === 'BTC' && order.at(-1) === 'NEWT', `sorted by open interest, largest first, missing last: ${order.join(' ')}`);
  const btcRow = (await table.locator('tbody tr').first().innerText()).replace(/\s+/g, ' ');
  check(btcRow.includes('$69.41B') && btcRow.includes('+0.0069%') && btcRow.includes('+2.15%'), `BTC row formatted: ${btcRow}`);
  const newtRow = (await table.locator('tbody tr').last().innerText()).replace(/\s+/g, ' ');
  check((newtRow.match(/—/g) ?? []).length >= 4, `a coin without open interest or ratios shows "—": ${newtRow}`);
  await page.getByText(/更新于 (刚刚|\d+ 秒前|\d+ 分钟前)/).first().waitFor();
  check(true, 'the snapshot age is shown');

  // Sorting: open interest again flips to smallest first (missing still last); funding sorts largest first.
  await table.getByRole('button', { name: '持仓量' }).click();
  order = await firstColumn(table);
  check(order[0] === 'HYPE' && order.at(-1) === 'NEWT', `open interest ascending, missing last: ${order.join(' ')}`);
  check((await table.locator('th[aria-sort="ascending"]').innerText()).includes('持仓量'), 'the header says ascending');
  await table.getByRole('button', { name: /资金费率/ }).click();
  order = await firstColumn(table);
  check(order.join(' ') === 'NEWT DOGE HYPE ETH BTC SOL', `funding largest first: ${order.join(' ')}`);
  await table.getByRole('button', { name: '1h 爆仓' }).click();
  order = await firstColumn(table);
  check(order[0] === 'BTC' && order.at(-1) === 'NEWT', `1 h liquidations largest first: ${order.join(' ')}`);

  // The filter applies to the symbol.
  await page.getByRole('searchbox', { name: '筛选币种' }).fill('so');
  await waitFor('the filter', () => firstColumn(table), (o) => o.join(' ') === 'SOL', 5000);
  check(true, 'filtering "so" leaves SOL');
  await page.getByRole('searchbox', { name: '筛选币种' }).fill('');

  // Funding arbitrage, accumulated funding, liquidation ranking.
  const arb = page.getByRole('table', { name: '费率套利' });
  check((await firstColumn(arb)).join(' ') === 'NEWT DOGE', 'arbitrage pairs by yearly yield');
  check((await arb.locator('tbody tr').first().innerText()).includes('MEXC'), 'arbitrage shows the long exchange');
  const accum = page.getByRole('table', { name: '累计资金费率' });
  check((await accum.locator('thead').innerText()).includes('Binance'), 'accumulated funding by exchange');
  check((await firstColumn(accum)).join(' ') === 'BTC ETH SOL', 'accumulated funding rows');
  const liqTable = page.getByRole('table', { name: '爆仓排行' });
  const liqOrder = await firstColumn(liqTable);
  const biggest = [...LIQUIDATION].sort((a, b) => b.liquidation_usd_24h - a.liquidation_usd_24h)[0].symbol;
  check(liqOrder[0] === biggest && liqOrder.length === LIQUIDATION.length, `liquidations by 24 h total: ${liqOrder.join(' ')}`);
  const liqFirst = (await liqTable.locator('tbody tr').first().innerText()).replace(/\s+/g, ' ');
  check(liqFirst.includes('$82.28M') && liqFirst.includes('$28.40M') && liqFirst.includes('$53.88M'), `24 h long/short split: ${liqFirst}`);

  // Options: BTC overview and max pain, then ETH.
  const btcPain = page.getByRole('table', { name: 'BTC 最大痛点' });
  check((await btcPain.locator('tbody tr').count()) === 3, 'BTC max-pain rows');
  check((await btcPain.locator('tbody tr').first().innerText()).includes('2026-12-18'), 'expiry dates read as dates');
  check((await page.getByRole('table', { name: 'BTC 期权概览' }).innerText()).includes('Deribit'), 'BTC options overview by exchange');
  await page.screenshot({ path: join(outDir, 'derivatives-1280x800.png'), fullPage: true });
  await page.getByRole('group', { name: '期权币种' }).getByRole('button', { name: 'ETH' }).click();
  const ethPain = page.getByRole('table', { name: 'ETH 最大痛点' });
  await ethPain.waitFor();
  check((await ethPain.innerText()).includes('3,600'), 'ETH max pain after switching');

  // Recorded history: empty until the recorder's first bucket, then charts with the coverage.
  const history = page.getByRole('region', { name: '录制历史' });
  const coverage = history.getByLabel('录制覆盖');
  const first = await coverage.innerText();
  check(/暂无录制数据|录制器共 \d+ 行/.test(first), `the history says what is recorded: ${first}`);
  const rec = await waitFor(
    'the first recorded bucket',
    () => getJson(base, '/api/coinglass/recorded?symbol=BTC&limit=2000'),
    (a) => a.coverage.rows > 0,
    40000,
  );
  check(rec.rows.every((r) => r.symbol === 'BTC') && rec.coverage.symbols === COINS.length, 'the recorder wrote every coin');
  await page.reload();
  await history.getByText(/录制器共 \d+ 行/).waitFor({ timeout: 10000 });
  const covText = await coverage.innerText();
  check(covText.includes(`${COINS.length} 个币种`) && /\d{4}-\d{2}-\d{2} \d{2}:\d{2} UTC/.test(covText), `coverage: ${covText}`);
  const oiChart = history.getByRole('img', { name: 'BTC 持仓量（USD） 图' });
  check((await oiChart.locator('canvas').count()) > 0, 'the open interest chart is drawn');
  check(!(await oiChart.getByText('暂无数据').isVisible()), 'the open interest chart has points');
  check(!(await history.getByRole('img', { name: 'BTC 1h 爆仓 图' }).getByText('暂无数据').isVisible()), 'the liquidation chart has points');
  check(await history.getByRole('img', { name: 'BTC 多空比 5m 图' }).isVisible(), 'the long/short chart is there');
  // Picking a coin in the table switches the charts.
  await table.getByRole('button', { name: 'ETH', exact: true }).click();
  await history.getByRole('img', { name: 'ETH 持仓量（USD） 图' }).waitFor();
  check(await history.getByRole('combobox', { name: '录制历史币种' }).inputValue() === 'ETH', 'clicking a coin selects its history');
  await page.waitForTimeout(300);
  await page.screenshot({ path: join(outDir, 'derivatives-history-1280x800.png'), fullPage: true });
  await page.setViewportSize({ width: 900, height: 600 });
  await page.waitForTimeout(300);
  await page.screenshot({ path: join(outDir, 'derivatives-900x600.png'), fullPage: true });
  check(foreign.length === 0, `no request leaves the server's host ${foreign.join(' ')}`);
  check(pageErrors.length === 0, `no page errors ${pageErrors.join(' ')}`);
  await page.context().close();
  await server.stop();
  server = null;

  // ---- without a key: nothing is fetched and the page says so ----
  for (const k of Object.keys(gateway.hits)) delete gateway.hits[k];
  server = await startServer(serverBin, null, { COINGLASS_API_KEY: '', COINGLASS_BASE: gateway.url });
  const off = await openPage(browser, server.port);
  await off.page.goto(`${server.base}/#/derivatives`);
  await off.page.getByText('未配置', { exact: true }).waitFor({ timeout: 10000 });
  check(await off.page.getByText(/COINGLASS_API_KEY/).isVisible(), 'without a key the page says 未配置 and names the key');
  check((await off.page.getByRole('table', { name: '合约市场快照' }).count()) === 0, 'no empty tables without a key');
  await off.page.screenshot({ path: join(outDir, 'derivatives-no-key-1280x800.png'), fullPage: true });
  await new Promise((r) => setTimeout(r, 1500));
  const sent = Object.keys(gateway.hits).length + Object.keys(gateway.refused).length;
  check(sent === 0, 'without a key nothing reaches the gateway');
  check(off.pageErrors.length === 0, `no page errors ${off.pageErrors.join(' ')}`);
} catch (e) {
  failed = true;
  console.error(e);
  if (server) console.error(server.log.text.split('\n').slice(-30).join('\n'));
} finally {
  await browser?.close();
  await server?.stop();
  await gateway?.stop();
}
process.exit(failed ? 1 : 0);
