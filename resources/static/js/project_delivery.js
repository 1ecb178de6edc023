// The delivery stage's film: the joined film in a player with its download, its figures, and
// the shots changed since it was joined.
import { TOKEN, api, withToken } from './api.js';
import { busy, el, setChildren } from './dom.js';
import { upstreamText } from './labels.js';
import { deliveryView } from './delivery_view.js';

// The joined film of the project in a player with its download, once it is on disk; the
// document's shot count and length are those of the film it plays.
export function finalFilm(view, doc, markdown) {
  const url = `${view.base()}/download_concat_video`;
  const box = el('div', { class: 'final-film', id: 'final-film' }, el('span', { class: 'muted' }, '正在查找完整视频…'));
  fetch(url, { method: 'HEAD', headers: { 'X-Access-Token': TOKEN } })
    .catch(() => null)
    .then(async (r) => {
      if (r && r.ok) {
        const { download } = await import('./exports.js');
        const status = await api(`${view.base()}/videos_status`).catch(() => null);
        const film = status && status.film;
        let figures = null;
        if (film) {
          const secs = film.duration_sec != null ? `${film.duration_sec}秒` : '未知';
          figures = el('p', { id: 'film-figures' }, `完整视频：${film.video_count} 个镜头 | 总时长：${secs} | 合成时间：${film.made_at || ''}`);
          const earlier = (film.shots || []).filter((x) => x.earlier).map((x) => x.owner_display || x.owner_ref);
          if (earlier.length) figures.appendChild(el('span', { class: 'muted' }, `（${earlier.join('、')} 使用之前的片段）`));
          const changed = (film.changed || []).map((c) => `${c.owner_display || c.owner_ref}：${c.upstream_changed ? upstreamText(c.upstream_changed) : '片段已重新生成'}`);
          if (changed.length) figures = [figures, el('p', { class: 'warn upstream-changed', id: 'film-changed' }, `合成后有镜头已修改，重新合成后才包含新内容——${changed.join('；')}`)];
          if (doc && typeof markdown === 'string' && film.duration_sec != null) {
            const fixed = markdown.replace(/^> 总镜头数：\d+ \| 总时长：[^|\n]*?秒/m, `> 总镜头数：${film.video_count} | 总时长：${film.duration_sec}秒`);
            if (fixed !== markdown) setChildren(doc, deliveryView(fixed, view.pid));
          }
        }
        setChildren(
          box,
          figures,
          el('video', { src: withToken(url), controls: true, preload: 'metadata', id: 'final-player' }),
          el('div', { class: 'row' }, el('button', { class: 'primary', id: 'download-film', onclick: () => download(url, `${(view.project.meta && view.project.meta.title) || view.pid}.mp4`) }, '下载完整视频')),
        );
      } else {
        setChildren(box, el('span', { class: 'muted' }, '完整视频尚未合成。'), el('button', { class: 'small', onclick: (e) => busy(e.target, () => view.dialogs.openExports()) }, '去合成'));
      }
    });
  return box;
}
