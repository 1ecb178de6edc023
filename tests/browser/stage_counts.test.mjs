// One count of a generation stage's assets: the draft's line, the board's stats and the chain's
// chip say the same numbers, when the stage has just run in automatic production and after a
// reload of the page.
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
  const c = await stack.api('/api/project', {
    method: 'POST',
    body: JSON.stringify({ idea: '海边小镇的邮递员给灯塔守护人送一封迟到三十年的信', target_sec: 36, episodes: 1 }),
  });
  pid = c.body.project_id;
  // automatic production: once the setup is confirmed the program runs the later stages itself
  await stack.runStage(pid, 'setup');
  for (let i = 0; i < 1200; i++) {
    const st = (await stack.api(`/api/project/${pid}`)).body.stage_status || {};
    if (st.character_gen === 'confirmed') break;
    await new Promise((r) => setTimeout(r, 250));
  }
});
after(async () => {
  await b?.browser.close();
  await stack?.stop();
});

// The numbers of a count text: [total, made].
function numbers(text) {
  const total = /共 (\d+)/.exec(text);
  const made = /已生成 (\d+)/.exec(text);
  return total && made ? [Number(total[1]), Number(made[1])] : null;
}

async function shownCounts(page) {
  await page.waitForSelector('#draft-counts');
  await page.waitForFunction(() => /共 \d+/.test(document.querySelector('#asset-stats')?.textContent || ''));
  return page.evaluate(() => ({
    draft: document.querySelector('#draft-counts').textContent,
    board: document.querySelector('#asset-stats').textContent,
    chip: document.querySelector('.chain button[data-stage="character_gen"] .chip')?.textContent || '',
    cards: document.querySelectorAll('#asset-grid .asset-card').length,
  }));
}

test('the character stage, its draft and its board count the same assets, before and after a reload', async () => {
  const { page } = b;
  const snap = (await stack.api(`/api/project/${pid}/pipeline`)).body;
  const own = snap.stats.character_image;
  assert.equal((await stack.api(`/api/project/${pid}`)).body.stage_status.character_gen, 'confirmed');
  assert.ok(own.total > 0);

  await page.goto(`${stack.url('/')}#project=${pid}`);
  await page.click('.chain button[data-stage="character_gen"]');
  for (const moment of ['opened', 'reloaded']) {
    if (moment === 'reloaded') {
      await page.reload();
      await page.click('.chain button[data-stage="character_gen"]');
    }
    const c = await shownCounts(page);
    await screenshot(page, `stage_counts_characters_${moment}`);
    const made = own.generated + own.confirmed;
    assert.deepEqual(numbers(c.draft), [own.total, made], `${moment}: ${c.draft}`);
    assert.deepEqual(numbers(c.board), [own.total, made], `${moment}: ${c.board}`);
    assert.equal(c.chip, `资产 ${made}/${own.total}`, moment);
    assert.equal(c.cards, own.total, moment);
  }
  assert.deepEqual(b.errors, []);
});
