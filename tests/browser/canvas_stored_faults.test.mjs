// What a stored canvas may hold that the board must still take: ids a new node could meet, a
// result whose only address is the engine's view route at another host, addresses that are no
// web address at all, a join's clip list stored as no list, and a file that is not JSON. A
// loopback listener on a port of its own stands for the other host.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openBrowser, screenshot, startStack } from './harness.mjs';
import { node, runBodies } from './canvas_helpers.mjs';

let stack;
let b;
let other;
let otherUrl;
const reached = [];
let png;

before(async () => {
  stack = await startStack();
  b = await openBrowser();
  png = path.join(stack.dir, 'far.png');
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=s=64x48', '-frames:v', '1', png]);
  other = http.createServer((req, res) => {
    reached.push(`${req.method} ${req.url}`);
    res.writeHead(200, { 'Content-Type': 'image/png' });
    res.end(fs.readFileSync(png));
  });
  await new Promise((r) => other.listen(0, '127.0.0.1', r));
  otherUrl = `http://127.0.0.1:${other.address().port}`;
});
after(async () => {
  await b?.browser.close();
  await stack?.stop();
  await new Promise((r) => (other ? other.close(r) : r()));
});

const canvasDir = () => path.join(stack.dir, 'projects', '_canvas_global');

async function store(name, data) {
  const r = await stack.api('/api/canvas/save', { method: 'POST', body: JSON.stringify({ pid: '', name, data }) });
  assert.equal(r.status, 200);
}

async function open(name) {
  const { page } = b;
  await page.goto(stack.url('/canvas'));
  await page.waitForSelector('#palette-tools .pal[data-tool="video_concat"]');
  await page.fill('#canvas-name', name);
  await page.click('#canvas-load');
}

const textItem = (id, y) => ({ id, type: 'text', text: id, label: '文字', x: 20, y, w: 220, h: 120 });

test('ids a count cannot follow leave every new node an id of its own', async () => {
  const { page } = b;
  for (const [name, id] of [['大号', `i${'9'.repeat(20)}`], ['指数', 'i1e400']]) {
    await store(name, { version: 2, name, items: [textItem(id, 20), textItem('i7', 160)], wires: [] });
    await open(name);
    await page.waitForSelector('.toast-ok:has-text("画布已载入")');
    for (let i = 0; i < 3; i++) await page.click('#add-text');
    const ids = await page.$$eval('#board .item', (nodes) => nodes.map((n) => n.dataset.id));
    assert.equal(ids.length, 5, `${name}: ${ids}`);
    assert.equal(new Set(ids).size, 5, `${name}: ${ids}`);
    // each of the three can be typed in on its own
    const areas = page.locator('#board .item-text textarea');
    for (let i = 2; i < 5; i++) await areas.nth(i).fill(`第${i}个`);
    assert.deepEqual(await areas.evaluateAll((list) => list.slice(2).map((t) => t.value)), ['第2个', '第3个', '第4个']);
    await page.click('#canvas-save');
    await page.waitForSelector('.toast-ok:has-text("画布已保存")');
    const saved = JSON.parse(fs.readFileSync(path.join(canvasDir(), `canvas_${name}.json`), 'utf8'));
    assert.equal(new Set(saved.items.map((it) => it.id)).size, 5, JSON.stringify(saved.items.map((it) => it.id)));
  }
  await screenshot(page, 'canvas_stored_ids');
  assert.deepEqual(b.errors, []);
});

const toolResult = (id, y, url) => ({
  id, type: 'tool', ref: 'text_to_image', label: `结果${id}`, x: 300, y, w: 300, h: 380, params: {}, state: 'ok', message: '✅ 完成',
  result: { kind: 'image', filename: 'far.png', text: '', path: null, url },
});

test("a view at another host is that host's: named, not shown, fetched only after the user's yes", async () => {
  const { page } = b;
  const host = new URL(otherUrl).host;
  await store('他处视图', {
    version: 2,
    name: '他处视图',
    items: [toolResult('i1', 20, `${otherUrl}/view?filename=far.png&type=output&subfolder=`), toolResult('i2', 420, `${otherUrl}/api/view?filename=far.png&type=output`)],
    wires: [],
  });
  await open('他处视图');
  await page.waitForSelector('.toast-ok:has-text("画布已载入")');
  await page.waitForSelector('#board .item[data-id="i2"] .node-result .foreign-note');
  for (const id of ['i1', 'i2']) {
    const result = page.locator(`#board .item[data-id="${id}"] .node-result`);
    assert.equal(await result.locator('.foreign-note strong').textContent(), `来自其他主机：${host}`);
    assert.equal(await result.locator('img').count(), 0);
  }
  assert.deepEqual(reached, []);

  // 加入素材库 asks first; 取消 fetches nothing
  const add = page.locator('#board .item[data-id="i1"] .node-add');
  await add.click();
  await page.waitForSelector(`.dialog:has-text("来自其他主机（${host}）")`);
  await screenshot(page, 'canvas_far_view_ask');
  await page.click('.dialog button:has-text("取消")');
  await page.waitForSelector('.dialog', { state: 'detached' });
  assert.deepEqual(reached, []);
  // the yes is the user's act: then, and only then, the other host is asked
  await add.click();
  await page.click('.dialog button:has-text("下载并加入")');
  await page.waitForSelector('.toast-ok:has-text("已加入素材库")');
  assert.deepEqual(reached, ['GET /view?filename=far.png&type=output&subfolder=']);
  assert.deepEqual(b.errors, []);
});

test('addresses that are no web address are named for what they are', async () => {
  const { page } = b;
  const cases = [
    ['ht\ttp://127.0.0.1:1/view?filename=a.png', '不是网络地址：ht\uFFFDtp:'],
    ['data:image/png;base64,AAAA', '不是网络地址：data:'],
    ['javascript:alert(1)', '不是网络地址：javascript:'],
    ['file:///etc/passwd', '不是网络地址：file:'],
  ];
  await store('非网络地址', {
    version: 2,
    name: '非网络地址',
    items: cases.map(([url], i) => toolResult(`i${i + 1}`, 20 + i * 400, url)),
    wires: [],
  });
  await open('非网络地址');
  await page.waitForSelector('.toast-ok:has-text("画布已载入")');
  for (let i = 0; i < cases.length; i++) {
    const result = page.locator(`#board .item[data-id="i${i + 1}"] .node-result`);
    await result.locator('.foreign-note').waitFor();
    assert.equal(await result.locator('.foreign-note strong').textContent(), cases[i][1], JSON.stringify(cases[i][0]));
    // no host to fetch from: nothing to add
    assert.equal(await result.locator('.node-add').count(), 0);
  }
  await screenshot(page, 'canvas_not_web');
  assert.deepEqual(b.errors, []);
});

test('a join whose stored clip list is no list takes the wired clips', async () => {
  const { page } = b;
  const runs = runBodies(page);
  const clip = path.join(stack.dir, 'engine_root', 'output', 'clip_a.mp4');
  fs.mkdirSync(path.dirname(clip), { recursive: true });
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=s=64x48:d=1', '-pix_fmt', 'yuv420p', clip]);
  // the run itself is the stand-in's business; this test reads what the page sends
  await page.route('**/api/tools/video_concat/run_stream', (route) =>
    route.fulfill({ status: 200, contentType: 'text/event-stream', body: 'data: {"type": "error", "message": "停在这里"}\n\ndata: {"type": "done"}\n\n' }),
  );
  await store('坏列表', {
    version: 2,
    name: '坏列表',
    items: [
      { id: 'i1', type: 'video', src: { kind: 'path', path: 'output/clip_a.mp4' }, label: '片段', x: 20, y: 20, w: 220, h: 150 },
      { id: 'i2', type: 'tool', ref: 'video_concat', label: '视频合并', x: 300, y: 20, w: 300, h: 380, params: { videos: 'output/old.mp4' } },
    ],
    wires: [{ from: 'i1', to: 'i2', port: 'videos' }],
  });
  await open('坏列表');
  await page.waitForSelector('.toast-ok:has-text("画布已载入")');
  await page.click('#run-all');
  await page.waitForSelector('#board .item[data-id="i2"][data-state="error"]');
  assert.equal(await node(page, 'video_concat').locator('.node-status').textContent(), '停在这里');
  assert.equal(runs.length, 1);
  assert.deepEqual(runs[0].body.params.videos, ['output/clip_a.mp4']);
  await page.unroute('**/api/tools/video_concat/run_stream');
  assert.deepEqual(b.errors, []);
});

test('a canvas file that is no JSON is told in words, and the board stays', async () => {
  const { page } = b;
  fs.writeFileSync(path.join(canvasDir(), 'canvas_带BOM.json'), Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), Buffer.from('{"version": 2, "items": []}')]));
  b.expectRefusal('/api/canvas/load', 422);
  await open('带BOM');
  await page.waitForSelector('.toast-error');
  assert.equal(await page.locator('.toast-error').first().textContent(), '画布文件已损坏（第 1 行第 1 列：文件开头有 BOM 标记）：可从备份恢复或重新保存');
  await screenshot(page, 'canvas_damaged_file');
  assert.deepEqual(b.errors, []);
});
