// The README's first run with the stand-in: the stand-in started on an empty folder lays it out
// as a ComfyUI folder, the wizard accepts that folder as typed, the environment check shows the
// required and optional items apart, passes what the stand-in serves and names what a first try
// still needs, and the empty optional launcher reads as not set; a tool's result is then read
// from that folder.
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

// Packages whose classes the stand-in serves, from its own node catalogue.
async function servedPackages() {
  const info = await (await fetch(`http://127.0.0.1:${stack.enginePort}/object_info`)).json();
  const names = new Set();
  for (const c of Object.values(info)) {
    const m = /^custom_nodes\.([^.]+)$/.exec(c.python_module || '');
    if (m) names.add(m[1].toLowerCase());
  }
  return names;
}

test('the wizard is completed with the stand-in folder from an empty folder', async () => {
  const { page } = b;
  assert.ok(fs.existsSync(path.join(stack.engineRoot, 'main.py')), 'the stand-in laid out its folder');
  await page.goto(stack.startUrl);
  await page.fill('#comfyui_root', stack.engineRoot);
  await page.click('#save');
  await page.waitForSelector('#step2:not(.hidden)');
  await screenshot(page, 'stand_in_wizard_saved');

  await page.click('#check');
  await page.waitForSelector('#report-required');
  const required = await page.textContent('#report-required');
  const optional = await page.textContent('#report-optional');
  assert.match(optional, /ComfyUI-Chinese-Translation/);
  assert.doesNotMatch(required, /ComfyUI-Chinese-Translation/, 'optional items are not among the required ones');
  assert.doesNotMatch(optional, /缺少（/, 'a missing optional item is not shown as missing');
  assert.match(optional, /未安装（可选）/);

  // every package the stand-in serves and every model it offers passes
  const served = await servedPackages();
  const rows = await page.$$eval('#report tr', (trs) => trs.map((tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent)));
  const state = new Map(rows.filter((r) => r.length === 3).map(([s, name]) => [name, s]));
  let seen = 0;
  for (const [name, s] of state) {
    if (!served.has(name.toLowerCase())) continue;
    seen++;
    assert.equal(s, '已安装', `${name} is served by the stand-in`);
  }
  assert.ok(seen >= 5, `served packages found in the report: ${seen}`);
  for (const m of ['LLM/Qwen3-VL-8B-Instruct-abliterated-v2.0.Q8_0.gguf', 'LLM/Qwen3-VL-8B-Instruct-abliterated-v2.0.mmproj-Q8_0.gguf'])
    assert.equal(state.get(m), '已安装', m);

  const firstTry = await page.textContent('#first-try');
  assert.match(firstTry, /首次试用还缺/);
  assert.match(firstTry, /工作流文件（11 项）/);
  assert.match(firstTry, /同步工作流到 ComfyUI/);
  await page.locator('#first-try').scrollIntoViewIfNeeded();
  await screenshot(page, 'stand_in_environment_check');

  // the optional launcher left empty is not set, not failed
  await page.click('#back1');
  await page.click('#validate');
  await page.waitForSelector('#validation li');
  const validation = await page.textContent('#validation');
  assert.match(validation, /绘世启动器（可选）：未设置/);
  assert.doesNotMatch(validation, /✘/);
  await screenshot(page, 'stand_in_wizard_validated');
  await page.click('#save');
  await page.waitForSelector('#step2:not(.hidden)');
  await page.click('#to3');
  await Promise.all([page.waitForURL((u) => u.pathname === '/'), page.click('#complete')]);
  const saved = JSON.parse(fs.readFileSync(path.join(stack.dir, 'settings.json'), 'utf8'));
  assert.equal(saved.comfyui_root, stack.engineRoot);
  assert.equal(saved.first_run_completed, true);

  // the engine page's sync fills in the workflow files the first try lacked
  await page.click('#tabs button[data-tab="engine"]');
  await page.click('button:has-text("同步工作流到 ComfyUI")');
  await page.waitForFunction(() => /同步 \d+ 个/.test(document.querySelector('#selfcheck')?.textContent || ''));
  const full = await stack.api('/api/setup_wizard/check_full_environment');
  assert.deepEqual(full.body.result.workflows.missing, []);

  // a tool's result is found as a file in the folder the wizard set, without a refused lookup
  await page.click('#tabs button[data-tab="toolbox"]');
  await page.click('#tool-list li[data-tool="text_to_image"]');
  await page.waitForSelector('#tool-form fieldset');
  await page.fill('#tool-form textarea[name="positive_prompt"]', '灯塔下的邮递员，黄昏');
  const resolved = page.waitForResponse((r) => r.url().includes('/api/canvas/resolve_comfyui_url'));
  await page.click('#tool-run');
  assert.equal((await resolved).status(), 200);
  await page.waitForSelector('#tool-result-media', { timeout: 60000 });
  assert.match(await page.getAttribute('#tool-result-media', 'src'), /^\/api\/canvas\/preview\?path=/);
  await page.waitForFunction(() => document.querySelector('#tool-result-media')?.naturalWidth > 0);
  await screenshot(page, 'stand_in_tool_result');
  assert.deepEqual(b.errors, []);
});
