// The first-run wizard in a real browser: a typed ComfyUI folder is validated and saved, the
// environment check shows its report, and completing the setup opens the main page.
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

function makeComfyFolder() {
  const root = path.join(stack.dir, 'bundle', 'ComfyUI');
  for (const d of ['custom_nodes', 'models', 'user/default/workflows']) fs.mkdirSync(path.join(root, d), { recursive: true });
  fs.writeFileSync(path.join(root, 'main.py'), '# ComfyUI\n');
  return root;
}

test('the wizard saves a nested folder, checks it and opens the main page', async () => {
  const { page, errors } = b;
  assert.match(stack.startUrl, /\/setup_wizard\?token=/);
  await page.goto(stack.startUrl);
  const root = makeComfyFolder();

  // a folder that is not ComfyUI is refused with the server's message
  b.expectRefusal('/api/setup_wizard/save', 400);
  await page.fill('#comfyui_root', path.join(stack.dir, 'nowhere'));
  await page.click('#save');
  await page.waitForSelector('.toast-error');
  assert.match(await page.textContent('.toast-error'), /ComfyUI 路径无效/);

  // the bundle's outer folder is corrected to the nested root
  await page.fill('#comfyui_root', path.dirname(root));
  await page.click('#validate');
  await page.waitForSelector('#validation li');
  assert.equal(await page.inputValue('#comfyui_root'), root);
  assert.match(await page.textContent('#validation'), /已自动定位到ComfyUI根目录/);
  await screenshot(page, 'setup_wizard');

  await page.click('#save');
  await page.waitForSelector('#step2:not(.hidden)');
  await page.click('#check');
  await page.waitForSelector('#report table');
  const report = await page.textContent('#report');
  assert.match(report, /缺少/);
  await screenshot(page, 'setup_wizard_report');
  const saved = JSON.parse(fs.readFileSync(path.join(stack.dir, 'settings.json'), 'utf8'));
  assert.equal(saved.comfyui_root, root);

  await page.click('#to3');
  await Promise.all([page.waitForURL((u) => u.pathname === '/'), page.click('#complete')]);
  const done = await stack.api('/api/setup_wizard/status');
  assert.equal(done.body.first_run_completed, true);
  assert.deepEqual(errors, []);
});
