// What the canvas page's parts share: the board, its items and wires, the tools known, the
// runs going, and the hooks by which the page joins a part to the ones drawn above it.
import { $ } from './dom.js';

const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
svg.setAttribute('class', 'wires');
svg.id = 'wires';

export const canvas = {
  board: $('#board'),
  svg,
  items: [],
  wires: [],
  nextId: 1,
  // the items by id and their elements on the board, kept with `items`
  index: new Map(),
  nodes: new Map(),
  catalogue: new Map(),
  // the run of 运行全部 that is going, whether 停止 was pressed in it, and the nodes running
  runningAll: false,
  stopAsked: false,
  running: 0,
  // set by the page: a pick for a tool's input, a tool node that takes dropped media, and
  // the library that changed
  on: { pick: null, dropOn: null, libraryChanged: null },
};

// The drag of a palette entry onto the board.
export const DRAG_TYPE = 'application/x-canvas-item';

// The board's element of an item.
export function nodeOf(id) {
  return canvas.nodes.get(String(id)) || null;
}

export function byId(id) {
  return canvas.index.get(id);
}

// The board emptied of its items.
export function clearItems() {
  canvas.items = [];
  canvas.index.clear();
  canvas.nodes.clear();
}

export function putItem(it) {
  canvas.items.push(it);
  canvas.index.set(it.id, it);
}

export function takeItem(it) {
  canvas.items = canvas.items.filter((x) => x !== it);
  canvas.index.delete(it.id);
  canvas.nodes.delete(it.id);
}

// The number of an id of the form "i" and digits, when it is one a new id can follow; null
// for any other id (ids too large to count on exactly included).
export function idNumber(id) {
  const m = /^i(\d{1,15})$/.exec(String(id));
  return m ? Number(m[1]) : null;
}

// An id no item has: the next number on, past any taken.
export function newId() {
  let id = `i${canvas.nextId++}`;
  while (canvas.index.has(id)) id = `i${canvas.nextId++}`;
  return id;
}

export function title(it) {
  if (!it) return '';
  if (it.type === 'tool') return it.label || it.ref;
  return it.label || (it.type === 'text' ? '文字' : it.type === 'video' ? '视频' : '图片');
}

export function pid() {
  return $('#canvas-project').value;
}
