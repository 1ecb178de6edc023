// Moving and sizing an item on the board by its bar and its corner.
import { canvas } from './canvas_state.js';
import { drawWires } from './canvas_wires.js';
import { viewLater } from './canvas_view.js';

export function drag(handle, node, it, sizing) {
  handle.addEventListener('pointerdown', (e) => {
    if (e.target.tagName === 'BUTTON') return;
    e.preventDefault();
    handle.setPointerCapture(e.pointerId);
    for (const n of canvas.board.querySelectorAll('.item.selected')) n.classList.remove('selected');
    node.classList.add('selected');
    const start = { x: e.clientX, y: e.clientY, ix: it.x, iy: it.y, w: it.w, h: it.h };
    const move = (ev) => {
      const dx = ev.clientX - start.x;
      const dy = ev.clientY - start.y;
      if (sizing) {
        it.w = Math.max(120, Math.round(start.w + dx));
        it.h = Math.max(80, Math.round(start.h + dy));
        node.style.width = `${it.w}px`;
        node.style.height = `${it.h}px`;
      } else {
        it.x = Math.max(0, Math.round(start.ix + dx));
        it.y = Math.max(0, Math.round(start.iy + dy));
        node.style.left = `${it.x}px`;
        node.style.top = `${it.y}px`;
      }
      drawWires();
    };
    const up = () => {
      handle.removeEventListener('pointermove', move);
      handle.removeEventListener('pointerup', up);
      viewLater();
    };
    handle.addEventListener('pointermove', move);
    handle.addEventListener('pointerup', up);
  });
}
