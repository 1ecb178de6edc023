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
  return canvas.board.querySelector(`.item[data-id="${CSS.escape(String(id))}"]`);
}

export function byId(id) {
  return canvas.items.find((it) => it.id === id);
}

export function title(it) {
  if (!it) return '';
  if (it.type === 'tool') return it.label || it.ref;
  return it.label || (it.type === 'text' ? '文字' : it.type === 'video' ? '视频' : '图片');
}

export function pid() {
  return $('#canvas-project').value;
}
