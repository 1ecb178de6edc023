// The final delivery document rendered: Markdown through marked, cleaned by DOMPurify; the
// program's own media addresses become the media; file paths are shown relative to the project.
import { withToken } from './api.js';
import { el } from './dom.js';
import { marked } from '../vendor/marked.esm.js';
import DOMPurify from '../vendor/purify.es.mjs';

const MEDIA = /\/api\/asset_file\?path=([^\s)<>"'*]+)/g;
const FILE_LINE = /^[-*] \*\*文件路径\*\*：.*(?:\r?\n)?/gm;
// a shot's preview line of the program's own clip: the clip itself stands under the shot's heading
const PREVIEW_LINE = /^[-*] \*\*预览地址\*\*：\s*(\/api\/asset_file\?path=\S+)\s*$/gm;
const ABS_PATH = /(^|[\s(（：:"'`])((?:\/[^\s/()（）<>"'`*，。；]+){2,})/g;

// A path as the user knows it: from the project's own folder on, else only the file name.
export function projectPath(p, pid) {
  const i = pid ? p.indexOf(`/${pid}/`) : -1;
  if (i >= 0) return p.slice(i + pid.length + 2);
  return p.slice(p.lastIndexOf('/') + 1);
}

// Renders the document; returns the element and the media it shows.
export function deliveryView(markdown, pid) {
  const media = [];
  // the media are shown in place: their file paths are the program's, not the reader's
  let text = String(markdown || '').replace(FILE_LINE, '').replace(PREVIEW_LINE, '\n$1\n').replace(MEDIA, (_, path) => {
    media.push(decodeURIComponent(path));
    return `@@MEDIA${media.length - 1}@@`;
  });
  text = text.replace(ABS_PATH, (_, lead, p) => (p.startsWith('/api/') ? lead + p : lead + projectPath(p, pid)));
  const html = DOMPurify.sanitize(marked.parse(text, { async: false }));
  const root = el('div', { class: 'markdown', id: 'delivery-doc' });
  root.innerHTML = html;
  // the placeholders become the media they name
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const hits = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) if (n.nodeValue.includes('@@MEDIA')) hits.push(n);
  for (const n of hits) {
    const parts = n.nodeValue.split(/@@MEDIA(\d+)@@/);
    const frag = document.createDocumentFragment();
    parts.forEach((part, i) => {
      if (i % 2 === 0) {
        if (part) frag.appendChild(document.createTextNode(part));
        return;
      }
      const path = media[Number(part)];
      const src = withToken(`/api/asset_file?path=${encodeURIComponent(path)}`);
      const name = projectPath(path, pid);
      frag.appendChild(
        /\.(mp4|webm|mov)$/i.test(path)
          ? el('video', { src, controls: true, preload: 'metadata', title: name, class: 'doc-media' })
          : el('img', { src, alt: name, title: name, loading: 'lazy', class: 'doc-media' }),
      );
    });
    n.replaceWith(frag);
  }
  for (const a of root.querySelectorAll('a[href]')) {
    a.target = '_blank';
    a.rel = 'noopener';
  }
  return root;
}
