// The pages say what is so, walked by clicks in a real browser against the stand-in: a question
// names only work that exists; the toolbox refuses a tool run without its input as the canvas
// does; and the smaller points of the pages, each as a user expects it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openBrowser, screenshot, startStack } from './harness.mjs';

const SCRIPT = JSON.parse(fs.readFileSync(path.resolve(import.meta.dirname, '../data/e2e/engine_script.json'), 'utf8'));

let stack;
let b;
let pid; // stepped to the prompt overview: its assets wait to be made
let donePid; // every stage confirmed, no film joined
let workDir;
let materialId;
before(async () => {
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane_page_truths_'));
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'color=c=gray:s=64x64', '-frames:v', '1', path.join(workDir, 'real.png')]);
  stack = await startStack({ script: SCRIPT, imageModule: true });
  b = await openBrowser();
  pid = await stack.stepProject(['setup', 'outline', 'script', 'prompt_overview']);
  donePid = await stack.stepProject(['setup', 'outline', 'script', 'prompt_overview', 'character_gen', 'scene_gen', 'video_gen', 'final_delivery']);
  const form = new FormData();
  form.append('file', new Blob([fs.readFileSync(path.join(workDir, 'real.png'))]), '灰色方块.png');
  const r = await fetch(`${stack.origin}/api/tool_assets/upload`, { method: 'POST', headers: { 'X-Access-Token': stack.token }, body: form });
  assert.equal(r.status, 200);
  materialId = (await r.json()).asset.asset_id;
});
after(async () => {
  await b?.browser.close();
  await stack?.stop();
  if (workDir) fs.rmSync(workDir, { recursive: true, force: true });
});

async function openStage(page, id, stage) {
  await page.goto('about:blank');
  await page.goto(`${stack.url('/')}#project=${id}`);
  await page.click(`.chain button[data-stage="${stage}"]`);
  await page.waitForSelector('#stage-status');
}

async function openToolbox(page, tool) {
  await page.goto('about:blank');
  await page.goto(stack.startUrl);
  await page.click('#tabs button[data-tab="toolbox"]');
  await page.click(`#tool-list li[data-tool="${tool}"]`);
  await page.waitForSelector(`#tool-form [data-tool="${tool}"] fieldset`);
}

test('an overview edit before any image was made asks nothing: records waiting to be made are no work', async () => {
  const { page } = b;
  const waiting = (await stack.api(`/api/project/${pid}/pipeline`)).body.assets_grouped;
  assert.ok(waiting.character_image.length > 0 && waiting.character_image.every((a) => a.state === 'prompt_ready'));
  await openStage(page, pid, 'prompt_overview');
  await page.click('#edit-inline');
  await page.fill('#stage-output [data-field="characters.1.appearance"]', '七十岁的老人，白发，旧呢子大衣');
  await page.click('#save-inline');
  const shown = await Promise.race([
    page.waitForSelector('.dialog', { timeout: 30000 }).then(async (d) => `dialog: ${await d.textContent()}`),
    page.waitForSelector('.toast-ok:has-text("已保存修改")', { timeout: 30000 }).then(() => 'saved'),
  ]);
  assert.equal(shown, 'saved');
  await screenshot(page, 'truths_overview_saved_unasked');
  assert.deepEqual(b.errors, []);
});

test('the toolbox refuses 首帧图生视频 without a first frame, in the canvas words, and nothing runs', async () => {
  const { page } = b;
  await openToolbox(page, 'h3_i2v');
  await page.fill('#tool-form textarea[name="positive_prompt"]', '灯塔下的邮递员');
  await page.click('#tool-run');
  await page.waitForFunction(() => (document.querySelector('#tool-log')?.textContent || '').includes('未运行'), null, { timeout: 30000 });
  const log = await page.textContent('#tool-log');
  assert.ok(log.includes('❌ 未运行：缺少输入“首帧”：请上传图片或从素材库选择'), log);
  assert.ok(!log.includes('已提交到 ComfyUI'), log);
  assert.equal(await page.locator('#tool-result-media').count(), 0);
  await screenshot(page, 'truths_toolbox_refused');
  assert.deepEqual(b.errors, []);
});

// The smaller points: each a walk by the user and what the page must then show.
const POINTS = [
  [
    'a valid pick from the library clears the refusal of an earlier file',
    async (page) => {
      b.expectRefusal('/api/tools/upload', 400);
      await openToolbox(page, 'flux2_image');
      await page.setInputFiles('#tool-file', { name: 'fake.png', mimeType: 'image/png', buffer: Buffer.from('这只是一段文字，不是图片') });
      await page.waitForSelector('#tool-form .field-error:has-text("fake.png")');
      await page.click('#tool-pick');
      await page.click('#pick-grid .pick:has-text("灰色方块.png")');
      await page.waitForSelector('#tool-form .file-list li:has-text("灰色方块.png")');
      assert.equal(await page.locator('#tool-form .field-error').count(), 0);
    },
  ],
  [
    'a click on a library item opens it large',
    async (page) => {
      await openToolbox(page, 'flux2_image');
      const item = page.locator(`#materials .material[data-asset-id="${materialId}"]`);
      await item.locator('span').click();
      await page.waitForSelector('#large-view #large-media');
      await page.keyboard.press('Escape');
      await page.waitForSelector('#large-view', { state: 'detached' });
    },
  ],
  [
    "the documents download named after the project's title",
    async (page) => {
      const title = (await stack.api(`/api/project/${donePid}`)).body.meta.title;
      await openStage(page, donePid, 'final_delivery');
      await page.click('button:has-text("导出")');
      for (const [label, ext] of [['生产文档（Markdown）', 'md'], ['生产文档（TXT）', 'txt']]) {
        const [download] = await Promise.all([page.waitForEvent('download'), page.click(`.dialog button:has-text("${label}")`)]);
        assert.equal(download.suggestedFilename(), `${title}_生产文档.${ext}`);
      }
      await page.click('.dialog button:has-text("关闭")');
    },
  ],
  [
    'a project whose every stage is confirmed says its film is not joined yet',
    async (page) => {
      await openStage(page, donePid, 'final_delivery');
      const row = await page.textContent(`#project-list li[data-pid="${donePid}"]`);
      assert.ok(row.includes('各阶段已确认，完整视频尚未合成'), row);
      assert.ok(!row.includes('全部完成'), row);
      assert.match(await page.textContent('#final-film'), /完整视频尚未合成/);
    },
  ],
  [
    "the delivery's clips stand under their shots, with no empty 预览地址 line",
    async (page) => {
      await openStage(page, donePid, 'final_delivery');
      await page.waitForSelector('#delivery-doc video.doc-media');
      const text = await page.innerText('#delivery-doc');
      assert.ok(!text.includes('预览地址'), text.slice(0, 400));
      const shots = (await stack.api(`/api/project/${donePid}/pipeline`)).body.assets_grouped.storyboard_video.length;
      assert.equal(await page.locator('#delivery-doc video.doc-media').count(), shots);
    },
  ],
  [
    'the canvas is named 未命名画布 until named',
    async (page) => {
      await page.goto(stack.url('/canvas'));
      await page.waitForSelector('#board');
      assert.equal(await page.inputValue('#canvas-name'), '未命名画布');
    },
  ],
  [
    'at 1280 px the whole canvas toolbar shows and the page does not scroll sideways',
    async (page) => {
      await page.setViewportSize({ width: 1280, height: 800 });
      try {
        await page.goto(stack.url('/canvas'));
        await page.waitForSelector('#board');
        const [scroll, client, right] = await page.evaluate(() => [
          document.documentElement.scrollWidth,
          document.documentElement.clientWidth,
          Math.max(...[...document.querySelectorAll('.topbar > *')].map((n) => n.getBoundingClientRect().right)),
        ]);
        assert.ok(scroll <= client, `${scroll} > ${client}`);
        assert.ok(right <= client, `the toolbar ends at ${right}`);
        await screenshot(page, 'truths_canvas_1280');
      } finally {
        await page.setViewportSize({ width: 1440, height: 900 });
      }
    },
  ],
  [
    '视频片段 reads as its clips are while they are made outside a stage run',
    async (page) => {
      for (const s of ['character_gen', 'scene_gen']) await stack.runStage(pid, s);
      const r = await stack.api(`/api/project/${pid}/assets/batch_generate`, { method: 'POST', body: JSON.stringify({ kind: 'storyboard_video' }) });
      assert.equal(r.status, 200, JSON.stringify(r.body));
      await openStage(page, pid, 'video_gen');
      await page.waitForFunction(() => {
        const tab = document.querySelector('.chain button[data-stage="video_gen"]');
        return tab && /资产 (\d+)\/\1/.test(tab.textContent);
      }, null, { timeout: 120000 });
      const tab = page.locator('.chain button[data-stage="video_gen"]');
      // the program reads the stage as its clips are: made, waiting for the confirmation
      await page.waitForFunction(() => document.querySelector('.chain button[data-stage="video_gen"]')?.dataset.status === 'awaiting_confirm');
      assert.equal(await tab.locator('.badge').textContent(), '待确认');
      await page.waitForFunction(() => document.querySelector('#stage-status')?.textContent === '待确认');
      assert.match(await page.textContent('#stage-output'), /已生成 \d+.*（见下方资产）/);
      await screenshot(page, 'truths_clips_made');
    },
  ],
];

test('the smaller points of the pages', async () => {
  const { page } = b;
  // the delivery looks for a joined film before there is one
  b.expectRefusal('/download_concat_video', 404);
  // each point walked whatever the one before it showed; all that fail are named
  const failed = [];
  for (const [name, walk] of POINTS) {
    try {
      await walk(page);
    } catch (e) {
      await screenshot(page, `truths_failed_${failed.length}`);
      failed.push(`${name}: ${e.message.split('\n')[0]}`);
    }
  }
  assert.deepEqual(failed, []);
  assert.deepEqual(b.errors, []);
});

test("the engine page, offline, names the setting of the engine's port", async () => {
  // a program whose engine port answers nothing
  const offline = await startStack({ settings: { comfyui_port: 9 } });
  const o = await openBrowser();
  try {
    await o.page.goto(offline.startUrl);
    await o.page.click('#tabs button[data-tab="engine"]');
    const note = await o.page.waitForSelector('#engine-port-note', { timeout: 30000 });
    assert.match(await note.textContent(), /settings\.json 中把 "comfyui_port" 改为/);
    assert.equal(await o.page.textContent('#engine-online'), '离线');
    await screenshot(o.page, 'truths_engine_offline');
  } finally {
    await o.browser.close();
    await offline.stop();
  }
});
