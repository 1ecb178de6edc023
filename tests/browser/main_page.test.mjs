// The main page in a real browser against the program and the stand-in: a project is created,
// its first stage runs with the stream shown and is confirmed; the engine and toolbox tabs and
// the canvas page load and work.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openBrowser, screenshot, startStack } from './harness.mjs';

// One answer that reads as the project setting and as a passing review.
const SETTING = {
  title: '时光倒流的早晨',
  genre: '奇幻',
  style: '温暖',
  synopsis: '普通上班族醒来发现时间倒流了一天，他决定弥补昨天的遗憾。',
  target_total_sec: 60,
  episode_count: 1,
  fps: 24,
  notes: '节奏明快',
  pass: true,
  issues: [],
  suggestions: [],
};

let stack;
let b;
before(async () => {
  stack = await startStack({ script: { llm_answer: JSON.stringify(SETTING) } });
  b = await openBrowser();
});
after(async () => {
  await b?.browser.close();
  await stack?.stop();
});

test('a project is created, its setup stage runs with the stream shown and is confirmed', async () => {
  const { page } = b;
  await page.goto(stack.startUrl);
  await page.click('#new-project');
  await page.fill('.dialog textarea', '一个普通上班族在某天早晨醒来，发现时间倒流了一天。');
  await page.click('.dialog button.primary');
  await page.waitForSelector('.chain button[data-stage="setup"]');
  assert.equal(await page.locator('#project-list li').count(), 1);
  const pid = await page.getAttribute('#project-list li.active', 'data-pid');
  // step mode, so the draft waits for the user's confirmation
  const metaFile = path.join(stack.dir, 'projects', pid, 'meta.json');
  const meta = JSON.parse(fs.readFileSync(metaFile, 'utf8'));
  fs.writeFileSync(metaFile, JSON.stringify({ ...meta, production_mode: 'step' }));

  await page.click('#run-stage');
  await page.waitForSelector('#run-log:not(.hidden)');
  await page.waitForFunction(() => document.querySelector('#run-log')?.textContent.includes('生成完成'), null, { timeout: 60000 });
  await page.waitForFunction(() => document.querySelector('#stage-status')?.textContent.includes('待确认'));
  assert.match(await page.textContent('#stage-output'), /时光倒流的早晨/);
  assert.match(await page.textContent('#stage-review'), /审核通过/);
  await screenshot(page, 'main_page_stage');

  await page.click('#confirm-stage');
  await page.waitForFunction(() => document.querySelector('.chain button[data-stage="setup"]')?.textContent.includes('已确认'));
  const r = await stack.api(`/api/project/${pid}`);
  assert.equal(r.body.stage_status.setup, 'confirmed');
  assert.deepEqual(b.errors, []);
});

test('a project stored without a production mode is shown as step by step, as the program runs it', async () => {
  const { page } = b;
  const pid = await page.getAttribute('#project-list li.active', 'data-pid');
  const metaFile = path.join(stack.dir, 'projects', pid, 'meta.json');
  const meta = JSON.parse(fs.readFileSync(metaFile, 'utf8'));
  delete meta.production_mode;
  fs.writeFileSync(metaFile, JSON.stringify(meta));
  await page.click('button:has-text("生成设置")');
  await page.waitForSelector('#production-mode');
  assert.equal(await page.inputValue('#production-mode'), 'step');
  await page.click('.dialog button:has-text("关闭")');
  fs.writeFileSync(metaFile, JSON.stringify({ ...meta, production_mode: 'step' }));
});

test('the generation settings and the production document are reached from the project', async () => {
  const { page } = b;
  const pid = await page.getAttribute('#project-list li.active', 'data-pid');
  await page.click('button:has-text("生成设置")');
  await page.waitForSelector('.dialog .settings');
  const video = page.locator('.dialog .settings input[type="text"]').nth(2);
  await video.fill('1280x720');
  await page.click('.dialog button:has-text("保存以上设置")');
  await page.waitForSelector('.toast-ok:has-text("生成设置已保存")');
  await screenshot(page, 'main_page_settings');
  const r = await stack.api(`/api/project/${pid}/resolution_settings`);
  assert.equal(r.body.settings.video_res, '1280x720');

  // A cleared field is saved as "leave this size as it is".
  const saved = () =>
    page.evaluate(() => [...document.querySelectorAll('.toast-ok')].filter((t) => t.textContent.includes('生成设置已保存')).length);
  const before = await saved();
  await video.fill('');
  await page.click('.dialog button:has-text("保存以上设置")');
  await page.waitForFunction(
    (n) => [...document.querySelectorAll('.toast-ok')].filter((t) => t.textContent.includes('生成设置已保存')).length > n,
    before,
  );
  assert.equal(await page.locator('.toast-error').count(), 0);
  await screenshot(page, 'main_page_settings_cleared');
  const kept = await stack.api(`/api/project/${pid}/resolution_settings`);
  assert.equal(kept.body.settings.video_res, '1280x720');
  await page.click('.dialog button:has-text("关闭")');

  await page.click('button:has-text("导出")');
  await page.waitForSelector('#videos-status p');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('.dialog button:has-text("生产文档（Markdown）")')]);
  const file = await download.path();
  assert.match(fs.readFileSync(file, 'utf8'), /时光倒流的早晨/);
  await screenshot(page, 'main_page_exports');
  await page.click('.dialog button:has-text("关闭")');
  assert.deepEqual(b.errors, []);
});

test('the engine tab shows the stand-in online and its registry', async () => {
  const { page } = b;
  await page.click('#tabs button[data-tab="engine"]');
  await page.waitForSelector('#engine-online');
  assert.equal(await page.textContent('#engine-online'), '在线');
  await page.waitForSelector('#registry table');
  await screenshot(page, 'main_page_engine');
  assert.deepEqual(b.errors, []);
});

test('the toolbox lists the tools and builds a form from a schema', async () => {
  const { page } = b;
  await page.click('#tabs button[data-tab="toolbox"]');
  await page.waitForSelector('#tool-list li');
  assert.ok((await page.locator('#tool-list li').count()) >= 10);
  await page.click('#tool-list li[data-tool="text_to_image"]');
  await page.waitForSelector('#tool-form fieldset');
  await page.fill('#tool-form textarea[name="positive_prompt"]', '清晨的城市街道，阳光');
  await page.click('#tool-run');
  await page.waitForSelector('#tool-result-media', { timeout: 60000 });
  await page.waitForFunction(() => document.querySelector('#tool-result-media')?.naturalWidth > 0);
  await page.locator('#tool-result-media').scrollIntoViewIfNeeded();
  await screenshot(page, 'main_page_toolbox');
  assert.deepEqual(b.errors, []);
});

test('a canvas is saved and loaded again', async () => {
  const { page } = b;
  await page.goto(stack.url('/canvas'));
  await page.waitForSelector('#board');
  await page.click('#add-text');
  await page.fill('.item textarea', '第一幕：清晨');
  await page.fill('#canvas-name', '我的画布');
  await page.click('#canvas-save');
  await page.waitForSelector('#canvas-list option[value="我的画布"]', { state: 'attached' });
  await page.click('#canvas-clear');
  await page.click('.dialog button.danger');
  assert.equal(await page.locator('.item').count(), 0);
  await page.click('#canvas-load');
  await page.waitForSelector('.item textarea');
  assert.equal(await page.inputValue('.item textarea'), '第一幕：清晨');
  await screenshot(page, 'canvas');
  assert.deepEqual(b.errors, []);
});
