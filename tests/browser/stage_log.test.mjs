// A stage's 日志 after a failed run holds the run's lines with the failure and its reasons, for
// a run started on the page and for one of the automatic production; the page says what an
// answer that is no JSON means and names the button to press by the label it has.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openBrowser, screenshot, startStack } from './harness.mjs';

const SCRIPT = JSON.parse(fs.readFileSync(path.resolve(import.meta.dirname, '../data/e2e/engine_script.json'), 'utf8'));
// every outline the model writes is no JSON
const NO_JSON_OUTLINE = {
  ...SCRIPT,
  llm_rules: SCRIPT.llm_rules.map((r) => (String(r.contains).includes('结构化大纲') ? { ...r, answer: '好的，我来写一个大纲：灯塔、邮递员和一封信。', times: -1 } : r)),
};
const IDEA = '海边小镇的邮递员给灯塔守护人送一封迟到三十年的信';

let stack;
let b;
before(async () => {
  stack = await startStack({ script: NO_JSON_OUTLINE });
  b = await openBrowser();
});
after(async () => {
  await b?.browser.close();
  await stack?.stop();
});

async function newProject(mode) {
  const c = await stack.api('/api/project', { method: 'POST', body: JSON.stringify({ idea: IDEA, target_sec: 36, episodes: 1 }) });
  const pid = c.body.project_id;
  await stack.api(`/api/project/${pid}/mode`, { method: 'POST', body: JSON.stringify({ mode }) });
  return pid;
}

async function openOutline(page, pid) {
  await page.goto('about:blank');
  await page.goto(`${stack.url('/')}#project=${pid}`);
  await page.click('.chain button[data-stage="outline"]');
  await page.waitForSelector('#stage-status');
}

async function logLines(page) {
  await page.click('.run-box button:has-text("日志")');
  const d = await page.waitForSelector('.dialog');
  const text = await d.textContent();
  await screenshot(page, `stage_log_${Date.now()}`);
  await page.click('.dialog button:has-text("确定")');
  return text;
}

const ROADS = [
  [
    'a run started on the page',
    'step',
    async (page, pid) => {
      await openOutline(page, pid);
      await page.click('#run-stage');
      await page.waitForFunction(() => (document.querySelector('#run-status')?.textContent || '').includes('生成出错'), null, { timeout: 60000 });
      const toast = await page.waitForSelector('.toast-error');
      assert.match(await toast.textContent(), /模型的回答不是有效的 JSON，可点“开始生成”再试/);
      assert.match(await page.textContent('#run-log'), /模型的回答无法解析（未找到 JSON 边界），重试/);
      await page.waitForFunction(() => document.querySelector('#run-stage')?.textContent === '开始生成');
      await screenshot(page, 'stage_log_failed_on_page');
    },
  ],
  [
    'a run of the automatic production',
    'auto',
    async (page, pid) => {
      for (let i = 0; i < 300; i++) {
        if (/自动生产运行失败/.test(JSON.stringify((await stack.api(`/api/project/${pid}/stage/outline/logs`)).body))) break;
        await new Promise((r) => setTimeout(r, 200));
      }
      await openOutline(page, pid);
    },
  ],
];

for (const [road, mode, fail] of ROADS) {
  test(`the outline's 日志 after ${road} failed holds its lines, the retry's reason and the failure`, async () => {
    const { page } = b;
    const pid = await newProject(mode);
    await stack.runStage(pid, 'setup');
    await fail(page, pid);
    const text = await logLines(page);
    const n = Number((/日志（(\d+) 条）/.exec(text) || [0, 0])[1]);
    assert.ok(n > 0, text);
    assert.doesNotMatch(text, /暂无日志/);
    assert.match(text, /🧪 生成中（第2次）/);
    assert.match(text, /模型的回答无法解析（未找到 JSON 边界），重试/);
    assert.match(text, /❌ .*未找到 JSON 边界/);
    assert.equal((await stack.api(`/api/project/${pid}`)).body.stage_status.outline, 'pending');
    assert.deepEqual(b.errors, []);
  });
}
