// The pages inside the desktop window, with a recording bridge in place of the window's own:
// the title bar's buttons, its double click and the maximised callbacks, downloads and the
// close road reach the bridge by its real operation names; the canvas leads back.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openBrowser, screenshot, startStack } from './harness.mjs';

let stack;
let b;
let pid;
before(async () => {
  stack = await startStack({ script: { llm_answer: '{}' } });
  b = await openBrowser();
  await b.context.addInitScript(() => {
    const calls = [];
    window.__bridgeCalls = calls;
    const op = (name, result) => (...args) => {
      calls.push([name, ...args]);
      return Promise.resolve(result);
    };
    window.desktopApi = {
      minimize: op('minimize', null),
      toggle_maximize: op('toggle_maximize', false),
      is_maximized: op('is_maximized', false),
      close_window: op('close_window', null),
      download_file: op('download_file', true),
      open_download_page: op('open_download_page', true),
    };
  });
  const c = await stack.api('/api/project', { method: 'POST', body: JSON.stringify({ idea: '雨夜里的一家旧书店', target_sec: 30 }) });
  pid = c.body.project_id;
});
after(async () => {
  await b?.browser.close();
  await stack?.stop();
});

const calls = (page) => page.evaluate(() => window.__bridgeCalls.map((c) => c[0]));
const clearCalls = (page) => page.evaluate(() => window.__bridgeCalls.splice(0));

test('the title bar minimises, maximises and restores through the bridge', async () => {
  const { page } = b;
  await page.goto(`${stack.url('/')}#project=${pid}`);
  await page.waitForSelector('#win-controls');
  assert.equal(await page.getAttribute('.topbar', 'data-window-drag'), '');
  await clearCalls(page);
  await page.click('#win-minimize');
  await page.click('#win-maximize');
  await page.dblclick('.topbar .title');
  assert.deepEqual(await calls(page), ['minimize', 'toggle_maximize', 'toggle_maximize']);
  await page.evaluate(() => window._onWindowMaximized());
  assert.equal(await page.getAttribute('#win-maximize', 'title'), '还原');
  await page.evaluate(() => window._onWindowRestored());
  assert.equal(await page.getAttribute('#win-maximize', 'title'), '最大化');
  // a double click on a button of the bar is the button's, not the window's
  await clearCalls(page);
  await page.dblclick('#new-project');
  await page.click('.dialog button:has-text("取消")');
  assert.deepEqual(await calls(page), []);
  await screenshot(page, 'window_title_bar');
  assert.deepEqual(b.errors, []);
});

test('the title bar stays above a dialog and still moves, maximises and closes the window', async () => {
  const { page } = b;
  await page.waitForSelector('#win-controls');
  await page.click('#new-project');
  await page.waitForSelector('.overlay .dialog');
  // what lies under the pointer at each place of the bar
  const hit = (sel) =>
    page.$eval(sel, (n) => {
      const r = n.getBoundingClientRect();
      const at = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
      return at === n || n.contains(at) ? 'self' : at.closest('.overlay') ? 'overlay' : at.closest('.topbar') ? 'bar' : at.tagName;
    });
  for (const sel of ['#win-minimize', '#win-maximize', '#win-close']) assert.equal(await hit(sel), 'self', sel);
  // the page's own controls on the bar wait for the dialog; a press there is the bar's (a drag)
  assert.equal(await hit('#tabs button[data-tab="engine"]'), 'bar');
  assert.equal(await hit('.topbar .title'), 'bar');
  assert.equal(await hit('#new-project'), 'overlay');
  await screenshot(page, 'window_title_bar_dialog');

  await clearCalls(page);
  await page.click('#win-maximize');
  const t = await page.$eval('.topbar .title', (n) => { const r = n.getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; });
  await page.mouse.dblclick(t.x, t.y);
  await page.click('#win-minimize');
  assert.deepEqual(await calls(page), ['toggle_maximize', 'toggle_maximize', 'minimize']);
  // 关闭 asks about the engine above the open dialog; 取消 leaves that dialog as it was
  await page.click('#win-close');
  await page.waitForSelector('.dialog:has-text("退出时是否同时停止 ComfyUI？")');
  await screenshot(page, 'window_close_over_dialog');
  await page.click('.dialog:has-text("退出时是否同时停止 ComfyUI？") button:has-text("取消")');
  assert.equal(await page.locator('.overlay').count(), 1);
  await page.click('.dialog button:has-text("取消")');
  assert.equal(await page.locator('.overlay').count(), 0);
  assert.equal(await hit('#tabs button[data-tab="engine"]'), 'self');
  assert.deepEqual(b.errors, []);
});

test('a download goes through the bridge by its path, without the token', async () => {
  const { page } = b;
  await clearCalls(page);
  await page.click('button:has-text("导出")');
  await page.waitForSelector('#videos-status p');
  await page.click('.dialog button:has-text("生产文档（Markdown）")');
  const got = await page.evaluate(() => window.__bridgeCalls.filter((c) => c[0] === 'download_file'));
  assert.equal(got.length, 1);
  assert.equal(got[0][1], `/api/project/${pid}/export?format=md`);
  // with no confirmed clip there is nothing to pack
  assert.ok(await page.isDisabled('#download-clips'));
  await page.click('.dialog button:has-text("关闭")');
  assert.deepEqual(b.errors, []);
});

test('the canvas opens in the window, has the title bar and leads back to the main page', async () => {
  const { page } = b;
  await page.click('#canvas-link');
  await page.waitForURL(/\/canvas/);
  await page.waitForSelector('#win-controls');
  await page.setViewportSize({ width: 1280, height: 720 });
  await screenshot(page, 'window_canvas');
  await page.click('#back-home');
  await page.waitForSelector('#project-list li');
  await page.setViewportSize({ width: 1440, height: 900 });
  assert.deepEqual(b.errors, []);
});

test('the close button asks about the engine and then closes the window', async () => {
  const { page } = b;
  await clearCalls(page);
  await page.click('#win-close');
  await page.click('.dialog button:has-text("保留 ComfyUI 运行")');
  await page.waitForFunction(() => window.__bridgeCalls.some((c) => c[0] === 'close_window'));
  assert.deepEqual(await calls(page), ['close_window']);
  assert.deepEqual(b.errors, []);
});
