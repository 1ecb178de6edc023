// What of a large board is drawn: its items stand in groups (tiles), and a group far from the
// part of the board in view is not laid out until it comes near. The board keeps the size of
// all its items, so that a far one can still be scrolled to.
import { canvas } from './canvas_state.js';

const MARGIN = 1200;
const MIN_W = 2400;
const MIN_H = 1600;
const STEP = 2000;

let pending = false;

// Nodes drawn in a far group keep their form controls (a text's box, a tool's fields) until the
// group first comes near: the browser looks over every control of the page at each change, and
// thousands of them make a change take seconds.
const asleep = new WeakMap();

export function sleepUntilNear(node) {
  asleep.set(node, []);
}

// `fn` now for a node in view, else once its group comes near.
export function whenNear(node, fn) {
  const waiting = asleep.get(node);
  if (waiting) waiting.push(fn);
  else fn();
}

function wakeGroup(tile) {
  for (const node of tile.children) {
    const waiting = asleep.get(node);
    if (!waiting) continue;
    asleep.delete(node);
    for (const fn of waiting) fn();
  }
}

// The groups near the view drawn, the others set aside; once in the next frame.
export function viewLater() {
  if (pending) return;
  pending = true;
  requestAnimationFrame(() => {
    pending = false;
    showNear();
  });
}

export function showNear() {
  const board = canvas.board;
  const wrap = board.parentElement;
  if (!wrap) return;
  const view = { left: wrap.scrollLeft - MARGIN, top: wrap.scrollTop - MARGIN, right: wrap.scrollLeft + wrap.clientWidth + MARGIN, bottom: wrap.scrollTop + wrap.clientHeight + MARGIN };
  let right = 0;
  let bottom = 0;
  const near = new Set();
  for (const it of canvas.items) {
    right = Math.max(right, it.x + it.w);
    bottom = Math.max(bottom, it.y + it.h);
    if (it.x < view.right && it.x + it.w > view.left && it.y < view.bottom && it.y + it.h > view.top) near.add(canvas.nodes.get(it.id)?.parentElement);
  }
  // an item being moved keeps its group drawn
  near.add(board.querySelector('.item.selected')?.parentElement);
  for (const tile of board.children) {
    if (!tile.classList.contains('tile')) continue;
    const shown = near.has(tile);
    if (tile.classList.contains('far') === shown) tile.classList.toggle('far', !shown);
    if (shown) wakeGroup(tile);
  }
  // grown in steps: a board that changes size is painted anew
  const w = `${Math.max(MIN_W, Math.ceil((right + 40) / STEP) * STEP)}px`;
  const h = `${Math.max(MIN_H, Math.ceil((bottom + 40) / STEP) * STEP)}px`;
  if (board.style.width !== w) board.style.width = w;
  if (board.style.height !== h) board.style.height = h;
}
