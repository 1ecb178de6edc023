// The canvas as a chain of tools: nodes dragged from the catalogue, joined by wires, run in
// dependency order with each result handed downstream (text → 大纲 → an image → two clips →
// 视频合并 → 导出完整作品); the whole board saved and loaded back, kept across a reload, and
// kept as a template without its results.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openBrowser, screenshot, startStack } from './harness.mjs';
import { board, node, runBodies, wire, wireCount } from './canvas_helpers.mjs';

const OUTLINE = '第一集：灯塔下的邮递员在黄昏收到一封没有地址的信，他沿着海岸寻找收信人。';

let stack;
let b;
before(async () => {
  stack = await startStack({ script: { llm_answer: OUTLINE }, imageModule: true });
  b = await openBrowser();
});
after(async () => {
  await b?.browser.close();
  await stack?.stop();
});

// Where each node of the chain is dropped on the board.
const PLACES = {
  llm_outline: { x: 260, y: 20 },
  text_to_image: { x: 580, y: 20 },
  h3_i2v: [{ x: 900, y: 20 }, { x: 900, y: 420 }],
  video_concat: { x: 580, y: 420 },
  out_final: { x: 260, y: 420 },
};

let bodies;
test('a chain built by drag and drop runs with 运行全部 and hands every result on', async () => {
  const { page } = b;
  bodies = runBodies(page);
  // a board wide enough for the whole chain
  await page.setViewportSize({ width: 1700, height: 1000 });
  await page.goto(stack.url('/canvas'));
  await page.waitForSelector('#palette-tools .pal[data-tool="video_concat"]');
  await page.click('#add-text');
  await page.fill('#board .item-text textarea', '一个关于灯塔和邮递员的温暖短剧');
  const drop = async (tool, at) => {
    await page.locator(`#palette-tools .pal[data-tool="${tool}"]`).dragTo(board(page), { targetPosition: at });
  };
  await drop('llm_outline', PLACES.llm_outline);
  await drop('text_to_image', PLACES.text_to_image);
  await drop('h3_i2v', PLACES.h3_i2v[0]);
  await drop('h3_i2v', PLACES.h3_i2v[1]);
  await drop('video_concat', PLACES.video_concat);
  await drop('out_final', PLACES.out_final);
  await page.waitForSelector('#board .item-tool form [name="work_title"]');
  assert.equal(await page.locator('#board .item-tool').count(), 6);

  const text = page.locator('#board .item-text');
  const outline = node(page, 'llm_outline');
  const image = node(page, 'text_to_image');
  const clipA = node(page, 'h3_i2v', 0);
  const clipB = node(page, 'h3_i2v', 1);
  const concat = node(page, 'video_concat');
  const final = node(page, 'out_final');
  await wire(page, text, outline, 'text');
  await wire(page, outline, image, 'text');
  await wire(page, image, clipA, 'first');
  await wire(page, image, clipB, 'first');
  await wire(page, clipA, concat, 'videos');
  await wire(page, clipB, concat, 'videos');
  await wire(page, concat, final, 'video');
  await screenshot(page, 'canvas_chain_wired');
  assert.equal(await wireCount(page), 7);
  // a wired text input is the wire's: its field is not typed
  assert.equal(await image.locator('form [name="positive_prompt"]').isDisabled(), true);

  // the engine rounds a 4 s clip and an 848-wide frame; the node says so before the run
  await clipA.locator('form [name="duration_sec"]').fill('4');
  assert.equal(await clipA.locator('.round-note').textContent(), 'ComfyUI 将按 4.46 秒（107 帧）、864×480 取整');
  await clipB.locator('form [name="duration_sec"]').fill('3');
  await final.locator('form [name="work_title"]').fill('灯塔邮递员');
  await screenshot(page, 'canvas_chain_built');

  await page.click('#run-all');
  await page.waitForSelector('.toast:has-text("运行全部")', { timeout: 240000 });
  for (const n of [outline, image, clipA, clipB, concat, final]) assert.equal(await n.getAttribute('data-state'), 'ok', await n.locator('.node-status').textContent());

  // each result shown on its node
  assert.equal(await outline.locator('.node-result .node-text').textContent(), OUTLINE);
  await page.waitForFunction(() => document.querySelector('#board .item[data-tool="text_to_image"] .node-result img')?.naturalWidth > 0);
  for (const n of [clipA, clipB, concat, final]) await n.locator('.node-result video').waitFor();
  assert.equal(await final.locator('.node-result .small-text').textContent(), '作品已导出到保存目录：灯塔邮递员.mp4');
  assert.ok(fs.existsSync(path.join(stack.dir, 'Orvane', '作品导出', '灯塔邮递员.mp4')));

  // and handed on: the outline as the image's prompt, the image as both first frames, the two
  // clips in wire order into the join, the joined video into the export
  const byTool = (id) => bodies.filter((x) => x.tool === id).map((x) => x.body);
  assert.equal(byTool('llm_outline')[0].params.custom_prompt, '一个关于灯塔和邮递员的温暖短剧');
  assert.equal(byTool('text_to_image')[0].params.positive_prompt, OUTLINE);
  const clips = byTool('h3_i2v');
  assert.equal(clips.length, 2);
  const imagePath = clips[0].files[0].path;
  assert.match(imagePath, /^output\/.+\.png$/);
  assert.equal(clips[1].files[0].path, imagePath);
  assert.equal(clips[0].params.duration_sec, 4);
  const joined = byTool('video_concat')[0].params.videos;
  assert.equal(joined.length, 2);
  assert.ok(joined.every((p) => /^output\/.+\.mp4$/.test(p)));
  assert.notEqual(joined[0], joined[1]);
  assert.match(byTool('out_final')[0].params.video, /^output\/合并视频\.mp4$/);

  // the joined video plays
  const playing = await concat.locator('.node-result video').evaluate(async (v) => {
    v.muted = true;
    await v.play();
    await new Promise((r) => setTimeout(r, 600));
    return v.currentTime > 0 && v.videoWidth > 0;
  });
  assert.ok(playing);
  await screenshot(page, 'canvas_chain_run');

  // a result goes into the library in one click
  await clipA.locator('.node-add').click();
  await page.waitForSelector('.toast-ok:has-text("已加入素材库：H3_i2v")');
  await page.waitForSelector('#palette-materials .pal video');
  assert.equal((await stack.api('/api/tool_assets/list')).body.assets.length, 1);
  assert.deepEqual(b.errors, []);
});

const canvasFile = () => path.join(stack.dir, 'projects', '_canvas_global', 'canvas_灯塔链.json');

test('the canvas is saved whole, loads back exactly and comes back after a reload', async () => {
  const { page } = b;
  await page.fill('#canvas-name', '灯塔链');
  await page.click('#canvas-save');
  await page.waitForSelector('.toast-ok:has-text("画布已保存")');
  const text = fs.readFileSync(canvasFile(), 'utf8');
  const saved = JSON.parse(text);
  assert.equal(saved.items.length, 7);
  assert.equal(saved.wires.length, 7);
  assert.doesNotMatch(text, /token=/);
  // the export is kept by its file's name, never by the user's folders
  assert.equal(saved.items.find((it) => it.ref === 'out_final').result.text, '作品已导出到保存目录：灯塔邮递员.mp4');
  assert.doesNotMatch(text, /作品导出/);
  assert.ok(!text.includes(stack.dir));
  const clip = saved.items.find((it) => it.ref === 'h3_i2v' && it.params.duration_sec === 4);
  assert.equal(clip.result.kind, 'video');
  assert.match(clip.result.path, /^output\/.+\.mp4$/);

  // a reload brings back the canvas opened last, with its nodes, wires, forms and results
  await page.reload();
  await page.waitForSelector('.toast-ok:has-text("画布已载入")');
  assert.equal(await page.inputValue('#canvas-name'), '灯塔链');
  assert.equal(await page.locator('#board .item').count(), 7);
  await page.waitForFunction(() => document.querySelectorAll('#wires g.wire').length === 7);
  const clipA = page.locator('#board .item[data-tool="h3_i2v"]').filter({ has: page.locator('form [name="duration_sec"]') }).first();
  await page.waitForSelector('#board .item[data-tool="h3_i2v"] form [name="duration_sec"]');
  const durations = await page.$$eval('#board .item[data-tool="h3_i2v"] form [name="duration_sec"]', (xs) => xs.map((x) => x.value).sort());
  assert.deepEqual(durations, ['3', '4']);
  assert.equal(await node(page, 'llm_outline').locator('.node-result .node-text').textContent(), OUTLINE);
  await node(page, 'video_concat').locator('.node-result video').waitFor();
  await page.waitForFunction(() => document.querySelector('#board .item[data-tool="text_to_image"] .node-result img')?.naturalWidth > 0);
  assert.ok(await clipA.isVisible());
  await screenshot(page, 'canvas_chain_reloaded');

  // saved again unchanged, the file is the same: nothing was lost or added on the way
  await page.click('#canvas-save');
  await page.waitForSelector('.toast-ok:has-text("画布已保存") >> nth=0');
  await page.waitForFunction(() => document.querySelectorAll('.toast-ok').length >= 1);
  await new Promise((r) => setTimeout(r, 300));
  // (files of the program folder come back named from it, as every reply names them)
  const inside = JSON.parse(JSON.stringify(saved).replaceAll(`${stack.dir}/`, ''));
  assert.deepEqual(JSON.parse(fs.readFileSync(canvasFile(), 'utf8')), inside);
  assert.deepEqual(b.errors, []);
});

test('a template keeps the nodes, forms and wires without the results', async () => {
  const { page } = b;
  await page.click('#template-save');
  await page.fill('.dialog input', '灯塔模板');
  await page.click('.dialog button.primary');
  await page.waitForSelector('.toast-ok:has-text("模板已保存")');
  const tpl = (await stack.api(`/api/canvas/load_template?name=${encodeURIComponent('灯塔模板')}`)).body.data;
  assert.equal(tpl.items.length, 7);
  assert.equal(tpl.wires.length, 7);
  assert.ok(tpl.items.every((it) => !('result' in it) && !('state' in it)));
  assert.equal(tpl.items.find((it) => it.ref === 'out_final').params.work_title, '灯塔邮递员');

  await page.click('#canvas-clear');
  await page.click('.dialog button:has-text("清空")');
  assert.equal(await page.locator('#board .item').count(), 0);
  await page.selectOption('#template-list', { label: '灯塔模板' });
  await page.waitForSelector('.toast-ok:has-text("已从模板")');
  assert.equal(await page.locator('#board .item').count(), 7);
  await page.waitForFunction(() => document.querySelectorAll('#wires g.wire').length === 7);
  assert.equal(await page.locator('#board .node-result > *').count(), 0);
  await page.waitForSelector('#board .item[data-tool="out_final"] form [name="work_title"]');
  assert.equal(await node(page, 'out_final').locator('form [name="work_title"]').inputValue(), '灯塔邮递员');
  await screenshot(page, 'canvas_template');
  assert.deepEqual(b.errors, []);
});
