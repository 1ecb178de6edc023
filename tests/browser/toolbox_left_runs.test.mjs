// Toolbox runs whose program was killed while the engine worked on them: after the restart the
// toolbox lists them, follows the one still running to its result (shown like a run's own
// result), shows the reason of the one stopped on the engine, and forgets each once dismissed.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openBrowser, screenshot, startStack } from './harness.mjs';

let stack;
let b;
before(async () => {
  const slow = { delay_ms: 5000 };
  stack = await startStack({ script: { nodes: { KSampler: slow, SamplerCustomAdvanced: slow } } });
  b = await openBrowser();
});
after(async () => {
  await b?.browser.close();
  await stack?.stop();
});

const engine = (p, init) =>
  fetch(`http://127.0.0.1:${stack.enginePort}${p}`, init)
    .then((r) => r.text())
    .then((t) => (t ? JSON.parse(t) : null));

// Starts a text-to-image run on the page and kills the program once the engine has its prompt.
async function runAndKill(page) {
  await page.goto(stack.startUrl);
  await page.click('#tabs button[data-tab="toolbox"]');
  await page.click('#tool-list li[data-tool="text_to_image"]');
  await page.waitForSelector('#tool-form fieldset');
  await page.fill('#tool-form textarea[name="positive_prompt"]', 'a lighthouse at dusk');
  await page.click('#tool-run');
  await page.waitForFunction(() => /已提交/.test(document.querySelector('#tool-log')?.textContent || ''), null, {
    timeout: 60000,
  });
  await stack.killProgram();
  // the failed requests of the killed program are not what the test is about
  await page.waitForTimeout(500);
  b.errors.length = 0;
}

async function openToolboxAfterRestart(page) {
  await stack.restartProgram();
  await page.goto(stack.startUrl);
  await page.click('#tabs button[data-tab="toolbox"]');
  await page.waitForSelector('#tool-left-runs .tool-left-run', { timeout: 15000 });
}

test('a run still on the engine at the restart is followed to its result', async () => {
  const { page } = b;
  await runAndKill(page);
  await openToolboxAfterRestart(page);
  assert.match(await page.locator('#tool-left-runs h3').textContent(), /程序重启前未结束的工具运行/);
  await page.waitForSelector('#tool-left-runs .tool-left-run[data-state="done"] #tool-result-media', { timeout: 40000 });
  await page.waitForFunction(() => document.querySelector('#tool-left-runs #tool-result-media')?.naturalWidth > 0, null, {
    timeout: 15000,
  });
  const item = page.locator('#tool-left-runs .tool-left-run');
  assert.equal(await item.count(), 1);
  assert.match(await item.textContent(), /文生图/);
  assert.match(await item.textContent(), /已在 ComfyUI 完成/);
  const history = await engine('/history');
  assert.equal(Object.keys(history).length, 1, 'no second prompt');
  await screenshot(page, 'toolbox_left_run_done');
  await page.click('#tool-left-runs .tool-left-dismiss');
  await page.waitForSelector('#tool-left-runs.hidden', { state: 'attached' });
  assert.deepEqual((await stack.api('/api/tools/left_runs')).body.runs, []);
  assert.deepEqual(b.errors, []);
});

test('a run stopped on the engine while the program was down ends with its reason', async () => {
  const { page } = b;
  await runAndKill(page);
  await engine('/interrupt', { method: 'POST', body: '{}', headers: { 'Content-Type': 'application/json' } });
  await openToolboxAfterRestart(page);
  await page.waitForSelector('#tool-left-runs .tool-left-run[data-state="failed"]', { timeout: 30000 });
  const state = await page.locator('#tool-left-runs .tool-left-state').textContent();
  assert.match(state, /^❌ 未完成：任务在 ComfyUI 上被中断，工具任务已结束，请重新运行$/);
  await screenshot(page, 'toolbox_left_run_failed');
  await page.click('#tool-left-runs .tool-left-dismiss');
  await page.waitForSelector('#tool-left-runs.hidden', { state: 'attached' });
  assert.deepEqual(b.errors, []);
});
