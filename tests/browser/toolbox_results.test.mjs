// A toolbox run whose output the program cannot read from a local engine folder (the engine
// runs elsewhere): the page still shows the image, downloads it and adds it to the library.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openBrowser, screenshot, startStack } from './harness.mjs';

let stack;
let b;
let elsewhere;
before(async () => {
  elsewhere = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane_other_root_'));
  stack = await startStack({ settings: { comfyui_root: elsewhere } });
  b = await openBrowser();
  // the program looks for the file in its own engine folder first and does not find it there
  b.expectRefusal('/api/canvas/resolve_comfyui_url', 404);
});
after(async () => {
  await b?.browser.close();
  await stack?.stop();
  if (elsewhere) fs.rmSync(elsewhere, { recursive: true, force: true });
});

test('a tool run shows its image, downloads it and adds it to the material library', async () => {
  const { page } = b;
  await page.goto(stack.startUrl);
  await page.click('#tabs button[data-tab="toolbox"]');
  await page.click('#tool-list li[data-tool="text_to_image"]');
  await page.waitForSelector('#tool-form fieldset');
  await page.fill('#tool-form textarea[name="positive_prompt"]', '灯塔下的邮递员，黄昏');
  await page.click('#tool-run');
  await page.waitForSelector('#tool-result-media', { timeout: 60000 });
  await page.waitForFunction(() => document.querySelector('#tool-result-media')?.naturalWidth > 0);
  await page.locator('#tool-result-media').scrollIntoViewIfNeeded();
  await screenshot(page, 'toolbox_result');

  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#tool-result-download')]);
  const file = await download.path();
  assert.equal(fs.readFileSync(file).subarray(1, 4).toString('latin1'), 'PNG');

  const before = (await stack.api('/api/tool_assets/list')).body.assets.length;
  await page.click('#tool-result-add');
  await page.waitForSelector('.toast-ok:has-text("已加入素材库")');
  const list = (await stack.api('/api/tool_assets/list')).body.assets;
  assert.equal(list.length, before + 1);
  await page.waitForSelector(`#materials .material[data-asset-id="${list[0].asset_id}"], #materials .material`);
  assert.equal(await page.locator('#materials .material').count(), before + 1);
  await page.setViewportSize({ width: 1280, height: 720 });
  await screenshot(page, 'toolbox_result_small');
  assert.deepEqual(b.errors, []);
});
