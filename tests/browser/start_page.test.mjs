// The program's own start page in a real browser: served behind the token, its scripts run
// without console errors.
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

test('the start page opens with the start address and shows the version', async () => {
  const resp = await b.page.goto(stack.startUrl);
  assert.equal(resp.status(), 200);
  await b.page.waitForFunction(() => document.querySelector('#version')?.textContent !== '…');
  assert.match(await b.page.textContent('#version'), /\d/);
  await screenshot(b.page, 'start_page');
  assert.deepEqual(b.errors, []);
});

test('without the token the page is refused', async () => {
  const resp = await b.page.goto(`${stack.origin}/`);
  assert.equal(resp.status(), 403);
});
