// The canvas page with a large stored board, in chromium against the built program: how long
// the board takes to load and how long one 添加文字 takes on it. Not a test; run by hand:
//   node bench/canvas_board_bench.mjs [items=10000] [adds=5]
// (ORVANE_BUILD names the build folder, as for the page tests.)
import { openBrowser, startStack } from '../tests/browser/harness.mjs';

const items = Number(process.argv[2] || 10000);
const adds = Number(process.argv[3] || 5);

// A board of `n` items packed in rows with no free spot between them: texts, and every
// twentieth a tool fed by the text before it.
function board(n) {
  const list = [];
  const wires = [];
  const columns = 6;
  for (let i = 0; i < n; i++) {
    const x = 20 + (i % columns) * 240;
    const y = 20 + Math.floor(i / columns) * 140;
    const id = `i${i + 1}`;
    if (i % 20 === 19) {
      list.push({ id, type: 'tool', ref: 'text_to_image', label: '文生图', x, y, w: 220, h: 120, params: {} });
      wires.push({ from: `i${i}`, to: id, port: 'text' });
    } else {
      list.push({ id, type: 'text', text: `第 ${i + 1} 段文字`, label: '文字', x, y, w: 220, h: 120 });
    }
  }
  return { version: 2, name: '大画布', items: list, wires };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const stack = await startStack();
const b = await openBrowser();
try {
  const saved = await stack.api('/api/canvas/save', { method: 'POST', body: JSON.stringify({ pid: '', name: '大画布', data: board(items) }) });
  if (saved.status !== 200) throw new Error(`save: ${saved.status}`);
  const { page } = b;
  await page.goto(stack.url('/canvas'));
  await page.waitForSelector('#palette-tools .pal[data-tool="text_to_image"]');
  await page.fill('#canvas-name', '大画布');

  // the load: from the click to the board drawn with its wires, in the page's own clock
  const load = await page.evaluate(
    (n) =>
      new Promise((resolve) => {
        const start = performance.now();
        // the toast comes once the board is built, the forms of the tools in view after it; the
        // time ends after the frame that shows them all
        const filling = () => [...document.querySelectorAll('#board .tile:not(.far) form.tool-params > span.muted')].some((s) => s.textContent === '加载中…');
        const done = () => {
          if (document.querySelector('.toast-ok')?.textContent !== '画布已载入' || filling()) return setTimeout(done, 20);
          requestAnimationFrame(() =>
            setTimeout(() => {
              const shown = document.querySelectorAll('#board .item').length;
              if (shown !== n) throw new Error(`${shown} items on the board`);
              resolve(performance.now() - start);
            }),
          );
        };
        document.querySelector('#canvas-load').click();
        done();
      }),
    items,
  );

  await page.waitForTimeout(Number(process.env.SETTLE_MS || 0));
  // each add: the click's own work and the frame that shows the new node, painted
  const times = [];
  for (let k = 0; k < adds; k++) {
    times.push(
      await page.evaluate(
        () =>
          new Promise((resolve) => {
            const before = document.querySelectorAll('#board .item').length;
            const start = performance.now();
            document.querySelector('#add-text').click();
            requestAnimationFrame(() =>
              setTimeout(() => {
                if (document.querySelectorAll('#board .item').length !== before + 1) throw new Error('no node added');
                resolve(performance.now() - start);
              }),
            );
          }),
      ),
    );
  }
  console.log(`adds: ${times.map((t) => t.toFixed(0)).join(" ")}`);
  console.log(`items ${items}: load ${load.toFixed(0)} ms; 添加文字 median ${median(times).toFixed(1)} ms, max ${Math.max(...times).toFixed(1)} ms (${adds} adds)`);
  if (b.errors.length) console.log('page errors:', b.errors.slice(0, 5));
} finally {
  await b.browser.close();
  await stack.stop();
}
