// The open project in a real browser as a user meets it: the new-project dialog keeps its
// fields, the chain follows an automatic road live, the stage editor keeps a broken text, a
// second tab follows the first, and a program that stops shows the lost-connection banner.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openBrowser, screenshot, startStack } from './harness.mjs';

const SCRIPT = JSON.parse(fs.readFileSync(path.resolve(import.meta.dirname, '../data/e2e/engine_script.json'), 'utf8'));
const STAGE_IDS = ['setup', 'outline', 'script', 'prompt_overview', 'character_gen', 'scene_gen', 'storyboard_gen', 'video_gen', 'final_delivery'];

let stack;
let b;
let pid;
before(async () => {
  stack = await startStack({ script: SCRIPT });
  b = await openBrowser();
});
after(async () => {
  await b?.browser.close();
  await stack?.stop();
});


test('an empty idea keeps the dialog and every field; the project is made once the idea is there', async () => {
  const { page } = b;
  await page.goto(stack.startUrl);
  await page.click('#new-project');
  const fields = page.locator('.dialog input[type="text"]');
  await fields.nth(0).fill('海边的信');
  await fields.nth(1).fill('温情');
  await page.click('.dialog button.primary');
  await page.waitForSelector('.dialog .field-error');
  assert.equal(await page.locator('.dialog').count(), 1, 'the dialog stays open');
  assert.equal(await fields.nth(0).inputValue(), '海边的信');
  assert.equal(await fields.nth(1).inputValue(), '温情');
  assert.equal((await page.textContent('.dialog .field-error')).trim(), '请填写故事想法');
  await screenshot(page, 'project_new_empty_idea');
  assert.equal((await stack.api('/api/projects')).body.length, 0);

  await page.fill('.dialog textarea', '海边小镇的邮递员给灯塔守护人送一封迟到三十年的信');
  await page.click('.dialog button.primary');
  await page.waitForSelector('.dialog', { state: 'detached' });
  await page.waitForSelector('.chain button[data-stage="setup"]');
  pid = await page.getAttribute('#project-list li.active', 'data-pid');
  assert.equal((await stack.api(`/api/project/${pid}`)).body.meta.title, '海边的信');
  assert.deepEqual(b.errors, []);
});

// The project of the first test; made here when that test could not make it.
async function openTheProject(page) {
  if (!pid) {
    const c = await stack.api('/api/project', { method: 'POST', body: JSON.stringify({ idea: '海边小镇的邮递员给灯塔守护人送一封迟到三十年的信', title: '海边的信' }) });
    pid = c.body.project_id;
    await page.goto(`${stack.url('/')}#project=${pid}`);
    await page.reload();
    await page.waitForSelector('.chain button[data-stage="setup"]');
  }
}

test('the chain and the list follow an automatic road without a reload', async () => {
  const { page } = b;
  await openTheProject(page);
  await page.click('#run-stage');
  // the program's own road: wait until it has confirmed the text stages
  const end = Date.now() + 240000;
  let st;
  for (;;) {
    st = (await stack.api(`/api/project/${pid}`)).body;
    if (st.stage_status.prompt_overview === 'confirmed') break;
    assert.ok(Date.now() < end, `the automatic road stalled: ${JSON.stringify(st.stage_status)}`);
    await new Promise((r) => setTimeout(r, 500));
  }
  for (const s of ['setup', 'outline', 'script', 'prompt_overview'])
    await page.waitForFunction((s) => document.querySelector(`.chain button[data-stage="${s}"]`)?.textContent.includes('已确认'), s, { timeout: 5000 });
  // the list names the stage in Chinese, never by its code
  await page.waitForFunction(() => /当前阶段：\S/.test(document.querySelector('#project-list li.active .p-sub')?.textContent || ''), null, { timeout: 5000 });
  const sub = await page.textContent('#project-list li.active .p-sub');
  for (const id of STAGE_IDS) assert.ok(!sub.includes(id), sub);
  await screenshot(page, 'project_auto_road');
  assert.deepEqual(b.errors, []);
});

test('broken JSON keeps the large stage editor open with its text and the caret at the fault', async () => {
  const { page } = b;
  await page.click('.chain button[data-stage="setup"]');
  await page.waitForFunction(() => document.querySelector('#stage-output h4')?.textContent === '已确认内容');
  await page.click('#edit-stage');
  const editor = page.locator('.dialog textarea');
  await editor.waitFor();
  const box = await editor.boundingBox();
  assert.ok(box.height > 900 * 0.5 && box.width > 1440 * 0.6, `editor ${box.width}×${box.height}`);
  assert.match(await page.textContent('.dialog'), /确认/);
  const good = await editor.inputValue();
  const fault = good.indexOf('"title"');
  const broken = `${good.slice(0, fault)}title${good.slice(fault + '"title"'.length)}`;
  await editor.fill(broken);
  await page.click('.dialog button.primary');
  await page.waitForSelector('.dialog .field-error');
  await screenshot(page, 'project_editor_bad_json');
  assert.equal(await page.locator('.dialog').count(), 1);
  assert.equal(await editor.inputValue(), broken);
  const message = await page.textContent('.dialog .field-error');
  assert.match(message, /^JSON 格式错误：第 \d+ 行第 \d+ 列，/);
  assert.ok(!/[A-Za-z]{4,}/.test(message.replace('JSON', '')), message);
  assert.equal(await editor.evaluate((t) => t.selectionStart), fault);

  await editor.fill(good.replace(/"title": "[^"]*"/, '"title": "灯塔来信"'));
  await page.click('.dialog button.primary');
  await page.waitForSelector('.dialog', { state: 'detached' });
  await page.waitForFunction(() => document.querySelector('#stage-output')?.textContent.includes('灯塔来信'));
  assert.equal(await page.textContent('#stage-output h4'), '已确认内容');
  assert.equal((await stack.api(`/api/project/${pid}`)).body.meta.title, '灯塔来信');
  assert.deepEqual(b.errors, []);
});

test('a second tab follows what the first one does', async () => {
  const { page, context } = b;
  // a rollback waits until the automatic road has ended
  const end = Date.now() + 240000;
  for (;;) {
    const st = (await stack.api(`/api/project/${pid}`)).body.stage_status;
    if (['confirmed', 'awaiting_confirm'].includes(st.final_delivery)) break;
    assert.ok(Date.now() < end, `the automatic road stalled: ${JSON.stringify(st)}`);
    await new Promise((r) => setTimeout(r, 500));
  }
  await new Promise((r) => setTimeout(r, 1000));
  const other = await context.newPage();
  await other.goto(`${stack.url('/')}#project=${pid}`);
  await other.waitForSelector('.chain button[data-stage="setup"]');
  assert.match(await other.textContent('.chain button[data-stage="setup"]'), /已确认/);

  await page.click('.chain button[data-stage="setup"]');
  await page.waitForFunction(() => document.querySelector('#stage-status')?.textContent.includes('已确认'));
  await page.click('button:has-text("回滚")');
  assert.ok(!(await page.textContent('.dialog')).includes('其后的阶段需重新生成'));
  await page.click('.dialog button.primary');
  await page.waitForSelector('.toast-ok:has-text("已回滚到待确认")');
  assert.equal((await stack.api(`/api/project/${pid}`)).body.stage_status.setup, 'awaiting_confirm');
  await other.waitForFunction(() => document.querySelector('.chain button[data-stage="setup"]')?.textContent.includes('待确认'), null, { timeout: 3000 });
  await screenshot(other, 'project_second_tab');
  await other.close();
  assert.deepEqual(b.errors, []);
});

test('only a stage of the chain makes a tab, whatever the stored statuses name', async () => {
  const { page } = b;
  const c = await stack.api('/api/project', { method: 'POST', body: JSON.stringify({ idea: '旧档案里多出来的阶段', title: '旧档案' }) });
  const id = c.body.project_id;
  const metaFile = path.join(stack.dir, 'projects', id, 'meta.json');
  const meta = JSON.parse(fs.readFileSync(metaFile, 'utf8'));
  // names the table does not hold, and its record rows, which are no stages
  const stray = ['CON', 'meta', '__proto__', 'x'.repeat(300), 'characters', 'storyboard', 'video_prompts', 'document', 'h3_enhancer'];
  // written as text: an object literal would not keep "__proto__" as a key of its own
  const entries = stray.map((k) => `${JSON.stringify(k)}: "pending"`).join(', ');
  const status = JSON.stringify(meta.stage_status || {}).replace(/^\{/, `{${entries}${Object.keys(meta.stage_status || {}).length ? ', ' : ''}`);
  const text = JSON.stringify({ ...meta, stage_status: {} }).replace('"stage_status":{}', `"stage_status":${status}`);
  fs.writeFileSync(metaFile, text);
  assert.deepEqual(Object.keys(JSON.parse(text).stage_status).slice(0, stray.length), stray);
  await page.goto('about:blank');
  await page.goto(`${stack.url('/')}#project=${id}`);
  await page.waitForSelector('.chain button[data-stage="setup"]');
  const tabs = await page.$$eval('.chain button[data-stage]', (bs) => bs.map((x) => x.dataset.stage));
  assert.deepEqual(tabs, STAGE_IDS);
  await screenshot(page, 'project_stray_stage_keys');
  assert.deepEqual(b.errors, []);
});

test('a program that stops shows the banner and the page stops asking it', async () => {
  const { page } = b;
  await page.setViewportSize({ width: 1280, height: 720 });
  await stack.stop();
  await page.waitForSelector('#offline-banner:not(.hidden)', { timeout: 15000 });
  assert.equal((await page.textContent('#offline-banner')).trim(), '与程序的连接已断开');
  await screenshot(page, 'project_offline');
  const asked = [];
  const onRequest = (r) => asked.push(new URL(r.url()).pathname);
  page.on('request', onRequest);
  await new Promise((r) => setTimeout(r, 3000));
  page.off('request', onRequest);
  assert.deepEqual(asked.filter((p) => p !== '/api/app_version'), []);
  assert.deepEqual(b.errors, []);
  stack = null;
});
