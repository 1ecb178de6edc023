// Small DOM helpers. Text from the server or the model only ever goes in as textContent.
import { userText } from './labels.js';

// el('div', {class: 'x', onclick: fn, dataset: {id: 1}}, 'text', child, [more])
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') node.className = v;
    else if (k === 'dataset') Object.assign(node.dataset, v);
    else if (k === 'style' && typeof v === 'object') Object.assign(node.style, v);
    else if (k.startsWith('on') && typeof v === 'function') node.addEventListener(k.slice(2), v);
    else if (k === 'value') node.value = v;
    else if (k === 'checked') node.checked = !!v;
    else if (v === true) node.setAttribute(k, '');
    else node.setAttribute(k, String(v));
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const c of children) {
    if (c === undefined || c === null || c === false) continue;
    if (Array.isArray(c)) append(node, c);
    else if (c instanceof Node) node.appendChild(c);
    else node.appendChild(document.createTextNode(String(c)));
  }
}

export function $(sel, root = document) {
  return root.querySelector(sel);
}

export function $$(sel, root = document) {
  return Array.from(root.querySelectorAll(sel));
}

export function clear(node) {
  while (node.firstChild) node.removeChild(node.firstChild);
  return node;
}

export function setChildren(node, ...children) {
  clear(node);
  append(node, children);
  return node;
}

// A passing note at the bottom right: kind 'ok', 'error' or 'info'.
export function toast(message, kind = 'info', ms = 4000) {
  let box = document.getElementById('toasts');
  if (!box) {
    box = el('div', { id: 'toasts', class: 'toasts', role: 'status', 'aria-live': 'polite' });
    document.body.appendChild(box);
  }
  const t = el('div', { class: `toast toast-${kind}` }, typeof message === 'string' ? userText(message) : message);
  box.appendChild(t);
  setTimeout(() => t.remove(), ms);
  return t;
}

// Runs an async action with the button disabled; shows the error's message as a toast.
export async function busy(button, action) {
  if (button) button.disabled = true;
  try {
    return await action();
  } catch (e) {
    if (e && e.name !== 'AbortError') toast(e.message || String(e), 'error', 7000);
    return undefined;
  } finally {
    if (button) button.disabled = false;
  }
}

// A modal dialog; resolves with the value of the button pressed (null when closed).
// A button with `check` stays open while check() answers a message (text, or {message, field}):
// the message is shown next to the field, else above the buttons, and what was typed stays.
// opts.className adds a class to the dialog box (e.g. 'dialog-large').
export function dialog(title, body, buttons = [{ label: '确定', value: true, primary: true }], opts = {}) {
  return new Promise((resolve) => {
    const close = (v) => {
      overlay.remove();
      resolve(v);
    };
    const errorEl = el('div', { class: 'dialog-error bad hidden', role: 'alert' });
    const press = async (b) => {
      if (b.check) {
        clearFieldErrors(overlay);
        errorEl.classList.add('hidden');
        let problem;
        try {
          problem = await b.check();
        } catch (e) {
          problem = e.message || String(e);
        }
        if (problem) {
          const p = typeof problem === 'string' ? { message: problem } : problem;
          if (p.field) showFieldError(p.field, p.message);
          else {
            errorEl.textContent = userText(p.message);
            errorEl.classList.remove('hidden');
          }
          return;
        }
      }
      close(b.value);
    };
    const box = el(
      'div',
      { class: `dialog ${opts.className || ''}`.trim(), role: 'dialog', 'aria-modal': 'true', 'aria-label': title },
      el('h3', {}, title),
      el('div', { class: 'dialog-body' }, body),
      errorEl,
      el(
        'div',
        { class: 'dialog-buttons' },
        buttons.map((b) =>
          el('button', { class: b.primary ? 'primary' : b.danger ? 'danger' : '', onclick: (e) => busy(e.currentTarget, () => press(b)) }, b.label),
        ),
      ),
    );
    // a click beside a dialog with fields must not throw away what was typed
    const hasFields = () => !!box.querySelector('input, textarea, select');
    const overlay = el('div', { class: 'overlay', onclick: (e) => e.target === overlay && !hasFields() && close(null) }, box);
    document.body.appendChild(overlay);
    const first = overlay.querySelector('button.primary') || overlay.querySelector('button');
    if (first) first.focus();
  });
}

// A message under one field of a form; cleared when the field is typed in.
export function showFieldError(input, message) {
  const host = input.closest('.field') || input.parentNode;
  let msg = host.querySelector(':scope > .field-error');
  if (!msg) {
    msg = el('div', { class: 'field-error bad', role: 'alert' });
    host.appendChild(msg);
  }
  msg.textContent = userText(message);
  input.classList.add('invalid');
  input.setAttribute('aria-invalid', 'true');
  input.addEventListener('input', () => clearFieldError(input), { once: true });
  input.focus();
}

export function clearFieldError(input) {
  const host = input.closest('.field') || input.parentNode;
  const msg = host && host.querySelector(':scope > .field-error');
  if (msg) msg.remove();
  input.classList.remove('invalid');
  input.removeAttribute('aria-invalid');
}

function clearFieldErrors(root) {
  for (const i of root.querySelectorAll('.invalid')) clearFieldError(i);
}

export function confirmDialog(title, text, okLabel = '确定', danger = false) {
  return dialog(title, el('p', {}, text), [
    { label: '取消', value: false },
    { label: okLabel, value: true, primary: !danger, danger },
  ]);
}

// Asks for a line of text; resolves with it, or null when cancelled.
// check(text), when given, answers a message to keep the dialog open with it at the field.
export async function promptDialog(title, label, initial = '', multiline = false, check = null) {
  const input = multiline
    ? el('textarea', { rows: 6, class: 'wide' })
    : el('input', { type: 'text', class: 'wide' });
  input.value = initial;
  const atField = async () => {
    const message = await check(input.value);
    return message ? { field: input, message } : null;
  };
  const ok = await dialog(title, el('label', { class: 'field' }, el('span', {}, label), input), [
    { label: '取消', value: false },
    { label: '确定', value: true, primary: true, check: check ? atField : undefined },
  ]);
  return ok ? input.value : null;
}

export function formatTime(value) {
  if (!value) return '';
  const d = typeof value === 'number' ? new Date(value * (value < 1e12 ? 1000 : 1)) : new Date(value);
  if (Number.isNaN(d.getTime())) return String(value);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}
