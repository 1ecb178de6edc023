// An asset's error on its card, seen in a real browser: a made asset shows none, even when its
// record still holds one from an earlier try; a failed one and a waiting one show theirs, a
// worded one without the kind of failure it was raised as; a made one whose redo failed shows
// that failure beside its image.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openBrowser, screenshot, startStack } from './harness.mjs';

const PID = '20250305_2a2b2c2d';

const ASSETS = [
  { asset_id: 'sc_made', kind: 'scene_image', owner_ref: 'S01', owner_display: '老街口', prompt: '雨夜的老街口', state: 'generated', error: '工作流节点缺失，缺失节点: SamplerCustomAdvanced', depends_on: [], history: [] },
  { asset_id: 'sc_kept', kind: 'scene_image', owner_ref: 'S02', owner_display: '石桥', prompt: '雨中的石桥', state: 'confirmed', error: '显存不足', depends_on: [], history: [] },
  { asset_id: 'sc_failed', kind: 'scene_image', owner_ref: 'S03', owner_display: '茶馆', prompt: '昏黄灯下的茶馆', state: 'failed', error: '显存不足', depends_on: [], history: [] },
  { asset_id: 'sc_oom', kind: 'scene_image', owner_ref: 'S05', owner_display: '灯塔', prompt: '夜里的灯塔', state: 'failed', error: 'EngineOutOfMemory: 显存不足：ComfyUI 在 SaveVideo 节点申请 20 GiB 失败。降低分辨率或时长，或关闭其他占用显存的程序后再点生成', depends_on: [], history: [] },
  { asset_id: 'sc_down', kind: 'scene_image', owner_ref: 'S06', owner_display: '渡口', prompt: '清晨的渡口', state: 'failed', error: 'RuntimeError: ComfyUI 未运行且自动启动失败', depends_on: [], history: [] },
  { asset_id: 'sc_key', kind: 'scene_image', owner_ref: 'S07', owner_display: '钟楼', prompt: '黄昏的钟楼', state: 'failed', error: "KeyError: 'seed'", depends_on: [], history: [] },
  { asset_id: 'sc_redone', kind: 'scene_image', owner_ref: 'S08', owner_display: '古塔', prompt: '夜色里的古塔', state: 'confirmed', error: null, extra: { redo_failed: '重做失败，已保留原有结果：显存不足' }, depends_on: [], history: [] },
  { asset_id: 'sc_waiting', kind: 'scene_image', owner_ref: 'S04', owner_display: '码头', prompt: '雾中的码头', state: 'prompt_ready', error: '引擎重启，等待重新生成', depends_on: [], history: [] },
];

function prepare(dir) {
  const stages = ['setup', 'outline', 'script', 'prompt_overview', 'character_gen', 'scene_gen', 'storyboard_gen', 'video_gen', 'final_delivery'];
  const stage_status = Object.fromEntries(stages.map((s) => [s, 'pending']));
  const meta = { project_id: PID, title: '雨夜老街', created_at: '2025-03-05 10:00:00', idea: '雨夜里的老街', current_stage: 'scene_gen', stage_status, production_mode: 'step' };
  const p = path.join(dir, 'projects', PID);
  fs.mkdirSync(p, { recursive: true });
  fs.writeFileSync(path.join(p, 'meta.json'), JSON.stringify(meta, null, 2));
  fs.writeFileSync(path.join(p, 'assets_index.json'), JSON.stringify({ assets: [], pipeline_assets: ASSETS }, null, 2));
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

test('a made asset shows no error; a failed or waiting one shows its own; a failed redo is told', async () => {
  const { page } = b;
  await page.goto(stack.startUrl);
  await page.click(`#project-list li[data-pid="${PID}"]`);
  await page.click('.chain button[data-stage="scene_gen"]');
  await page.waitForSelector('#asset-board #asset-grid .asset-card');
  const errorOf = (id) => page.locator(`#asset-grid .asset-card[data-asset-id="${id}"] .body > .bad`);
  const cases = [
    ['sc_made', null],
    ['sc_kept', null],
    ['sc_failed', '显存不足'],
    ['sc_waiting', '引擎重启，等待重新生成'],
    // a worded failure stands without the kind it was raised as; a bare one keeps its reason
    ['sc_oom', '显存不足：ComfyUI 在 SaveVideo 节点申请 20 GiB 失败。降低分辨率或时长，或关闭其他占用显存的程序后再点生成'],
    ['sc_down', 'ComfyUI 未运行且自动启动失败'],
    ['sc_key', "缺少必要字段：'seed'"],
  ];
  for (const [id, shown] of cases) {
    await page.locator(`#asset-grid .asset-card[data-asset-id="${id}"]`).waitFor();
    if (shown === null) assert.equal(await errorOf(id).count(), 0, id);
    else assert.equal((await errorOf(id).textContent()).trim(), shown, id);
  }
  // A failed redo is told on the made card it left as it was, and on no other.
  const redoOf = (id) => page.locator(`#asset-grid .asset-card[data-asset-id="${id}"] .body > .redo-failed`);
  assert.equal((await redoOf('sc_redone').textContent()).trim(), '重做失败，已保留原有结果：显存不足');
  assert.equal(await errorOf('sc_redone').count(), 0);
  for (const id of ['sc_made', 'sc_kept', 'sc_failed']) assert.equal(await redoOf(id).count(), 0, id);
  await screenshot(page, 'card_errors_board');
  assert.deepEqual(b.errors, []);
});
