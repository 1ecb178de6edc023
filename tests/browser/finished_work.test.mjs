// What the pages say of finished work, walked by clicks in a real browser against the stand-in:
// a sheet made again and confirmed on its card marks the clips made from the old one and the
// joined film, and a clip made again loses its mark; a deleted clip is brought back by its
// stage; 同步资产 names what it added; the delivery names the shots changed since the join.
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
  stack = await startStack({ script: SCRIPT, imageModule: true });
  b = await openBrowser();
  pid = await stack.stepProject(['setup', 'outline', 'script', 'prompt_overview', 'character_gen', 'scene_gen', 'video_gen', 'final_delivery']);
  // the film of the finished clips
  const r = await fetch(`${stack.origin}/api/project/${pid}/export_concat_video`, { headers: { 'X-Access-Token': stack.token } });
  assert.match(await r.text(), /"type": "result"/);
});
after(async () => {
  await b?.browser.close();
  await stack?.stop();
});

const grouped = async () => (await stack.api(`/api/project/${pid}/pipeline`)).body.assets_grouped;

async function openStage(page, stage) {
  await page.goto(`${stack.url('/')}#project=${pid}`);
  await page.reload();
  await page.click(`.chain button[data-stage="${stage}"]`);
  await page.waitForSelector('#asset-board #asset-grid .asset-card, #stage-output');
}

const card = (page, id) => page.locator(`#asset-grid .asset-card[data-asset-id="${id}"]`);

// Waits until the asset's card shows the state's badge.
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

test("a sheet made again and confirmed marks the clips made from the old one and the film; a clip made again loses its mark", async () => {
  const { page } = b;
  const before = await grouped();
  // the clips made from each sheet (or its views); the sheet with the fewest is made again
  const made = (sheet) => {
    const views = before.character_image.filter((a) => (a.extra || {}).parent_asset_id === sheet.asset_id).map((a) => a.asset_id);
    return before.storyboard_video.filter((c) => (c.depends_on || []).some((d) => d === sheet.asset_id || views.includes(d)));
  };
  const sheets = before.character_image.filter((a) => !a.view && !(a.extra || {}).is_view_crop);
  const sheet = sheets.reduce((x, y) => (made(y).length < made(x).length ? y : x));
  const name = sheet.owner_ref;
  const fromSheet = made(sheet);
  assert.ok(fromSheet.length > 0, 'a clip is made from the sheet');
  assert.ok(fromSheet.length < before.storyboard_video.length, 'a clip is made without it');
  // nothing is marked before
  assert.ok(before.storyboard_video.every((c) => !(c.extra || {}).upstream_changed));

  await openStage(page, 'character_gen');
  await redoOnCard(page, sheet.asset_id);
  await card(page, sheet.asset_id).locator('button:has-text("确认")').click();
  await cardState(page, sheet.asset_id, '已确认');
  const mark = `上游已修改（人物形象：${name}）`;
  await page.waitForFunction((m) => (document.querySelector('.chain button[data-stage="video_gen"]')?.textContent || '').includes(m), mark, { timeout: 30000 });
  await page.waitForFunction((m) => (document.querySelector('.chain button[data-stage="final_delivery"]')?.textContent || '').includes(m), mark, { timeout: 30000 });
  assert.ok(!(await page.textContent('.chain button[data-stage="character_gen"]')).includes('上游已修改'));
  await screenshot(page, 'finished_work_sheet_confirmed');

  await page.click('.chain button[data-stage="video_gen"]');
  // the clips' own grid, not the sheets' still shown
  await card(page, fromSheet[0].asset_id).waitFor();
  const marked = await page.$$eval('#asset-grid .asset-card', (cards) => cards.filter((c) => c.querySelector('.upstream-changed')).map((c) => c.dataset.assetId));
  assert.deepEqual(marked.sort(), fromSheet.map((c) => c.asset_id).sort());
  assert.equal(await card(page, fromSheet[0].asset_id).locator('.upstream-changed').textContent(), mark);
  await screenshot(page, 'finished_work_clips_marked');

  // the delivery names the shots of the film made from the old sheet
  await page.click('.chain button[data-stage="final_delivery"]');
  const changed = await page.waitForSelector('#film-changed', { timeout: 30000 });
  for (const c of fromSheet) assert.ok((await changed.textContent()).includes(`${c.owner_display}：${mark}`), await changed.textContent());
  await screenshot(page, 'finished_work_delivery_marked');

  // one clip made again from the new sheet loses its mark; the others keep theirs
  await page.click('.chain button[data-stage="video_gen"]');
  await card(page, fromSheet[0].asset_id).waitFor();
  const redone = fromSheet[0].asset_id;
  // a clip left playing goes on playing while the stage's state changes with the redo
  const other = fromSheet.length > 1 ? fromSheet[1] : before.storyboard_video.find((c) => c.asset_id !== redone);
  await page.evaluate(async (id) => {
    const v = document.querySelector(`#asset-grid .asset-card[data-asset-id="${id}"] video`);
    window.clipPlayed = v;
    v.muted = true;
    v.loop = true;
    await v.play();
  }, other.asset_id);
  await redoOnCard(page, redone);
  assert.deepEqual(await page.evaluate(() => ({ shown: window.clipPlayed.isConnected, paused: window.clipPlayed.paused })), { shown: true, paused: false }, 'the clip plays on');
  assert.equal(await card(page, redone).locator('.upstream-changed').count(), 0);
  for (const c of fromSheet.slice(1)) assert.equal(await card(page, c.asset_id).locator('.upstream-changed').count(), 1, c.asset_id);
  await card(page, redone).locator('button:has-text("确认")').click();
  await cardState(page, redone, '已确认');
  assert.equal(await card(page, redone).locator('.upstream-changed').count(), 0);
  await screenshot(page, 'finished_work_clip_redone');
  // the film still holds the old clip: the delivery says the shot changed since
  await page.click('.chain button[data-stage="final_delivery"]');
  await page.waitForFunction((n) => (document.querySelector('#film-changed')?.textContent || '').includes(`${n}：片段已重新生成`), fromSheet[0].owner_display, { timeout: 30000 });
  assert.deepEqual(b.errors, []);
});

test('a deleted clip is brought back by its stage, and the sync names what it added', async () => {
  const { page } = b;
  const clips = (await grouped()).storyboard_video;
  const gone = clips[clips.length - 1];
  await openStage(page, 'video_gen');
  await card(page, gone.asset_id).locator('button:has-text("删除")').click();
  await page.click('.dialog button:has-text("删除")');
  await page.waitForSelector(`#asset-grid .asset-card[data-asset-id="${gone.asset_id}"]`, { state: 'detached' });
  const note = await page.waitForSelector('#missing-clips:not(.hidden)', { timeout: 30000 });
  assert.ok((await note.textContent()).includes(gone.owner_ref), await note.textContent());
  await screenshot(page, 'finished_work_clip_missing');

  // the join's refusal says how to get it back
  b.expectRefusal('/download_concat_video', 404);
  await page.click('button:has-text("导出")');
  await page.waitForSelector('#join-videos:not([disabled])');
  await page.click('#join-videos');
  await page.waitForSelector('#missing-restore');
  assert.match(await page.textContent('#missing-restore'), /补回片段记录/);
  await screenshot(page, 'finished_work_join_refused');
  await page.click('.dialog:has(#missing-shots) button:has-text("取消")');
  await page.click('.dialog button:has-text("关闭")');

  await page.click('#restore-clips');
  const toast = await page.waitForSelector('.toast:has-text("已同步")');
  const shown = await toast.textContent();
  assert.ok(shown.includes('新增 1 个资产：'), shown);
  await page.waitForFunction(() => document.querySelector('#missing-clips')?.classList.contains('hidden'));
  const back = (await grouped()).storyboard_video.filter((c) => c.owner_ref === gone.owner_ref);
  assert.equal(back.length, 1);
  assert.equal(back[0].state, 'prompt_ready');
  assert.ok(shown.includes(back[0].owner_display), shown);
  await cardState(page, back[0].asset_id, '待生成');
  await screenshot(page, 'finished_work_clip_back');

  // a sync with nothing missing adds nothing, and says so
  await page.click('#asset-board button:has-text("同步资产")');
  await page.waitForSelector('.toast:has-text("已同步，没有缺少的资产")');
  assert.deepEqual(b.errors, []);
});
