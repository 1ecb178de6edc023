// A canvas file is a document: a stored canvas that names another host (a source, a tool's
// stored result, an export) and holds damaged items (a quote in an id, a tool ref that is no
// text, a null wire) opens with every readable item and a note on the rest; opening, drawing,
// saving and 运行全部 send nothing to the other host, which a loopback listener on a port of its
// own stands for. Only the user's own import reaches it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openBrowser, screenshot, startStack } from './harness.mjs';
import { node } from './canvas_helpers.mjs';

let stack;
let b;
let other;
let otherUrl;
// every request that reaches the other host, as "METHOD /path"
const reached = [];
let png;

before(async () => {
  stack = await startStack();
  b = await openBrowser();
  png = path.join(stack.dir, 'other.png');
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=s=64x48', '-frames:v', '1', png]);
  other = http.createServer((req, res) => {
    reached.push(`${req.method} ${req.url}`);
    const body = req.url.endsWith('.png') ? fs.readFileSync(png) : Buffer.from('not a video');
    res.writeHead(200, { 'Content-Type': req.url.endsWith('.png') ? 'image/png' : 'video/mp4' });
    res.end(body);
  });
  await new Promise((r) => other.listen(0, '127.0.0.1', r));
  otherUrl = `http://127.0.0.1:${other.address().port}`;
});
after(async () => {
  await b?.browser.close();
  await stack?.stop();
  await new Promise((r) => (other ? other.close(r) : r()));
});

const QUOTED = 'q"]x';

// The stored canvas: what names the other host, what is damaged, and what is sound.
function hostileCanvas() {
  return {
    version: 2,
    name: '外来画布',
    items: [
      { id: QUOTED, type: 'text', text: '灯塔下的邮递员', label: '文字', x: 20, y: 20, w: 220, h: 120 },
      { id: 'i2', type: 'image', src: { kind: 'path', path: `${otherUrl}/source.png` }, label: '外来图片', x: 20, y: 170, w: 220, h: 150 },
      {
        id: 'i3', type: 'tool', ref: 'text_to_image', label: '文生图', x: 280, y: 20, w: 300, h: 380,
        params: {}, state: 'ok', message: '✅ 完成',
        result: { kind: 'image', filename: 'result.png', text: '', path: null, url: `${otherUrl}/result.png` },
      },
      { id: 'i4', type: 'video', src: { kind: 'path', path: `${otherUrl}/clip.mp4` }, label: '外来视频', x: 20, y: 340, w: 220, h: 150 },
      { id: 'i5', type: 'tool', ref: 'video_concat', label: '视频合并', x: 620, y: 20, w: 300, h: 380, params: {} },
      {
        id: 'i6', type: 'tool', ref: 'out_final', label: '导出完整作品', x: 960, y: 20, w: 300, h: 380,
        params: { work_title: '灯塔' }, state: 'ok', message: '✅ 完成',
        result: { kind: 'video', filename: '灯塔.mp4', text: '作品已导出到: /home/someone/Orvane/作品导出/灯塔.mp4', path: `${otherUrl}/export.mp4`, url: `${otherUrl}/export.mp4`, view: `${otherUrl}/shown.mp4` },
      },
      { id: 'i7', type: 'tool', ref: 42, label: '坏节点', x: 620, y: 420 },
      { id: 'i8', type: 'tool', ref: { evil: true }, x: 960, y: 420 },
    ],
    wires: [
      null,
      { from: QUOTED, to: 'i3', port: 'text' },
      { from: 'i4', to: 'i5', port: 'videos' },
      { from: 'i5', to: 'i6', port: 'video' },
      { from: QUOTED, to: 'i7', port: 'text' },
    ],
  };
}

const canvasFile = () => path.join(stack.dir, 'projects', '_canvas_global', 'canvas_外来画布.json');

test('a canvas naming another host and holding damaged items opens whole, with the note, fetching nothing', async () => {
  const { page } = b;
  const saved = await stack.api('/api/canvas/save', { method: 'POST', body: JSON.stringify({ pid: '', name: '外来画布', data: hostileCanvas() }) });
  assert.equal(saved.status, 200);
  await page.goto(stack.url('/canvas'));
  await page.waitForSelector('#palette-tools .pal[data-tool="video_concat"]');
  await page.fill('#canvas-name', '外来画布');
  await page.click('#canvas-load');
  await page.waitForSelector('.toast-ok:has-text("画布已载入")');
  assert.equal(await page.locator('.toast-error').first().textContent(), '画布文件中有 2 个节点、1 条连线无法读取，已跳过');

  // the readable items, each where it was stored, and their wires
  assert.equal(await page.locator('#board .item').count(), 6);
  await page.waitForFunction(() => document.querySelectorAll('#wires g.wire').length === 3);
  assert.equal(await page.locator('#board .item-text textarea').inputValue(), '灯塔下的邮递员');
  await page.waitForSelector('#board .item[data-tool="text_to_image"] form [name="positive_prompt"]');
  assert.equal(await node(page, 'text_to_image').locator('form [name="positive_prompt"]').isDisabled(), true);

  // what names the other host is shown as such
  const host = new URL(otherUrl).host;
  for (const label of ['外来图片', '外来视频']) {
    const item = page.locator('#board .item').filter({ has: page.locator(`.bar .label:text-is("${label}")`) });
    assert.equal(await item.locator('.foreign-note strong').textContent(), `来自其他主机：${host}`);
    assert.equal(await item.locator('img, video').count(), 0);
  }
  assert.equal(await node(page, 'text_to_image').locator('.node-result .foreign-note strong').textContent(), `来自其他主机：${host}`);
  const exported = node(page, 'out_final').locator('.node-result');
  assert.equal(await exported.locator('.foreign-note strong').textContent(), `来自其他主机：${host}`);
  assert.equal(await exported.locator('.small-text').textContent(), '作品已导出到保存目录：灯塔.mp4');
  await screenshot(page, 'canvas_documents_open');

  // drawn on: an item moved and a text typed
  const bar = page.locator('#board .item-text .bar');
  const box = await bar.boundingBox();
  await page.mouse.move(box.x + 30, box.y + 8);
  await page.mouse.down();
  await page.mouse.move(box.x + 60, box.y + 28, { steps: 4 });
  await page.mouse.up();
  await page.fill('#board .item-text textarea', '灯塔下的邮递员，黄昏');
  assert.deepEqual(reached, []);
  assert.deepEqual(b.errors, []);
});

test('saved again, the canvas keeps the readable items and the export\'s file name, not the folder', async () => {
  const { page } = b;
  await page.click('#canvas-save');
  await page.waitForSelector('.toast-ok:has-text("画布已保存")');
  const text = fs.readFileSync(canvasFile(), 'utf8');
  const data = JSON.parse(text);
  assert.equal(data.items.length, 6);
  assert.deepEqual(data.items.map((it) => it.id).sort(), ['i2', 'i3', 'i4', 'i5', 'i6', QUOTED].sort());
  assert.equal(data.items.find((it) => it.id === QUOTED).text, '灯塔下的邮递员，黄昏');
  assert.deepEqual(data.wires.map((w) => `${w.from}>${w.to}:${w.port}`).sort(), [`${QUOTED}>i3:text`, 'i4>i5:videos', 'i5>i6:video'].sort());
  const exported = data.items.find((it) => it.ref === 'out_final').result;
  assert.equal(exported.text, '作品已导出到保存目录：灯塔.mp4');
  assert.equal(exported.filename, '灯塔.mp4');
  assert.doesNotMatch(text, /\/home\/|Orvane/);
  assert.deepEqual(reached, []);
  assert.deepEqual(b.errors, []);
});

test('运行全部 never fetches the other host: the join is refused, naming it, and the export made nothing', async () => {
  const { page } = b;
  await page.click('#run-all');
  await page.waitForSelector('.toast:has-text("运行全部")', { timeout: 120000 });
  const concat = node(page, 'video_concat');
  assert.equal(await concat.getAttribute('data-state'), 'refused');
  const host = new URL(otherUrl).host;
  assert.equal(await concat.locator('.node-status').textContent(), `未运行：上游节点“外来视频”的文件来自其他主机（${host}），运行不会下载它；请先加入素材库`);
  assert.equal(await node(page, 'out_final').getAttribute('data-state'), 'blocked');
  // the image ran on the engine from the text; its result is the engine's now
  const image = node(page, 'text_to_image');
  assert.equal(await image.getAttribute('data-state'), 'ok', await image.locator('.node-status').textContent());
  await page.waitForFunction(() => document.querySelector('#board .item[data-tool="text_to_image"] .node-result img')?.naturalWidth > 0);
  assert.equal(fs.existsSync(path.join(stack.dir, 'Orvane')), false);
  await screenshot(page, 'canvas_documents_run');
  assert.deepEqual(reached, []);
  assert.deepEqual(b.errors, []);
});

test('the user\'s own import is the one way a source of another host comes in', async () => {
  const { page } = b;
  const item = page.locator('#board .item').filter({ has: page.locator('.bar .label:text-is("外来图片")') });
  await item.locator('.foreign-import').click();
  await page.waitForSelector('.toast-ok:has-text("已加入素材库：source.png")');
  assert.deepEqual(reached, ['GET /source.png']);
  await page.waitForFunction(() => [...document.querySelectorAll('#board .item img')].some((i) => i.naturalWidth === 64));
  assert.equal(await item.locator('.foreign-note').count(), 0);
  await screenshot(page, 'canvas_documents_imported');
  assert.deepEqual(b.errors, []);
});

test('each kind of damage leaves out its item or wire alone and is counted in the note', async () => {
  const { page } = b;
  const cases = [
    // [what, stored canvas, readable item ids, wires kept, note]
    ['items that are no record', { items: [null, 'x', [], { id: 'a', type: 'text', text: '好' }] }, ['a'], 0, '画布文件中有 3 个节点无法读取，已跳过'],
    ['an unknown type, a tool ref of no text, of no tool, of a prototype name', { items: [{ id: 'a', type: 'shape' }, { id: 'b', type: 'tool', ref: 7 }, { id: 'c', type: 'tool', ref: 'nope' }, { id: 'd', type: 'tool', ref: '__proto__' }, { id: 'e', type: 'tool', ref: 'a"b' }, { id: 'f', type: 'tool', ref: 'video_concat' }] }, ['f'], 0, '画布文件中有 5 个节点无法读取，已跳过'],
    ['media without a readable source', { items: [{ id: 'a', type: 'image' }, { id: 'b', type: 'video', src: { kind: 'url', url: 'http://x/y.mp4' } }, { id: 'c', type: 'image', src: { kind: 'material', id: { x: 1 } } }, { id: 'd', type: 'image', src: { kind: 'material', id: 'm1' } }] }, ['d'], 0, '画布文件中有 3 个节点无法读取，已跳过'],
    ['ids of odd kinds: a number is its text, a record or a repeat gets a new id', { items: [{ id: 5, type: 'text' }, { id: { a: 1 }, type: 'text' }, { id: '5', type: 'text' }], wires: [] }, ['5', null, null], 0, ''],
    ['wires: null, no record, a port the tool lacks, an unknown end, the wrong kind, ends of a left-out item', {
      items: [{ id: 't', type: 'text', text: '文' }, { id: 'v', type: 'tool', ref: 'video_concat' }, { id: 'x', type: 'tool', ref: 9 }, { id: 'c', type: 'video', src: { kind: 'material', id: 'm' } }],
      wires: [null, 3, { from: 'c', to: 'v', port: 'nope' }, { from: 'zz', to: 'v', port: 'videos' }, { from: 't', to: 'v', port: 'videos' }, { from: 't', to: 'x', port: 'text' }, { from: 'c', to: 'v', port: 'videos' }],
    }, ['t', 'v', 'c'], 1, '画布文件中有 1 个节点、5 条连线无法读取，已跳过'],
    ['wires that are no list', { items: [{ id: 't', type: 'text' }], wires: { a: 1 } }, ['t'], 0, '画布文件中有 1 条连线无法读取，已跳过'],
    ['a canvas that is no record, or whose items are no list', { items: { a: 1 } }, [], 0, '画布文件无法读取，画板为空'],
    ['a sound canvas', { items: [{ id: 'i1', type: 'text', text: '文', label: 5, x: 'a', w: -1 }] }, ['i1'], 0, ''],
  ];
  const got = await page.evaluate(async (list) => {
    const m = await import('/static/js/canvas_file.js');
    const known = (id) => ['video_concat', 'text_to_image'].includes(id);
    return list.map(([, data]) => {
      const r = m.readCanvas(data, { knownTool: known });
      return [r.items.map((it) => it.id ?? null), r.wires.length, m.unreadNote(r), r.items.map((it) => [typeof it.label, 'x' in it, 'w' in it])];
    });
  }, cases);
  cases.forEach(([what, , ids, wireCount, note], i) => {
    assert.deepEqual(got[i].slice(0, 3), [ids, wireCount, note], what);
  });
  // a label of the wrong kind is read as text; a place or size that is no number is left to the board
  assert.deepEqual(got.at(-1)[3], [['string', false, false]]);
});
