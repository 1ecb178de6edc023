// The film and two pages of one project, in a real browser: a redone clip not confirmed yet
// shows on its stage tab, the join names the shot and asks, and joins every shot once told to
// confirm the new clip; the delivery page's figures are the film's. Two pages saving the setup
// form undo nothing: the older page's save of another field keeps the newer title, its save of
// the title is refused with the reload offered, and a save shows in the other page by itself.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openBrowser, screenshot, startStack } from './harness.mjs';

const SCRIPT = JSON.parse(fs.readFileSync(path.resolve(import.meta.dirname, '../data/e2e/engine_script.json'), 'utf8'));

let stack;
let b;
let pid;
before(async () => {
  stack = await startStack({ script: SCRIPT });
  b = await openBrowser();
  pid = await stack.stepProject(['setup', 'outline', 'script', 'prompt_overview', 'character_gen', 'scene_gen', 'video_gen', 'final_delivery']);
});
after(async () => {
  await b?.browser.close();
  await stack?.stop();
});

const clips = async () => ((await stack.api(`/api/project/${pid}/pipeline`)).body.assets_grouped.storyboard_video || []);

async function openStage(page, stage) {
  await page.goto(`${stack.url('/')}#project=${pid}`);
  await page.reload();
  await page.click(`.chain button[data-stage="${stage}"]`);
  await page.waitForSelector('#stage-status');
}

test('a redone clip not confirmed: the tab says so, the join names the shot and joins every shot once told', async () => {
  const { page } = b;
  // the pages look for a joined film before there is one
  b.expectRefusal('/download_concat_video', 404);
  const list = await clips();
  const target = list[list.length - 1];
  const redo = await stack.api(`/api/project/${pid}/asset/${target.asset_id}/redo`, { method: 'POST', body: '{}' });
  assert.equal(redo.status, 200, JSON.stringify(redo.body));
  for (let i = 0; i < 600; i++) {
    const now = (await clips()).find((a) => a.asset_id === target.asset_id);
    if (now && now.state === 'generated') break;
    await new Promise((r) => setTimeout(r, 200));
  }
  // The page asks for the start-up recovery as it opens.
  const asked = page.waitForRequest((r) => r.url().includes('/api/recover_auto_pipeline') && r.method() === 'POST');
  await openStage(page, 'video_gen');
  await asked;
  // Not shown as confirmed: the tab and the header name the unconfirmed clip, or the stage waits
  // for its confirmation (the audit of the page's opening puts it back).
  const tab = await page.textContent('.chain button[data-stage="video_gen"]');
  const header = await page.textContent('#stage-status');
  for (const t of [tab, header]) assert.ok(t.includes('1 个未确认') || t.includes('待确认'), t);
  await screenshot(page, 'join_stage_unconfirmed');

  await page.click('button:has-text("导出")');
  await page.waitForSelector('#join-videos:not([disabled])');
  await page.click('#join-videos');
  await page.waitForSelector('#missing-shots');
  const question = await page.textContent('.dialog:has(#missing-shots)');
  assert.ok(question.includes(target.owner_display || target.owner_ref), question);
  assert.ok(!(await page.textContent('#concat-log')).includes('拼接完成'));
  await screenshot(page, 'join_missing_shot');
  const film = await stack.api(`/api/project/${pid}/download_concat_video`);
  assert.equal(film.status, 404);

  await page.click('.dialog button:has-text("确认新片段并拼接")');
  await page.waitForSelector('#download-joined:not(.hidden)', { timeout: 120000 });
  assert.ok((await page.textContent('#concat-log')).includes('拼接完成'));
  const now = (await clips()).find((a) => a.asset_id === target.asset_id);
  assert.equal(now.state, 'confirmed');
  await screenshot(page, 'join_done');
  const status = (await stack.api(`/api/project/${pid}/videos_status`)).body;
  assert.equal(status.film.video_count, list.length);
  await page.click('.dialog button:has-text("关闭")');

  // The delivery page shows the film's own shot count and length.
  await page.click('.chain button[data-stage="final_delivery"]');
  await page.waitForSelector('#film-figures');
  const figures = await page.textContent('#film-figures');
  assert.ok(figures.includes(`完整视频：${list.length} 个镜头`), figures);
  assert.ok(figures.includes(`${status.film.duration_sec}秒`), figures);
  const doc = await page.textContent('#delivery-doc');
  assert.ok(doc.includes(`总镜头数：${list.length} | 总时长：${status.film.duration_sec}秒`), doc.slice(0, 300));
  await screenshot(page, 'join_delivery_figures');
  assert.deepEqual(b.errors, []);
});

test('two pages of the setup form undo nothing of each other', async () => {
  const first = b.page;
  const second = await b.context.newPage();
  b.expectRefusal(`/api/project/${pid}/edit/setup`, 409);
  await openStage(first, 'setup');
  await openStage(second, 'setup');
  const oldTitle = (await stack.api(`/api/project/${pid}`)).body.meta.title;

  // The first page opens its form; the second saves a new title meanwhile.
  await first.click('#edit-inline');
  await second.click('#edit-inline');
  await second.fill('[data-field="title"]', '灯塔来信（第二页）');
  await second.click('#save-inline');
  await second.waitForSelector('#edit-inline');
  assert.equal((await stack.api(`/api/project/${pid}`)).body.meta.title, '灯塔来信（第二页）');

  // The first page changes the title too: refused, naming it, with the reload offered.
  await first.fill('[data-field="title"]', '第一页的标题');
  await first.click('#save-inline');
  await first.waitForSelector('#conflict-text');
  assert.equal(await first.textContent('#conflict-text'), '此项目已在其他页面修改（标题），请刷新后再保存');
  await screenshot(first, 'tabs_conflict');
  await first.click('.dialog button:has-text("刷新")');
  await first.waitForFunction(() => document.querySelector('[data-field="title"]')?.textContent === '灯塔来信（第二页）');
  assert.equal((await stack.api(`/api/project/${pid}`)).body.meta.title, '灯塔来信（第二页）');

  // Read again, the first page edits only its notes while the second saves another title.
  await first.click('#edit-inline');
  await second.click('#edit-inline');
  await second.fill('[data-field="title"]', '灯塔来信（最终）');
  await second.click('#save-inline');
  await second.waitForSelector('#edit-inline');
  await first.fill('[data-field="notes"]', '雨夜的镜头多一些');
  await first.click('#save-inline');
  await first.waitForSelector('#edit-inline');
  const meta = (await stack.api(`/api/project/${pid}`)).body.meta;
  assert.equal(meta.title, '灯塔来信（最终）');
  assert.equal(meta.notes, '雨夜的镜头多一些');
  assert.notEqual(meta.title, oldTitle);

  // The second page, not editing, shows the first page's save by itself.
  await second.waitForFunction(() => document.querySelector('[data-field="notes"]')?.textContent === '雨夜的镜头多一些', null, { timeout: 10000 });
  await screenshot(second, 'tabs_refreshed');
  await second.close();
  assert.deepEqual(b.errors, []);
});
