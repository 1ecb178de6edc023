// A finished project (the story fixture) read as a drama maker reads it: every text stage as a
// form, cards, scenes and lines or a shot list, the final delivery rendered with its film; a
// field edited in place is confirmed and is there after a reload; no machine path is shown.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openBrowser, screenshot, startStack } from './harness.mjs';

const SCRIPT = JSON.parse(fs.readFileSync(path.resolve(import.meta.dirname, '../data/e2e/engine_script.json'), 'utf8'));
const ROAD = ['setup', 'outline', 'script', 'prompt_overview', 'character_gen', 'scene_gen', 'storyboard_gen', 'video_gen', 'final_delivery'];

let stack;
let b;
let pid;
const requested = [];

const runStage = (id, stage) => stack.runStage(id, stage);

async function newProject() {
  const c = await stack.api('/api/project', {
    method: 'POST',
    body: JSON.stringify({ idea: '海边小镇的邮递员给灯塔守护人送一封迟到三十年的信', target_sec: 36, episodes: 1 }),
  });
  const m = await stack.api(`/api/project/${c.body.project_id}/mode`, { method: 'POST', body: JSON.stringify({ mode: 'step' }) });
  assert.equal(m.status, 200);
  return c.body.project_id;
}

before(async () => {
  stack = await startStack({ script: SCRIPT });
  b = await openBrowser();
  b.page.on('request', (r) => requested.push(r.url()));
  pid = await newProject();
  for (const s of ROAD) {
    const st = (await stack.api(`/api/project/${pid}`)).body.stage_status[s];
    if (st !== 'confirmed') await runStage(pid, s);
  }
  const join = await fetch(`${stack.origin}/api/project/${pid}/export_concat_video`, { headers: { 'X-Access-Token': stack.token } });
  assert.match(await join.text(), /"ok": true/, 'the film is joined');
});
after(async () => {
  await b?.browser.close();
  await stack?.stop();
});

// Opens the main page afresh on a project (a change of the address's hash alone would not).
async function openProject(id) {
  await b.page.goto('about:blank');
  await b.page.goto(`${stack.url('/')}#project=${id}`);
}

async function openStage(stage, id = pid) {
  const { page } = b;
  await openProject(id);
  await page.click(`.chain button[data-stage="${stage}"]`);
  await page.waitForSelector(stage === 'final_delivery' ? '#stage-output #delivery-doc' : `#stage-output .view-${stage}`);
}

const outputText = () => b.page.locator('#stage-output').innerText();

// What the user must find in each stage's view: text inside an element the view draws.
const READS = [
  ['setup', [['[data-field="title"]', '灯塔来信'], ['.fld:has(.fl:text-is("集数")) .fv', '1'], ['.fld:has(.fl:text-is("画面方向")) .fv', '横屏'], ['.fld:has(.fl:text-is("梗概")) .fv', '冒雨为孤独的灯塔守护人']]],
  ['outline', [['.vcard.act .vcard-title', '第 1 幕：迟到的信'], ['.vcard.act', '林岚冒雨骑车赶往镇外的灯塔'], ['.vcard.scene[data-key="S2"]', '夜里灯火旋转的灯塔顶层'], ['.vcard.person[data-key="老陈"]', '独守灯塔三十年的老人']]],
  ['script', [
    ['.vcard.beat[data-key="S2-1"] .line:has(.speaker:text-is("老陈")) .said', '这么晚了，谁会来灯塔？'],
    ['.vcard.beat[data-key="S2-1"] .line:has(.speaker:text-is("林岚")) .said', '陈伯，有您的信。'],
    ['.vcard.scene-block[data-key="S2"] > .review-note:has-text("情绪转折")', '已自动修复：S2 老陈的情绪转折过快'],
    ['.vcard.beat[data-key="S1-2"]', '旁白'],
  ]],
  ['prompt_overview', [
    ['.vcard.person[data-key="林岚"] .vcard-title', '林岚'],
    ['.vcard.person[data-key="林岚"] .fld:has(.fl:text-is("性格"))', '认真执着，心地温暖'],
    ['.vcard.person[data-key="老陈"] .fld:has(.fl:text-is("三视图提示词"))', '七十岁左右的老人'],
    ['.vcard.scene[data-key="S1"]', '木柜台上堆满旧邮袋'],
    ['.vcard.shot[data-key="S2-1"] .shot-duration', '6 秒'],
    ['.vcard.shot[data-key="S2-1"] .shot-head', '全景'],
    ['.vcard.shot[data-key="S2-1"] .shot-head', '跟拍'],
    ['.vcard.shot[data-key="S2-1"] .line:has(.speaker:text-is("林岚"))', '陈伯，有您的信。'],
    ['.vcard.shot[data-key="S2-1"] .fld:has(.fl:text-is("视频提示词"))', 'subject_definitions'],
  ]],
];

test('each text stage of a finished project reads as a story, with its raw JSON one click away', async () => {
  const { page } = b;
  for (const [stage, finds] of READS) {
    await openStage(stage);
    for (const [sel, want] of finds) {
      const loc = page.locator(`#stage-output ${sel}`).first();
      assert.ok(await loc.count(), `${stage}: ${sel}`);
      assert.ok((await loc.innerText()).includes(want), `${stage}: ${sel} shows ${want}, not ${await loc.innerText()}`);
    }
    const shown = await outputText();
    for (const key of ['episode_count', 'beat_id', 'three_view_prompt', 'duration_sec', '{']) assert.ok(!shown.includes(key), `${stage} shows ${key}`);
    await page.click('#toggle-raw');
    assert.match(await page.textContent('#raw-output'), /"(title|acts|scenes|characters)":/);
    await page.click('#toggle-raw');
    await page.waitForSelector(`#stage-output .view-${stage}`);
  }
  // the made media beside their part of the overview
  await openStage('prompt_overview');
  await page.waitForFunction(() => {
    const img = document.querySelector('.vcard.person[data-key="林岚"] .media-row img');
    const clip = document.querySelector('.vcard.shot[data-key="S2-1"] .media-row video');
    return img && img.complete && img.naturalWidth > 0 && clip;
  });
  assert.deepEqual(b.errors, []);
});

test('asset counts read as what was made: confirmed assets count as generated', async () => {
  const { page } = b;
  await openProject(pid);
  await page.click('.chain button[data-stage="character_gen"]');
  await page.waitForSelector('#asset-board #asset-grid .asset-card');
  const chip = await page.getAttribute('.chain button[data-stage="character_gen"] .chip', 'title');
  assert.match(chip, /共 2，已生成 2，其中已确认 2/);
  await page.waitForFunction(() => /已生成 2/.test(document.querySelector('#asset-board')?.textContent || ''));
  assert.doesNotMatch(await page.textContent('#asset-board'), /已生成 0/);
});

test('the final delivery is rendered with the film in a player and no machine path', async () => {
  const { page } = b;
  await openStage('final_delivery');
  await page.waitForSelector('#final-player');
  await page.waitForFunction(() => document.querySelector('#final-player').readyState >= 1 && document.querySelector('#final-player').duration > 0);
  assert.equal(await page.locator('#delivery-doc h1').first().innerText(), '最终交付：灯塔来信');
  assert.ok((await page.locator('#delivery-doc strong').count()) > 3, 'bold text is rendered, not shown as stars');
  assert.equal(await page.locator('#delivery-doc video.doc-media').count(), 6, 'every clip of the document is shown as a clip');
  await page.waitForFunction(() => [...document.querySelectorAll('#delivery-doc video')].every((v) => v.readyState >= 1));
  const seen = await page.evaluate(() => [document.body.innerText, ...[...document.querySelectorAll('[title],[alt]')].flatMap((n) => [n.title, n.alt])].join('\n'));
  assert.ok(!seen.includes(stack.dir), 'no machine path is shown');
  assert.ok(!seen.includes('/api/asset_file'), 'no program address is shown');
  assert.match(seen, /pipeline\/storyboard_video\/\w+\.mp4/, 'paths read relative to the project');
  const [dl] = await Promise.all([page.waitForEvent('download'), page.click('#download-film')]);
  assert.ok(fs.statSync(await dl.path()).size > 0);
  await screenshot(page, 'stage_final_delivery');
  assert.deepEqual(b.errors, []);
});

test('the page asks for pictures and clips by names inside the program folder, never by where it lies', async () => {
  const { page } = b;
  requested.length = 0;
  await openProject(pid);
  await page.click('.chain button[data-stage="character_gen"]');
  await page.waitForSelector('#asset-board #asset-grid .asset-card img');
  await page.waitForFunction(() => [...document.querySelectorAll('#asset-grid .asset-card img')].every((i) => i.complete && i.naturalWidth > 0));
  await screenshot(page, 'stage_character_board_relative');
  await openStage('final_delivery');
  await page.waitForFunction(() => [...document.querySelectorAll('#delivery-doc video')].every((v) => v.readyState >= 1));
  const media = requested.filter((u) => u.includes('/api/asset_file'));
  assert.ok(media.length > 0, 'pictures and clips were asked for');
  for (const u of requested) {
    const text = decodeURIComponent(u);
    assert.ok(!text.includes(stack.dir), `no machine folder in ${u}`);
  }
  assert.deepEqual(b.errors, []);
});

// A field edited in place: [stage, field address, new text, where it reads back, what the program stored].
const confirmedOutput = (stage) => async () => (await stack.api(`/api/project/${pid}/stage/${stage}`)).body.confirmed;
// The overview and the script of the finished project have confirmed work built on them: the
// save asks before it takes that away (the user says yes here); the setup feeds no reset.
const EDITS = [
  ['prompt_overview', 'characters.1.appearance', '七十岁的老人，白发，旧呢子大衣，手提马灯', '.vcard.person[data-key="老陈"]', confirmedOutput('prompt_overview'), true],
  ['script', 'scenes.1.beats.0.dialogue.0.line', '这么晚了，还有谁上灯塔来？', '.vcard.beat[data-key="S2-1"] .line:has(.speaker:text-is("老陈")) .said', confirmedOutput('script'), true],
  // a confirmed setup is kept in the project's meta
  ['setup', 'title', '灯塔来信（修订版）', '[data-field="title"]', async () => (await stack.api(`/api/project/${pid}`)).body.meta, false],
];

test('a field edited in place is confirmed and read back after a reload', async () => {
  const { page } = b;
  for (const [stage, field, text, readBack, stored, asks] of EDITS) {
    await openStage(stage);
    await page.click('#edit-inline');
    assert.match(await page.textContent('#inline-note'), /此阶段即被确认/);
    await page.fill(`#stage-output [data-field="${field}"]`, text);
    if (asks) b.expectRefusal(`/edit/${stage}`, 409);
    await page.click('#save-inline');
    if (asks) {
      await page.waitForSelector('.dialog:has-text("将清空：")');
      await page.click('.dialog button:text-is("清空后续")');
    }
    await page.waitForSelector('.toast-ok:has-text("已保存修改")');
    await page.waitForFunction((s) => document.querySelector(`.chain button[data-stage="${s}"]`)?.dataset.status === 'confirmed', stage);
    await page.reload();
    await page.click(`.chain button[data-stage="${stage}"]`);
    await page.waitForSelector(`#stage-output .view-${stage}`);
    assert.equal((await page.locator(`#stage-output ${readBack}`).first().innerText()).includes(text), true, `${stage}: ${field}`);
    assert.equal(field.split('.').reduce((o, k) => o[k], await stored()), text);
    if (stage === 'prompt_overview') await appearanceReachesTheSheet(text);
  }
  assert.deepEqual(b.errors, []);
});

// The edited appearance reaches the sheet of 老陈: the made sheets went with the user's yes, and
// the sheet derived again from the confirmed overview carries the new appearance in its prompt.
async function appearanceReachesTheSheet(appearance) {
  let sheets = [];
  for (let i = 0; i < 100; i++) {
    sheets = (await stack.api(`/api/project/${pid}/pipeline`)).body.assets_grouped?.character_image || [];
    if (sheets.some((a) => a.owner_ref === '老陈' && (a.prompt || '').includes(appearance))) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  const sheet = sheets.find((a) => a.owner_ref === '老陈');
  assert.ok(sheet, 'the sheet is derived again');
  assert.ok(sheet.prompt.includes(appearance), sheet.prompt);
  assert.ok(!sheet.media_url, 'the made sheet went with the yes');
}

test('saving the outline keeps the key events the user left alone, and an edited list keeps its commas', async () => {
  const { page } = b;
  const id = await newProject();
  await runStage(id, 'setup');
  await runStage(id, 'outline');
  const stored = async () => (await stack.api(`/api/project/${id}/stage/outline`)).body.confirmed;
  const before = await stored();
  const events = before.acts[0].key_events;
  assert.ok(events.some((e) => e.includes('，')), `an event holds a comma: ${events}`);

  await openProject(id);
  await page.click('.chain button[data-stage="outline"]');
  await page.waitForSelector('#stage-output .view-outline');
  await page.click('#edit-inline');
  const premise = `${before.premise}（修订）`;
  await page.fill('#stage-output [data-field="premise"]', premise);
  await page.locator('#stage-output [data-field="acts.0.key_events"]').scrollIntoViewIfNeeded();
  await screenshot(page, 'outline_key_events_untouched');
  await Promise.all([page.waitForResponse((r) => r.url().includes(`/edit/outline`)), page.click('#save-inline')]);
  await page.waitForSelector('#edit-inline');
  const after = await stored();
  assert.equal(after.premise, premise);
  assert.deepEqual(after.acts.map((a) => a.key_events), before.acts.map((a) => a.key_events));
  assert.deepEqual(after.themes, before.themes);

  // one event per line: an edited event may hold commas, the others stay whole
  await page.click('#edit-inline');
  const box = page.locator('#stage-output [data-field="acts.0.key_events"]');
  assert.deepEqual((await box.inputValue()).split('\n'), events);
  const edited = [...events];
  edited[1] = '林岚冒着大雨，骑车赶往镇外的灯塔';
  await box.fill(edited.join('\n'));
  await Promise.all([page.waitForResponse((r) => r.url().includes(`/edit/outline`)), page.click('#save-inline')]);
  await page.waitForSelector('#edit-inline');
  const again = await stored();
  assert.deepEqual(again.acts[0].key_events, edited);
  assert.deepEqual(b.errors, []);
});

test('the first outline run speaks of no downstream stages, and the page says in Chinese how the run went', async () => {
  const { page } = b;
  const id = await newProject();
  await runStage(id, 'setup');
  await openProject(id);
  await page.click('.chain button[data-stage="outline"]');
  await page.click('#run-stage');
  await page.waitForSelector('#stage-output .vcard.act', { timeout: 120000 });
  await page.waitForFunction(() => /生成完成/.test(document.querySelector('#run-log')?.textContent || ''));
  await page.waitForFunction(() => document.querySelector('#run-status')?.textContent === '生成完成，请查看内容后确认');
  assert.doesNotMatch(await page.textContent('#run-log'), /已回退/);
  assert.deepEqual(b.errors, []);
});

test('a long title keeps to its line with the full text on hover', async () => {
  const { page } = b;
  const r = await stack.api(`/api/project/${pid}/rename`, { method: 'POST', body: JSON.stringify({ title: '灯塔'.repeat(1500) }) });
  assert.equal(r.status, 200);
  const { title } = (await stack.api(`/api/project/${pid}`)).body.meta;
  assert.ok(title.length > 200, 'a long title is kept');
  for (const [width, height] of [[1280, 720], [1920, 1080]]) {
    await page.setViewportSize({ width, height });
    await openStage('setup');
    const box = await page.locator('#project-title').boundingBox();
    assert.ok(box.height < 60, `the title is one line high, not ${box.height}`);
    assert.equal(await page.getAttribute('#project-title', 'title'), title);
    const li = await page.locator('.project-list li.active .p-title').boundingBox();
    assert.ok(li.height < 40 && li.width < 300, `the list entry holds: ${JSON.stringify(li)}`);
    const scroll = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(scroll <= width, `the page does not run wide: ${scroll}`);
  }
  await page.setViewportSize({ width: 1440, height: 900 });
  assert.deepEqual(b.errors, []);
});
