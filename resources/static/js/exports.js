// The project's exports: production document, project zip, clip overview, joined final video
// (streamed, then downloaded), clips zip; and the import of a prompt-outline document.
import { TOKEN, api, desktopApi, stream, withToken } from './api.js';
import { busy, dialog, el, setChildren, toast } from './dom.js';
import { askLaterWork, laterFields } from './later_work.js';

const enc = encodeURIComponent;

// Downloads through the desktop window when it is there (it saves into the Downloads folder
// and shows the file), else through a plain link.
export function download(path, name) {
  const d = desktopApi();
  if (d && d.download_file) {
    Promise.resolve(d.download_file(path, name || 'download')).then(
      (started) => toast(started === false ? '下载未能开始' : '正在下载到“下载”文件夹…', started === false ? 'error' : 'info'),
      () => toast('下载未能开始', 'error'),
    );
    return;
  }
  const a = el('a', { href: withToken(path), download: name || '' });
  document.body.appendChild(a);
  a.click();
  a.remove();
}

const IMPORT_NEXT = '提示词大纲已导入，立项、大纲、剧本阶段已确认。关闭此窗口后到“提示词总纲”阶段点击“开始生成”：将直接由导入的文档生成提示词总纲，确认后再生成人物形象与场景图。';

// What the two import modes do to the project.
const MODE_NOTES = {
  append: '追加：作为下一集导入。上一集的提示词总纲及其后各阶段（分镜、视频等）会被清除，已生成的人物形象与场景图保留，新文档中的新人物、新场景需另行生成。',
  replace: '替换：作为本集的新版本导入，不算续集。立项、大纲、剧本按新文档重新确认；由它生成新的提示词总纲后，其后各阶段（含人物形象与场景图）按新总纲重新生成。',
};

// The two forms an outline document may take, each with a sample to download.
function outlineForms() {
  const sample = (file, label) =>
    el('button', { class: 'small', 'data-sample': file, onclick: () => download(`/static/samples/${file}`, file) }, label);
  return el(
    'div',
    { class: 'outline-forms muted', id: 'outline-forms' },
    el('p', {}, '上传 TXT 或 DOCX 文档，内容为以下两种格式之一；导入后将由文档生成提示词总纲：'),
    el(
      'ol',
      {},
      el('li', {}, 'JSON：一个对象，含 characters（角色）、scenes（场景）、storyboard.shots（分镜）与 video_prompts.shots（视频提示词）。 ', sample('outline_sample_json.txt', '下载 JSON 示例')),
      el('li', {}, '═══ 分块标签格式：以“═════ 角色 ═════”等分隔行开始各块（项目设定、角色、场景、分镜），块内每行“字段：值”。 ', sample('outline_sample_tags.txt', '下载分块示例')),
    ),
  );
}

// The outline import: file, mode with what it does, upload and its reply. `onImported` is
// called after an accepted import.
function importSection(base, onImported) {
  const importMsg = el('div', { id: 'import-msg' });
  const fileInput = el('input', { type: 'file', accept: '.txt,.docx', id: 'outline-file' });
  const mode = el('select', { id: 'outline-mode' }, el('option', { value: 'append' }, '追加'), el('option', { value: 'replace' }, '替换'));
  const modeNote = el('p', { class: 'muted', id: 'outline-mode-note' }, MODE_NOTES.append);
  mode.addEventListener('change', () => (modeNote.textContent = MODE_NOTES[mode.value]));
  const upload = async () => {
    const f = fileInput.files[0];
    if (!f) {
      toast('请选择 TXT 或 DOCX 文件', 'error');
      return;
    }
    const send = (fields) => {
      const form = new FormData();
      form.append('file', f);
      form.append('mode', mode.value);
      for (const [k, v] of Object.entries(fields)) form.append(k, v);
      return api(`${base}/upload_prompt_doc`, { body: form, allowFailure: true });
    };
    let r = await send({});
    // an append that would clear later work asks first; 取消 leaves the project as it is
    for (let i = 0; i < 3 && r.reset_later_required; i++) {
      const answer = await askLaterWork(r.later_work);
      if (!answer) {
        setChildren(importMsg, el('p', { class: 'muted', id: 'import-cancelled' }, '已取消导入，项目保持不变。'));
        return;
      }
      r = await send(laterFields(answer, r.later_work));
    }
    setChildren(
      importMsg,
      el('pre', { class: `import-reply ${r.ok ? 'ok' : 'bad'}` }, r.message || r.error || (r.ok ? '导入成功' : '导入失败')),
      r.ok ? el('p', { id: 'import-next' }, IMPORT_NEXT) : el('p', { class: 'muted' }, '请对照上面的两种格式检查文档，或先下载示例修改后再上传。'),
    );
    if (r.ok && onImported) onImported(r);
  };
  return [
    outlineForms(),
    el('div', { class: 'row' }, fileInput, mode, el('button', { id: 'upload-outline', onclick: (e) => busy(e.target, upload) }, '上传')),
    modeNote,
    importMsg,
  ];
}

export async function openImport(pid, hooks = {}) {
  const base = `/api/project/${enc(pid)}`;
  let imported = false;
  const body = el('div', { class: 'exports', id: 'import-dialog' }, importSection(base, () => (imported = true)));
  await dialog('导入提示词大纲', body, [{ label: '关闭', value: true }]);
  if (imported && hooks.onImported) hooks.onImported();
}

export async function openExports(pid, hooks = {}) {
  const base = `/api/project/${enc(pid)}`;
  const status = el('div', { id: 'videos-status' }, el('span', { class: 'muted' }, '正在读取视频状态…'));
  const log = el('div', { class: 'log hidden', id: 'concat-log' });
  const downloadJoined = el('button', { id: 'download-joined', class: 'hidden', onclick: () => download(`${base}/download_concat_video`) }, '下载完整视频');
  let imported = false;

  const zipButton = el('button', { id: 'download-clips', disabled: true, onclick: () => download(`${base}/export_all_videos_zip`) }, '下载全部片段（zip）');
  const refreshStatus = async () => {
    const r = await api(`${base}/videos_status`);
    const confirmed = r.confirmed_count ?? 0;
    setChildren(
      status,
      el('p', {}, `视频片段：共 ${r.total ?? 0} 个，已确认 ${confirmed} 个，未确认 ${(r.unconfirmed || []).length} 个，失败 ${(r.failed || []).length} 个`),
      confirmed ? null : el('p', { class: 'muted', id: 'no-clips' }, '还没有已确认的视频片段，确认后才能拼接或打包下载。'),
    );
    zipButton.disabled = !confirmed;
    joinButton.disabled = !confirmed;
    // a film joined earlier is still on disk
    if (confirmed) {
      const head = await fetch(`${base}/download_concat_video`, { method: 'HEAD', headers: { 'X-Access-Token': TOKEN } }).catch(() => null);
      if (head && head.ok) downloadJoined.classList.remove('hidden');
    }
  };

  const join = async (answer = '') => {
    log.classList.remove('hidden');
    log.textContent = '';
    let ok = false;
    let missing = null;
    await stream(`${base}/export_concat_video${answer ? `?missing=${enc(answer)}` : ''}`, {
      onEvent: (ev) => {
        if (ev.type === 'status') log.appendChild(document.createTextNode(`${ev.message}\n`));
        else if (ev.type === 'missing') {
          missing = ev;
          log.appendChild(document.createTextNode(`${ev.message}\n`));
        } else if (ev.type === 'error') {
          if (!missing) {
            log.appendChild(document.createTextNode(`${ev.message}\n`));
            toast(ev.message, 'error', 8000);
          }
        } else if (ev.type === 'result') ok = !!(ev.data && ev.data.ok);
        log.scrollTop = log.scrollHeight;
      },
    });
    if (missing) {
      // The film would lack shots: the user says how to go on.
      const buttons = [];
      if (missing.can_confirm) buttons.push({ label: '确认新片段并拼接', value: 'confirm', primary: true });
      if (missing.can_use_earlier) buttons.push({ label: '使用之前的片段拼接', value: 'earlier', primary: !missing.can_confirm });
      buttons.push({ label: '取消', value: null });
      const body = el(
        'div',
        { id: 'missing-shots' },
        el('p', {}, `完整视频共 ${missing.total} 个镜头，以下镜头没有已确认的视频片段：`),
        el('ul', {}, (missing.shots || []).map((s) => el('li', {}, `${s.owner_display || s.owner_ref}：${s.made ? '新片段已生成，尚未确认' : s.has_earlier ? '新片段未完成，有之前的片段' : '没有可用的片段'}`))),
        buttons.length > 1 ? null : el('p', { class: 'muted' }, '请先生成并确认这些镜头的视频片段，再拼接。'),
        (missing.shots || []).some((s) => !s.state)
          ? el('p', { class: 'muted', id: 'missing-restore' }, '片段记录已删除的镜头：在「视频片段」阶段点击“补回片段记录”（或“同步资产”），再生成并确认。')
          : null,
      );
      const choice = await dialog('完整视频缺少镜头', body, buttons);
      await refreshStatus();
      if (choice) return join(choice);
      return;
    }
    downloadJoined.classList.toggle('hidden', !ok);
    if (ok) {
      toast('完整视频已拼接', 'ok');
      await refreshStatus();
      if (hooks.onJoined) hooks.onJoined();
    }
  };

  const joinButton = el('button', { id: 'join-videos', class: 'primary', disabled: true, onclick: (e) => busy(e.target, () => join()) }, '拼接完整视频');
  const body = el(
    'div',
    { class: 'exports' },
    el('h4', {}, '文档'),
    el(
      'div',
      { class: 'row' },
      el('button', { onclick: () => download(`${base}/export?format=md`) }, '生产文档（Markdown）'),
      el('button', { onclick: () => download(`${base}/export?format=txt`) }, '生产文档（TXT）'),
      el('button', { onclick: () => download(`${base}/export_zip`) }, '项目压缩包'),
    ),
    el('h4', {}, '视频'),
    status,
    el(
      'div',
      { class: 'row' },
      joinButton,
      downloadJoined,
      zipButton,
    ),
    log,
    el('h4', {}, '导入提示词大纲'),
    importSection(base, () => (imported = true)),
  );
  busy(null, refreshStatus);
  await dialog('导出与导入', body, [{ label: '关闭', value: true }]);
  if (imported && hooks.onImported) hooks.onImported();
}
