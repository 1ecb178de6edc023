// Ports and wires: an output joined to an input of the same kind, drawn as curves over the
// board; a wire is made by dragging from an output and taken away by a click on it.
import { el, toast } from './dom.js';
import { KIND_LABEL, accepts, inputPorts } from './tool_form.js';
import { outKind } from './canvas_file.js';
import { byId, canvas, nodeOf, title } from './canvas_state.js';

export function outPort(it) {
  const kind = outKind(it);
  if (!kind) return null;
  const port = el('div', { class: `port out kind-${kind}`, dataset: { kind }, title: `输出：${KIND_LABEL[kind]}（拖到下游节点的输入）` }, el('span', { class: 'port-label' }, KIND_LABEL[kind]), el('span', { class: 'dot' }));
  port.querySelector('.dot').addEventListener('pointerdown', (e) => startWire(e, it));
  return port;
}

// The fields a wired text input fills are the wire's, not typed.
export function markWired(it) {
  const node = nodeOf(it.id);
  if (!node || it.type !== 'tool') return;
  for (const p of inputPorts(it.ref)) {
    const ups = canvas.wires.filter((w) => w.to === it.id && w.port === p.key).map((w) => title(byId(w.from)));
    const wired = ups.length > 0;
    const row = node.querySelector(`.port.in[data-port="${p.key}"]`);
    row?.classList.toggle('wired', wired);
    const from = row?.querySelector('.port-from');
    if (from) from.textContent = wired ? `← ${ups.join('、')}` : '';
    if (p.kind !== 'text') continue;
    const field = node.querySelector(`form [name="${p.param}"]`);
    if (!field) continue;
    field.disabled = wired;
    field.placeholder = wired ? '由上游连线提供' : '';
  }
}

function portPoint(node, selector, b = canvas.board.getBoundingClientRect()) {
  const dot = node && node.querySelector(`${selector} .dot`);
  if (!dot) return null;
  const r = dot.getBoundingClientRect();
  return { x: r.left + r.width / 2 - b.left, y: r.top + r.height / 2 - b.top };
}

// Where a port's dot lies on its item, in board coordinates: measured on an item that is drawn
// and kept for its kind of item and port (an output from the item's bottom right, an input
// from its top left), so that an item of a group set aside is placed without laying it out.
const offsets = new Map();

function dotEnd(it, node, selector, fromEnd, b) {
  const key = `${it.type === 'tool' ? it.ref : 'source'}|${selector}`;
  const kept = offsets.get(key);
  const far = node.parentElement?.classList.contains('far');
  if (far && kept) return fromEnd ? { x: it.x + it.w - kept.x, y: it.y + it.h - kept.y } : { x: it.x + kept.x, y: it.y + kept.y };
  const p = portPoint(node, selector, b);
  if (!p) return null;
  offsets.set(key, fromEnd ? { x: it.x + it.w - p.x, y: it.y + it.h - p.y } : { x: p.x - it.x, y: p.y - it.y });
  return p;
}

function curve(a, b) {
  const dx = Math.max(40, Math.abs(b.x - a.x) / 2);
  return `M ${a.x} ${a.y} C ${a.x + dx} ${a.y}, ${b.x - dx} ${b.y}, ${b.x} ${b.y}`;
}

function svgEl(tag, attrs) {
  const n = document.createElementNS('http://www.w3.org/2000/svg', tag);
  for (const [k, v] of Object.entries(attrs)) n.setAttribute(k, v);
  return n;
}

// The wires drawn once in the next frame, however many changes ask for it before then.
let pending = false;
export function wiresLater() {
  if (pending) return;
  pending = true;
  requestAnimationFrame(() => {
    pending = false;
    drawWires();
  });
}

export function drawWires() {
  canvas.svg.replaceChildren();
  // every end is measured before anything is drawn: one layout for the whole board
  const b = canvas.board.getBoundingClientRect();
  const end = (id, selector, fromEnd) => {
    const it = byId(id);
    const node = nodeOf(id);
    return it && node ? dotEnd(it, node, selector, fromEnd, b) : null;
  };
  const ends = canvas.wires.map((w) => [w, end(w.from, '.ports-out .port', true), end(w.to, `.port.in[data-port="${CSS.escape(w.port)}"]`, false)]);
  for (const [w, a, b] of ends) {
    if (!a || !b) continue;
    const d = curve(a, b);
    const g = svgEl('g', { class: `wire kind-${outKind(byId(w.from))}`, 'data-from': w.from, 'data-to': w.to, 'data-port': w.port });
    const hit = svgEl('path', { d, class: 'wire-hit' });
    const title = svgEl('title', {});
    title.textContent = '点击删除连线';
    hit.appendChild(title);
    hit.addEventListener('click', () => removeWire(w));
    g.append(svgEl('path', { d, class: 'wire-line' }), hit);
    canvas.svg.appendChild(g);
  }
  canvas.board.appendChild(canvas.svg);
}

function removeWire(w) {
  canvas.wires = canvas.wires.filter((x) => x !== w);
  markWired(byId(w.to) || {});
  drawWires();
  toast('连线已删除', 'ok');
}

// Whether `from` is reached from `to` along the wires (a wire from→to would close a ring).
function reaches(start, goal) {
  const seen = new Set();
  const walk = (id) => {
    if (id === goal) return true;
    if (seen.has(id)) return false;
    seen.add(id);
    return canvas.wires.some((w) => w.from === id && walk(w.to));
  };
  return walk(start);
}

// Joins an output to an input; a wire of the wrong kind, a ring or a second wire into a single
// input is refused with its reason.
export function connect(fromId, toId, portKey) {
  const from = byId(fromId);
  const to = byId(toId);
  const port = inputPorts(to.ref).find((p) => p.key === portKey);
  if (!from || !to || !port) return false;
  const kind = outKind(from);
  const refuse = (message) => {
    toast(message, 'error', 7000);
    return false;
  };
  if (!accepts(port.kind, kind)) return refuse(`类型不匹配：“${title(from)}”输出${KIND_LABEL[kind]}，“${title(to)}”的输入“${port.label}”需要${KIND_LABEL[port.kind]}`);
  if (fromId === toId || reaches(toId, fromId)) return refuse(`不能连成环：“${title(to)}”已在“${title(from)}”的上游`);
  if (canvas.wires.some((w) => w.from === fromId && w.to === toId && w.port === portKey)) return refuse('这两个端口已经连着');
  if (!port.many && canvas.wires.some((w) => w.to === toId && w.port === portKey)) return refuse(`输入“${port.label}”已有连线，请先删除原连线`);
  canvas.wires.push({ from: fromId, to: toId, port: portKey });
  markWired(to);
  drawWires();
  return true;
}

function startWire(e, from) {
  e.preventDefault();
  e.stopPropagation();
  const dot = e.target;
  dot.setPointerCapture(e.pointerId);
  const a = portPoint(nodeOf(from.id), '.ports-out .port');
  const temp = svgEl('path', { class: 'wire-line wire-temp', d: '' });
  canvas.svg.appendChild(temp);
  const move = (ev) => {
    const b = canvas.board.getBoundingClientRect();
    temp.setAttribute('d', curve(a, { x: ev.clientX - b.left, y: ev.clientY - b.top }));
  };
  const up = (ev) => {
    dot.removeEventListener('pointermove', move);
    dot.removeEventListener('pointerup', up);
    temp.remove();
    const target = document.elementFromPoint(ev.clientX, ev.clientY)?.closest('.port.in');
    const node = target?.closest('.item');
    if (target && node) connect(from.id, node.dataset.id, target.dataset.port);
  };
  dot.addEventListener('pointermove', move);
  dot.addEventListener('pointerup', up);
}

export function upstreamOf(it) {
  return canvas.wires.filter((w) => w.to === it.id).map((w) => byId(w.from)).filter(Boolean);
}
