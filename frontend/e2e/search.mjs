// Browser test of the strategy search page: the real orvex-server (offline, history from a local klines stand-in)
// serving dist/, driven in headless Chromium. Usage: node e2e/search.mjs [path/to/orvex-server]
import { join } from 'node:path';
import { check, launchBrowser, openPage, outDir, serverBinFromArgs, startKlines, startServer } from './harness.mjs';

const serverBin = serverBinFromArgs();
const klines = await startKlines();

// The figures the page reads from a finished task (search/data.ts); a missing one shows as "—" on the page.
const FIGURES = ['trades', 'win_rate', 'return_pct', 'max_drawdown_pct', 'sharpe', 'profit_factor'];

let server;
let browser;
let failed = false;
try {
  server = await startServer(serverBin, null, { BINANCE_FAPI_URL: klines.url });
  const { base, port } = server;
  browser = await launchBrowser();
  const { page, foreign, pageErrors } = await openPage(browser, port);

  // Every search request the page sends, and every task answer it reads.
  const starts = [];
  const answers = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/search') starts.push(JSON.parse(r.postData() ?? '{}'));
  });
  page.on('response', async (r) => {
    const path = new URL(r.url()).pathname;
    if (r.request().method() === 'GET' && /^\/api\/search\/(?!blocks$)[^/]+$/.test(path) && r.ok()) {
      try {
        answers.push(await r.json());
      } catch {
        /* the page reports unreadable answers itself */
      }
    }
  });

  await page.goto(`${base}/`);
  await page.getByRole('link', { name: '搜索', exact: true }).click();
  await page.getByRole('heading', { name: '策略搜索' }).waitFor();
  const blocksRes = await fetch(`${base}/api/search/blocks`);
  check(blocksRes.ok, `GET /api/search/blocks answers (HTTP ${blocksRes.status})`);
  const blocks = await blocksRes.json();
  const picker = page.locator('fieldset.block-picker');
  await picker.waitFor({ timeout: 10000 });
  check((await picker.getByRole('checkbox').count()) === blocks.length, `block picker offers the ${blocks.length} blocks of /api/search/blocks`);
  check(await picker.getByRole('checkbox', { name: blocks[0].label }).isChecked(), `blocks start selected (${blocks[0].label})`);
  const symbols = await page.getByLabel('品种').locator('option').allInnerTexts();
  check(symbols.includes('BTC-PERP'), `symbol choices are the configured symbols: ${symbols.join(', ')}`);
  await page.screenshot({ path: join(outDir, 'search-form-1280x800.png'), fullPage: true });

  // A value that is not a number is marked at its field and nothing is sent.
  await page.getByLabel('每代候选数').fill('abc');
  await page.getByRole('button', { name: '开始搜索' }).click();
  await page.locator('#search-err-population_size').waitFor();
  check((await page.getByLabel('每代候选数').getAttribute('aria-invalid')) === 'true' && starts.length === 0,
    'a population that is not a number is marked at its field and no search is started');

  // Values the server refuses: its detail is shown and the form keeps what was typed.
  await page.getByLabel('每代候选数').fill('6');
  await page.getByLabel('最少积木数').fill('5');
  await page.getByLabel('最多积木数').fill('2');
  await page.getByRole('button', { name: '开始搜索' }).click();
  const refusal = page.getByRole('alert').filter({ hasText: '无法开始搜索' });
  await refusal.waitFor({ timeout: 5000 });
  check(true, `server refusal shown: ${await refusal.innerText()}`);
  check((await page.getByLabel('最少积木数').inputValue()) === '5' && (await page.getByLabel('每代候选数').inputValue()) === '6',
    'the form keeps its values after a refusal');
  check((await page.getByRole('progressbar').count()) === 0, 'a refused search shows no progress');

  // A long search: its progress is shown while it runs, then it is cancelled.
  await page.getByLabel('最少积木数').fill('2');
  await page.getByLabel('最多积木数').fill('4');
  await page.getByLabel('历史天数').fill('30');
  await page.getByLabel('代数').fill('20');
  await page.getByLabel('每代候选数').fill('50');
  await page.getByRole('button', { name: '开始搜索' }).click();
  const progress = page.getByRole('region', { name: '策略搜索' }).locator('[aria-label="搜索进度"]');
  await progress.getByText('运行中', { exact: true }).waitFor({ timeout: 10000 });
  await progress.getByText(/第 \d+ \/ 20 代/).waitFor({ timeout: 30000 });
  check(await page.getByRole('progressbar', { name: '搜索进度条' }).isVisible(), 'progress bar shown while the search runs');
  check(await progress.getByText(/已评估 \d+ 个候选/).isVisible(), 'evaluated count shown');
  check(await progress.getByText(/当前最佳适应度/).isVisible(), 'best fitness so far shown');
  await page.screenshot({ path: join(outDir, 'search-running-1280x800.png'), fullPage: true });
  const running = answers.find((a) => a.status === 'running' && a.progress);
  check(running && typeof running.progress.generation === 'number' && typeof running.progress.generations === 'number',
    `running answers carry progress.generation and progress.generations: ${JSON.stringify(running?.progress)}`);
  await page.getByRole('button', { name: '取消搜索' }).click();
  await progress.getByText('已取消', { exact: true }).waitFor({ timeout: 30000 });
  check(true, 'running search cancelled');
  check(await page.getByRole('button', { name: '开始搜索' }).isEnabled(), 'a new search can be started after the cancel');

  // A small repeatable search on a subset of the blocks, run to the end.
  await page.getByLabel('历史天数').fill('10');
  await page.getByLabel('代数').fill('2');
  await page.getByLabel('每代候选数').fill('6');
  await page.getByLabel('盈亏比目标').fill('2.5');
  await page.getByLabel('最长持仓（K线数）').fill('36');
  await page.getByLabel(/随机种子/).fill('7');
  const funding = picker.getByRole('group', { name: '资金费率与多空比' });
  const fundingNames = blocks.filter((b) => b.category === 'funding').map((b) => b.name);
  if (fundingNames.length) await funding.getByRole('button', { name: /^全不选/ }).click();
  await page.getByRole('button', { name: '开始搜索' }).click();
  await progress.getByText('已完成', { exact: true }).waitFor({ timeout: 120000 });
  check(true, 'search finished');
  const sent = starts[starts.length - 1];
  check(sent.days === 10 && sent.generations === 2 && sent.population_size === 6 && sent.rr_target === 2.5 && sent.random_seed === 7,
    'the request carries the typed numbers as numbers and the seed');
  check(fundingNames.length === 0 || (Array.isArray(sent.enabled_block_names) && sent.enabled_block_names.length === blocks.length - fundingNames.length &&
    !sent.enabled_block_names.some((n) => fundingNames.includes(n))), 'the request names only the selected blocks');

  const results = page.getByRole('region', { name: '搜索结果' });
  const table = results.getByRole('table', { name: '候选策略' });
  await table.waitFor({ timeout: 10000 });
  const done = answers.filter((a) => a.status === 'done').pop();
  const top = done?.result?.top_strategies ?? [];
  check(top.length > 0 && (await table.locator('tbody tr').count()) === top.length, `the table lists the ${top.length} top candidates`);
  const missing = [];
  for (const side of ['in_sample', 'out_of_sample']) for (const k of FIGURES) if (!(k in (top[0]?.[side] ?? {}))) missing.push(`${side}.${k}`);
  if (typeof done?.result?.candidates_tried !== 'number') missing.push('candidates_tried');
  if (done?.result?.deflated_sharpe === undefined && top[0]?.deflated_sharpe === undefined) missing.push('deflated_sharpe');
  if (typeof top[0]?.verdict !== 'string') missing.push('verdict');
  check(missing.length === 0, `the finished task carries every figure the page reads ${missing.join(' ')}`);
  check(await table.getByRole('columnheader', { name: '样本内（搜索所用）' }).isVisible() &&
    await table.getByRole('columnheader', { name: '样本外（搜索未见）' }).isVisible(), 'in-sample and out-of-sample figures side by side');
  const first = table.getByRole('row', { name: '第 1 名' });
  const trades = await first.locator('td:not(.oos)').nth(3).innerText();
  check(trades === String(top[0].in_sample.trades), `rank 1 in-sample trades shown (${trades})`);
  const verdict = await first.locator('.verdict-tag').innerText();
  check(verdict.length > 0 && verdict !== '—', `verdict shown: ${verdict}`);
  check(await results.getByRole('note').getByText('样本外').isVisible(), 'note that only the out-of-sample figures are an honest estimate');
  check((await results.getByText(/已试候选：/).innerText()).includes(String(done.result.candidates_tried)), 'candidates tried shown');
  check(await results.getByLabel('最佳候选的折算夏普').isVisible(), 'deflated Sharpe of the best shown');
  await page.screenshot({ path: join(outDir, 'search-results-1280x800.png'), fullPage: true });

  // Save rank 1 with the prefilled values.
  await first.getByRole('button', { name: '保存第 1 名' }).click();
  const save = page.getByRole('form', { name: '保存第 1 名' });
  check((await save.getByLabel('名称').inputValue()) === 'GA搜索结果 #1', 'save form prefills the name GA搜索结果 #1');
  check((await save.getByLabel('盈亏比目标').inputValue()) === '2.5' && (await save.getByLabel('最长持仓（K线数）').inputValue()) === '36',
    "save form starts from the search's target and hold limit");
  await save.getByRole('button', { name: '保存为实验策略' }).click();
  await results.getByRole('status').getByText('已保存为实验策略「GA搜索结果 #1」').waitFor({ timeout: 10000 });
  check(await first.getByRole('link', { name: '已保存' }).isVisible(), 'the saved candidate is marked and links to 策略');

  // A second save under a name in use is refused, and the refusal is shown.
  if (top.length > 1) {
    await table.getByRole('button', { name: '保存第 2 名' }).click();
    const save2 = page.getByRole('form', { name: '保存第 2 名' });
    await save2.getByLabel('名称').fill('GA搜索结果 #1');
    await save2.getByRole('button', { name: '保存为实验策略' }).click();
    const err = save2.getByRole('alert');
    await err.waitFor({ timeout: 10000 });
    check(true, `saving under a name in use is refused: ${await err.innerText()}`);
    await save2.getByRole('button', { name: '取消' }).click();
  }
  const stored = (await (await fetch(`${base}/api/strategies`)).json()).filter((s) => s.name === 'GA搜索结果 #1');
  check(stored.length === 1 && stored[0].status === 'lab' && stored[0].strategy_type === 'composite' &&
    JSON.stringify(stored[0].params.blocks.map((b) => b.name)) === JSON.stringify(top[0].blocks.map((b) => b.name)) &&
    stored[0].params.rr_target === 2.5 && stored[0].params.max_hold_bars === 36,
    'one lab composite strategy stored with the blocks of rank 1 and the chosen target and hold limit');

  // It is in the catalog; back on 搜索 the finished search is still shown.
  await results.getByRole('link', { name: '策略', exact: true }).click();
  const row = page.getByRole('table', { name: '策略列表' }).getByRole('row', { name: /GA搜索结果 #1/ });
  await row.waitFor({ timeout: 10000 });
  check(await row.getByText('实验').isVisible(), 'the saved strategy is listed on 策略 in state 实验');
  await page.screenshot({ path: join(outDir, 'search-saved-strategies-1280x800.png'), fullPage: true });
  await page.getByRole('link', { name: '搜索', exact: true }).click();
  await page.getByRole('table', { name: '候选策略' }).waitFor({ timeout: 10000 });
  check((await page.getByLabel('代数').inputValue()) === '2', 'back on 搜索, the last search and its form are still shown');
  await page.setViewportSize({ width: 900, height: 600 });
  await page.screenshot({ path: join(outDir, 'search-results-900x600.png'), fullPage: true });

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
