// The delivery document fetches nothing by itself: a scene whose place holds a Markdown picture
// of another host and a beat whose action holds an <img> of it (text that reaches the document
// from the model as from an import) show as their addresses when 成片交付 is opened, and the
// other host, a loopback listener on a port of its own, hears nothing.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openBrowser, screenshot, startStack } from './harness.mjs';

const SCRIPT = JSON.parse(fs.readFileSync(path.resolve(import.meta.dirname, '../data/e2e/engine_script.json'), 'utf8'));

let stack;
let b;
let other;
let otherUrl;
let pid;
const reached = [];

// The script's answers with the other host's pictures written into the script stage's text.
function hostileScript() {
  const script = structuredClone(SCRIPT);
  for (const rule of script.llm_rules) {
    if (!rule.contains.some((c) => c.includes('本阶段：把大纲拓展为完整剧本'))) continue;
    const first = rule.answer.scenes[0];
    first.location += `![b](${otherUrl}/doc-beacon.png)`;
    first.beats[0].action = `<img src=${otherUrl}/doc-img.png>${first.beats[0].action}`;
  }
  return script;
}

before(async () => {
  other = http.createServer((req, res) => {
    reached.push(`${req.method} ${req.url}`);
    res.writeHead(404);
    res.end();
  });
  await new Promise((r) => other.listen(0, '127.0.0.1', r));
  otherUrl = `http://127.0.0.1:${other.address().port}`;
  stack = await startStack({ script: hostileScript() });
  b = await openBrowser();
  pid = await stack.stepProject(['setup', 'outline', 'script', 'prompt_overview', 'character_gen', 'scene_gen', 'video_gen', 'final_delivery']);
  const join = await fetch(`${stack.origin}/api/project/${pid}/export_concat_video`, { headers: { 'X-Access-Token': stack.token } });
  assert.match(await join.text(), /"ok": true/, 'the film is joined');
});
after(async () => {
  await b?.browser.close();
  await stack?.stop();
  await new Promise((r) => (other ? other.close(r) : r()));
});

test('the delivery page shows another host\'s pictures as their addresses and fetches none', async () => {
  const { page } = b;
  const doc = fs.readFileSync(path.join(stack.dir, 'projects', pid, 'final_delivery.md'), 'utf8');
  assert.ok(doc.includes(`![b](${otherUrl}/doc-beacon.png)`) && doc.includes(`<img src=${otherUrl}/doc-img.png>`), 'the document carries both');

  await page.goto(`${stack.url('/')}#project=${pid}`);
  await page.click('.chain button[data-stage="final_delivery"]');
  await page.waitForSelector('#stage-output #delivery-doc');
  // every picture the page holds has been fetched (or failed) by now
  await page.waitForFunction(() => [...document.querySelectorAll('#delivery-doc img')].every((i) => i.complete));
  assert.deepEqual(reached, []);
  // the program's own clips are shown, the other host's pictures are links to open
  assert.ok((await page.locator('#delivery-doc video.doc-media').count()) > 0);
  for (const name of ['doc-beacon.png', 'doc-img.png']) {
    const link = page.locator(`#delivery-doc a.doc-far[href="${otherUrl}/${name}"]`).first();
    assert.equal(await link.count(), 1, name);
    assert.ok((await link.textContent()).includes(`${otherUrl}/${name}`));
  }
  assert.equal(await page.locator(`#delivery-doc img[src*="${new URL(otherUrl).port}"]`).count(), 0);
  await page.locator('#delivery-doc a.doc-far').first().scrollIntoViewIfNeeded();
  await screenshot(page, 'delivery_far_pictures');
  assert.deepEqual(b.errors, []);
});
