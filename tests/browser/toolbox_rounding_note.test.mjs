// The note on the lengths and sizes the engine rounds follows what the server serves with a
// tool's form: every tool served with the engine's length table shows it, no other does, and a
// tool the server marks or unmarks gains or loses it without the page knowing the tool.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openBrowser, screenshot, startStack } from './harness.mjs';

let stack;
let b;
before(async () => {
  stack = await startStack();
  b = await openBrowser();
});
after(async () => {
  await b?.browser.close();
  await stack?.stop();
});

async function openTool(page, id) {
  const name = await page.textContent(`#tool-list li[data-tool="${id}"] strong`);
  await page.click(`#tool-list li[data-tool="${id}"]`);
  await page.waitForSelector(`#tool-form h3:has-text("${name}") ~ form fieldset`);
  return (await page.textContent('#tool-round-note')).trim();
}

async function openToolbox(page) {
  await page.goto(stack.startUrl);
  await page.click('#tabs button[data-tab="toolbox"]');
  await page.waitForSelector('#tool-list li[data-tool]');
}

test('each tool served with the length table shows the note, and no other', async () => {
  const { page } = b;
  const list = await stack.api('/api/tools');
  assert.equal(list.status, 200);
  await openToolbox(page);
  const served = [];
  const noted = [];
  for (const { id } of list.body.tools) {
    const form = await stack.api(`/api/tools/${id}/params`);
    if (Array.isArray(form.body.h3_lengths)) served.push(id);
    const note = await openTool(page, id);
    if (note) noted.push(id);
    if (id === 'h3_ref2va') await screenshot(page, 'toolbox_rounding_note_h3');
  }
  assert.ok(served.length > 0);
  assert.deepEqual(noted, served);
  assert.deepEqual(b.errors, []);
});

test('a tool gains or loses the note with what its form is served with', async () => {
  const { page } = b;
  const h3 = (await stack.api('/api/tools/h3_t2va/params')).body;
  // h3_t2va served without the table; character_sheet served as a tool with H3 fields and the table
  await page.route('**/api/tools/h3_t2va/params*', async (route) => {
    const { h3_lengths: _, ...rest } = h3;
    await route.fulfill({ json: rest });
  });
  await page.route('**/api/tools/character_sheet/params*', async (route) => {
    const own = await (await route.fetch()).json();
    await route.fulfill({ json: { ...own, schema: h3.schema, defaults: h3.defaults, h3_lengths: h3.h3_lengths } });
  });
  try {
    await openToolbox(page);
    assert.equal(await openTool(page, 'h3_t2va'), '');
    const fps = h3.defaults.fps;
    const used = h3.h3_lengths[h3.defaults.duration_sec * fps];
    const note = await openTool(page, 'character_sheet');
    assert.match(note, new RegExp(`^ComfyUI 将按 .*（${used} 帧）.* 取整$`));
    await screenshot(page, 'toolbox_rounding_note_marked');
  } finally {
    await page.unrouteAll();
  }
  assert.deepEqual(b.errors, []);
});
