// A stored board far larger than the view: the items out of view hold no form controls until
// they are scrolled near (the browser looks over every control at each change of the page), and
// then they are whole: the text can be typed in, the tool shows its fields, and what is saved
// holds every text and each tool's default values, near or not.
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

const TEXTS = 1200;

// texts in rows of six, the last row followed by a tool fed by the last text
function board() {
  const items = [];
  for (let i = 0; i < TEXTS; i++) {
    items.push({ id: `i${i + 1}`, type: 'text', text: `第 ${i + 1} 段`, label: '文字', x: 20 + (i % 6) * 240, y: 20 + Math.floor(i / 6) * 140, w: 220, h: 120 });
  }
  const bottom = 20 + Math.ceil(TEXTS / 6) * 140;
  items.push({ id: 'tool1', type: 'tool', ref: 'text_to_image', label: '文生图', x: 20, y: bottom, w: 300, h: 360, params: {} });
  return { version: 2, name: '长画布', items, wires: [{ from: `i${TEXTS}`, to: 'tool1', port: 'text' }] };
}

test('items out of view get their controls when scrolled near, and all are saved whole', async () => {
  const { page } = b;
  const r = await stack.api('/api/canvas/save', { method: 'POST', body: JSON.stringify({ pid: '', name: '长画布', data: board() }) });
  assert.equal(r.status, 200);
  await page.goto(stack.url('/canvas'));
  await page.waitForSelector('#palette-tools .pal[data-tool="text_to_image"]');
  await page.fill('#canvas-name', '长画布');
  await page.click('#canvas-load');
  await page.waitForSelector('.toast-ok:has-text("画布已载入")');
  assert.equal(await page.locator('#board .item').count(), TEXTS + 1);

  // in view: the first texts are boxes to type in; far down the board: none of the controls
  assert.equal(await page.inputValue('#board .item[data-id="i1"] textarea'), '第 1 段');
  const controls = await page.locator('#board textarea, #board input, #board select').count();
  assert.ok(controls < TEXTS / 2, `${controls} controls on a board of ${TEXTS} texts`);
  const last = page.locator(`#board .item[data-id="i${TEXTS}"]`);
  assert.equal(await last.locator('textarea').count(), 0);

  // saved before the far tool came near: its defaults are there all the same
  await page.click('#canvas-save');
  await page.waitForSelector('.toast-ok:has-text("画布已保存")');
  const file = path.join(stack.dir, 'projects', '_canvas_global', 'canvas_长画布.json');
  const stored = () => JSON.parse(fs.readFileSync(file, 'utf8'));
  const tool = (data) => data.items.find((it) => it.id === 'tool1');
  const defaults = tool(stored()).params;
  assert.ok(Object.keys(defaults).length > 0, JSON.stringify(defaults));

  // scrolled to the bottom: the last text and the tool are whole
  await page.evaluate(() => {
    const wrap = document.querySelector('#board').parentElement;
    wrap.scrollTop = wrap.scrollHeight;
  });
  await last.locator('textarea').waitFor();
  assert.equal(await last.locator('textarea').inputValue(), `第 ${TEXTS} 段`);
  const toolNode = page.locator('#board .item[data-id="tool1"]');
  await toolNode.locator('form.tool-params .field').first().waitFor();
  // the wired text field is the wire's, as on a tool in view
  assert.equal(await toolNode.locator('form.tool-params [name]:disabled').count(), 1);
  await last.locator('textarea').fill('改过的最后一段');
  await screenshot(page, 'canvas_large_board_bottom');

  await page.click('#canvas-save');
  await page.waitForSelector('.toast-ok:has-text("画布已保存") >> nth=-1');
  const saved = stored();
  assert.equal(saved.items.length, TEXTS + 1);
  assert.equal(saved.items.find((it) => it.id === `i${TEXTS}`).text, '改过的最后一段');
  assert.equal(saved.items.find((it) => it.id === 'i600').text, '第 600 段');
  assert.deepEqual(tool(saved).params, defaults);
  assert.deepEqual(b.errors, []);
});
