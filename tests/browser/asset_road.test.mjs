// The asset half of the main road in a real browser: with the text stages done through the API
// (the story fixture's scripted model answers), the page generates and shows the character
// images, confirms them, shows a playing clip, and joins and downloads the final video.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { BUILD, openBrowser, screenshot, startStack } from './harness.mjs';

const SCRIPT = JSON.parse(fs.readFileSync(path.resolve(import.meta.dirname, '../data/e2e/engine_script.json'), 'utf8'));

let stack;
let b;
let pid;

const runStage = (stage) => stack.runStage(pid, stage);

before(async () => {
  stack = await startStack({ script: SCRIPT });
  b = await openBrowser();
  const c = await stack.api('/api/project', {
    method: 'POST',
    body: JSON.stringify({ idea: '海边小镇的邮递员给灯塔守护人送一封迟到三十年的信', target_sec: 36, episodes: 1 }),
  });
  pid = c.body.project_id;
  const m = await stack.api(`/api/project/${pid}/mode`, { method: 'POST', body: JSON.stringify({ mode: 'step' }) });
  assert.equal(m.status, 200, 'the production mode route');
  for (const s of ['setup', 'outline', 'script', 'prompt_overview']) await runStage(s);
});
after(async () => {
  await b?.browser.close();
  await stack?.stop();
});

async function openStage(stage) {
  const { page } = b;
  await page.goto(`${stack.url('/')}#project=${pid}`);
  await page.click(`.chain button[data-stage="${stage}"]`);
  await page.waitForSelector('#asset-board #asset-grid');
}

test('the empty storyboard stage says why it has no assets', async () => {
  const { page } = b;
  await openStage('storyboard_gen');
  const note = await page.waitForSelector('#storyboard-empty-note', { timeout: 30000 });
  assert.match(await note.textContent(), /分镜视频直接由场景图和人物图生成/);
  await screenshot(page, 'asset_board_storyboard_empty');
});

test('character images are generated from the page, shown and confirmed', async () => {
  const { page } = b;
  await openStage('character_gen');
  await page.click('#run-stage');
  await page.waitForFunction(() => document.querySelector('#run-log')?.textContent.includes('✔ 生成完成'), null, { timeout: 120000 });
  await page.waitForFunction(() => {
    const imgs = [...document.querySelectorAll('#asset-grid img')];
    return imgs.length > 0 && imgs.every((i) => i.complete && i.naturalWidth > 0);
  }, null, { timeout: 60000 });
  await screenshot(page, 'asset_board_characters');
  await page.click('#confirm-stage');
  await page.waitForFunction(() => document.querySelector('.chain button[data-stage="character_gen"]')?.textContent.includes('已确认'));
  assert.deepEqual(b.errors, []);
});

test("an asset's prompt is edited on its card and is still there after a reload", async () => {
  const { page } = b;
  await openStage('character_gen');
  await page.waitForSelector('#asset-grid .asset-card');
  const card = page.locator('#asset-grid .asset-card').first();
  const id = await card.getAttribute('data-asset-id');
  await card.locator('button:has-text("编辑提示词")').click();
  await page.fill('.dialog textarea', '');
  await page.click('.dialog button.primary');
  await page.waitForSelector('.dialog .field-error');
  await page.fill('.dialog textarea', '邮递员，深蓝制服，背着旧邮包，三视图');
  await page.click('.dialog button.primary');
  await page.waitForSelector('.toast-ok:has-text("提示词已保存")');
  await page.reload();
  await page.click('.chain button[data-stage="character_gen"]');
  await page.locator(`#asset-grid .asset-card[data-asset-id="${id}"] button:has-text("编辑提示词")`).click();
  assert.equal(await page.inputValue('.dialog textarea'), '邮递员，深蓝制服，背着旧邮包，三视图');
  await page.click('.dialog button:has-text("取消")');
  const snap = await stack.api(`/api/project/${pid}/pipeline`);
  const asset = snap.body.assets_grouped.character_image.find((a) => a.asset_id === id);
  assert.equal(asset.prompt, '邮递员，深蓝制服，背着旧邮包，三视图');
  assert.deepEqual(b.errors, []);
});

test('a stage chosen while the first one still loads is the one shown', async () => {
  const { page } = b;
  await openStage('character_gen');
  const expected = await page.textContent('#stage-status');
  // the first stage read after a reload answers late; the chain is clicked meanwhile
  let release;
  let first = null;
  const asked = new Promise((r) => {
    page.route(/\/api\/project\/[^/]+\/stage\/[^/?]+$/, async (route) => {
      if (first !== null) return route.continue();
      first = decodeURIComponent(new URL(route.request().url()).pathname.split('/').pop());
      r();
      await new Promise((go) => (release = go));
      await route.continue();
    });
  });
  await page.reload();
  await asked;
  const chosen = first === 'character_gen' ? 'scene_gen' : 'character_gen';
  const wanted = chosen === 'character_gen' ? expected : null;
  await page.click(`.chain button[data-stage="${chosen}"]`);
  await page.waitForFunction((s) => document.querySelector('.chain button.active')?.dataset.stage === s, chosen);
  await page.waitForSelector('#stage-status');
  const shown = await page.textContent('#stage-status');
  const late = page.waitForResponse((r) => r.url().endsWith(`/stage/${first}`));
  release();
  await (await late).finished();
  await page.waitForTimeout(300);
  await page.unroute(/\/api\/project\/[^/]+\/stage\/[^/?]+$/);
  assert.equal(await page.textContent('.chain button.active'), await page.textContent(`.chain button[data-stage="${chosen}"]`));
  assert.equal(await page.textContent('#stage-status'), shown, `the late answer for ${first} leaves ${chosen} shown`);
  if (wanted) assert.equal(shown, wanted);
  await screenshot(page, 'asset_board_late_first_stage');
  assert.deepEqual(b.errors, []);
});

test("the canvas lists the project's assets and takes them and a tool node by drag", async () => {
  const { page } = b;
  await page.goto(stack.url(`/canvas?pid=${pid}`));
  await page.waitForFunction(() => {
    const imgs = [...document.querySelectorAll('#palette-project img')];
    return imgs.length > 0 && imgs.every((i) => i.complete && i.naturalWidth > 0);
  });
  await page.dragAndDrop('#palette-project .pal', '#board', { targetPosition: { x: 400, y: 300 } });
  await page.waitForFunction(() => document.querySelector('#board .item img')?.naturalWidth > 0);
  const item = await page.locator('#board .item').first().boundingBox();
  const board = await page.locator('#board').boundingBox();
  assert.ok(Math.abs(item.x - board.x - 400) < 4 && Math.abs(item.y - board.y - 300) < 4, JSON.stringify({ item, board }));
  await page.dragAndDrop('#palette-tools .pal', '#board', { targetPosition: { x: 800, y: 200 } });
  await page.waitForSelector('#board .item .node-tool');
  await page.click('#palette-models .pal');
  await page.waitForSelector('#board .item .node-model');
  await screenshot(page, 'canvas_project_assets');
  await page.setViewportSize({ width: 1280, height: 720 });
  await screenshot(page, 'canvas_project_assets_small');
  await page.setViewportSize({ width: 1440, height: 900 });
  assert.deepEqual(b.errors, []);
});

test('scenes and clips follow; a clip plays in the page', async () => {
  const { page } = b;
  await runStage('scene_gen');
  await openStage('video_gen');
  await page.click('#run-stage');
  await page.waitForFunction(() => document.querySelector('#run-log')?.textContent.includes('✔ 生成完成'), null, { timeout: 180000 });
  // the stage as a user opens it once its clips are made
  const made = (await stack.api(`/api/project/${pid}/pipeline`)).body.assets_grouped.storyboard_video;
  assert.ok(made.length > 1 && made.every((a) => a.state === 'generated'), JSON.stringify(made.map((a) => a.state)));
  await openStage('video_gen');
  await page.waitForFunction((n) => document.querySelectorAll('#asset-grid video').length === n, made.length, { timeout: 60000 });
  assert.match(await page.textContent('#asset-waiting-note'), /^待确认的新片段：.*逐个确认）$/);
  const playing = await page.evaluate(async () => {
    const v = document.querySelector('#asset-grid video');
    window.clipPlayed = v;
    v.muted = true;
    v.loop = true;
    await v.play();
    return v.closest('.asset-card').dataset.assetId;
  });
  await page.waitForFunction(() => window.clipPlayed.currentTime > 0 && window.clipPlayed.videoWidth > 0, null, { timeout: 30000 });
  // another clip's change redraws the board while the first one plays: it goes on playing
  const snap = await stack.api(`/api/project/${pid}/pipeline`);
  const other = snap.body.assets_grouped.storyboard_video.find((a) => a.asset_id !== playing && a.media_url);
  assert.ok(other, 'a second clip');
  const confirmed = await stack.api(`/api/project/${pid}/asset/${encodeURIComponent(other.asset_id)}/confirm`, { method: 'POST', body: '{}' });
  assert.equal(confirmed.status, 200);
  await page.waitForSelector(`#asset-grid .asset-card[data-asset-id="${other.asset_id}"] .badge:has-text("已确认")`);
  assert.deepEqual(await page.evaluate(() => ({ shown: window.clipPlayed.isConnected, paused: window.clipPlayed.paused })), { shown: true, paused: false }, 'the clip plays on');
  await screenshot(page, 'asset_board_clips');
  await page.click('#confirm-stage');
  await page.waitForFunction(() => document.querySelector('.chain button[data-stage="video_gen"]')?.textContent.includes('已确认'));
  assert.deepEqual(b.errors, []);
});

test('the final video is joined and downloaded from the exports dialog', async () => {
  const { page } = b;
  // before the first join the dialog finds no film on disk
  b.expectRefusal('/download_concat_video', 404);
  await page.click('button:has-text("导出")');
  await page.click('#join-videos');
  await page.waitForSelector('#download-joined:not(.hidden)', { timeout: 120000 });
  await screenshot(page, 'exports_joined');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download-joined')]);
  const file = await download.path();
  const head = fs.readFileSync(file).subarray(4, 8).toString('latin1');
  assert.equal(head, 'ftyp');
  assert.ok(fs.statSync(file).size > 1000);
  assert.deepEqual(b.errors, []);
  assert.ok(BUILD);
});

test('after a reload the joined film is still offered for download', async () => {
  const { page } = b;
  await page.reload();
  await page.waitForSelector('.chain button[data-stage="setup"]');
  await page.click('button:has-text("导出")');
  await page.waitForSelector('#download-joined:not(.hidden)');
  assert.ok(!(await page.isDisabled('#download-clips')));
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download-clips')]);
  const file = await download.path();
  assert.equal(fs.readFileSync(file).subarray(0, 2).toString('latin1'), 'PK');
  await screenshot(page, 'exports_after_reload');
  assert.deepEqual(b.errors, []);
});
