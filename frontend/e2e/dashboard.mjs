// Browser test: the real orvex-server (offline: market data pointed at a closed local port) serving dist/,
// driven in headless Chromium. Usage: node e2e/dashboard.mjs [path/to/orvex-server]
import { join } from 'node:path';
import { check, launchBrowser, openPage, outDir, serverBinFromArgs, startServer } from './harness.mjs';

const server = await startServer(serverBinFromArgs());
const { base, port } = server;

let browser;
let failed = false;
try {
  browser = await launchBrowser();
  const { page, foreign, pageErrors } = await openPage(browser, port);

  await page.goto(`${base}/`);
  for (const title of ['总览', '行情', '策略', '回测', '风控', '设置']) {
    await page.getByRole('link', { name: title, exact: true }).waitFor();
  }
  check(true, 'navigation names every page');
  await page.getByText('实时推送：已连接').waitFor({ timeout: 10000 });
  check(true, '/ws shows 已连接');
  await page.getByText('熔断：正常').waitFor();
  await page.getByText('模拟', { exact: true }).waitFor();
  check(true, 'status bar shows 模拟 and 熔断：正常');

  // A proposal created on the server appears through the proposal.new push.
  const created = await (await fetch(`${base}/api/debug/proposal`, { method: 'POST' })).json();
  const card = page.getByRole('article', { name: /提案 BTC-PERP 做多/ });
  await card.waitFor({ timeout: 5000 });
  check(true, `pushed proposal ${created.id} is shown`);
  check(await card.getByText('66,000.0').first().isVisible(), 'proposal shows its entry');
  check(await card.getByText(/剩余/).isVisible(), 'proposal shows its countdown');
  await page.screenshot({ path: join(outDir, 'dashboard-1280x800.png'), fullPage: true });

  // Offline the feed has no price: the server refuses the approval and the page says why.
  await card.getByRole('button', { name: '批准' }).click();
  const refusal = card.getByRole('alert');
  await refusal.waitFor({ timeout: 5000 });
  const refusalText = await refusal.innerText();
  check(refusalText.includes('无标记价'), `approval refusal shown: ${refusalText}`);
  await page.screenshot({ path: join(outDir, 'dashboard-refused-1280x800.png'), fullPage: true });

  await page.setViewportSize({ width: 900, height: 600 });
  await page.screenshot({ path: join(outDir, 'dashboard-900x600.png'), fullPage: true });

  // Risk page: a bad limit value shows the server's error at the field.
  await page.getByRole('link', { name: '风控', exact: true }).click();
  await page.getByRole('heading', { name: '风控限额' }).waitFor();
  await page.setViewportSize({ width: 1280, height: 800 });
  const lev = page.getByLabel(/最大杠杆/);
  await lev.waitFor();
  await lev.fill('abc');
  await page.getByRole('button', { name: '保存限额' }).click();
  await page.locator('#err-max_leverage').waitFor({ timeout: 5000 });
  check(await lev.getAttribute('aria-invalid') === 'true', 'bad max_leverage is marked at the field');
  await page.screenshot({ path: join(outDir, 'risk-1280x800.png'), fullPage: true });

  // Kill switch through its confirmation dialog, then re-arm.
  await page.getByRole('button', { name: '触发熔断' }).first().click();
  await page.getByRole('dialog').getByRole('button', { name: '确认触发' }).click();
  await page.getByText('熔断：已触发').first().waitFor({ timeout: 5000 });
  check(true, 'kill switch tripped after confirmation');
  await page.setViewportSize({ width: 900, height: 600 });
  await page.screenshot({ path: join(outDir, 'risk-tripped-900x600.png'), fullPage: true });
  await page.getByRole('button', { name: '解除熔断' }).first().click();
  await page.getByRole('dialog').getByRole('button', { name: '确认解除' }).click();
  await page.getByText('熔断：正常').first().waitFor({ timeout: 5000 });
  check(true, 'kill switch re-armed after confirmation');
  await page.screenshot({ path: join(outDir, 'risk-900x600.png'), fullPage: true });

  check(foreign.length === 0, `no request leaves the server's host ${foreign.join(' ')}`);
  check(pageErrors.length === 0, `no page errors ${pageErrors.join(' ')}`);
} catch (e) {
  failed = true;
  console.error(e);
  console.error(server.log.text.split('\n').slice(-30).join('\n'));
} finally {
  await browser?.close();
  await server.stop();
}
process.exit(failed ? 1 : 0);
