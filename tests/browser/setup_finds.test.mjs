// The set-up as a new user meets it with the stand-in running: 自动检测 finds the folder of the
// engine that answers on the configured port, a "~" path is the home, the environment check
// shows the first try as what it is and a real engine's needs apart; the main page has no
// Windows launcher button on this machine, and an old tab whose program is gone says so and
// stops asking.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openBrowser, screenshot, startStack } from './harness.mjs';

let stack;
let b;
before(async () => {
  stack = await startStack({ firstRunDone: false, settings: { comfyui_root: null } });
  b = await openBrowser();
});
after(async () => {
  await b?.browser.close();
  await stack?.stop();
});

test('自动检测 finds the folder of the stand-in answering on the port', async () => {
  const { page } = b;
  await page.goto(stack.startUrl);
  await page.click('#detect');
  await page.waitForFunction(() => document.querySelector('#detect-msg').textContent.length > 0);
  const msg = await page.textContent('#detect-msg');
  assert.match(msg, /已检测到 ComfyUI/);
  assert.equal(await page.inputValue('#comfyui_root'), stack.engineRoot);
  await screenshot(page, 'setup_detect_stand_in');
  assert.deepEqual(b.errors, []);
});

test('a "~" path is the home and the first try is shown as what it is', async () => {
  const { page } = b;
  // the program's home is the stack's folder: the stand-in's folder lies in it
  await page.fill('#comfyui_root', '~/engine_root');
  await page.click('#validate');
  await page.waitForSelector('#validation li');
  assert.doesNotMatch(await page.textContent('#validation'), /路径不存在/);
  await page.fill('#comfyui_root', '~/engine_root');
  await page.click('#save');
  await page.waitForSelector('#step2:not(.hidden)');
  const saved = JSON.parse(fs.readFileSync(path.join(stack.dir, 'settings.json'), 'utf8'));
  assert.equal(saved.comfyui_root, stack.engineRoot);

  await page.click('#check');
  await page.waitForSelector('#check-headline');
  const headline = page.locator('#check-headline');
  assert.equal(await headline.getAttribute('class'), 'ok');
  assert.doesNotMatch(await headline.textContent(), /✘|缺少/);
  // what the first try needs: the workflow files the engine page's sync fills in
  assert.match(await page.textContent('#first-try'), /工作流文件（\d+ 项）/);
  // what a real engine will need, apart and not as a failure of the first try
  const real = await page.textContent('#real-engine');
  assert.match(real, /真实 ComfyUI 生成还需要/);
  assert.doesNotMatch(await page.textContent('#report > p'), /✘/);
  await screenshot(page, 'setup_first_try_check');
  await page.locator('#real-engine').scrollIntoViewIfNeeded();
  await screenshot(page, 'setup_first_try_real_engine');
  assert.deepEqual(b.errors, []);
});

test('the engine page has no Windows launcher button here', async () => {
  const { page } = b;
  await page.click('#to3');
  await Promise.all([page.waitForURL((u) => u.pathname === '/'), page.click('#complete')]);
  await page.click('#tabs button[data-tab="engine"]');
  await page.waitForSelector('text=释放显存');
  assert.equal(await page.locator('button', { hasText: '打开绘世启动器' }).count(), 0);
  await screenshot(page, 'engine_tab_no_launcher');
  // the workflow table names tasks as the user knows them; the retired stage's apart
  await page.waitForSelector('#registry table td');
  const names = await page.$$eval('#registry > table.list tr td:first-child', (tds) => tds.map((td) => td.textContent));
  assert.ok(names.length > 3, names.join(' | '));
  for (const n of names) assert.doesNotMatch(n, /^[a-z0-9_]+$/, n);
  assert.ok(!names.some((n) => n.startsWith('分镜图')), names.join(' | '));
  assert.match(await page.textContent('#registry-retired summary'), /已停用/);
  await page.locator('#registry').scrollIntoViewIfNeeded();
  await screenshot(page, 'engine_tab_registry_names');
  assert.deepEqual(b.errors, []);
});

test('an old tab whose program is gone says so and stops asking', async () => {
  const { page } = b;
  // the engine tab follows the task list: its stream meets the program gone
  await stack.killProgram();
  const banner = page.locator('#offline-banner');
  await banner.waitFor({ state: 'visible', timeout: 15000 });
  await page.waitForFunction(
    () => document.querySelector('#offline-banner').textContent.includes('程序已退出或已重新启动'),
    null,
    { timeout: 60000 },
  );
  assert.equal(
    (await banner.textContent()).trim(),
    '程序已退出或已重新启动，请从新地址打开（见 orvane_start_address.txt）',
  );
  await screenshot(page, 'old_tab_program_gone');
  const asked = [];
  const onRequest = (r) => asked.push(new URL(r.url()).pathname);
  page.on('request', onRequest);
  await new Promise((r) => setTimeout(r, 5000));
  page.off('request', onRequest);
  assert.deepEqual(asked, []);
});
