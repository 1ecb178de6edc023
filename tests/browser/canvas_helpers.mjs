// Hands for the canvas page's tests: nodes by tool, wires drawn with the mouse from an output
// to an input, and the run requests the page sends.

export const board = (page) => page.locator('#board');

export function node(page, tool, nth = 0) {
  return page.locator(`#board .item[data-tool="${tool}"]`).nth(nth);
}

async function centre(locator) {
  await locator.scrollIntoViewIfNeeded();
  const r = await locator.boundingBox();
  return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
}

// Drags from the output of `from` to the input `port` of `to`.
export async function wire(page, from, to, port) {
  const a = await centre(from.locator('.ports-out .port .dot'));
  const b = await centre(to.locator(`.port.in[data-port="${port}"] .dot`));
  await page.mouse.move(a.x, a.y);
  await page.mouse.down();
  await page.mouse.move((a.x + b.x) / 2, (a.y + b.y) / 2, { steps: 4 });
  await page.mouse.move(b.x, b.y, { steps: 4 });
  await page.mouse.up();
}

export function wireCount(page) {
  return page.locator('#wires g.wire').count();
}

// The bodies of the run requests, in the order sent: [{tool, body}].
export function runBodies(page) {
  const list = [];
  page.on('request', (r) => {
    const m = /\/api\/tools\/([^/]+)\/run_stream/.exec(r.url());
    if (m) list.push({ tool: decodeURIComponent(m[1]), body: JSON.parse(r.postData() || '{}') });
  });
  return list;
}
