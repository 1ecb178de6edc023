// A toolbox run whose program ends while the engine still works on it: the run's log says that
// the run broke off and that its result is unknown.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openBrowser, screenshot, startStack } from './harness.mjs';

let stack;
let b;
before(async () => {
  const slow = { delay_ms: 60000 };
  stack = await startStack({ script: { nodes: { KSampler: slow, SamplerCustomAdvanced: slow } } });
  b = await openBrowser();
});
after(async () => {
  await b?.browser.close();
  await stack?.stop();
});

test('a run cut off by the end of the program says so', async () => {
  const { page } = b;
  await page.goto(stack.startUrl);
  await page.click('#tabs button[data-tab="toolbox"]');
  await page.click('#tool-list li[data-tool="text_to_image"]');
  await page.waitForSelector('#tool-form fieldset');
  await page.fill('#tool-form textarea[name="positive_prompt"]', 'a lighthouse at dusk');
  await page.click('#tool-run');
  await page.waitForFunction(() => /已提交/.test(document.querySelector('#tool-log')?.textContent || ''), null, {
    timeout: 60000,
  });
  await stack.killProgram();
  await page.waitForFunction(() => /连接在工具运行结束前中断/.test(document.querySelector('#tool-log')?.textContent || ''), null, {
    timeout: 15000,
  });
  assert.match(await page.locator('#tool-log').textContent(), /这次运行的结果未知，请重新运行/);
  await screenshot(page, 'toolbox_cut_off');
  // the failed requests of a gone program are what the test is about
  b.errors.length = 0;
});
