// What the pages show the user is Chinese without the program's internal names: the engine's
// task list names what a task makes (not its id) with its kind, type and state in Chinese, a
// failure's kind reads as the error table's reason, and toasts and logs put failure kinds and
// stage keys into Chinese.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openBrowser, screenshot, startStack } from './harness.mjs';

const INTERNAL = /\b[A-Z][A-Za-z]*(?:Error|Exception)\b|storyboard_gen|scene_image|character_three_view/;

let stack;
let b;
before(async () => {
  // every submit is refused, so the task fails with a failure of the client
  stack = await startStack({ script: { http_faults: [{ method: 'POST', path: '/prompt', status: 500, body: 'boom', times: -1 }] } });
  b = await openBrowser();
});
after(async () => {
  await b?.browser.close();
  await stack?.stop();
});

test('the engine task list names what each task makes, in Chinese', async () => {
  const { page } = b;
  const r = await stack.api('/api/generate_asset', {
    method: 'POST',
    body: JSON.stringify({ task_type: 'scene_image', title: 'scene_image·雨夜老街', payload: { prompt: '雨夜的老街' } }),
  });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  const taskId = r.body.task_id;
  let task;
  for (let i = 0; i < 200; i++) {
    task = (await stack.api(`/api/task/${taskId}`)).body;
    if (task && ['done', 'failed'].includes(task.status)) break;
    await new Promise((res) => setTimeout(res, 100));
  }
  assert.equal(task.status, 'failed', JSON.stringify(task));
  assert.match(task.error, /^[A-Za-z]+(Error|Exception): /, 'the record keeps the kind name');

  await page.goto(stack.url('/'));
  await page.click('#tabs button[data-tab="engine"]');
  await page.waitForSelector('#task-list tr td');
  const cells = await page.$$eval('#task-list tr', (trs) => trs.slice(1).map((tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent)));
  assert.equal(cells.length, 1);
  const [title, type, state, , info] = cells[0];
  assert.equal(title, '场景图·雨夜老街');
  assert.equal(type, '场景图');
  assert.equal(state, '失败');
  assert.ok(info.length > 0);
  assert.ok(!cells[0].join(' ').includes(taskId), 'no raw task id');
  assert.doesNotMatch(cells[0].join(' '), INTERNAL);
  await page.locator('#task-list').scrollIntoViewIfNeeded();
  await screenshot(page, 'user_texts_task_list');
  assert.deepEqual(b.errors, []);
});

test('toasts and logs put failure kinds and stage keys into Chinese and keep messages whole', async () => {
  const { page } = b;
  await page.goto(stack.url('/'));
  const cases = [
    ['RequestConnectionError: 无法连接 http://127.0.0.1:8188：连接被拒绝或地址不可达，ComfyUI 可能未启动', '网络连接失败：无法连接 http://127.0.0.1:8188：连接被拒绝或地址不可达，ComfyUI 可能未启动'],
    ['❌ Timeout: 读取超时', '❌ 请求超时：读取超时'],
    ['确认阶段失败：RequestConnectionError（无法连接）', '确认阶段失败：网络连接失败（无法连接）'],
    ['未知生成阶段: storyboard_gen', '未知生成阶段: 分镜图'],
    ['阶段 setup 与 prompt_overview 已确认', '阶段 立项 与 提示词总纲 已确认'],
    ['KeyError: \'idea\'', '缺少必要字段：\'idea\''],
    // file names, paths and ordinary words stay as they are
    ['已写入 setup.json 与 /api/project/x/run/setup', '已写入 setup.json 与 /api/project/x/run/setup'],
    ['Timeout 30s', 'Timeout 30s'],
  ];
  const shown = await page.evaluate(async (texts) => {
    const dom = await import('/static/js/dom.js');
    const out = [];
    for (const t of texts) out.push(dom.toast(t, 'error', 60000).textContent);
    return out;
  }, cases.map((c) => c[0]));
  assert.deepEqual(shown, cases.map((c) => c[1]));
  await screenshot(page, 'user_texts_toasts');
  assert.deepEqual(b.errors, []);
});

// What is not the user's in a text the page shows: failure kinds, the programmer's phrases,
// record keys, lists in bracketed form.
const LEAK = /\b[A-Z][A-Za-z]*(?:Error|Exception)\b|Traceback|NoneType|object has no attribute|is not a number|Expecting value|invalid literal|(?<![A-Za-z0-9_./-])[a-z]+(?:_[a-z0-9]+)+(?![A-Za-z0-9_./-])|(?<![A-Za-z0-9_./-])(?:characters|scenes|shots|acts|beats|front|side|back|list|dict)(?![A-Za-z0-9_./-])|\['[^']*'(?:, '[^']*')*\]/;

test('replies and log lines reach the user in their words, the values kept', async () => {
  const { page } = b;
  await page.goto(stack.url('/'));
  // [what the program sends, a piece of the user's own that stays]
  const cases = [
    ["参数类型错误（'NoneType' is not a number）", '参数类型错误'],
    ['JSON格式失败(未找到JSON边界)，JSON语法修复仍失败(Expecting value: line 1 column 1 (char 0))', '第1行第1列'],
    ["ValueError: 分辨率格式无效: character_res='big'", 'big'],
    ['setup 数据必须是映射，而不是 list', '列表'],
    ["AttributeError: 'int' object has no attribute 'strip'", '整数'],
    ['角色「王阿姨」不在总纲的characters角色表中；请在characters中补上「王阿姨」，或从该镜头的characters_in_shot中去掉', '王阿姨'],
    ["⚠️ 规则校验发现问题，重试: ['acts 为空', 'scenes 为空']", '为空'],
    ["✅ [2/3] 完成（3秒，2个镜头，场景覆盖100%：['S1', 'S2']）", 'S1、S2'],
    ['✅ V2.0 continuity_rules 已保存到项目元数据', '已保存'],
  ];
  const shown = await page.evaluate(async (texts) => {
    const dom = await import('/static/js/dom.js');
    return texts.map((t) => dom.toast(t, 'error', 60000).textContent);
  }, cases.map((c) => c[0]));
  for (const [i, [raw, kept]] of cases.entries()) {
    assert.match(raw, LEAK, `the case shows a leak: ${raw}`);
    assert.doesNotMatch(shown[i], LEAK, shown[i]);
    assert.ok(shown[i].includes(kept), `${shown[i]} keeps ${kept}`);
  }
  await screenshot(page, 'user_texts_phrases');
  assert.deepEqual(b.errors, []);
});
