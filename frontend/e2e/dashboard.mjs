// Browser test of the dashboard and the risk page: the real orvex-server serving dist/, driven in headless
// Chromium. With orvex-replay and the shared candle fixtures the trading flow runs on live prices (a proposal is
// approved in the page, its position shows and is closed by hand); without them the server runs offline and the
// approval is refused for want of a price. Usage: node e2e/dashboard.mjs [path/to/orvex-server]
import { join } from 'node:path';
import { check, launchBrowser, openPage, outDir, serverBinFromArgs, startReplay, startServer } from './harness.mjs';

const serverBin = serverBinFromArgs();
const replay = await startReplay(serverBin);
if (!replay) console.log('# orvex-replay or the candle fixtures are missing: the dashboard is checked offline');

async function getJson(url, init) {
  const r = await fetch(url, init);
  if (!r.ok) throw new Error(`${init?.method ?? 'GET'} ${url}: ${r.status} ${await r.text()}`);
  return r.json();
}

// The live mark of a symbol once the feed has one.
async function markOf(base, symbol) {
  for (let i = 0; i < 100; i++) {
    const row = (await getJson(`${base}/api/market/overview`)).find((r) => r.symbol === symbol);
    if (row && typeof row.mid === 'number' && row.mid > 0) return row.mid;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`no mark for ${symbol}`);
}

// A long BTC-PERP proposal around the current mark, as an outside strategy worker would send it; stop and target
// are far enough (-2% / +4%) that the replayed price does not reach them during the test.
function livePayload(mark) {
  const r2 = (v) => Math.round(v * 100) / 100;
  return {
    strategy_id: 'e2e_dashboard',
    symbol: 'BTC-PERP',
    side: 'long',
    signal: { entry: r2(mark), stop_loss: r2(mark * 0.98), take_profit: r2(mark * 1.04), rr: 2.0, confidence: 'medium' },
    sizing: { margin_usd: 100, leverage: 10, notional_usd: 1000 },
    est_cost: {
      entry_fee_usd: 0.45,
      exit_fee_usd: 0.45,
      round_trip_fee_usd: 0.9,
      fee_pct_of_margin: 0.9,
      est_funding_usd: -0.5,
      breakeven_move_pct: 0.09,
    },
    bounds: { max_price: r2(mark * 1.02), max_slippage_pct: 0.1, valid_for_ms: 60000 },
    rationale: '浏览器测试：按当前标记价做多。',
  };
}

async function shoot(page, name, viewport) {
  await page.setViewportSize(viewport);
  await page.waitForTimeout(300);
  await page.screenshot({ path: join(outDir, `${name}-${viewport.width}x${viewport.height}.png`), fullPage: true });
}
const WIDE = { width: 1280, height: 800 };
const NARROW = { width: 900, height: 600 };

let server;
let browser;
let failed = false;
try {
  server = await startServer(serverBin, replay);
  const { base, port } = server;
  browser = await launchBrowser();
  const { page, foreign, pageErrors } = await openPage(browser, port);

  await page.goto(`${base}/`);
  for (const title of ['总览', '行情', '策略', '回测', '风控', '设置']) {
    await page.getByRole('link', { name: title, exact: true }).waitFor();
  }
  check(true, 'navigation names every page');
  const statusBar = page.getByRole('status', { name: '系统状态' });
  await statusBar.getByText('实时推送：已连接').waitFor({ timeout: 10000 });
  check(true, '/ws shows 已连接');
  await statusBar.getByText('熔断：正常').waitFor();
  await statusBar.getByText('模拟', { exact: true }).waitFor();
  check(true, 'status bar shows 模拟 and 熔断：正常');

  if (replay) {
    // Live prices: the status push reports the market feed as healthy.
    await statusBar.getByText('行情：正常').waitFor({ timeout: 20000 });
    check(true, 'status bar shows 行情：正常 from the status push');

    // A proposal from the API around the live mark appears through the proposal.new push.
    const mark = await markOf(base, 'BTC-PERP');
    const payload = livePayload(mark);
    const created = await getJson(`${base}/api/proposals`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(payload),
    });
    check(created.status === 'pending', `proposal ${created.id} created pending at mark ${mark}`);
    // The engine's own strategies may propose on the same prices: this card is found by its strategy.
    const card = page.getByRole('article', { name: /提案 BTC-PERP 做多/ }).filter({ hasText: 'e2e_dashboard' });
    await card.waitFor({ timeout: 5000 });
    const cardText = await card.innerText();
    check(cardText.includes('e2e_dashboard'), 'the card names its strategy');
    check(/剩余/.test(cardText), 'the card shows its countdown');
    const fmt = (v) => v.toLocaleString('en-US', { minimumFractionDigits: 1, maximumFractionDigits: 1 });
    check(cardText.includes(fmt(payload.signal.stop_loss)), `the card shows its stop ${fmt(payload.signal.stop_loss)}`);
    // The proposal list scrolls on a wide screen: bring this card into view for the picture.
    await card.evaluate((el) => el.scrollIntoView({ block: 'end' }));
    await shoot(page, 'dashboard-proposal', WIDE);
    await shoot(page, 'dashboard-proposal', NARROW);

    // Approved in the page: the card goes and the position shows in 持仓 at a price near the mark.
    await page.setViewportSize(WIDE);
    await card.getByRole('button', { name: '批准' }).click();
    await card.waitFor({ state: 'detached', timeout: 10000 });
    check(true, 'the approved proposal leaves the list');
    await page.getByRole('heading', { name: '持仓（1）' }).waitFor({ timeout: 5000 });
    const row = page.getByRole('row').filter({ hasText: 'BTC-PERP' });
    await row.waitFor();
    const open = await getJson(`${base}/api/positions`);
    check(open.length === 1 && open[0].symbol === 'BTC-PERP' && open[0].side === 'long', 'the server holds the long');
    const pos = open[0];
    check(Math.abs(pos.entry - mark) / mark < 0.02, `filled near the mark (${pos.entry} vs ${mark})`);
    const cells = await row.getByRole('cell').allInnerTexts();
    check(cells[1] === '做多' && cells[0].includes('10x'), `the row shows side and leverage: ${cells.slice(0, 2).join(' | ').replace(/\s+/g, ' ')}`);
    check(/^[+-]?\d[\d,]*\.\d+\s+\([+-]?\d+\.\d{2}%\)$/.test(cells[4].trim()), `the row shows its PnL: ${cells[4].replace(/\s+/g, ' ')}`);
    check(/\(-\d+\.\d{2}%\)/.test(cells[5]) && /\(\+\d+\.\d{2}%\)/.test(cells[6]), `stop below, target above: ${cells[5]} / ${cells[6]}`.replace(/\n/g, ' '));
    // Live PnL: the row follows the replayed mark (a refresh at most every 2 s on the pnl push).
    const first = cells[3];
    let moved = false;
    for (let i = 0; i < 40 && !moved; i++) {
      await page.waitForTimeout(250);
      moved = (await row.getByRole('cell').nth(3).innerText()) !== first;
    }
    check(moved, `the mark in the row moves with the feed (was ${first})`);
    await shoot(page, 'dashboard-position', WIDE);
    await shoot(page, 'dashboard-position', NARROW);

    // Closed by hand through the confirmation dialog; the row goes and the closed trade is recorded.
    await page.setViewportSize(WIDE);
    await row.getByRole('button', { name: '平仓 BTC-PERP' }).click();
    const dlg = page.getByRole('dialog');
    await dlg.getByRole('heading', { name: '平仓 BTC-PERP？' }).waitFor();
    await dlg.getByRole('button', { name: '确认平仓' }).click();
    await dlg.waitFor({ state: 'detached', timeout: 10000 });
    await page.getByText('当前无持仓').waitFor({ timeout: 5000 });
    check(true, 'the closed position leaves 持仓');
    const closed = await getJson(`${base}/api/closed-trades`);
    const trade = closed.find((t) => t.id === pos.id);
    check(trade?.close_reason === 'manual', `the closed trade ${pos.id} is recorded as closed by hand`);
    check((await getJson(`${base}/api/positions`)).length === 0, 'the server holds no position');
  } else {
    // Offline the feed has no price: the server refuses the approval and the page says why.
    const created = await getJson(`${base}/api/debug/proposal`, { method: 'POST' });
    const card = page.getByRole('article', { name: /提案 BTC-PERP 做多/ });
    await card.waitFor({ timeout: 5000 });
    check(true, `pushed proposal ${created.id} is shown`);
    check(await card.getByText('66,000.0').first().isVisible(), 'proposal shows its entry');
    check(await card.getByText(/剩余/).isVisible(), 'proposal shows its countdown');
    await shoot(page, 'dashboard', WIDE);
    await card.getByRole('button', { name: '批准' }).click();
    const refusal = card.getByRole('alert');
    await refusal.waitFor({ timeout: 5000 });
    const refusalText = await refusal.innerText();
    check(refusalText.includes('无标记价'), `approval refusal shown: ${refusalText}`);
    await shoot(page, 'dashboard-refused', WIDE);
    await shoot(page, 'dashboard', NARROW);
  }

  // Risk page: a bad limit value shows the server's error at the field.
  await page.setViewportSize(WIDE);
  await page.getByRole('link', { name: '风控', exact: true }).click();
  await page.getByRole('heading', { name: '风控限额' }).waitFor();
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
  await shoot(page, 'risk-tripped', NARROW);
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
  if (server) console.error(server.log.text.split('\n').slice(-30).join('\n'));
} finally {
  await browser?.close();
  await server?.stop();
  replay?.stop();
}
process.exit(failed ? 1 : 0);
