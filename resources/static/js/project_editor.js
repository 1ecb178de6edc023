// The stage editor: a stage's output as text or JSON in most of the window, with the place
// where a JSON text first goes wrong.
import { api } from './api.js';
import { dialog, el, toast } from './dom.js';
import { stageLabel } from './labels.js';
import { withLaterWorkYes } from './later_work.js';
import { shownContent } from './project_output.js';

const enc = encodeURIComponent;

// Where a JSON text first goes wrong: {at, what}, or null when it is valid JSON.
function jsonFault(t) {
  let i = 0;
  const fail = (what) => {
    throw { at: i, what };
  };
  const ws = () => {
    while (i < t.length && ' \t\n\r'.includes(t[i])) i++;
  };
  const lit = (w) => {
    if (t.startsWith(w, i)) i += w.length;
    else fail('无法识别的内容');
  };
  const str = () => {
    i++;
    while (i < t.length && t[i] !== '"') {
      if (t[i] === '\\') {
        i++;
        if (t[i] === 'u') {
          if (!/^[0-9a-fA-F]{4}$/.test(t.slice(i + 1, i + 5))) fail('无效的 \\u 转义');
          i += 4;
        } else if (!'"\\/bfnrt'.includes(t[i] || '')) fail('无效的转义字符');
      } else if (t.charCodeAt(i) < 0x20) fail('文本中有未转义的换行或控制字符');
      i++;
    }
    if (i >= t.length) fail('文本缺少结尾的引号');
    i++;
  };
  const num = () => {
    const m = /^-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?/.exec(t.slice(i));
    if (!m) fail('无法识别的内容');
    i += m[0].length;
  };
  const value = () => {
    ws();
    if (i >= t.length) fail('内容不完整');
    const c = t[i];
    if (c === '{') {
      i++;
      ws();
      if (t[i] === '}') return void i++;
      for (;;) {
        ws();
        if (t[i] !== '"') fail('这里应是带引号的键名');
        str();
        ws();
        if (t[i] !== ':') fail('键名后应是冒号');
        i++;
        value();
        ws();
        if (t[i] === ',') i++;
        else if (t[i] === '}') return void i++;
        else fail(i >= t.length ? '内容不完整，缺少 }' : '这里应是逗号或 }');
      }
    }
    if (c === '[') {
      i++;
      ws();
      if (t[i] === ']') return void i++;
      for (;;) {
        value();
        ws();
        if (t[i] === ',') i++;
        else if (t[i] === ']') return void i++;
        else fail(i >= t.length ? '内容不完整，缺少 ]' : '这里应是逗号或 ]');
      }
    }
    if (c === '"') return str();
    if (c === 't') return lit('true');
    if (c === 'f') return lit('false');
    if (c === 'n') return lit('null');
    return num();
  };
  try {
    value();
    ws();
    if (i < t.length) fail('内容结束后还有多余的字符');
    return null;
  } catch (e) {
    if (e && typeof e.at === 'number') return e;
    throw e;
  }
}

// The fault of a JSON text in Chinese with its offset; null when the text parses.
export function jsonProblem(text) {
  const f = jsonFault(text);
  if (!f) return null;
  const at = Math.min(f.at, text.length);
  const before = text.slice(0, at).split('\n');
  return { at, message: `JSON 格式错误：第 ${before.length} 行第 ${before[before.length - 1].length + 1} 列，${f.what}` };
}

// The stage editor: most of the window, the output as text or JSON. Saving commits the text
// as the stage's confirmed output; until it is accepted the editor stays open with the text.
export async function editStage(view) {
  const d = view.data;
  const shown = shownContent(d).value;
  const isText = typeof shown === 'string';
  const input = el('textarea', { class: 'wide editor', id: 'stage-editor', spellcheck: 'false', 'aria-label': isText ? '内容' : '内容（JSON）' });
  input.value = isText ? shown : JSON.stringify(shown, null, 2);
  const save = async () => {
    let data = input.value;
    if (!isText) {
      const bad = jsonProblem(input.value);
      if (bad) {
        input.focus();
        input.setSelectionRange(bad.at, Math.min(bad.at + 1, input.value.length));
        return { field: input, message: bad.message };
      }
      data = JSON.parse(input.value);
    }
    const r = await withLaterWorkYes((yes) => api(`${view.base()}/edit/${enc(view.stage)}`, { body: { data, ...yes } }));
    return r ? null : { field: input, message: '未保存：后续工作保持不变' };
  };
  const ok = await dialog(
    `编辑${stageLabel(view.stage)}`,
    el(
      'div',
      { class: 'editor-body' },
      el('p', { class: 'warn', id: 'edit-note' }, '保存后，修改的内容将作为此阶段的确认结果，此阶段即被确认。'),
      el('label', { class: 'field editor-field' }, el('span', {}, isText ? '内容' : '内容（JSON）'), input),
    ),
    [
      { label: '取消', value: false },
      { label: '保存并确认', value: true, primary: true, check: save },
    ],
    { className: 'dialog-large' },
  );
  if (!ok) return;
  toast(`已保存修改，${stageLabel(view.stage)}已确认`, 'ok');
  await view.refreshChain();
  await view.refreshAssets();
  await view.showStage(view.stage);
}
