// The roads of a project page that must lead somewhere: the overview saved in place derives its
// assets and its shot lengths reach both copies, the retired storyboard-image stage offers no
// run and no rollback, a run stays shown across a reload, the joined film appears as the join
// ends, the outline import is reached from the project page and says what its modes do, and
// the setup form after an import shows the document's values and saves them unchanged.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openBrowser, screenshot, startStack } from './harness.mjs';

const SCRIPT = JSON.parse(fs.readFileSync(path.resolve(import.meta.dirname, '../data/e2e/engine_script.json'), 'utf8'));
// each clip takes a moment, so a video run can be caught under way
const SLOW_CLIPS = { ...SCRIPT, nodes: { VHS_VideoCombine: { delay_ms: 1500 } } };

let stack;
let b;
let pid;

async function newProject() {
  const c = await stack.api('/api/project', {
    method: 'POST',
    body: JSON.stringify({ idea: '海边小镇的邮递员给灯塔守护人送一封迟到三十年的信', target_sec: 36, episodes: 1 }),
  });
  const m = await stack.api(`/api/project/${c.body.project_id}/mode`, { method: 'POST', body: JSON.stringify({ mode: 'step' }) });
  assert.equal(m.status, 200);
  return c.body.project_id;
}

const status = async (stage, id = pid) => (await stack.api(`/api/project/${id}`)).body.stage_status[stage];

async function openProject(id = pid) {
  await b.page.goto('about:blank');
  await b.page.goto(`${stack.url('/')}#project=${id}`);
  await b.page.waitForSelector('.chain button[data-stage="setup"]');
}

async function openStage(stage, id = pid) {
  await openProject(id);
  await b.page.click(`.chain button[data-stage="${stage}"]`);
  await b.page.waitForFunction((s) => document.querySelector('.stage-panel h3')?.textContent && document.querySelector(`.chain button[data-stage="${s}"].active`), stage);
}

before(async () => {
  stack = await startStack({ script: SLOW_CLIPS });
  b = await openBrowser();
  pid = await newProject();
  for (const s of ['setup', 'outline', 'script']) await stack.runStage(pid, s);
  // the overview waits as a draft
  const r = await fetch(`${stack.origin}/api/project/${pid}/run/prompt_overview`, { headers: { 'X-Access-Token': stack.token } });
  assert.match(await r.text(), /"type": "result"/);
  assert.equal(await status('prompt_overview'), 'awaiting_confirm');
});
after(async () => {
  await b?.browser.close();
  await stack?.stop();
});

test('the overview saved in place is confirmed with its assets, its shot lengths in both copies, and its review marked as older', async () => {
  const { page } = b;
  await openStage('prompt_overview');
  await page.click('#edit-inline');
  const durations = page.locator('#stage-output input[data-field^="storyboard.shots."][data-field$=".duration_sec"]');
  const n = await durations.count();
  assert.equal(n, 6);
  for (let i = 0; i < n; i++) await durations.nth(i).fill('10');
  await page.click('#save-inline');
  await page.waitForSelector('.toast-ok:has-text("已保存修改")');
  await page.waitForFunction(() => document.querySelector('.chain button[data-stage="prompt_overview"]')?.dataset.status === 'confirmed');

  await page.click('.chain button[data-stage="character_gen"]');
  await page.waitForSelector('#asset-board #asset-grid .asset-card', { timeout: 15000 });
  assert.doesNotMatch(await page.textContent('#asset-board'), /确认提示词总纲后会自动派生资产/);
  await screenshot(page, 'roads_character_board_after_inline_save');

  await page.click('.chain button[data-stage="prompt_overview"]');
  await page.waitForSelector('#stage-review #review-outdated');
  assert.match(await page.textContent('#review-outdated'), /此审核针对修改前的草稿/);
  await screenshot(page, 'roads_overview_saved_review_marked');

  for (const stage of ['storyboard', 'video_prompts']) {
    const rec = JSON.parse(fs.readFileSync(path.join(stack.dir, 'projects', pid, `${stage}.json`), 'utf8'));
    assert.deepEqual(rec.shots.map((s) => s.duration_sec), [10, 10, 10, 10, 10, 10], stage);
  }
  assert.deepEqual(b.errors, []);
});

test('the retired storyboard-image stage offers no run, regeneration or batch, and a forced request changes nothing', async () => {
  const { page } = b;
  for (const s of ['character_gen', 'scene_gen']) await stack.runStage(pid, s);
  assert.equal(await status('storyboard_gen'), 'confirmed');
  await openStage('storyboard_gen');
  await page.waitForSelector('#retired-note');
  await page.waitForSelector('#asset-board #storyboard-empty-note');
  for (const sel of ['#run-stage', '#run-instruction', '#batch-generate']) assert.equal(await page.locator(sel).count(), 0, sel);
  assert.equal(await page.locator('.stage-panel button:has-text("重新生成"), .stage-panel button:has-text("批量生成"), .stage-panel button:has-text("开始生成")').count(), 0);
  await screenshot(page, 'roads_storyboard_stage_retired');

  for (const route of ['run/storyboard_gen', 'stage/storyboard_gen/regen_unconfirmed', 'stage/storyboard_gen/regen_all']) {
    const r = await stack.api(`/api/project/${pid}/${route}`);
    assert.equal(r.status, 400, route);
    assert.match(r.body.error, /分镜图阶段已停用/);
    assert.doesNotMatch(r.body.error, /storyboard_gen/);
  }
  assert.equal(await status('storyboard_gen'), 'confirmed');
  assert.deepEqual(b.errors, []);
});

test('the retired storyboard-image stage offers no rollback, and a forced rollback changes nothing', async () => {
  const { page } = b;
  assert.equal(await status('storyboard_gen'), 'confirmed');
  const before = (await stack.api(`/api/project/${pid}`)).body;
  await openStage('storyboard_gen');
  await page.waitForSelector('#retired-note');
  assert.equal(await page.locator('.run-box button:has-text("回滚")').count(), 0);
  assert.ok((await page.locator('.run-box button:has-text("日志")').count()) > 0, 'the other actions are there');
  await screenshot(page, 'roads_storyboard_stage_no_rollback');

  const r = await stack.api(`/api/project/${pid}/stage/storyboard_gen/rollback`, { method: 'POST', body: '{}' });
  assert.equal(r.status, 400);
  assert.match(r.body.error, /分镜图阶段已停用/);
  assert.doesNotMatch(r.body.error, /storyboard_gen/);
  const after = (await stack.api(`/api/project/${pid}`)).body;
  assert.deepEqual(after.stage_status, before.stage_status);
  assert.equal(after.current_stage, before.current_stage);
  assert.deepEqual(b.errors, []);
});

const waitForVideoRun = async (want, ms = 120000) => {
  const end = Date.now() + ms;
  while ((await status('video_gen')) !== want) {
    assert.ok(Date.now() < end, `video_gen never became ${want}`);
    await new Promise((r) => setTimeout(r, 200));
  }
};

test('a run started on the page shows the same state in tab, header and body', async () => {
  const { page } = b;
  await openStage('video_gen');
  await page.click('#run-stage');
  await page.waitForFunction(() => (document.querySelector('#run-log')?.textContent || '').length > 0);
  await page.waitForFunction(() => document.querySelector('.chain button[data-stage="video_gen"]')?.dataset.status === 'generating', null, { timeout: 20000 });
  await page.waitForFunction(() => /生成中/.test(document.querySelector('#stage-status')?.textContent || ''), null, { timeout: 5000 });
  assert.doesNotMatch(await page.textContent('#stage-output'), /点击“开始生成”/);
  await screenshot(page, 'roads_video_run_under_way');
  await waitForVideoRun('awaiting_confirm');
  await page.waitForSelector('#confirm-stage:not([disabled])', { timeout: 10000 });
  assert.deepEqual(b.errors, []);
});

test('a reload while a run is under way shows it running: buttons held, log followed', async () => {
  const { page } = b;
  // the run is started elsewhere (another tab, the automatic road): here through the API
  const ctl = new AbortController();
  // the stream opens once the old clips are reset and their files gone; no page shows them
  // meanwhile (a player still reading a clip would be refused its next piece)
  await page.goto('about:blank');
  // making finished clips again is asked first, as the page does: the yes carries what was asked
  const later = (await stack.api(`/api/project/${pid}/stage/video_gen/later_work?action=regen_all`)).body.later_work;
  const yes = later.holds_work ? `?later=reset&later_digest=${later.digest}` : '';
  const opened = await fetch(`${stack.origin}/api/project/${pid}/stage/video_gen/regen_all${yes}`, { headers: { 'X-Access-Token': stack.token }, signal: ctl.signal });
  assert.equal(opened.status, 200);
  const run = opened.text().catch(() => '');
  await openStage('video_gen');
  // reloaded early in the run, while it still prepares its clips (memory clean-up between stages)
  const end = Date.now() + 20000;
  for (;;) {
    const logs = (await stack.api(`/api/project/${pid}/stage/video_gen/logs`)).body.logs || [];
    if (logs.some((l) => /正在清理上阶段模型内存/.test(l.message))) break;
    assert.ok(Date.now() < end, 'the run never reached its clean-up');
    await new Promise((r) => setTimeout(r, 50));
  }
  await page.reload();
  await page.waitForSelector('.chain button[data-stage="video_gen"].active');
  await page.waitForSelector('#run-stage');
  assert.equal(await page.locator('#run-stage').isDisabled(), true, 'no second start while the stage runs');
  await page.waitForFunction(() => (document.querySelector('#run-log')?.textContent || '').length > 0, null, { timeout: 10000 });
  assert.equal(await page.locator('#run-stage').isDisabled(), true, 'no second start while the stage runs');
  assert.match(await page.textContent('#stage-status'), /生成中/);
  assert.match(await page.textContent('#run-status'), /正在生成/);
  await screenshot(page, 'roads_video_run_after_reload');

  // the followed log ends with the run, and the page shows the result without a reload
  assert.match(await run, /"type": "result"/);
  await page.waitForFunction(() => document.querySelector('.chain button[data-stage="video_gen"]')?.dataset.status === 'awaiting_confirm', null, { timeout: 120000 });
  await page.waitForSelector('#confirm-stage:not([disabled])', { timeout: 10000 });
  ctl.abort();
  assert.deepEqual(b.errors, []);
});

test('the delivery shows the joined film as soon as the join ends', async () => {
  const { page } = b;
  const c = await stack.api(`/api/project/${pid}/confirm/video_gen`, { method: 'POST', body: '{}' });
  assert.equal(c.status, 200);
  await stack.runStage(pid, 'final_delivery');
  // the film is looked for before it is joined
  b.expectRefusal('/download_concat_video', 404);
  await openStage('final_delivery');
  await page.waitForSelector('#final-film button:has-text("去合成")');
  await page.click('#final-film button:has-text("去合成")');
  await page.waitForSelector('#join-videos:not([disabled])');
  await page.click('#join-videos');
  await page.waitForSelector('.toast-ok:has-text("完整视频已拼接")', { timeout: 120000 });
  await page.click('.dialog button:has-text("关闭")');
  await page.waitForSelector('#final-player', { timeout: 5000 });
  await page.waitForFunction(() => document.querySelector('#final-player').readyState >= 1 && document.querySelector('#final-player').duration > 0);
  // six clips of ten seconds (the engine's frame count rounds each up a little)
  const seconds = await page.evaluate(() => document.querySelector('#final-player').duration);
  assert.ok(seconds >= 59.5 && seconds < 61, `the film is ${seconds} s`);
  await screenshot(page, 'roads_delivery_film_after_join');
  assert.deepEqual(b.errors, []);
});

test('the outline import is reached from the project page, says what its modes do, and refuses an unlisted cast', async () => {
  const { page } = b;
  const id = await newProject();
  await openProject(id);
  await page.click('#open-import');
  await page.waitForSelector('#import-dialog #outline-forms');
  assert.match(await page.textContent('#outline-mode-note'), /下一集.*上一集的提示词总纲及其后各阶段.*清除.*人物形象与场景图保留/);
  await page.selectOption('#outline-mode', 'replace');
  assert.match(await page.textContent('#outline-mode-note'), /^替换：/);
  await screenshot(page, 'roads_import_dialog');

  const sample = fs.readFileSync(path.join(stack.dir, 'static', 'samples', 'outline_sample_json.txt'), 'utf8');
  const at = sample.indexOf('{');
  const outline = JSON.parse(sample.slice(at));
  const shot = outline.storyboard.shots[0];
  shot.characters_in_shot = [...(shot.characters_in_shot || []), '老周'];
  const bad = path.join(stack.dir, '带陌生角色.txt');
  fs.writeFileSync(bad, sample.slice(0, at) + JSON.stringify(outline, null, 2));
  b.expectRefusal('/upload_prompt_doc', 400);
  await page.setInputFiles('#outline-file', bad);
  await page.click('#upload-outline');
  await page.waitForSelector('.import-reply.bad');
  const refusal = await page.textContent('.import-reply');
  assert.ok(refusal.includes(`镜头${shot.shot_id}`) && refusal.includes('「老周」'), refusal);
  await screenshot(page, 'roads_import_unlisted_cast_refused');

  const good = path.join(stack.dir, 'outline_sample_json.txt');
  fs.writeFileSync(good, sample);
  await page.setInputFiles('#outline-file', good);
  await page.click('#upload-outline');
  await page.waitForSelector('#import-next');
  await page.click('.dialog button:has-text("关闭")');
  // the page goes to the overview, which says how it is made from the document
  await page.waitForSelector('.chain button[data-stage="prompt_overview"].active');
  await page.waitForFunction(() => /由导入的文档生成提示词总纲/.test(document.querySelector('#stage-empty')?.textContent || ''), null, { timeout: 10000 });
  await screenshot(page, 'roads_overview_after_import');
  assert.deepEqual(b.errors, []);
});

test('after an outline import the setup form shows what the document gave, and a save as shown keeps the project values', async () => {
  const { page } = b;
  const id = await newProject();
  await openProject(id);
  await page.click('#open-import');
  await page.waitForSelector('#import-dialog #outline-forms');
  await page.selectOption('#outline-mode', 'replace');
  const doc = path.join(stack.dir, 'outline_sample_tags.txt');
  fs.copyFileSync(path.join(stack.dir, 'static', 'samples', 'outline_sample_tags.txt'), doc);
  await page.setInputFiles('#outline-file', doc);
  await page.click('#upload-outline');
  await page.waitForSelector('#import-next');
  await page.click('.dialog button:has-text("关闭")');
  await page.waitForSelector('.chain button[data-stage="prompt_overview"].active');

  const keys = ['title', 'genre', 'style', 'synopsis', 'target_total_sec', 'episode_count', 'fps', 'notes'];
  // the values the project has (a key it never had is the save's own business)
  const valuesOf = (meta) => Object.fromEntries(keys.filter((k) => meta[k] !== undefined).map((k) => [k, meta[k]]));
  const imported = valuesOf((await stack.api(`/api/project/${id}`)).body.meta);
  assert.equal(imported.title, '雨夜重逢');
  assert.equal(imported.target_total_sec, 24);
  assert.equal(imported.episode_count, 1);

  await page.click('.chain button[data-stage="setup"]');
  await page.waitForSelector('#stage-output .view-setup');
  const shown = async (field) => (await page.textContent(`#stage-output .view-setup [data-field="${field}"]`)).trim();
  assert.equal(await shown('title'), '雨夜重逢');
  assert.equal(await shown('target_total_sec'), '24');
  assert.equal(await shown('episode_count'), '1');
  assert.equal(await shown('synopsis'), '雨夜里，林远与多年未见的苏晴重逢。');
  await screenshot(page, 'roads_setup_after_import');

  await page.click('#edit-inline');
  await page.waitForSelector('#save-inline');
  assert.equal(await page.inputValue('#stage-output input[data-field="title"]'), '雨夜重逢');
  await page.click('#save-inline');
  await page.waitForSelector('.toast-ok:has-text("已保存修改")');
  await page.waitForSelector('#stage-output .view-setup');
  const saved = (await stack.api(`/api/project/${id}`)).body.meta;
  for (const [k, v] of Object.entries(imported)) assert.deepEqual(saved[k], v, k);
  assert.equal(await shown('title'), '雨夜重逢');
  await screenshot(page, 'roads_setup_saved_as_shown');
  assert.deepEqual(b.errors, []);
});
