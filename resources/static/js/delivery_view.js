// The final delivery document rendered: Markdown through marked, cleaned by DOMPurify; the
// program's own media addresses become the media; file paths are shown relative to the project.
// The document fetches nothing by itself: a picture or medium of any other address is shown as
// that address (a link for a web address), and nothing in it may load a style or a frame.
import { withToken } from './api.js';
import { el } from './dom.js';
import { marked } from '../vendor/marked.esm.js';
import DOMPurify from '../vendor/purify.es.mjs';

const MEDIA = /\/api\/asset_file\?path=([^\s)<>"'*]+)/g;
const FILE_LINE = /^[-*] \*\*文件路径\*\*：.*(?:\r?\n)?/gm;
// a shot's preview line of the program's own clip: the clip itself stands under the shot's heading
const PREVIEW_LINE = /^[-*] \*\*预览地址\*\*：\s*(\/api\/asset_file\?path=\S+)\s*$/gm;
// what in the document could fetch by itself, besides a medium's own address
const FORBID_TAGS = ['style', 'link', 'meta', 'base', 'iframe', 'frame', 'object', 'embed', 'portal'];
const FORBID_ATTR = ['style', 'srcset', 'poster', 'background', 'ping', 'formaction', 'action', 'data'];
const LOADS = ['img', 'video', 'audio', 'source', 'track', 'input'];

const purify = DOMPurify(window);
// An element that would load another address: left without its address, which it keeps aside.
purify.addHook('afterSanitizeAttributes', (node) => {
  if (!node.hasAttribute || !node.hasAttribute('src')) return;
  const src = node.getAttribute('src');
  node.removeAttribute('src');
  if (ownFile(src)) node.setAttribute('data-own-src', src);
  else node.setAttribute('data-far-src', src);
});

// Whether an address is a file the program serves itself.
function ownFile(src) {
  try {
    const u = new URL(src, location.href);
    return u.origin === location.origin && u.pathname === '/api/asset_file' && !!u.searchParams.get('path');
  } catch {
    return false;
  }
}

// An address in place of what it would have loaded: a link the user may open when it is a web
// address, else its text.
function addressOf(src, label) {
  let web = false;
  try {
    const u = new URL(src, location.href);
    web = (u.protocol === 'http:' || u.protocol === 'https:') && /^https?:\/\//i.test(src.trim());
  } catch {
    web = false;
  }
  const shown = label && label !== src ? `${label}（${src}）` : src;
  return web ? el('a', { href: src.trim(), class: 'doc-far', title: src }, shown) : el('span', { class: 'doc-far' }, shown);
}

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
  const html = purify.sanitize(marked.parse(text, { async: false }), {
    USE_PROFILES: { html: true },
    FORBID_TAGS,
    FORBID_ATTR,
  });
  const root = el('div', { class: 'markdown', id: 'delivery-doc' });
  root.innerHTML = html;
  // media of the program's own files keep their place; any other address is shown as such
  for (const n of root.querySelectorAll('[data-own-src], [data-far-src]')) {
    const own = n.getAttribute('data-own-src');
    if (own !== null && ownFile(own) && LOADS.includes(n.localName)) {
      n.removeAttribute('data-own-src');
      n.setAttribute('src', withToken(own));
      continue;
    }
    const far = own ?? n.getAttribute('data-far-src');
    n.replaceWith(addressOf(far, n.getAttribute('alt') || ''));
  }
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
