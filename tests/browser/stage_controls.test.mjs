// A stage's controls and state tell what is so, walked by clicks in a real browser against the
// stand-in: the clip stage of the automatic production is at work from its first clip, its 停止
// ends what runs and sends nothing more, and a Ctrl+C and a new start leave the stage stopped;
// a card's redo on a confirmed stage is confirmed by the stage's 确认; the counts of the tab,
// the panel and the board are the cards'; a clip made from two replaced sheets names both.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openBrowser, screenshot, startStack } from './harness.mjs';

const SCRIPT = JSON.parse(fs.readFileSync(path.resolve(import.meta.dirname, '../data/e2e/engine_script.json'), 'utf8'));
// each clip takes a few seconds on the engine, so a clip stage can be caught under way
const CLIP_MS = 3000;
const SLOW_CLIPS = { ...SCRIPT, nodes: { SaveVideo: { delay_ms: CLIP_MS } } };
const IDEA = '海边小镇的邮递员给灯塔守护人送一封迟到三十年的信';

let stack;
let b;
let stepPid; // every stage up to the clips run and confirmed, by the user's hand

before(async () => {
  stack = await startStack({ script: SLOW_CLIPS, imageModule: true });
  b = await openBrowser();
  stepPid = await stack.stepProject(['setup', 'outline', 'script', 'prompt_overview', 'character_gen', 'scene_gen', 'video_gen']);
});
after(async () => {
  await b?.browser.close();
  await stack?.stop();
});

async function until(check, what, ms = 120000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const grouped = async (pid) => (await stack.api(`/api/project/${pid}/pipeline`)).body.assets_grouped;
const statusOf = async (pid, stage) => (await stack.api(`/api/project/${pid}`)).body.stage_status[stage];
const countIn = (list, state) => list.filter((a) => a.state === state).length;

// The clip prompts the engine was sent (run, finished or waiting) and those it finished.
async function enginePrompts() {
  const base = `http://127.0.0.1:${stack.enginePort}`;
  const history = await (await fetch(`${base}/history`)).json();
  const queue = await (await fetch(`${base}/queue`)).json();
  const clip = (x) => JSON.stringify(x).includes('"SaveVideo"');
  const done = Object.values(history).filter((h) => clip(h) && h.status && h.status.completed).length;
  const waiting = [...(queue.queue_running || []), ...(queue.queue_pending || [])].filter(clip).length;
  return { sent: Object.values(history).filter(clip).length + waiting, done };
}

async function openStage(page, pid, stage) {
  await page.goto('about:blank');
  await page.goto(`${stack.url('/')}#project=${pid}`);
  await page.click(`.chain button[data-stage="${stage}"]`);
  await page.waitForFunction((s) => document.querySelector(`.chain button[data-stage="${s}"].active`) && document.querySelector('#stage-status'), stage);
}

const card = (page, id) => page.locator(`#asset-grid .asset-card[data-asset-id="${id}"]`);

async function cardState(page, id, label) {
  await page.waitForFunction(
    ([id, label]) => document.querySelector(`#asset-grid .asset-card[data-asset-id="${id}"] .badge`)?.textContent === label,
    [id, label],
    { timeout: 120000 },
  );
}

async function redoOnCard(page, id) {
  await card(page, id).locator('button:has-text("重做")').click();
  await page.waitForSelector('.dialog');
  await page.click('.dialog button:has-text("确定")');
  await cardState(page, id, '已生成');
}

// What the tab, the panel and the board count, beside what the cards show, in one look.
async function shownCounts(page, stage) {
  await page.waitForFunction(() => /共 \d+/.test(document.querySelector('#asset-stats')?.textContent || ''));
  return page.evaluate((stage) => {
    const cards = [...document.querySelectorAll('#asset-grid .asset-card')];
    const label = (c) => c.querySelector('.badge')?.textContent || '';
    const note = document.querySelector('#missing-clips:not(.hidden)')?.textContent || '';
    return {
      cards: cards.length,
      made: cards.filter((c) => ['已生成', '已确认'].includes(label(c))).length,
      confirmed: cards.filter((c) => label(c) === '已确认').length,
      missing: Number((/(\d+) 个镜头没有视频片段记录/.exec(note) || [0, 0])[1]),
      chip: document.querySelector(`.chain button[data-stage="${stage}"] .chip`)?.textContent || '',
      board: document.querySelector('#asset-stats').textContent,
      draft: document.querySelector('#draft-counts')?.textContent || null,
    };
  }, stage);
}

function assertCountsAreTheCards(c, moment) {
  const total = c.cards + c.missing;
  const line = `共 ${total}，已生成 ${c.made}，其中已确认 ${c.confirmed}`;
  assert.equal(c.chip, `资产 ${c.made}/${total}`, `${moment}: ${JSON.stringify(c)}`);
  assert.ok(c.board.startsWith(line), `${moment}: ${JSON.stringify(c)}`);
  if (c.draft !== null) assert.ok(c.draft.startsWith(line), `${moment}: ${JSON.stringify(c)}`);
}

test('automatic mode: the clip stage is at work from its first clip, its 停止 at 1/6 ends it, and a new start leaves it stopped', async () => {
  const { page } = b;
  const c = await stack.api('/api/project', { method: 'POST', body: JSON.stringify({ idea: IDEA, target_sec: 36, episodes: 1 }) });
  const pid = c.body.project_id;
  const earlier = await enginePrompts(); // the other project's
  const prompts = async () => {
    const now = await enginePrompts();
    return { sent: now.sent - earlier.sent, done: now.done - earlier.done };
  };
  await stack.runStage(pid, 'setup');
  await until(async () => ((await grouped(pid)).storyboard_video || []).length > 0, 'the clip records');
  await openStage(page, pid, 'video_gen');

  // the first clip is being made: the stage reads so, 停止 is live and 确认 is not offered
  await page.waitForFunction(() => [...document.querySelectorAll('#asset-grid .asset-card .badge')].some((x) => x.textContent === '生成中'), null, { timeout: 120000 });
  await page.waitForFunction(() => document.querySelector('#stage-status')?.textContent === '生成中' && !document.querySelector('#stop-stage').disabled, null, { timeout: 15000 });
  assert.equal(await page.isDisabled('#confirm-stage'), true);
  assert.match(await page.textContent('.chain button[data-stage="video_gen"]'), /生成中/);
  assert.equal(countIn((await grouped(pid)).storyboard_video, 'confirmed'), 0);
  assertCountsAreTheCards(await shownCounts(page, 'video_gen'), 'the first clip at work');
  await screenshot(page, 'controls_auto_first_clip');

  // one clip of six made: 停止
  await until(async () => countIn((await grouped(pid)).storyboard_video, 'confirmed') >= 1, 'the first clip');
  assert.equal(await page.isDisabled('#stop-stage'), false);
  await page.click('#stop-stage');
  await page.waitForSelector('.toast-ok:has-text("已请求停止")', { timeout: 60000 });
  const left = await until(async () => {
    const clips = (await grouped(pid)).storyboard_video;
    return clips.every((a) => a.state !== 'queued' && a.state !== 'generating') && clips;
  }, 'the stop');
  const sent = await prompts();
  // what the engine finished arrived, and nothing else was made
  assert.equal(countIn(left, 'confirmed'), sent.done, JSON.stringify(sent));
  assert.ok(sent.done >= 1 && sent.done <= 2, JSON.stringify(sent));
  assert.equal(countIn(left, 'prompt_ready'), left.length - sent.done);
  // nothing more is sent while two clips' time goes by
  await new Promise((r) => setTimeout(r, 3 * CLIP_MS));
  assert.deepEqual(await prompts(), sent);
  assert.equal(await statusOf(pid, 'video_gen'), 'pending');
  await page.waitForFunction(() => document.querySelector('#stage-status')?.textContent === '待生成', null, { timeout: 15000 });
  assert.equal(await page.textContent('#run-stage'), '开始生成');
  assert.equal(await page.isDisabled('#run-stage'), false);
  assert.equal(await page.isDisabled('#stop-stage'), true);
  assert.equal(await page.isDisabled('#confirm-stage'), true);
  assert.match(await page.textContent('#hand-stopped-note'), /已由您停止.*点“开始生成”继续/);
  assertCountsAreTheCards(await shownCounts(page, 'video_gen'), 'after the stop');
  await screenshot(page, 'controls_auto_stopped');

  // Ctrl+C, a new start: the project is left stopped, and the page says so
  await stack.restartProgram('SIGINT');
  await page.goto('about:blank');
  await page.goto(`${stack.url('/')}#project=${pid}`);
  const told = await page.waitForSelector('.toast:has-text("未自动继续")', { timeout: 30000 });
  assert.match(await told.textContent(), /1 个项目的阶段已由您停止/);
  await page.click('.chain button[data-stage="video_gen"]');
  await page.waitForSelector('#hand-stopped-note');
  await screenshot(page, 'controls_auto_restarted');
  await new Promise((r) => setTimeout(r, 3 * CLIP_MS));
  assert.deepEqual(await prompts(), sent);
  const p = (await stack.api(`/api/project/${pid}`)).body;
  assert.equal(p.stage_status.video_gen, 'pending');
  assert.notEqual(p.stage_status.final_delivery, 'confirmed');
  assert.equal(countIn((await grouped(pid)).storyboard_video, 'confirmed'), sent.done);
  assertCountsAreTheCards(await shownCounts(page, 'video_gen'), 'after the new start');
  assert.deepEqual(b.errors, []);
});

test("a clip redone on its card is confirmed by the stage's 确认, and a deleted clip record counts as missing", async () => {
  const { page } = b;
  const clips = (await grouped(stepPid)).storyboard_video;
  assert.ok(clips.every((a) => a.state === 'confirmed'));
  await openStage(page, stepPid, 'video_gen');
  const redone = clips[0];
  await redoOnCard(page, redone.asset_id);
  await page.waitForSelector('#asset-waiting-note:not(.hidden)');
  assert.match(await page.textContent('#asset-waiting-note'), /待确认的新片段：.*点击本阶段的“确认”一并确认/);
  await page.waitForFunction(() => !document.querySelector('#confirm-stage').disabled, null, { timeout: 15000 });
  assertCountsAreTheCards(await shownCounts(page, 'video_gen'), 'a clip redone');
  await screenshot(page, 'controls_redone_clip_waiting');
  await page.click('#confirm-stage');
  await page.waitForSelector('.toast-ok:has-text("视频片段已确认")', { timeout: 30000 });
  assert.equal(await statusOf(stepPid, 'video_gen'), 'confirmed');
  assert.ok((await grouped(stepPid)).storyboard_video.every((a) => a.state === 'confirmed'));
  await page.click('.chain button[data-stage="video_gen"]');
  await cardState(page, redone.asset_id, '已确认');
  await page.waitForFunction(() => document.querySelector('#stage-status')?.textContent === '已确认');
  await page.waitForSelector('#asset-waiting-note.hidden', { state: 'attached' });
  assert.equal(await page.isDisabled('#confirm-stage'), true);

  // a clip record deleted: five cards, six shots
  const gone = clips[clips.length - 1];
  await card(page, gone.asset_id).locator('button:has-text("删除")').click();
  await page.click('.dialog button:has-text("删除")');
  await page.waitForSelector(`#asset-grid .asset-card[data-asset-id="${gone.asset_id}"]`, { state: 'detached' });
  await page.waitForSelector('#missing-clips:not(.hidden)', { timeout: 30000 });
  await page.waitForFunction(() => /资产 5\/6/.test(document.querySelector('.chain button[data-stage="video_gen"] .chip')?.textContent || ''), null, { timeout: 15000 });
  const c = await shownCounts(page, 'video_gen');
  assert.equal(c.missing, 1);
  assertCountsAreTheCards(c, 'a clip record deleted');
  await screenshot(page, 'controls_clip_missing');
  await page.click('#restore-clips');
  await page.waitForFunction(() => document.querySelector('#missing-clips')?.classList.contains('hidden'));
  assert.deepEqual(b.errors, []);
});

test('a clip made from two replaced sheets names both', async () => {
  const { page } = b;
  const before = await grouped(stepPid);
  const sheets = before.character_image.filter((a) => !a.view && !(a.extra || {}).is_view_crop);
  assert.equal(sheets.length, 2);
  const viewsOf = (sheet) => before.character_image.filter((a) => (a.extra || {}).parent_asset_id === sheet.asset_id).map((a) => a.asset_id);
  const uses = (clip, sheet) => (clip.depends_on || []).some((d) => d === sheet.asset_id || viewsOf(sheet).includes(d));
  const both = before.storyboard_video.filter((c) => c.state === 'confirmed' && sheets.every((s) => uses(c, s)));
  assert.ok(both.length > 0, 'a clip shows both characters');

  await openStage(page, stepPid, 'character_gen');
  for (const sheet of sheets) {
    await redoOnCard(page, sheet.asset_id);
    await card(page, sheet.asset_id).locator('button:has-text("确认")').click();
    await cardState(page, sheet.asset_id, '已确认');
  }
  const mark = `上游已修改（人物形象：${sheets.map((s) => s.owner_ref).join('、')}）`;
  await page.click('.chain button[data-stage="video_gen"]');
  await page.waitForSelector('#asset-grid .asset-card');
  await page.waitForFunction(([id, m]) => document.querySelector(`#asset-grid .asset-card[data-asset-id="${id}"] .upstream-changed`)?.textContent === m, [both[0].asset_id, mark], { timeout: 30000 });
  for (const clip of both) assert.equal(await card(page, clip.asset_id).locator('.upstream-changed').textContent(), mark, clip.owner_display);
  // the stage's note and its tab name every changed sheet
  assert.ok((await page.textContent('#upstream-note')).startsWith(`${mark}：`), await page.textContent('#upstream-note'));
  assert.match(await page.textContent('.chain button[data-stage="video_gen"]'), new RegExp(mark.replace(/[()（）]/g, '.')));
  await screenshot(page, 'controls_clip_two_sheets');
  assert.deepEqual(b.errors, []);
});

test('a regeneration of the sheets stopped once its new sheets arrived: 确认 is live and confirms them', async () => {
  const { page } = b;
  const sheetsOf = async () => (await grouped(stepPid)).character_image.filter((a) => !a.view && !(a.extra || {}).is_view_crop);
  // the confirmation asks first when later work would change
  b.expectRefusal('/confirm/character_gen', 409);
  assert.equal(await statusOf(stepPid, 'character_gen'), 'confirmed');
  await openStage(page, stepPid, 'character_gen');
  await page.click('#run-stage');
  // yes, the finished sheets are made again
  await page.waitForSelector('.dialog');
  await page.click('.dialog .dialog-buttons button:has-text("重新生成")');
  // both new sheets have arrived, the run has not seen it yet: 停止
  await until(async () => {
    const sheets = await sheetsOf();
    return sheets.length === 2 && sheets.every((a) => a.state === 'generated');
  }, 'the new sheets');
  await page.click('#stop-stage');
  await page.waitForSelector('.toast-ok:has-text("已请求停止")', { timeout: 60000 });
  await page.waitForFunction(() => !document.querySelector('#confirm-stage').disabled, null, { timeout: 15000 });
  assert.equal(await page.textContent('#stage-status'), '待确认');
  assert.match(await page.textContent('#asset-waiting-note'), /待确认的新图：/);
  assertCountsAreTheCards(await shownCounts(page, 'character_gen'), 'the new sheets stopped');
  await screenshot(page, 'controls_sheets_stopped');
  await page.click('#confirm-stage');
  // the clips made from the old sheets may be kept, marked
  const asked = await Promise.race([
    page.waitForSelector('.dialog', { timeout: 30000 }).then(() => true),
    page.waitForSelector('.toast-ok:has-text("人物形象已确认")', { timeout: 30000 }).then(() => false),
  ]);
  if (asked) await page.click('.dialog button:has-text("保留后续")');
  await page.waitForSelector('.toast-ok:has-text("人物形象已确认")', { timeout: 30000 });
  assert.equal(await statusOf(stepPid, 'character_gen'), 'confirmed');
  assert.ok((await sheetsOf()).every((a) => a.state === 'confirmed'));
  assert.deepEqual(b.errors, []);
});
