// Numbers typed out of range or cleared are refused in the forms with a Chinese reason next to
// the field, and nothing is stored: the new-project dialog, the setup and outline stages edited
// in place and a generation stage's parameters in the production settings; an empty project
// name is refused at the rename field.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openBrowser, screenshot, startStack } from './harness.mjs';

const SCRIPT = JSON.parse(fs.readFileSync(path.resolve(import.meta.dirname, '../data/e2e/engine_script.json'), 'utf8'));

let stack;
let b;
before(async () => {
  stack = await startStack({ script: SCRIPT });
  b = await openBrowser();
});
after(async () => {
  await b?.browser.close();
  await stack?.stop();
});

const fieldError = (page) => page.locator('.field-error').first().textContent();

test('the new-project dialog refuses a length or episode count out of range', async () => {
  const { page } = b;
  await page.goto(stack.url('/'));
  await page.click('#new-project');
  const dialog = page.locator('.dialog');
  await dialog.locator('textarea').fill('雨夜里，两个老朋友重逢。');
  const [target, episodes] = [dialog.locator('input[type="number"]').nth(0), dialog.locator('input[type="number"]').nth(1)];
  for (const [input, value, reason] of [
    [target, '-5', '目标总时长必须大于 0 秒（当前为 -5）'],
    [target, '0', '目标总时长必须大于 0 秒（当前为 0）'],
    [episodes, '0', '集数必须是不小于 1 的整数（当前为 0）'],
    [episodes, '-5', '集数必须是不小于 1 的整数（当前为 -5）'],
  ]) {
    await target.fill('300');
    await episodes.fill('1');
    await input.fill(value);
    await dialog.locator('button:has-text("创建")').click();
    await page.waitForSelector('.field-error');
    assert.equal(await fieldError(page), reason);
    if (value === '0' && input === target) await screenshot(page, 'number_checks_new_project');
  }
  assert.deepEqual((await stack.api('/api/projects')).body, [], 'no project was made');
  await target.fill('60');
  await episodes.fill('2');
  await dialog.locator('button:has-text("创建")').click();
  await page.waitForSelector('.dialog', { state: 'detached' });
  const list = (await stack.api('/api/projects')).body;
  assert.equal(list.length, 1);
  const meta = (await stack.api(`/api/project/${list[0].project_id}`)).body.meta;
  assert.equal(meta.target_total_sec, 60);
  assert.equal(meta.episode_count, 2);
  assert.deepEqual(b.errors, []);
});

test('the setup stage edited in place refuses a frame rate or length out of range', async () => {
  const { page } = b;
  const c = await stack.api('/api/project', { method: 'POST', body: JSON.stringify({ idea: '海边小镇的邮递员给灯塔守护人送一封迟到三十年的信', target_sec: 36 }) });
  const pid = c.body.project_id;
  await stack.api(`/api/project/${pid}/mode`, { method: 'POST', body: JSON.stringify({ mode: 'step' }) });
  await stack.runStage(pid, 'setup');
  const before = (await stack.api(`/api/project/${pid}`)).body.meta;

  await page.goto('about:blank');
  await page.goto(`${stack.url('/')}#project=${pid}`);
  await page.click('.chain button[data-stage="setup"]');
  await page.waitForSelector('#stage-output .view-setup');
  await page.click('#edit-inline');
  for (const [field, value, reason] of [
    ['fps', '0', '帧率必须是 8–30 之间的整数（当前为 0）'],
    ['fps', '-5', '帧率必须是 8–30 之间的整数（当前为 -5）'],
    ['target_total_sec', '-5', '目标总时长必须大于 0 秒（当前为 -5）'],
    ['target_total_sec', '0', '目标总时长必须大于 0 秒（当前为 0）'],
    ['episode_count', '0', '集数必须是不小于 1 的整数（当前为 0）'],
  ]) {
    await page.fill('#stage-output [data-field="fps"]', '24');
    await page.fill('#stage-output [data-field="target_total_sec"]', '36');
    await page.fill('#stage-output [data-field="episode_count"]', '1');
    await page.fill(`#stage-output [data-field="${field}"]`, value);
    await page.click('#save-inline');
    await page.waitForSelector('#stage-output .field-error');
    assert.equal(await page.locator('#stage-output .field-error').first().textContent(), reason);
    if (field === 'fps' && value === '0') await screenshot(page, 'number_checks_setup');
  }
  const after = (await stack.api(`/api/project/${pid}`)).body.meta;
  assert.equal(after.fps, before.fps);
  assert.equal(after.target_total_sec, before.target_total_sec);
  assert.equal(after.episode_count, before.episode_count);

  // the route refuses the same when the form is passed by
  b.expectRefusal(`/api/project/${pid}/edit/setup`, 400);
  const r = await stack.api(`/api/project/${pid}/edit/setup`, { method: 'POST', body: JSON.stringify({ data: { fps: 0 } }) });
  assert.equal(r.status, 400);
  assert.equal(r.body.error, '帧率必须是 8–30 之间的整数（当前为 0）');
  assert.deepEqual(b.errors, []);
});

test('a stage parameter under its minimum is refused in the production settings', async () => {
  const { page } = b;
  const c = await stack.api('/api/project', { method: 'POST', body: JSON.stringify({ idea: '雨夜里的老街' }) });
  const pid = c.body.project_id;
  await page.goto('about:blank');
  await page.goto(`${stack.url('/')}#project=${pid}`);
  await page.click('button:has-text("生成设置")');
  await page.waitForSelector('.dialog #stage-params');
  await page.selectOption('.dialog label.field:has(> span:text-is("阶段")) select', 'video_gen');
  const steps = page.locator('.dialog .param-grid label:has-text("采样步数") input');
  await steps.waitFor();
  for (const [value, reason] of [
    ['0', '参数“采样步数”超出范围：应为 10–50（当前为 0）'],
    ['-5', '参数“采样步数”超出范围：应为 10–50（当前为 -5）'],
  ]) {
    await steps.fill(value);
    await page.click('.dialog button:has-text("保存参数")');
    await page.waitForSelector('.dialog .field-error');
    assert.equal(await page.locator('.dialog .field-error').first().textContent(), reason);
  }
  await screenshot(page, 'number_checks_params');
  let meta = (await stack.api(`/api/project/${pid}`)).body.meta;
  assert.equal(meta.workflow_params?.video_gen?.params?.h3_steps, undefined, 'nothing was stored');

  // a value in range is stored under its own key
  await steps.fill('30');
  await page.click('.dialog button:has-text("保存参数")');
  await page.waitForSelector('.toast-ok:has-text("参数已保存")');
  meta = (await stack.api(`/api/project/${pid}`)).body.meta;
  const params = meta.workflow_params.video_gen.params;
  assert.equal(params.h3_steps, 30);
  assert.equal(params.h3_seed, -1);
  assert.equal(params.h3_duration_sec, 0);
  assert.equal(params.undefined, undefined);
  assert.deepEqual(b.errors, []);
});

test('a cleared length or frame rate is refused at its field and nothing is saved', async () => {
  const { page } = b;
  const c = await stack.api('/api/project', { method: 'POST', body: JSON.stringify({ idea: '海边小镇的邮递员给灯塔守护人送一封迟到三十年的信', target_sec: 36 }) });
  const pid = c.body.project_id;
  await stack.api(`/api/project/${pid}/mode`, { method: 'POST', body: JSON.stringify({ mode: 'step' }) });
  await stack.runStage(pid, 'setup');
  await stack.runStage(pid, 'outline');
  const meta = (await stack.api(`/api/project/${pid}`)).body.meta;
  const outline = (await stack.api(`/api/project/${pid}/stage/outline`)).body.confirmed;
  assert.ok(outline.acts.length > 0, 'the outline has acts');

  await page.goto('about:blank');
  await page.goto(`${stack.url('/')}#project=${pid}`);
  for (const [stage, field, reason, shot] of [
    ['setup', 'fps', '请填写帧率', 'number_checks_cleared_fps'],
    ['setup', 'target_total_sec', '请填写目标总时长', null],
    ['outline', 'acts.0.target_sec', '请填写目标时长', 'number_checks_cleared_act'],
  ]) {
    await page.click(`.chain button[data-stage="${stage}"]`);
    await page.waitForSelector(`#stage-output .view-${stage}`);
    if (!(await page.locator('#save-inline').count())) await page.click('#edit-inline');
    const input = page.locator(`#stage-output [data-field="${field}"]`);
    await input.fill('');
    await page.click('#save-inline');
    await page.waitForSelector('#stage-output .field-error');
    assert.equal(await page.locator('#stage-output .field-error').first().textContent(), reason);
    assert.equal(await input.getAttribute('aria-invalid'), 'true');
    if (shot) await screenshot(page, shot);
    await page.click('#cancel-inline');
  }
  const after = (await stack.api(`/api/project/${pid}`)).body.meta;
  assert.equal(after.fps, meta.fps);
  assert.equal(after.target_total_sec, meta.target_total_sec);
  assert.deepEqual((await stack.api(`/api/project/${pid}/stage/outline`)).body.confirmed, outline);

  // the route refuses the cleared values the same, naming the field
  for (const [stage, data, field, reason] of [
    ['setup', { fps: '' }, 'fps', '请填写帧率'],
    ['setup', { target_total_sec: null }, 'target_total_sec', '请填写目标总时长'],
    ['outline', { ...outline, acts: [{ ...outline.acts[0], target_sec: [] }] }, 'acts.0.target_sec', '第 1 幕的目标时长必须是数字（当前为列表）'],
    ['outline', { ...outline, acts: '第一幕' }, 'acts', '分幕必须是列表（当前为 第一幕）'],
  ]) {
    const r = await stack.api(`/api/project/${pid}/edit/${stage}`, { method: 'POST', body: JSON.stringify({ data }) });
    assert.equal(r.status, 400, JSON.stringify(data));
    assert.deepEqual(r.body, { ok: false, error: reason, field });
  }
  assert.deepEqual((await stack.api(`/api/project/${pid}/stage/outline`)).body.confirmed, outline);
  assert.deepEqual(b.errors, []);
});

test('an empty name is refused at the rename field', async () => {
  const { page } = b;
  const c = await stack.api('/api/project', { method: 'POST', body: JSON.stringify({ idea: '雨夜里的老街', title: '老街' }) });
  const pid = c.body.project_id;
  await page.goto('about:blank');
  await page.goto(`${stack.url('/')}#project=${pid}`);
  await page.click('button:has-text("重命名")');
  const dialog = page.locator('.dialog');
  const input = dialog.locator('input[type="text"]');
  for (const typed of ['', '   ']) {
    await input.fill(typed);
    await dialog.locator('button:has-text("确定")').click();
    await page.waitForSelector('.dialog .field-error');
    assert.equal(await dialog.locator('.field-error').textContent(), '请填写新标题');
  }
  await screenshot(page, 'number_checks_empty_rename');
  assert.equal((await stack.api(`/api/project/${pid}`)).body.meta.title, '老街', 'nothing was renamed');

  await input.fill('灯塔');
  await dialog.locator('button:has-text("确定")').click();
  await page.waitForSelector('.dialog', { state: 'detached' });
  assert.equal(await page.locator('#project-title').textContent(), '灯塔');
  assert.equal((await stack.api(`/api/project/${pid}`)).body.meta.title, '灯塔');

  // the route refuses an empty name too
  const r = await stack.api(`/api/project/${pid}/rename`, { method: 'POST', body: JSON.stringify({ title: '' }) });
  assert.equal(r.status, 400);
  assert.deepEqual(r.body, { ok: false, error: '项目标题不能为空', field: 'title' });
  assert.equal((await stack.api(`/api/project/${pid}`)).body.meta.title, '灯塔');
  assert.deepEqual(b.errors, []);
});
