// The question before later work goes, in a real browser: a run in the automatic mode and a
// confirmation of a new draft each name what would be cleared with its counts, and 取消 changes
// nothing; the yes clears it. A draft can be dropped, and the question's 保留后续 keeps every
// image and clip, marked on the tabs and cards.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openBrowser, screenshot, startStack } from './harness.mjs';

const SCRIPT = JSON.parse(fs.readFileSync(path.resolve(import.meta.dirname, '../data/e2e/engine_script.json'), 'utf8'));
const OUTLINE_CALL = '本阶段：把项目设定拓展为结构化大纲';
const REDO = '换一个更温暖的结尾';
const REDO2 = '换一个更开放的结尾';

// The stand-in answers the redo request with another outline.
function scriptWithRedo() {
  const rule = SCRIPT.llm_rules.find((r) => r.contains.some((c) => c.includes(OUTLINE_CALL)) && r.times === undefined);
  const answer = { ...rule.answer, premise: '三十年前的信终于送达，灯塔守护人第一次走下了灯塔。' };
  const answer2 = { ...rule.answer, premise: '信没有送到，邮递员决定再走一次那条海岸线。' };
  return { ...SCRIPT, llm_rules: [{ contains: [OUTLINE_CALL, REDO], answer }, { contains: [OUTLINE_CALL, REDO2], answer: answer2 }, ...SCRIPT.llm_rules] };
}

let stack;
let b;
let pid;
before(async () => {
  stack = await startStack({ script: scriptWithRedo() });
  b = await openBrowser();
  pid = await stack.stepProject(['setup', 'outline', 'script', 'prompt_overview', 'character_gen', 'scene_gen', 'video_gen']);
});
after(async () => {
  await b?.browser.close();
  await stack?.stop();
});

// What the project holds that a reset would take.
async function holdings() {
  const p = (await stack.api(`/api/project/${pid}`)).body;
  const snap = (await stack.api(`/api/project/${pid}/pipeline`)).body;
  const count = (k) => (snap.assets_grouped[k] || []).length;
  return { status: p.stage_status, sheets: count('character_image'), scenes: count('scene_image'), clips: count('storyboard_video') };
}

function expectedText(h) {
  return `将清空：剧本、提示词总纲、${h.sheets} 张人物图、${h.scenes} 张场景图、${h.clips} 个视频片段`;
}

async function openOutline(page) {
  await page.goto(`${stack.url('/')}#project=${pid}`);
  await page.reload();
  await page.click('.chain button[data-stage="outline"]');
  await page.waitForFunction(() => document.querySelector('#stage-output h4')?.textContent === '已确认内容' || document.querySelector('#stage-output h4')?.textContent === '草稿（待确认）');
}

test('重新生成 in the automatic mode asks first, naming the counts; 取消 starts nothing', async () => {
  const { page } = b;
  await stack.api(`/api/project/${pid}/mode`, { method: 'POST', body: JSON.stringify({ mode: 'auto' }) });
  const before = await holdings();
  assert.ok(before.sheets > 0 && before.scenes > 0 && before.clips > 0, JSON.stringify(before));
  await openOutline(page);
  await page.click('#run-stage');
  await page.waitForSelector('.dialog');
  const text = await page.textContent('.dialog');
  assert.ok(text.includes(expectedText(before)), text);
  // the automatic mode makes the cleared work again
  assert.deepEqual(await page.locator('.dialog .dialog-buttons button').allTextContents(), ['取消', '保留后续', '清空后续并重新生成']);
  await screenshot(page, 'later_work_run_question');
  await page.click('.dialog button:has-text("取消")');
  await page.waitForSelector('.dialog', { state: 'detached' });
  await new Promise((r) => setTimeout(r, 1500));
  assert.deepEqual(await holdings(), before);
  assert.equal(await page.locator('#run-log').textContent(), '');
  await stack.api(`/api/project/${pid}/mode`, { method: 'POST', body: JSON.stringify({ mode: 'step' }) });
  assert.deepEqual(b.errors, []);
});

test('确认 of a new outline draft asks first; 取消 keeps everything, the yes clears the later work', async () => {
  const { page } = b;
  const r = await fetch(`${stack.origin}/api/project/${pid}/run/outline?instruction=${encodeURIComponent(REDO)}`, { headers: { 'X-Access-Token': stack.token } });
  assert.match(await r.text(), /"type": "result"/);
  const before = await holdings();
  assert.equal(before.status.outline, 'awaiting_confirm');
  assert.equal(before.status.script, 'confirmed');
  await openOutline(page);
  // the question comes from the program's refusal of a confirmation without the yes
  b.expectRefusal(`/api/project/${pid}/confirm/outline`, 409);
  await page.click('#confirm-stage');
  await page.waitForSelector('.dialog');
  const text = await page.textContent('.dialog');
  assert.ok(text.includes(expectedText(before)), text);
  await screenshot(page, 'later_work_confirm_question');
  await page.click('.dialog button:has-text("取消")');
  await page.waitForSelector('.dialog', { state: 'detached' });
  assert.deepEqual(await holdings(), before);

  await page.click('#confirm-stage');
  await page.waitForSelector('.dialog');
  // in the step mode the yes clears, and says that it leaves the next stage to be started
  assert.match(await page.textContent('.dialog'), /下一阶段需再点“开始生成”/);
  await page.click('.dialog button:text-is("清空后续")');
  await page.waitForSelector('.dialog', { state: 'detached' });
  await page.waitForFunction(() => document.querySelector('.chain button[data-stage="outline"]')?.dataset.status === 'confirmed');
  // the chain no longer counts the assets that went
  await page.waitForFunction(() => !document.querySelector('.chain button[data-stage="video_gen"] .chip'));
  const afterYes = await holdings();
  for (const s of ['script', 'prompt_overview', 'character_gen', 'scene_gen', 'video_gen']) assert.equal(afterYes.status[s], 'pending', s);
  assert.equal(afterYes.sheets + afterYes.scenes + afterYes.clips, 0);
  await screenshot(page, 'later_work_confirmed');
  assert.deepEqual(b.errors, []);
});

async function redraftOutline(instruction) {
  const r = await fetch(`${stack.origin}/api/project/${pid}/run/outline?instruction=${encodeURIComponent(instruction)}`, { headers: { 'X-Access-Token': stack.token } });
  assert.match(await r.text(), /"type": "result"/);
}

test('放弃草稿 shows the confirmed outline again; 保留后续 keeps every image and clip, marked', async () => {
  const { page } = b;
  for (const s of ['script', 'prompt_overview', 'character_gen', 'scene_gen', 'video_gen']) await stack.runStage(pid, s);
  const confirmedOutline = (await stack.api(`/api/project/${pid}/stage/outline`)).body.confirmed;
  const before = await holdings();
  assert.ok(before.sheets > 0 && before.clips > 0, JSON.stringify(before));

  await redraftOutline(REDO2);
  await openOutline(page);
  await page.click('#discard-draft');
  await page.waitForSelector('.dialog');
  await page.click('.dialog button:has-text("放弃草稿")');
  await page.waitForFunction(() => document.querySelector('.chain button[data-stage="outline"]')?.dataset.status === 'confirmed');
  await page.waitForFunction(() => document.querySelector('#stage-output h4')?.textContent === '已确认内容');
  assert.equal(await page.locator('#discard-draft').count(), 0);
  assert.deepEqual(await holdings(), before);
  assert.deepEqual((await stack.api(`/api/project/${pid}/stage/outline`)).body.confirmed, confirmedOutline);
  await screenshot(page, 'later_work_draft_dropped');

  await redraftOutline(REDO2);
  await openOutline(page);
  b.expectRefusal(`/api/project/${pid}/confirm/outline`, 409);
  await page.click('#confirm-stage');
  await page.waitForSelector('.dialog');
  const buttons = await page.locator('.dialog .dialog-buttons button').allTextContents();
  assert.deepEqual(buttons, ['取消', '保留后续', '清空后续']);
  assert.ok((await page.textContent('.dialog')).includes(expectedText(before)));
  await screenshot(page, 'later_work_three_answers');
  await page.click('.dialog button:has-text("保留后续")');
  await page.waitForSelector('.dialog', { state: 'detached' });
  await page.waitForFunction(() => document.querySelector('.chain button[data-stage="outline"]')?.dataset.status === 'confirmed');
  const kept = await holdings();
  assert.equal(kept.sheets, before.sheets);
  assert.equal(kept.scenes, before.scenes);
  assert.equal(kept.clips, before.clips);
  for (const s of ['script', 'prompt_overview', 'character_gen', 'scene_gen', 'video_gen']) assert.equal(kept.status[s], before.status[s], s);
  await page.waitForFunction(() => (document.querySelector('.chain button[data-stage="video_gen"]')?.textContent || '').includes('上游已修改（大纲）'));
  assert.ok(!(await page.textContent('.chain button[data-stage="outline"]')).includes('上游已修改'));
  await page.click('.chain button[data-stage="video_gen"]');
  await page.waitForSelector('#upstream-note');
  await page.waitForFunction((n) => document.querySelectorAll('#asset-grid .asset-card .upstream-changed').length === n, before.clips);
  await screenshot(page, 'later_work_kept_marked');
  assert.deepEqual(b.errors, []);
});
