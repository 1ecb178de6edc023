// A first run in a real browser: the wizard's folder is used at once by the engine card's sync
// (and its status compares what was synced), the card names the engine's address, and the
// outline import shows its two forms with samples that it then accepts.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openBrowser, screenshot, startStack } from './harness.mjs';

let stack;
let b;
before(async () => {
  stack = await startStack({ firstRunDone: false, settings: { comfyui_root: null } });
  b = await openBrowser();
});
after(async () => {
  await b?.browser.close();
  await stack?.stop();
});

test('the wizard folder serves the engine card at once', async () => {
  const { page } = b;
  const root = path.join(stack.dir, 'MyComfyUI');
  for (const d of ['custom_nodes', 'models', 'user/default/workflows']) fs.mkdirSync(path.join(root, d), { recursive: true });
  fs.writeFileSync(path.join(root, 'main.py'), '# ComfyUI\n');

  await page.goto(stack.startUrl);
  await page.fill('#comfyui_root', root);
  await page.click('#save');
  await page.waitForSelector('#step2:not(.hidden)');
  await page.click('#to3');
  await Promise.all([page.waitForURL((u) => u.pathname === '/'), page.click('#complete')]);

  await page.click('#tabs button[data-tab="engine"]');
  await page.waitForSelector('#engine-address');
  assert.match(await page.textContent('#engine-address'), new RegExp(`127\\.0\\.0\\.1:${stack.enginePort}`));

  await page.click('button:has-text("同步工作流到 ComfyUI")');
  await page.waitForFunction(() => /同步 \d+ 个/.test(document.querySelector('#selfcheck')?.textContent || ''));
  const copied = fs.readdirSync(path.join(root, 'user/default/workflows')).filter((f) => f.startsWith('【软件专用】'));
  assert.ok(copied.length > 0);
  await page.click('button:has-text("同步状态")');
  await page.waitForSelector('#sync-status');
  assert.match(await page.textContent('#sync-status'), /已是最新/);
  await page.locator('#selfcheck').scrollIntoViewIfNeeded();
  await screenshot(page, 'first_run_engine_card');
  assert.deepEqual(b.errors, []);
});

test('the outline import offers its two forms, accepts their samples and says what follows', async () => {
  const { page } = b;
  const created = await stack.api('/api/project', { method: 'POST', body: JSON.stringify({ idea: '雨夜里，两个老朋友重逢。' }) });
  assert.equal(created.body.ok, true);
  await page.goto(stack.url('/'));
  await page.click(`#project-list li[data-pid="${created.body.project_id}"]`);
  await page.click('button:has-text("导出")');
  await page.waitForSelector('#outline-forms');
  assert.match(await page.textContent('#outline-forms'), /JSON/);
  assert.match(await page.textContent('#outline-forms'), /═══/);

  // a plain text is refused inside the dialog
  const plain = path.join(stack.dir, '随手记.txt');
  fs.writeFileSync(plain, '这是一份普通的文字记录，没有任何结构。'.repeat(6));
  b.expectRefusal('/upload_prompt_doc', 400);
  await page.setInputFiles('#outline-file', plain);
  await page.click('#upload-outline');
  await page.waitForSelector('.import-reply.bad');
  const dialog = await page.locator('.dialog').boundingBox();
  const reply = await page.locator('.import-reply').boundingBox();
  assert.ok(reply.x >= dialog.x && reply.x + reply.width <= dialog.x + dialog.width + 1, 'the refusal stays inside the dialog');
  const scrollable = await page.locator('.import-reply').evaluate((e) => e.scrollWidth <= e.clientWidth + 1);
  assert.ok(scrollable, 'the refusal wraps');
  await screenshot(page, 'first_run_outline_refused');

  for (const [sample, label] of [
    ['outline_sample_tags.txt', '下载分块示例'],
    ['outline_sample_json.txt', '下载 JSON 示例'],
  ]) {
    const [download] = await Promise.all([page.waitForEvent('download'), page.click(`button:has-text("${label}")`)]);
    const file = path.join(stack.dir, sample);
    await download.saveAs(file);
    assert.equal(fs.readFileSync(file, 'utf8'), fs.readFileSync(path.join(stack.dir, 'static', 'samples', sample), 'utf8'));
    await page.selectOption('#outline-mode', 'replace');
    await page.setInputFiles('#outline-file', file);
    await page.click('#upload-outline');
    await page.waitForSelector('#import-next');
    assert.match(await page.textContent('.import-reply'), /成功导入提示词大纲/);
    assert.match(await page.textContent('#import-next'), /点击“开始生成”：将直接由导入的文档生成提示词总纲/);
  }
  await screenshot(page, 'first_run_outline_accepted');
  assert.deepEqual(b.errors, []);
});
