// A user's walk over the pages of a whole project, in a real browser: the setup wizard, the
// engine page, every stage tab of the project page, the delivery, the toolbox and the canvas.
// What each page shows is the user's words: no state names of the program, no internal ids,
// no media paths inside the program's folder and no folder of this machine.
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
  stack = await startStack({ script: SCRIPT });
  b = await openBrowser();
  pid = await stack.stepProject(['setup', 'outline', 'script', 'prompt_overview', 'character_gen', 'scene_gen', 'video_gen']);
});
after(async () => {
  await b?.browser.close();
  await stack?.stop();
});

// The program's words that are not the user's, each with what it is.
function problems(text) {
  const found = [];
  const rules = [
    [/\b(pending|awaiting_confirm|confirmed|generating|generated|failed|queued|prompt_ready|running|stopped|done|draft)\b/g, 'state name'],
    [/\b[AUM][0-9a-f]{10}\b/g, 'asset id'],
    [/\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b/g, 'task id'],
    [/\b(?:pipeline|assets|projects|tool_uploads|tool_assets|engine_root)\/[^\s，。）)]*/g, 'media path'],
    [/\b(?:character|scene|storyboard|video|prompt|final)_(?:gen|image|video|overview|delivery|three_view|concat)\w*/g, 'internal key'],
    [/\b(?:krea2|flux2|h3_(?:ref2va|i2v|fl2v|t2va))\b|manual_override/g, 'engine key'],
  ];
  for (const [re, what] of rules) for (const m of text.matchAll(re)) found.push(`${what}: ${m[0]}`);
  for (const folder of [stack.dir, stack.engineRoot, '/tmp/']) if (text.includes(folder)) found.push(`folder: ${folder}`);
  return found;
}

// The page's visible text (form values and pointer texts included), checked and kept with a screenshot.
// `own`: folders of the user's that the page shows on purpose.
async function look(page, name, own = []) {
  await page.waitForTimeout(300);
  const text = await page.evaluate(() => {
    const values = [...document.querySelectorAll('input, textarea, select')]
      .filter((e) => e.offsetParent !== null && e.type !== 'hidden' && e.type !== 'file')
      .map((e) => (e.tagName === 'SELECT' ? e.selectedOptions[0]?.textContent || '' : e.value));
    // what a pointer over an item shows
    // (the engine's input files keep the names they have in its folder)
    const titles = [...document.querySelectorAll('[title]')]
      .filter((e) => e.offsetParent !== null && !e.closest('#palette-inputs'))
      .map((e) => e.title);
    return `${document.body.innerText}\n${values.join('\n')}\n${titles.join('\n')}`;
  });
  await screenshot(page, `user_walk_${name}`);
  return problems(own.reduce((t, f) => t.replaceAll(f, '<own folder>'), text)).map((p) => `${name}: ${p}`);
}

test('the project page: every stage tab and the delivery in the user\'s words', async () => {
  const { page } = b;
  b.expectRefusal('/download_concat_video', 404);
  await page.goto(`${stack.url('/')}#project=${pid}`);
  await page.waitForSelector('.chain button[data-stage="setup"]');
  const stages = await page.$$eval('.chain button[data-stage]', (bs) => bs.map((x) => x.dataset.stage));
  assert.ok(stages.length >= 8, stages.join(','));
  const found = await look(page, 'project');
  for (const s of stages) {
    await page.click(`.chain button[data-stage="${s}"]`);
    await page.waitForSelector(`.chain button[data-stage="${s}"].active`);
    await page.waitForSelector('#stage-status');
    found.push(...(await look(page, `stage_${s}`)));
  }
  // the delivery: the export dialog
  await page.click('button:has-text("导出")');
  await page.waitForSelector('.overlay');
  found.push(...(await look(page, 'exports')));
  assert.deepEqual(found, []);
  assert.deepEqual(b.errors, []);
});

test('the main list, the engine page and the toolbox in the user\'s words', async () => {
  const { page } = b;
  await page.goto(stack.url('/'));
  await page.waitForSelector('#tabs button[data-tab="engine"]');
  const found = await look(page, 'main');
  await page.click('#tabs button[data-tab="engine"]');
  await page.waitForSelector('#task-list');
  found.push(...(await look(page, 'engine')));
  await page.click('#tabs button[data-tab="toolbox"]');
  await page.waitForSelector('#tool-list li');
  found.push(...(await look(page, 'toolbox')));
  for (const tool of ['upscale', 'video_concat']) {
    const item = page.locator(`#tool-list li[data-tool="${tool}"]`);
    if (!(await item.count())) continue;
    await item.click();
    await page.waitForSelector('#tool-form h3, #tool-form form, #tool-form .field');
    found.push(...(await look(page, `tool_${tool}`)));
  }
  assert.deepEqual(found, []);
  assert.deepEqual(b.errors, []);
});

test('the canvas with the project\'s assets and the setup wizard in the user\'s words', async () => {
  const { page } = b;
  await page.goto(stack.url('/canvas'));
  await page.waitForSelector('#palette-tools .pal');
  const found = await look(page, 'canvas');
  // the project's assets in the palette, by their owners' names
  await page.selectOption('#canvas-project', pid);
  await page.waitForFunction(() => !document.body.innerText.includes('选择项目后显示'));
  found.push(...(await look(page, 'canvas_project')));
  await page.goto(stack.url('/setup_wizard'));
  await page.waitForSelector('#comfyui_root');
  // the wizard shows the user's own ComfyUI folder: that one is theirs to see
  found.push(...(await look(page, 'setup_wizard', [stack.engineRoot])));
  assert.deepEqual(found, []);
  assert.deepEqual(b.errors, []);
});
