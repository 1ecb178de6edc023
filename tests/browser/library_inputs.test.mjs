// The material library feeds the tools: in the toolbox and on the canvas a library image is
// chosen as a tool's input, by the picker and by dragging it onto the input, and the run takes
// the library's own file; an image or a clip opens large on a click.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openBrowser, screenshot, startStack } from './harness.mjs';
import { node, runBodies, wireCount } from './canvas_helpers.mjs';

let stack;
let b;
let workDir;
let assetId;
let bodies;
before(async () => {
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane_library_inputs_'));
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=s=320x180', '-frames:v', '1', path.join(workDir, 'frame.png')]);
  stack = await startStack({ imageModule: true });
  b = await openBrowser();
  bodies = runBodies(b.page);
  const form = new FormData();
  form.append('file', new Blob([fs.readFileSync(path.join(workDir, 'frame.png'))]), '灯塔首帧.png');
  const r = await fetch(`${stack.origin}/api/tool_assets/upload`, { method: 'POST', headers: { 'X-Access-Token': stack.token }, body: form });
  assert.equal(r.status, 200);
  assetId = (await r.json()).asset.asset_id;
});
after(async () => {
  await b?.browser.close();
  await stack?.stop();
  if (workDir) fs.rmSync(workDir, { recursive: true, force: true });
});

// The library's own file of the material, named inside the program folder.
const libraryFile = () => /^tool_assets[\\/].+\.png$/;

test('in the toolbox a library image is chosen as a tool input, by the picker and by dragging', async () => {
  const { page } = b;
  await page.goto(stack.startUrl);
  await page.click('#tabs button[data-tab="toolbox"]');
  await page.click('#tool-list li[data-tool="h3_i2v"]');
  await page.waitForSelector('#tool-form [data-tool="h3_i2v"] fieldset');
  // the engine rounds the default 5 s clip and the 848-wide frame
  assert.equal(await page.textContent('#tool-round-note'), 'ComfyUI 将按 5.17 秒（124 帧）、864×480 取整');
  await page.click('#tool-pick');
  await page.waitForSelector('#pick-grid .pick');
  await screenshot(page, 'toolbox_material_picker');
  await page.click('#pick-grid .pick:has-text("灯塔首帧.png")');
  await page.waitForSelector('#tool-form .file-list li:has-text("灯塔首帧.png（图片，来自素材库）")');
  await page.click('#tool-run');
  await page.waitForSelector('#tool-result-media', { timeout: 60000 });
  const sent = bodies.at(-1).body.files;
  assert.equal(sent.length, 1);
  assert.match(sent[0].path, libraryFile());
  assert.equal(sent[0].type, 'image');

  // dragged from the library onto the input
  await page.locator(`#materials .material[data-asset-id="${assetId}"]`).dragTo(page.locator('#tool-input'));
  await page.waitForFunction(() => document.querySelectorAll('#tool-form .file-list li').length === 2);
  await screenshot(page, 'toolbox_material_input');
  assert.deepEqual(b.errors, []);
});

test('an image opens large on a click, and Esc closes it', async () => {
  const { page } = b;
  const thumb = page.locator(`#materials .material[data-asset-id="${assetId}"] img`);
  await thumb.scrollIntoViewIfNeeded();
  await thumb.click();
  const large = page.locator('#large-view #large-media');
  await large.waitFor();
  assert.equal(await large.evaluate((n) => n.src), await thumb.evaluate((n) => n.src));
  await page.waitForFunction(() => document.querySelector('#large-media')?.naturalWidth === 320);
  const box = await large.boundingBox();
  assert.ok(box.width > 600, `shown ${box.width} wide`);
  await screenshot(page, 'large_view_image');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#large-view', { state: 'detached' });

  // the clip of a run opens large as a player
  const clip = page.locator('#tool-result-media');
  await clip.scrollIntoViewIfNeeded();
  const r = await clip.boundingBox();
  await page.mouse.click(r.x + r.width / 2, r.y + r.height / 3);
  await page.waitForSelector('#large-view video#large-media');
  await screenshot(page, 'large_view_video');
  await page.click('#large-view .large-close');
  await page.waitForSelector('#large-view', { state: 'detached' });
  assert.deepEqual(b.errors, []);
});

test('on the canvas a library image is chosen for a tool input, by the picker and by dragging', async () => {
  const { page } = b;
  await page.goto(stack.url('/canvas'));
  await page.waitForSelector(`#palette-materials .pal`);
  await page.click('#palette-tools .pal[data-tool="h3_i2v"]');
  await page.click('#palette-tools .pal[data-tool="h3_i2v"]');
  const first = node(page, 'h3_i2v', 0);
  const second = node(page, 'h3_i2v', 1);
  await first.locator('form [name="duration_sec"]').waitFor();
  await first.locator('.port.in[data-port="first"] .port-pick').click();
  await page.click('#pick-grid .pick:has-text("灯塔首帧.png")');
  await page.waitForFunction(() => document.querySelectorAll('#wires g.wire').length === 1);
  assert.equal(await page.locator('#board .item-image').count(), 1);

  // dragged from the palette onto the other node: it lands on its first frame
  await page.locator('#palette-materials .pal').first().dragTo(second);
  await page.waitForFunction(() => document.querySelectorAll('#wires g.wire').length === 2);
  assert.equal(await second.locator('.port.in[data-port="first"]').getAttribute('class'), 'port in kind-image wired');

  const before = bodies.length;
  await first.locator('.node-run').click();
  await first.locator('.node-result video').waitFor({ timeout: 60000 });
  assert.equal(await first.getAttribute('data-state'), 'ok');
  const sent = bodies.slice(before).map((x) => x.body.files);
  assert.equal(sent.length, 1);
  assert.match(sent[0][0].path, libraryFile());
  await screenshot(page, 'canvas_material_input');

  // the source node's image opens large
  await page.locator('#board .item-image img').first().click();
  await page.waitForSelector('#large-view img#large-media');
  await screenshot(page, 'canvas_large_view');
  await page.keyboard.press('Escape');
  assert.equal(await wireCount(page), 2);
  assert.deepEqual(b.errors, []);
});
