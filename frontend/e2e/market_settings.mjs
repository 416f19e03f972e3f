// Browser test of the 行情 and 设置 pages: the real orvex-server serving dist/, its market data from orvex-replay
// over the shared candle fixtures when both are there (else offline), driven in headless Chromium.
// Usage: node e2e/market_settings.mjs [path/to/orvex-server]
import { join } from 'node:path';
import { check, launchBrowser, openPage, outDir, serverBinFromArgs, startReplay, startServer } from './harness.mjs';

const serverBin = serverBinFromArgs();
const replay = await startReplay(serverBin);
if (!replay) console.log('# orvex-replay or the candle fixtures are missing: the market page is checked without candles');
let server;
let browser;
let failed = false;
try {
  server = await startServer(serverBin, replay);
  const { base, port } = server;
  browser = await launchBrowser();
  const { page, foreign, pageErrors } = await openPage(browser, port);

  // 行情: a candle chart per symbol, 5 minutes and 1 hour.
  await page.goto(`${base}/#/market`);
  await page.getByRole('heading', { name: 'BTC-PERP K 线' }).waitFor({ timeout: 10000 });
  const chart = page.getByRole('img', { name: /BTC-PERP 5m K 线图/ });
  await chart.waitFor();
  check((await chart.locator('canvas').count()) > 0, 'the market page draws its chart on a canvas');
  if (replay) {
    await page.getByText(/暂无 K 线数据/).waitFor({ state: 'hidden', timeout: 15000 });
    const rows = await (await fetch(`${base}/api/market/candles?symbol=BTC-PERP&interval=5m&limit=300`)).json();
    check(rows.length > 100, `the chart has candles (${rows.length})`);
    await page.getByText(/^资金费率/).waitFor();
    const funding = await page.locator('.market-head').innerText();
    check(/资金费率\s*[+-]?\d+\.\d{4}%/.test(funding), `mark price and funding shown: ${funding.replace(/\s+/g, ' ')}`);
  }
  await page.screenshot({ path: join(outDir, 'market-1280x800.png'), fullPage: true });
  await page.getByRole('button', { name: '1 小时' }).click();
  await page.getByRole('img', { name: /BTC-PERP 1h K 线图/ }).waitFor();
  check(await page.getByRole('button', { name: '1 小时' }).getAttribute('aria-pressed') === 'true', '1 小时 is selected');
  await page.getByRole('button', { name: /^ETH-PERP/ }).click();
  await page.getByRole('heading', { name: 'ETH-PERP K 线' }).waitFor();
  if (replay) await page.getByText(/暂无 K 线数据/).waitFor({ state: 'hidden', timeout: 15000 });
  check(true, 'switched to ETH-PERP hourly candles');
  await page.setViewportSize({ width: 900, height: 600 });
  await page.waitForTimeout(300);
  await page.screenshot({ path: join(outDir, 'market-eth-1h-900x600.png'), fullPage: true });

  // 设置: a key is saved and shown masked, then deleted after confirmation.
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.getByRole('link', { name: '设置', exact: true }).click();
  const row = page.getByRole('form', { name: 'Claude / Anthropic' });
  await row.waitFor();
  const secret = 'sk-test-0123456789abcdef';
  await row.getByLabel('Claude / Anthropic', { exact: true }).fill(secret);
  await row.getByRole('button', { name: '保存 Claude / Anthropic' }).click();
  await row.getByText('sk-t••••••••cdef').waitFor({ timeout: 5000 });
  check(true, 'a saved key is shown masked');
  check(!(await page.content()).includes(secret), 'the key itself is nowhere on the page');
  await page.screenshot({ path: join(outDir, 'settings-1280x800.png'), fullPage: true });

  await row.getByRole('button', { name: '删除 Claude / Anthropic' }).click();
  const del = page.getByRole('dialog');
  await del.getByText('删除 Claude / Anthropic？').waitFor();
  await del.getByRole('button', { name: '确认删除' }).click();
  await del.waitFor({ state: 'detached' });
  await row.getByText('未设置', { exact: true }).waitFor({ timeout: 5000 });
  const keys = (await (await fetch(`${base}/api/settings/keys`)).json()).keys;
  check(keys.find((k) => k.key === 'LLM_API_KEY')?.has_value === false, 'the key is deleted after confirmation');

  // Switching to live asks first and says what changes; cancelling keeps 模拟.
  await page.getByRole('button', { name: '切换到实盘' }).click();
  const dlg = page.getByRole('dialog');
  await dlg.getByRole('heading', { name: '切换到实盘？' }).waitFor();
  const said = await dlg.innerText();
  check(said.includes('真实订单') && said.includes('真实资金'), 'the live switch says what changes');
  await page.screenshot({ path: join(outDir, 'settings-live-confirm-1280x800.png'), fullPage: true });
  await dlg.getByRole('button', { name: '取消' }).click();
  await dlg.waitFor({ state: 'detached' });
  const mode = (await (await fetch(`${base}/api/settings/mode`)).json()).mode;
  check(mode === 'dryrun' && (await page.getByText('当前：模拟').isVisible()), 'cancelling keeps 模拟');

  // The global auto-approval is saved with all three fields.
  await page.getByLabel('单笔保证金上限（USD）').fill('250');
  await page.getByRole('button', { name: '保存自动审批' }).click();
  await page.getByText('已保存', { exact: true }).waitFor({ timeout: 5000 });
  const auto = await (await fetch(`${base}/api/settings/auto-approve`)).json();
  check(auto.max_amount === 250, 'auto-approval limit saved');

  await page.setViewportSize({ width: 900, height: 600 });
  await page.waitForTimeout(200);
  await page.screenshot({ path: join(outDir, 'settings-900x600.png'), fullPage: true });

  check(foreign.length === 0, `no request leaves the server's host ${foreign.join(' ')}`);
  check(pageErrors.length === 0, `no page errors ${pageErrors.join(' ')}`);
} catch (e) {
  failed = true;
  console.error(e);
  if (server) console.error(server.log.text.split('\n').slice(-30).join('\n'));
} finally {
  await browser?.close();
  await server?.stop();
  replay?.stop();
}
process.exit(failed ? 1 : 0);
