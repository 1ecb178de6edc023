// Records damaged on disk between runs, seen in a real browser: a project whose meta.json was
// torn (a whole backup beside it) and one without a backup stay in the list with a note that
// says what was done and where the damaged copy lies; the board of an index that came back from
// its backup and the engine page's registry view say so too.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openBrowser, screenshot, startStack } from './harness.mjs';

const WITH_BACKUP = '20250301_0a0b0c0d';
const WITHOUT_BACKUP = '20250302_1a1b1c1d';

function record(pid, title, extra = {}) {
  const stages = ['setup', 'outline', 'script', 'prompt_overview', 'character_gen', 'scene_gen', 'storyboard_gen', 'video_gen', 'final_delivery'];
  const stage_status = Object.fromEntries(stages.map((s) => [s, 'pending']));
  return { project_id: pid, title, created_at: '2025-03-01 10:00:00', idea: '雨夜里的老街', current_stage: 'setup', stage_status, production_mode: 'step', ...extra };
}

const ASSETS = [
  { asset_id: 'sc_a', kind: 'scene_image', owner_ref: 'S01', owner_display: '老街口', prompt: '雨夜的老街口', state: 'prompt_ready', depends_on: [], history: [] },
  { asset_id: 'sc_b', kind: 'scene_image', owner_ref: 'S02', owner_display: '茶馆', prompt: '昏黄灯下的茶馆', state: 'failed', error: '显存不足', depends_on: [], history: [] },
];

const SCRIPT = { title: '雨夜老街', episodes: [{ episode: 1, title: '第一集', scenes: [] }] };

function prepare(dir) {
  const projects = path.join(dir, 'projects');
  // torn meta.json with a whole backup; the asset index gone, its backup whole
  const a = path.join(projects, WITH_BACKUP);
  fs.mkdirSync(a, { recursive: true });
  const whole = JSON.stringify(record(WITH_BACKUP, '雨夜老街', { current_stage: 'scene_gen' }), null, 2);
  fs.writeFileSync(path.join(a, 'meta.json.bak'), whole);
  fs.writeFileSync(path.join(a, 'meta.json'), whole.slice(0, 50));
  fs.writeFileSync(path.join(a, 'assets_index.json.bak'), JSON.stringify({ assets: [], pipeline_assets: ASSETS }, null, 2));
  // zeros, no backup; the setup stage file still names the title
  const b = path.join(projects, WITHOUT_BACKUP);
  fs.mkdirSync(b, { recursive: true });
  fs.writeFileSync(path.join(b, 'meta.json'), Buffer.alloc(300));
  fs.writeFileSync(path.join(b, 'setup.json'), JSON.stringify({ title: '山中来信', genre: '悬疑' }));
  // a torn stage file beside its whole backup
  fs.writeFileSync(path.join(a, 'script.json.bak'), JSON.stringify(SCRIPT, null, 2));
  fs.writeFileSync(path.join(a, 'script.json'), JSON.stringify(SCRIPT, null, 2).slice(0, 40));
  // the registry torn
  const reg = path.join(dir, 'workflow_registry.json');
  const text = fs.readFileSync(reg, 'utf8');
  fs.writeFileSync(reg, text.slice(0, Math.floor(text.length / 2)));
}

let stack;
let b;
before(async () => {
  stack = await startStack({ prepare });
  b = await openBrowser();
});
after(async () => {
  await b?.browser.close();
  await stack?.stop();
});

test('damaged project records stay in the list, each with a note naming the damaged copy', async () => {
  const { page } = b;
  await page.goto(stack.startUrl);
  await page.waitForSelector(`#project-list li[data-pid="${WITHOUT_BACKUP}"] .recovery-note`);
  const item = (pid) => page.locator(`#project-list li[data-pid="${pid}"]`);
  assert.equal(await page.locator('#project-list li').count(), 2);
  assert.equal(await item(WITH_BACKUP).locator('.p-title').textContent(), '雨夜老街');
  assert.equal(await item(WITHOUT_BACKUP).locator('.p-title').textContent(), '山中来信');
  const dir = (pid) => fs.readdirSync(path.join(stack.dir, 'projects', pid));
  for (const [pid, said] of [[WITH_BACKUP, /已从备份恢复/], [WITHOUT_BACKUP, /重建/]]) {
    const note = await item(pid).locator('.recovery-note').textContent();
    assert.match(note, said);
    const copy = dir(pid).find((n) => n.startsWith('meta.json.corrupt_'));
    assert.ok(copy && note.includes(copy), `${pid}: ${note} / ${dir(pid)}`);
  }
  await screenshot(page, 'damaged_records_list');

  await item(WITHOUT_BACKUP).click();
  await page.waitForSelector('.chain button[data-stage="setup"]');
  assert.match(await page.textContent('#project-title'), /山中来信/);
  assert.deepEqual(b.errors, []);
});

test("the board of an index that came back from its backup shows every asset and says so", async () => {
  const { page } = b;
  await page.click(`#project-list li[data-pid="${WITH_BACKUP}"]`);
  await page.click('.chain button[data-stage="scene_gen"]');
  await page.waitForSelector('#asset-board #asset-grid .asset-card');
  const note = page.locator('#asset-recovery-note');
  await note.waitFor({ state: 'visible' });
  assert.match(await note.textContent(), /资产索引 assets_index\.json 缺失，已从备份/);
  assert.equal(await page.locator('#asset-grid .asset-card').count(), ASSETS.length);
  await screenshot(page, 'damaged_records_board');
  assert.deepEqual(b.errors, []);
});

test('a torn stage file is kept aside, its backup shown, and the page says so', async () => {
  const { page } = b;
  await page.goto(stack.startUrl);
  await page.click(`#project-list li[data-pid="${WITH_BACKUP}"]`);
  await page.click('.chain button[data-stage="script"]');
  const note = page.locator('#project-recovery-note');
  await page.waitForFunction(() => (document.querySelector('#project-recovery-note')?.textContent || '').includes('script.json'));
  assert.ok(await note.isVisible());
  const text = await note.textContent();
  assert.match(text, /剧本的文件 script\.json 已损坏，已从备份恢复/);
  const copy = fs.readdirSync(path.join(stack.dir, 'projects', WITH_BACKUP)).find((n) => n.startsWith('script.json.corrupt_'));
  assert.ok(copy && text.includes(copy), text);
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(stack.dir, 'projects', WITH_BACKUP, 'script.json'), 'utf8')), SCRIPT);
  assert.equal(await page.locator('.toast-error').count(), 0);
  await screenshot(page, 'damaged_records_stage_file');
  assert.deepEqual(b.errors, []);
});

test("the engine page's registry view says the registry file was kept aside", async () => {
  const { page } = b;
  await page.goto(stack.startUrl);
  await page.click('#tabs button[data-tab="engine"]');
  const note = page.locator('#registry-recovery-note');
  await note.waitFor({ state: 'visible', timeout: 30000 });
  const text = await note.textContent();
  assert.match(text, /workflow_registry\.json 已损坏/);
  const copy = fs.readdirSync(stack.dir).find((n) => n.startsWith('workflow_registry.json.corrupt_'));
  assert.ok(copy && text.includes(copy), text);
  assert.ok((await page.locator('#registry table tr').count()) > 1);
  await note.scrollIntoViewIfNeeded();
  await screenshot(page, 'damaged_records_registry');
  assert.deepEqual(b.errors, []);
});
