// The toolbox's inputs and results on the page: a text file named .png is refused with the
// program's reason and blocks the run until a real image is given, a clip of the material
// library shows as a clip, an empty prompt is refused at its field, and a tool's last result is
// still there after switching to another tool and back.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openBrowser, screenshot, startStack } from './harness.mjs';

let stack;
let b;
let workDir;
before(async () => {
  // a real image and a real clip, made by FFmpeg
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane_tool_inputs_'));
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'color=c=gray:s=64x64', '-frames:v', '1', path.join(workDir, 'real.png')]);
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=s=160x90:d=1:r=12', '-pix_fmt', 'yuv420p', path.join(workDir, 'clip.mp4')]);
  // the program checks an uploaded image through its image module
  stack = await startStack({ imageModule: true });
  b = await openBrowser();
  b.expectRefusal('/api/tools/upload', 400);
});
after(async () => {
  await b?.browser.close();
  await stack?.stop();
  if (workDir) fs.rmSync(workDir, { recursive: true, force: true });
});

// The run requests the page sends, counted from here on.
function countRuns(page) {
  const runs = [];
  page.on('request', (r) => {
    if (r.url().includes('/run_stream')) runs.push(r.url());
  });
  return runs;
}

async function openTool(page, id) {
  const name = await page.textContent(`#tool-list li[data-tool="${id}"] strong`);
  await page.click(`#tool-list li[data-tool="${id}"]`);
  await page.waitForSelector(`#tool-form h3:has-text("${name}") ~ form fieldset`);
}

test('a text file named .png is refused as a tool input', async () => {
  const { page } = b;
  await page.goto(stack.startUrl);
  await page.click('#tabs button[data-tab="toolbox"]');
  await openTool(page, 'flux2_image');
  await page.setInputFiles('#tool-file', { name: 'fake.png', mimeType: 'image/png', buffer: Buffer.from('这只是一段文字，不是图片') });
  const error = page.locator('#tool-form .field-error');
  await error.waitFor();
  assert.match(await error.textContent(), /^fake\.png：文件内容不是图片（支持 PNG、JPEG、WebP、GIF、BMP），未保存$/);
  await page.waitForSelector('.toast-error:has-text("文件内容不是图片")');
  assert.equal(await page.locator('#tool-form .file-list li').count(), 0);
  await screenshot(page, 'toolbox_fake_png');
  assert.deepEqual(b.errors, []);
});

test('a refused input blocks the run until a valid file is given', async () => {
  const { page } = b;
  const runs = countRuns(page);
  // the panel of the test above: its last file was refused
  await openTool(page, 'flux2_image');
  await page.fill('#tool-form textarea[name="positive_prompt"]', '灯塔下的邮递员');
  await page.click('#tool-run');
  const error = page.locator('#tool-form .field-error');
  await page.waitForFunction(() => /请重新选择有效的文件后再运行/.test(document.querySelector('#tool-form .field-error')?.textContent || ''));
  assert.match(await error.textContent(), /^fake\.png：文件内容不是图片.*未保存。请重新选择有效的文件后再运行$/);
  await page.waitForSelector('.toast-error:has-text("请重新选择有效的文件后再运行")');
  await screenshot(page, 'toolbox_refused_input_blocks_run');
  assert.deepEqual(runs, []);

  await page.setInputFiles('#tool-file', path.join(workDir, 'real.png'));
  await page.waitForSelector('#tool-form .file-list li:has-text("real.png")');
  await page.click('#tool-run');
  await page.waitForSelector('#tool-result-media', { timeout: 60000 });
  assert.equal(runs.length, 1);
  assert.equal(await page.locator('#tool-form .field-error').count(), 0);
  assert.deepEqual(b.errors, []);
});

test('a clip in the material library shows as a clip', async () => {
  const { page } = b;
  const form = new FormData();
  form.append('file', new Blob([fs.readFileSync(path.join(workDir, 'clip.mp4'))]), '雨夜片段.mp4');
  const r = await fetch(`${stack.origin}/api/tool_assets/upload`, { method: 'POST', headers: { 'X-Access-Token': stack.token }, body: form });
  assert.equal(r.status, 200);
  const id = (await r.json()).asset.asset_id;
  await page.goto(stack.startUrl);
  await page.click('#tabs button[data-tab="toolbox"]');
  const clip = page.locator(`#materials .material[data-asset-id="${id}"] video`);
  await clip.waitFor();
  await page.waitForFunction((i) => document.querySelector(`#materials .material[data-asset-id="${i}"] video`)?.readyState >= 1, id);
  assert.equal(await page.locator(`#materials .material[data-asset-id="${id}"] img`).count(), 0);
  await clip.scrollIntoViewIfNeeded();
  await screenshot(page, 'toolbox_material_clip');
  assert.deepEqual(b.errors, []);
});

test('an empty required prompt is refused at its field and nothing runs', async () => {
  const { page } = b;
  const runs = countRuns(page);
  await openTool(page, 'text_to_image');
  await page.fill('#tool-form textarea[name="positive_prompt"]', '   ');
  await page.click('#tool-run');
  const error = page.locator('#tool-form .field-error');
  await error.waitFor();
  assert.equal(await error.textContent(), '请填写“正面提示词”，不能为空');
  assert.equal(await page.getAttribute('#tool-form textarea[name="positive_prompt"]', 'aria-invalid'), 'true');
  await screenshot(page, 'toolbox_empty_prompt');
  assert.deepEqual(runs, []);
  // typing clears the mark
  await page.fill('#tool-form textarea[name="positive_prompt"]', '灯塔');
  assert.equal(await page.locator('#tool-form .field-error').count(), 0);
  assert.deepEqual(b.errors, []);
});

test('a tool keeps its last result when the user switches tools and back', async () => {
  const { page } = b;
  await openTool(page, 'text_to_image');
  await page.fill('#tool-form textarea[name="positive_prompt"]', '海边的灯塔，黄昏');
  await page.click('#tool-run');
  await page.waitForSelector('#tool-result-media', { timeout: 60000 });
  const src = await page.getAttribute('#tool-result-media', 'src');
  const logText = await page.textContent('#tool-log');

  await openTool(page, 'upscale');
  assert.equal(await page.locator('#tool-result-media').count(), 0);
  await openTool(page, 'text_to_image');
  await page.waitForSelector('#tool-result-media');
  assert.equal(await page.getAttribute('#tool-result-media', 'src'), src);
  assert.equal(await page.textContent('#tool-log'), logText);
  assert.equal(await page.inputValue('#tool-form textarea[name="positive_prompt"]'), '海边的灯塔，黄昏');
  await page.waitForFunction(() => document.querySelector('#tool-result-media')?.naturalWidth > 0);
  await page.locator('#tool-result-media').scrollIntoViewIfNeeded();
  await screenshot(page, 'toolbox_result_kept');
  assert.deepEqual(b.errors, []);
});
