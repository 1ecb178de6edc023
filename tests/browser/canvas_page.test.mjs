// The canvas page: new items land clear of each other, a canvas keeps the name as typed
// (emoji and spaces included) while its file takes the safe form, a second name of the same
// file asks before overwriting, and a banner says when the program is gone.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openBrowser, screenshot, startStack } from './harness.mjs';

let stack;
let b;
before(async () => {
  stack = await startStack();
  b = await openBrowser();
});
after(async () => {
  await b?.browser.close();
  await stack?.stop();
});

const boxes = (page) => page.$$eval('#board .item', (nodes) => nodes.map((n) => { const r = n.getBoundingClientRect(); return { x: r.x, y: r.y, w: r.width, h: r.height }; }));
const apart = (a, b) => a.x + a.w <= b.x || b.x + b.w <= a.x || a.y + a.h <= b.y || b.y + b.h <= a.y;

test('new items are placed clear of the ones on the board', async () => {
  const { page } = b;
  await page.goto(stack.url('/canvas'));
  await page.waitForSelector('#palette-tools .pal');
  for (let i = 0; i < 3; i++) await page.click('#add-text');
  const tools = page.locator('#palette-tools .pal');
  for (let i = 0; i < 10; i++) await tools.nth(i % (await tools.count())).click();
  const placed = await boxes(page);
  assert.equal(placed.length, 13);
  for (let i = 0; i < placed.length; i++)
    for (let j = i + 1; j < placed.length; j++) assert.ok(apart(placed[i], placed[j]), `items ${i} and ${j} overlap: ${JSON.stringify([placed[i], placed[j]])}`);
  await screenshot(page, 'canvas_free_placement');
  assert.deepEqual(b.errors, []);
});

test('a canvas keeps its name as typed; a second name of the same file asks first', async () => {
  const { page } = b;
  const typed = '我的画布 🌊';
  await page.fill('#canvas-name', typed);
  await page.click('#canvas-save');
  await page.waitForSelector('.toast-ok:has-text("画布已保存")');
  const file = path.join(stack.dir, 'projects', '_canvas_global', 'canvas_我的画布.json');
  assert.equal(JSON.parse(fs.readFileSync(file, 'utf8')).name, typed);
  await page.waitForSelector(`#canvas-list option:has-text("${typed}")`, { state: 'attached' });

  await page.reload();
  await page.waitForSelector(`#canvas-list option:has-text("${typed}")`, { state: 'attached' });
  await page.selectOption('#canvas-list', { label: typed });
  await page.waitForSelector('.toast-ok:has-text("画布已载入")');
  assert.equal(await page.inputValue('#canvas-name'), typed);
  assert.equal(await page.locator('#board .item').count(), 13);
  await screenshot(page, 'canvas_typed_name');

  // "我的画布" names the same file: the page asks, and a refusal leaves the file as it was
  await page.fill('#canvas-name', '我的画布');
  await page.click('#canvas-save');
  await page.waitForSelector('.dialog:has-text("覆盖画布")');
  assert.match(await page.textContent('.dialog'), /我的画布 🌊/);
  await page.click('.dialog button:has-text("取消")');
  assert.equal(JSON.parse(fs.readFileSync(file, 'utf8')).name, typed);
  assert.deepEqual(b.errors, []);
});

test('a banner says when the program is gone', async () => {
  const { page } = b;
  assert.ok(await page.locator('#offline-banner').isHidden());
  await stack.killProgram();
  await page.waitForSelector('#offline-banner', { state: 'visible', timeout: 15000 });
  assert.match(await page.textContent('#offline-banner'), /与程序的连接已断开/);
  await screenshot(page, 'canvas_offline_banner');
  // the failed requests of a gone program are what the test is about
  b.errors.length = 0;
});
