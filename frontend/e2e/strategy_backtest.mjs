// Browser test of the strategy and backtest pages: the real orvex-server (offline: market data pointed at a
// closed local port) serving dist/, driven in headless Chromium. Usage: node e2e/strategy_backtest.mjs [path/to/orvex-server]
import { join } from 'node:path';
import { check, launchBrowser, openPage, outDir, serverBinFromArgs, startKlines, startServer } from './harness.mjs';

const serverBin = serverBinFromArgs();

// The exchange's klines from a local stand-in; ETHUSDT answers slowly enough to cancel.
const klines = await startKlines({ ETHUSDT: 4000 });
const klinesUrl = klines.url;

let server;
let browser;
let failed = false;
try {
  server = await startServer(serverBin, null, { BINANCE_FAPI_URL: klinesUrl });
  const { base, port } = server;
  browser = await launchBrowser();
  const { page, foreign, pageErrors } = await openPage(browser, port);

  await page.goto(`${base}/#/strategies`);
  const catalog = page.getByRole('table', { name: '策略列表' });
  await catalog.getByRole('button', { name: '动量突破', exact: true }).waitFor({ timeout: 10000 });
  check(true, 'catalog lists the seeded strategy 动量突破');
  check(await catalog.getByText('运行').first().isVisible(), 'seeded strategy shows its state 运行');
  check(await page.getByRole('checkbox', { name: '启用 动量突破' }).isChecked(), 'seeded strategy shows enabled');

  // Its signal log and pipeline status.
  await catalog.getByRole('button', { name: '动量突破', exact: true }).click();
  await page.getByRole('heading', { name: '信号记录' }).waitFor();
  await page.getByText('暂无信号').waitFor();
  check(true, 'signal log of the selected strategy is shown');
  await page.screenshot({ path: join(outDir, 'strategies-1280x800.png'), fullPage: true });

  // Create through the form: a bad parameter is marked at its field, then a pipeline strategy with one step.
  await page.getByRole('button', { name: '新建策略' }).click();
  const form = page.getByRole('form', { name: '新建策略' });
  await form.waitFor();
  await form.getByLabel('名称').fill('E2E 测试策略');
  const swing = form.getByLabel(/^swing_n/);
  await swing.fill('abc');
  await form.getByRole('button', { name: '创建策略' }).click();
  await form.locator('#sp-err-swing_n').waitFor();
  check((await swing.getAttribute('aria-invalid')) === 'true', 'bad swing_n is marked at its field');
  await swing.fill('5');

  // A duplicate name is refused by the server and the refusal is shown.
  await form.getByLabel('名称').fill('动量突破');
  await form.getByRole('button', { name: '创建策略' }).click();
  const refusal = form.getByRole('alert');
  await refusal.getByText(/已存在/).waitFor({ timeout: 5000 });
  check(true, `server refusal shown: ${await refusal.innerText()}`);

  await form.getByLabel('名称').fill('E2E 测试策略');
  await form.getByLabel('类型').selectOption('pipeline');
  await form.getByLabel('步骤模块').selectOption('sweep_low');
  await form.getByRole('button', { name: '添加步骤' }).click();
  const step = form.getByRole('listitem', { name: /步骤 1/ });
  await step.waitFor();
  check((await step.getByLabel(/^lookback/).inputValue()) === '24', 'added step starts from its block schema defaults');
  await step.getByLabel(/^lookback/).fill('30');
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.screenshot({ path: join(outDir, 'strategies-editor-1280x800.png'), fullPage: true });
  await form.getByRole('button', { name: '创建策略' }).click();
  const row = catalog.getByRole('row', { name: /E2E 测试策略/ });
  await row.waitFor({ timeout: 5000 });
  check(await row.getByText('实验').isVisible(), 'created strategy is listed in state 实验');
  const stored = (await (await fetch(`${base}/api/strategies`)).json()).find((s) => s.name === 'E2E 测试策略');
  check(stored?.strategy_type === 'pipeline' && stored.steps[0]?.block === 'sweep_low' && stored.steps[0]?.params?.lookback === 30,
    'stored strategy carries its step and parameter');

  // A classic type other than momentum breakout, through the form made from its schema in /api/strategy/types.
  await page.getByRole('button', { name: '新建策略' }).click();
  const classic = page.getByRole('form', { name: '新建策略' });
  await classic.waitFor();
  await classic.getByLabel('名称').fill('E2E EMA 趋势');
  await classic.getByLabel('类型').selectOption('ema_trend');
  const emaPeriod = classic.getByLabel(/^ema_period/);
  check((await emaPeriod.inputValue()) === '200', 'ema_trend form starts from its schema default ema_period 200');
  check(await classic.getByLabel(/^swing_n/).count() === 0, 'fields of the previous type (swing_n) are gone');
  await classic.getByLabel(/^breakout_bars/).fill('1.5');
  await classic.getByRole('button', { name: '创建策略' }).click();
  await classic.locator('#sp-err-breakout_bars').waitFor();
  check(true, 'a fractional integer parameter is marked at its field');
  await classic.getByLabel(/^breakout_bars/).fill('12');
  await classic.getByLabel('其他参数（JSON）').fill('{"markets": ["BTC"]}');
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.screenshot({ path: join(outDir, 'strategies-editor-classic-1280x800.png'), fullPage: true });
  await classic.getByRole('button', { name: '创建策略' }).click();
  await catalog.getByRole('row', { name: /E2E EMA 趋势/ }).waitFor({ timeout: 5000 });
  const ema = (await (await fetch(`${base}/api/strategies`)).json()).find((s) => s.name === 'E2E EMA 趋势');
  check(ema?.strategy_type === 'ema_trend' && ema.params.breakout_bars === 12 && ema.params.ema_period === 200 &&
    ema.params.rr_target === 2.5 && ema.params.markets?.[0] === 'BTC',
    'classic strategy stored with its form values, schema defaults and the extra JSON key');
  check(await catalog.getByRole('row', { name: /E2E EMA 趋势/ }).getByText('EMA 趋势', { exact: true }).isVisible(),
    'catalog names the type by its label from the server');

  // Edit the seeded strategy: its form starts from the stored parameters.
  await catalog.getByRole('button', { name: '编辑 动量突破' }).click();
  const edit = page.getByRole('form', { name: '编辑策略 动量突破' });
  await edit.waitFor();
  check((await edit.getByLabel(/^swing_n/).inputValue()) === '4', 'edit form starts from the stored swing_n');
  await edit.getByLabel(/^swing_n/).fill('6');
  await edit.getByLabel(/^rr_target/).fill('2.5');
  await edit.getByRole('button', { name: '保存修改' }).click();
  await edit.waitFor({ state: 'detached', timeout: 5000 });
  const seeded = await (await fetch(`${base}/api/strategies/momentum_breakout_5m`)).json();
  check(seeded.params.swing_n === 6 && seeded.params.rr_target === 2.5 && seeded.params.ema_period === 50,
    'edited parameters stored, the others kept');

  // Archive and delete, each behind a confirmation.
  await row.getByRole('button', { name: '归档 E2E 测试策略' }).click();
  let dlg = page.getByRole('dialog');
  await dlg.getByRole('button', { name: '取消' }).click();
  check(await row.getByText('实验').isVisible(), 'cancelled archive leaves the strategy as it was');
  await row.getByRole('button', { name: '归档 E2E 测试策略' }).click();
  await page.getByRole('dialog').getByRole('button', { name: '确认归档' }).click();
  await row.getByText('已归档').waitFor({ timeout: 5000 });
  check(true, 'strategy archived after confirmation');
  await page.setViewportSize({ width: 900, height: 600 });
  await page.screenshot({ path: join(outDir, 'strategies-900x600.png'), fullPage: true });
  await row.getByRole('button', { name: '删除 E2E 测试策略' }).click();
  await page.getByRole('dialog').getByRole('button', { name: '确认删除' }).click();
  await row.waitFor({ state: 'detached', timeout: 5000 });
  check(true, 'strategy deleted after confirmation');

  // Backtest. A symbol the history source refuses: the job's failure is shown plainly.
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.getByRole('link', { name: '回测', exact: true }).click();
  await page.getByRole('heading', { name: '运行回测' }).waitFor();
  await page.getByLabel('策略').locator('option', { hasText: '动量突破' }).waitFor({ state: 'attached' });
  check((await page.getByLabel('策略').inputValue()) === 'momentum_breakout_5m', 'run form offers the seeded strategy');
  await page.getByLabel('天数').fill('x');
  await page.getByRole('button', { name: '开始回测' }).click();
  await page.locator('#bt-err-days').waitFor({ timeout: 5000 });
  check((await page.getByLabel('天数').getAttribute('aria-invalid')) === 'true', 'bad days value is marked at its field');
  await page.getByLabel('天数').fill('4');
  await page.getByLabel(/品种/).fill('NOPE');
  await page.getByRole('button', { name: '开始回测' }).click();
  await page.getByRole('progressbar', { name: '回测进度' }).waitFor({ timeout: 5000 });
  const jobErrors = page.getByRole('alert', { name: '回测错误' });
  await jobErrors.waitFor({ timeout: 20000 });
  check(await page.getByText('失败', { exact: true }).isVisible(), `job failure shown: ${await jobErrors.innerText()}`);
  await page.screenshot({ path: join(outDir, 'backtests-failed-1280x800.png'), fullPage: true });

  // A slow run cancelled while it waits for its history.
  await page.getByLabel(/品种/).fill('ETH');
  await page.getByRole('button', { name: '开始回测' }).click();
  await page.getByRole('button', { name: '取消回测' }).click();
  await page.getByText('已取消', { exact: true }).first().waitFor({ timeout: 15000 });
  check(true, 'running job cancelled');

  // BTC from the local klines server: the job runs to the end and its result is drawn.
  await page.getByLabel(/品种/).fill('BTC');
  await page.getByRole('button', { name: '开始回测' }).click();
  await page.getByText('已完成', { exact: true }).waitFor({ timeout: 60000 });
  check(true, 'backtest job finished');
  const result = page.getByRole('region', { name: '回测结果' });
  await result.waitFor({ timeout: 10000 });
  check(await result.getByText('净盈亏').first().isVisible(), 'summary cards shown');
  check(await result.getByRole('img', { name: '权益曲线' }).locator('canvas').first().isVisible(), 'equity chart drawn');
  check(await result.getByRole('img', { name: '回撤曲线' }).locator('canvas').first().isVisible(), 'drawdown chart drawn');
  check(await result.getByRole('img', { name: 'K线与交易标记' }).locator('canvas').first().isVisible(), 'candle chart drawn');
  const oos = result.getByRole('table', { name: '样本内与样本外' });
  check(await oos.getByText('样本外').isVisible(), 'in-sample / out-of-sample table shown');
  const verdict = await result.locator('.verdict').innerText();
  check(verdict.length > 0 && verdict !== '—', `verdict shown: ${verdict}`);
  await page.getByRole('table', { name: '历史回测' }).getByRole('button', { name: /查看回测/ }).first().waitFor({ timeout: 5000 });
  check(true, 'the run is listed among earlier runs');
  await page.screenshot({ path: join(outDir, 'backtests-1280x800.png'), fullPage: true });
  await page.setViewportSize({ width: 900, height: 600 });
  await page.screenshot({ path: join(outDir, 'backtests-900x600.png'), fullPage: true });

  check(foreign.length === 0, `no request leaves the server's host ${foreign.join(' ')}`);
  check(pageErrors.length === 0, `no page errors ${pageErrors.join(' ')}`);
} catch (e) {
  failed = true;
  console.error(e);
  if (server) console.error(server.log.text.split('\n').slice(-30).join('\n'));
} finally {
  await browser?.close();
  await server?.stop();
  klines.stop();
}
process.exit(failed ? 1 : 0);
