// The old images of a 重新生成 stay on their cards, in a real browser: while the new sheets are
// made each old sheet keeps its card, image, crops and confirmation with the note "新图生成中，原图
// 保留"; a new sheet takes its card when it arrives; when the run ends the page says which new
// sheets wait for confirmation and the stage's own 确认 confirms them.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openBrowser, screenshot, startStack } from './harness.mjs';

const SCRIPT = JSON.parse(fs.readFileSync(path.resolve(import.meta.dirname, '../data/e2e/engine_script.json'), 'utf8'));
// The fourth output fetched (the second sheet of the 重新生成, after the two of the first run and
// the first new one) is held at the engine's door for a while: the first new sheet is home by
// then, the second still on its way.
const HOLD_MS = 25000;
const FAULTS = [
  { method: 'GET', path: '/view', status: 0, times: 3 },
  { method: 'GET', path: '/view', status: 0, delay_ms: HOLD_MS, times: 1 },
];

let stack;
let b;
let pid;
before(async () => {
  stack = await startStack({ script: { ...SCRIPT, http_faults: FAULTS }, imageModule: true });
  b = await openBrowser();
  pid = await stack.stepProject(['setup', 'outline', 'script', 'prompt_overview', 'character_gen']);
});
after(async () => {
  await b?.browser.close();
  await stack?.stop();
});

async function sheets() {
  const snap = (await stack.api(`/api/project/${pid}/pipeline`)).body;
  return (snap.assets_grouped.character_image || []).filter((a) => !(a.extra || {}).is_view_crop);
}

// The cards of the board: asset id, state label, image address, note.
async function cards(page) {
  return page.$$eval('#asset-grid .asset-card', (list) =>
    list.map((c) => ({
      id: c.dataset.assetId,
      badge: c.querySelector('.badge')?.textContent || '',
      img: c.querySelector('img')?.getAttribute('src') || '',
      kept: c.classList.contains('kept'),
      note: c.querySelector('.kept-note')?.textContent || '',
    })),
  );
}

test('重新生成 keeps the old sheets on their cards until their new ones arrive; the stage 确认 confirms the new ones', async () => {
  const { page } = b;
  const old = await sheets();
  assert.equal(old.length, 2, JSON.stringify(old));
  assert.ok(old.every((a) => a.state === 'confirmed'));
  const oldCards = (await stack.api(`/api/project/${pid}/pipeline`)).body.assets_grouped.character_image.length;
  assert.ok(oldCards > old.length, 'the sheets have their view crops');

  await page.goto(`${stack.url('/')}#project=${pid}`);
  await page.reload();
  await page.click('.chain button[data-stage="character_gen"]');
  await page.waitForSelector('#asset-grid .asset-card');
  b.expectRefusal(`/api/project/${pid}/stage/character_gen/regen_all`, 409);
  await page.click('#run-stage');
  await page.waitForSelector('.dialog');
  assert.ok((await page.textContent('.dialog')).includes('新的生成完成前，原有内容和确认状态保留'));
  await page.click('.dialog .dialog-buttons button:has-text("重新生成")');
  await page.waitForSelector('.dialog', { state: 'detached' });

  // The first new sheet is home, the second held: the first card shows the new image, the
  // second its old one with its crops, confirmed, and the note.
  await page.waitForFunction(
    (first) => {
      const card = document.querySelector(`#asset-grid .asset-card[data-asset-id="${first}"]`);
      return card && !card.classList.contains('kept') && card.querySelector('.badge')?.textContent === '已生成';
    },
    old[0].asset_id,
    { timeout: 60000 },
  );
  let shown = await cards(page);
  await screenshot(page, 'kept_images_during_run');
  const second = shown.filter((c) => c.kept);
  assert.equal(second.length, oldCards / old.length, JSON.stringify(shown));
  assert.ok(second.every((c) => c.badge === '已确认' && c.note === '新图生成中，原图保留' && c.img.includes('.kept_character_gen')), JSON.stringify(second));
  assert.equal(second[0].id, old[1].asset_id);
  assert.ok(!shown.some((c) => c.id === old[0].asset_id && c.kept));
  assert.ok(await page.locator('#asset-waiting-note.hidden').count(), 'nothing waits while the run goes on');

  // The run ends: both new sheets wait for the stage's 确认, and the page names them.
  await page.waitForFunction(() => document.querySelector('#confirm-stage') && !document.querySelector('#confirm-stage').disabled, null, { timeout: HOLD_MS + 60000 });
  shown = await cards(page);
  assert.ok(!shown.some((c) => c.kept), JSON.stringify(shown));
  const waiting = await page.textContent('#asset-waiting-note');
  for (const a of old) assert.ok(waiting.includes(a.owner_display), waiting);
  await screenshot(page, 'kept_images_run_ended');
  b.expectRefusal(`/api/project/${pid}/confirm/character_gen`, 409);
  await page.click('#confirm-stage');
  // (the clips made from the old sheets may be asked about first)
  await page.waitForFunction(() => document.querySelector('.dialog') || document.querySelector('.chain button[data-stage="character_gen"]')?.dataset.status === 'confirmed');
  if (await page.locator('.dialog').count()) {
    await screenshot(page, 'kept_images_confirm_question');
    await page.click('.dialog button:has-text("清空后续")');
    await page.waitForSelector('.dialog', { state: 'detached' });
  }
  await page.waitForFunction(() => document.querySelector('.chain button[data-stage="character_gen"]')?.dataset.status === 'confirmed');
  const now = await sheets();
  assert.ok(now.every((a) => a.state === 'confirmed'), JSON.stringify(now));
  await page.waitForFunction(() => document.querySelector('#asset-waiting-note')?.classList.contains('hidden'));
  await screenshot(page, 'kept_images_confirmed');
  assert.deepEqual(b.errors, []);
});
