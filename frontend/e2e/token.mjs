// Browser test of the access token prompt (server started with API_TOKEN) and of the per-strategy auto-approval
// settings on the strategy page. Usage: node e2e/token.mjs [path/to/orvex-server]
import { join } from 'node:path';
import { check, launchBrowser, openPage, outDir, serverBinFromArgs, startServer } from './harness.mjs';

const serverBin = serverBinFromArgs();
const TOKEN = 'e2e-token-123';

let server;
let browser;
let failed = false;
try {
  server = await startServer(serverBin, null, { API_TOKEN: TOKEN });
  const { base, port } = server;
  check((await fetch(`${base}/api/pnl`)).status === 401, 'the API refuses a request without the token (401)');
  const auth = { Authorization: `Bearer ${TOKEN}` };

  browser = await launchBrowser();
  const { page, foreign, pageErrors } = await openPage(browser, port);
  const patches = [];
  page.on('request', (r) => {
    if (r.method() === 'PATCH' && r.url().includes('/api/strategies/')) patches.push(r.postData());
  });

  await page.goto(`${base}/`);
  const prompt = page.getByRole('dialog', { name: '需要访问令牌' });
  await prompt.waitFor({ timeout: 10000 });
  check(true, 'the token prompt is shown when the API answers 401');
  const status = page.getByRole('status', { name: '系统状态' });
  check(await status.getByText('实时推送：断开').isVisible(), 'without the token /ws is not connected');
  await page.screenshot({ path: join(outDir, 'token-prompt-1280x800.png') });

  // A wrong token keeps the prompt and says why.
  const input = prompt.getByLabel('访问令牌');
  await input.fill('wrong-token');
  await prompt.getByRole('button', { name: '确定' }).click();
  await prompt.getByRole('alert').filter({ hasText: '令牌无效，请检查后重新输入' }).waitFor();
  check(await prompt.isVisible(), 'a wrong token keeps the prompt with the message 令牌无效');
  check((await page.evaluate(() => sessionStorage.length)) === 0, 'a refused token is not kept');

  // The right token: the prompt closes, the dashboard loads and /ws connects with it.
  await input.fill(TOKEN);
  await prompt.getByRole('button', { name: '确定' }).click();
  await prompt.waitFor({ state: 'hidden' });
  await status.getByText('实时推送：已连接').waitFor({ timeout: 10000 });
  check(true, 'the right token closes the prompt and /ws connects (实时推送：已连接)');
  await status.getByText('熔断：正常').waitFor({ timeout: 10000 });
  check(true, 'the dashboard loads its data (熔断：正常 in the status bar)');
  const stored = await page.evaluate(() => ({
    session: Object.keys(sessionStorage).map((k) => sessionStorage.getItem(k)),
    local: Object.keys(localStorage).map((k) => `${k}=${localStorage.getItem(k)}`),
  }));
  check(stored.session.includes(TOKEN), 'the token is kept in sessionStorage');
  check(!stored.local.some((v) => v.includes(TOKEN)), 'the token is not in localStorage');

  // A reload in the same session needs no prompt.
  await page.reload();
  await status.getByText('实时推送：已连接').waitFor({ timeout: 10000 });
  check(!(await prompt.isVisible()), 'after a reload the session token is used without a prompt');

  // Per-strategy auto-approval: bad amounts are refused at the field before anything is sent.
  await page.goto(`${base}/#/strategies`);
  const openAuto = page.getByRole('button', { name: '自动审批设置 动量突破' });
  await openAuto.waitFor({ timeout: 10000 });
  await openAuto.click();
  const form = page.getByRole('form', { name: '自动审批设置：动量突破' });
  await form.waitFor();
  const amount = form.getByLabel('保证金上限（USD）');
  for (const bad of ['', 'abc', '-5']) {
    await amount.fill(bad);
    await form.getByRole('button', { name: '保存' }).click();
    await form.locator('#aa-err-auto_max_amount').waitFor();
    check(
      (await amount.getAttribute('aria-invalid')) === 'true' &&
        (await form.locator('#aa-err-auto_max_amount').textContent()) === '保证金上限应为非负数',
      `amount "${bad}" is refused at its field`,
    );
  }
  check(patches.length === 0, 'no update is sent for a refused amount');
  await page.screenshot({ path: join(outDir, 'strategy-auto-approve-error-1280x800.png') });

  // Two saves, so that each value is seen to change (the seeded floor is already medium).
  const strategy = async () =>
    (await fetch(`${base}/api/strategies/momentum_breakout_5m`, { headers: auth })).json();
  for (const [label, value, amountText, want] of [
    ['低', 'low', '350.5', 350.5],
    ['中', 'medium', '200', 200],
  ]) {
    if (!(await form.isVisible())) await openAuto.click();
    await form.getByLabel('最低置信度').selectOption({ label });
    await amount.fill(amountText);
    await form.getByRole('button', { name: '保存' }).click();
    await form.waitFor({ state: 'hidden' });
    const s = await strategy();
    check(
      s.auto_confidence === value && s.auto_max_amount === want,
      `saved through the page: auto_confidence ${value}, auto_max_amount ${want}`,
    );
  }
  check(
    (await openAuto.textContent()).includes('中 · ≤200'),
    'the catalog row shows the new floor and cap (中 · ≤200)',
  );

  check(pageErrors.length === 0, `no page errors (${pageErrors.join('; ')})`);
  check(foreign.length === 0, `no requests to other hosts (${foreign.join(', ')})`);
} catch (e) {
  failed = true;
  console.error(e);
  if (server) console.error(`--- server log ---\n${server.log.text.slice(-4000)}`);
} finally {
  await browser?.close();
  await server?.stop();
}
process.exit(failed ? 1 : 0);
