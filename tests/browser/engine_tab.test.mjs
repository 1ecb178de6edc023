// The engine tab's workflow choice: a variant chosen by hand is shown as chosen, kept when the
// choice is saved again and after a reload, and given back to the program's own choice; the
// stage select offers only stages that still run, each by its Chinese name.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openBrowser, screenshot, startStack } from './harness.mjs';

let stack;
let b;
before(async () => {
  stack = await startStack();
  b = await openBrowser();
});
after(async () => {
  await b?.browser.close();
  await stack?.stop();
});

async function openEngineTab() {
  const { page } = b;
  await page.goto(stack.startUrl);
  await page.click('#tabs button[data-tab="engine"]');
  await page.waitForSelector('#registry table');
}

const stageSelect = () => b.page.locator('#registry select').first();

async function showStage(stage) {
  await stageSelect().selectOption(stage);
  await b.page.waitForSelector('#variant-choice');
}

// Presses 保存 and waits for the program's answer and the redrawn choice.
async function save(page) {
  await Promise.all([page.waitForResponse((r) => r.url().includes('/api/workflow_variants/')), page.click('#variant-save')]);
  await page.waitForSelector('#variant-choice');
}

const override = async (stage) => (await stack.api(`/api/workflow_variants/${stage}`)).body.current_override;

test('the stage select offers the stages that run, by their Chinese names', async () => {
  await openEngineTab();
  const options = await stageSelect().locator('option').evaluateAll((os) => os.map((o) => [o.value, o.textContent]));
  const stages = options.filter(([v]) => v);
  const table = (await stack.api('/api/stages')).body.stages;
  const running = table.filter((r) => r.task_type && !r.retired).map((r) => r.name);
  assert.deepEqual(stages.map(([v]) => v), running);
  for (const [value, label] of stages) assert.match(label, /^[\u4e00-\u9fff]+$/, `${value} reads as ${label}`);
  const retired = table.filter((r) => r.retired).map((r) => r.name);
  assert.ok(retired.length > 0, 'the table has a retired stage');
  for (const r of retired) assert.ok(!stages.some(([v]) => v === r), `${r} is offered`);
  assert.ok(!stages.some(([, l]) => l === '分镜图'));
  assert.deepEqual(b.errors, []);
});

test('a variant chosen by hand is shown, kept on saving and after a reload, and given back', async () => {
  const { page } = b;
  await openEngineTab();
  await showStage('video_gen');
  assert.equal(await page.inputValue('#variant-choice'), '', 'no hand choice at first');
  const values = await page.locator('#variant-choice option').evaluateAll((os) => os.map((o) => o.value));
  const chosen = values[2];
  assert.ok(chosen, `a variant to choose: ${values}`);

  await page.selectOption('#variant-choice', chosen);
  await save(page);
  await page.waitForSelector('.toast-ok:has-text("工作流选择已保存")');
  await page.waitForFunction((v) => document.querySelector('#variant-choice')?.value === v, chosen);
  assert.equal(await override('video_gen'), chosen);
  assert.match(await page.textContent('#variant-file-note'), /当前文件：.+\.json/);
  await page.locator('#variants').scrollIntoViewIfNeeded();
  await screenshot(page, 'engine_variant_chosen');

  // saved again as shown, the choice stays
  await save(page);
  assert.equal(await override('video_gen'), chosen);

  // after a reload the page shows the choice the program holds
  await openEngineTab();
  await showStage('video_gen');
  assert.equal(await page.inputValue('#variant-choice'), chosen);
  // another stage has its own choice
  await showStage('character_gen');
  await page.waitForFunction(() => document.querySelector('#variant-choice')?.value === '');

  await showStage('video_gen');
  await page.waitForFunction((v) => document.querySelector('#variant-choice')?.value === v, chosen);
  await page.selectOption('#variant-choice', '');
  await save(page);
  await page.waitForFunction(() => document.querySelector('#variant-file-note')?.textContent.includes('自动选择'));
  assert.equal(await override('video_gen'), null);
  assert.deepEqual(b.errors, []);
});
