// The canvas's wires and runs when something is wrong: a wire of the wrong kind and a ring are
// refused with their reason, a wire can be removed, a run without its input is refused before
// it starts, and a failed node keeps its downstream nodes from running, saying why.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openBrowser, screenshot, startStack } from './harness.mjs';
import { board, node, runBodies, wire, wireCount } from './canvas_helpers.mjs';

let stack;
let b;
let bodies;
before(async () => {
  stack = await startStack({
    imageModule: true,
    // every clip of the engine fails, and an image takes a few seconds
    script: {
      llm_answer: '大纲',
      nodes: { MiniMaxH3ImageToVideo: { error_type: 'torch.OutOfMemoryError', error_message: '显存不足' }, SaveImage: { delay_ms: 6000 } },
    },
  });
  b = await openBrowser();
  await b.page.setViewportSize({ width: 1700, height: 1000 });
  bodies = runBodies(b.page);
  await b.page.goto(stack.url('/canvas'));
  await b.page.waitForSelector('#palette-tools .pal[data-tool="video_concat"]');
  await b.page.click('#add-text');
  await b.page.fill('#board .item-text textarea', '海边的灯塔，黄昏');
  for (const [tool, at] of [
    ['text_to_image', { x: 260, y: 20 }],
    ['h3_i2v', { x: 580, y: 20 }],
    ['video_concat', { x: 900, y: 20 }],
    ['out_final', { x: 900, y: 420 }],
    ['llm_outline', { x: 260, y: 420 }],
    ['llm_script', { x: 580, y: 420 }],
  ])
    await b.page.locator(`#palette-tools .pal[data-tool="${tool}"]`).dragTo(board(b.page), { targetPosition: at });
  await b.page.waitForSelector('#board .item[data-tool="llm_script"] form [name="custom_prompt"]');
});
after(async () => {
  await b?.browser.close();
  await stack?.stop();
});

const lastToast = (page) => page.locator('.toast').last().textContent();

test('a wire of the wrong kind and a ring are refused with their reason; a wire can be removed', async () => {
  const { page } = b;
  const text = page.locator('#board .item-text');
  // text into a first frame
  await wire(page, text, node(page, 'h3_i2v'), 'first');
  assert.equal(await lastToast(page), '类型不匹配：“文字”输出文本，“H3首帧图生视频”的输入“首帧”需要图片');
  // an image into the join, which takes videos
  await wire(page, node(page, 'text_to_image'), node(page, 'video_concat'), 'videos');
  assert.equal(await lastToast(page), '类型不匹配：“Krea2文生图”输出图片，“视频合并”的输入“视频”需要视频');
  assert.equal(await wireCount(page), 0);

  await wire(page, node(page, 'llm_outline'), node(page, 'llm_script'), 'text');
  assert.equal(await wireCount(page), 1);
  await wire(page, node(page, 'llm_script'), node(page, 'llm_outline'), 'text');
  assert.equal(await lastToast(page), '不能连成环：“LLM大纲”已在“LLM剧本”的上游');
  assert.equal(await wireCount(page), 1);
  await screenshot(page, 'canvas_wire_refused');

  // a click on a wire removes it, and its input is typed again
  const mid = await page.$eval('#wires g.wire .wire-hit', (p) => {
    const pt = p.getPointAtLength(p.getTotalLength() / 2);
    const r = p.ownerSVGElement.getBoundingClientRect();
    return { x: r.left + pt.x, y: r.top + pt.y };
  });
  await page.mouse.click(mid.x, mid.y);
  await page.waitForSelector('.toast-ok:has-text("连线已删除")');
  assert.equal(await wireCount(page), 0);
  assert.equal(await node(page, 'llm_script').locator('form [name="custom_prompt"]').isDisabled(), false);
  assert.deepEqual(b.errors, []);
});

test('a run without its input is refused before it starts, naming the port', async () => {
  const { page } = b;
  const clip = node(page, 'h3_i2v');
  await clip.locator('.node-run').click();
  await clip.locator('.node-status:has-text("未运行")').waitFor();
  assert.equal(await clip.locator('.node-status').textContent(), '未运行：缺少输入“首帧”：请连线上游节点');
  assert.equal(await clip.getAttribute('data-state'), 'refused');
  assert.deepEqual(bodies, []);
  assert.deepEqual(b.errors, []);
});

test('a failed node keeps its downstream nodes from running and says why', async () => {
  const { page } = b;
  const text = page.locator('#board .item-text');
  const image = node(page, 'text_to_image');
  const clip = node(page, 'h3_i2v');
  const concat = node(page, 'video_concat');
  const final = node(page, 'out_final');
  await wire(page, text, image, 'text');
  await wire(page, image, clip, 'first');
  await wire(page, clip, concat, 'videos');
  await wire(page, concat, final, 'video');
  await wire(page, text, node(page, 'llm_outline'), 'text');
  assert.equal(await wireCount(page), 5);
  await page.click('#run-all');
  await page.waitForSelector('.toast:has-text("运行全部结束")', { timeout: 120000 });
  assert.equal(await image.getAttribute('data-state'), 'ok');
  assert.equal(await node(page, 'llm_outline').getAttribute('data-state'), 'ok');
  assert.equal(await clip.getAttribute('data-state'), 'error');
  const reason = await clip.locator('.node-status').textContent();
  assert.match(reason, /显存不足/);
  assert.equal(await concat.getAttribute('data-state'), 'blocked');
  assert.equal(await concat.locator('.node-status').textContent(), `未运行：上游节点“H3首帧图生视频”失败（${reason.slice(0, 60)}…）`);
  assert.equal(await final.getAttribute('data-state'), 'blocked');
  assert.equal(await final.locator('.node-status').textContent(), '未运行：上游节点“视频合并”未运行');
  // the node with no wire into it from the failure still ran; the blocked ones sent nothing
  const sent = bodies.map((x) => x.tool);
  assert.deepEqual(sent.filter((t) => t === 'video_concat' || t === 'out_final'), []);
  assert.ok(sent.includes('llm_outline') && sent.includes('h3_i2v'));
  // the last results of the nodes that ran are still handed on; the failed node has none
  assert.equal(await clip.locator('.node-result > *').count(), 0);
  await screenshot(page, 'canvas_failed_downstream');
  assert.deepEqual(b.errors, []);
});

test('停止 stops the run that is going, and the nodes after it do not run', async () => {
  const { page } = b;
  const image = node(page, 'text_to_image');
  await page.click('#run-all');
  await image.locator('.node-status:has-text("已提交")').waitFor({ timeout: 30000 });
  assert.equal(await page.isDisabled('#run-stop'), false);
  await page.click('#run-stop');
  await page.waitForSelector('#run-all:not([disabled])', { timeout: 60000 });
  assert.equal(await image.getAttribute('data-state'), 'error');
  assert.match(await image.locator('.node-status').textContent(), /停止|中断|interrupt/i);
  for (const tool of ['h3_i2v', 'video_concat', 'out_final', 'llm_outline']) {
    const n = node(page, tool);
    assert.match(await n.locator('.node-status').textContent(), /^未运行：/, tool);
  }
  assert.equal(await node(page, 'llm_outline').locator('.node-status').textContent(), '未运行：已停止');
  assert.equal(await page.isDisabled('#run-stop'), true);
  await screenshot(page, 'canvas_stopped');
  assert.deepEqual(b.errors, []);
});
