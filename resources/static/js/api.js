// The pages' link to the program: the access token from the start address on every request,
// JSON calls with the server's Chinese messages as errors, and event streams read from fetch.

const params = new URLSearchParams(location.search);
export const TOKEN = params.get('token') || '';

// An address of the program with the token in its query (pages, media, downloads).
export function withToken(path) {
  if (!TOKEN) return path;
  const sep = path.includes('?') ? '&' : '?';
  return `${path}${sep}token=${encodeURIComponent(TOKEN)}`;
}

// What an old page says once its program is gone (ended, or started again at a new address).
export const PROGRAM_GONE = '程序已退出或已重新启动，请从新地址打开（见 orvane_start_address.txt）';
const PROBE_INTERVAL_MS = 2000;
const PROBE_TRIES = 15;

// The program's reachability as the page sees it. A page that wants to hear of it sets
// `connection.watch(onLost, onBack)`; a request that cannot reach the program reports it lost,
// and a probe then asks the program's version until it answers again.
export const connection = {
  down: false,
  onLost: null,
  onBack: null,
  probing: null,
  watch(onLost, onBack) {
    this.onLost = onLost;
    this.onBack = onBack;
  },
  lost() {
    if (!this.onLost || this.gone) return;
    if (!this.down) {
      this.down = true;
      this.onLost();
    }
    if (!this.probing) this.probing = this.probe();
  },
  // The probe gives up on a program that is gone for good: one that refuses this page's token
  // (a new start has a new one) or that has not answered for PROBE_TRIES tries.
  gone: false,
  async probe() {
    for (let tries = 0; ; tries++) {
      await new Promise((r) => setTimeout(r, PROBE_INTERVAL_MS));
      let status = 0;
      try {
        status = (await fetch('/api/app_version', { headers: { 'X-Access-Token': TOKEN } })).status;
      } catch {
        // still gone
      }
      if (status >= 200 && status < 300) break;
      if (status === 403 || tries + 1 >= PROBE_TRIES) {
        this.probing = null;
        this.giveUp();
        return;
      }
    }
    this.probing = null;
    this.down = false;
    if (this.onBack) this.onBack();
  },
  giveUp() {
    this.gone = true;
    const banner = document.getElementById('offline-banner');
    if (banner) {
      banner.textContent = PROGRAM_GONE;
      banner.classList.remove('hidden');
    }
  },
  // Resolves once the program answers (at once when it is not known to be down).
  async ready() {
    while (this.down) await new Promise((r) => setTimeout(r, 250));
  },
};

export class ApiError extends Error {
  constructor(message, status, body) {
    super(message);
    this.status = status;
    this.body = body;
  }
}

// The message a reply carries, in the forms the routes use.
export function replyMessage(body, fallback) {
  if (body && typeof body === 'object') {
    for (const k of ['error', 'message', 'msg']) {
      if (typeof body[k] === 'string' && body[k]) return body[k];
    }
  }
  return fallback;
}

function headers(extra, json) {
  const h = { 'X-Access-Token': TOKEN, ...(extra || {}) };
  if (json) h['Content-Type'] = 'application/json';
  return h;
}

// Calls a JSON route. Resolves with the reply body; rejects with ApiError when the status is not
// 2xx or the body says `ok: false` (unless `allowFailure`).
export async function api(path, { method, body, allowFailure = false, signal } = {}) {
  const init = { method: method || (body === undefined ? 'GET' : 'POST'), signal };
  const isForm = typeof FormData !== 'undefined' && body instanceof FormData;
  init.headers = headers({}, body !== undefined && !isForm);
  if (body !== undefined) init.body = isForm ? body : JSON.stringify(body);
  let resp;
  try {
    resp = await fetch(path, init);
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    connection.lost();
    throw new ApiError('无法连接到本地服务，请确认软件仍在运行', 0, null);
  }
  let data = null;
  const text = await resp.text();
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = null;
  }
  if (!resp.ok) {
    if (allowFailure && data) return data;
    throw new ApiError(replyMessage(data, `请求失败（${resp.status}）`), resp.status, data);
  }
  if (data && data.ok === false && !allowFailure) {
    throw new ApiError(replyMessage(data, '操作失败'), resp.status, data);
  }
  return data;
}

// Reads a server-sent event stream (GET or POST). Calls onEvent(record) for each `data:` record
// that parses as JSON (onText(text) for one that does not). Resolves when the stream ends.
export async function stream(path, { method, body, onEvent, onText, signal } = {}) {
  const init = { method: method || (body === undefined ? 'GET' : 'POST'), signal };
  init.headers = headers({ Accept: 'text/event-stream' }, body !== undefined);
  if (body !== undefined) init.body = JSON.stringify(body);
  let resp;
  try {
    resp = await fetch(path, init);
  } catch (e) {
    if (e.name !== 'AbortError') connection.lost();
    throw e;
  }
  if (!resp.ok || !resp.body) {
    let data = null;
    try {
      data = await resp.json();
    } catch {
      data = null;
    }
    throw new ApiError(replyMessage(data, `请求失败（${resp.status}）`), resp.status, data);
  }
  const reader = resp.body.getReader();
  const decoder = new TextDecoder();
  let buffer = '';
  let lines = [];
  const dispatch = () => {
    if (!lines.length) return;
    const text = lines.join('\n');
    lines = [];
    let record;
    try {
      record = JSON.parse(text);
    } catch {
      if (onText) onText(text);
      return;
    }
    if (onEvent) onEvent(record);
  };
  for (;;) {
    let chunk;
    try {
      chunk = await reader.read();
    } catch (e) {
      if (e.name !== 'AbortError') connection.lost();
      throw e;
    }
    const { value, done } = chunk;
    if (done) break;
    buffer += decoder.decode(value, { stream: true });
    let nl;
    while ((nl = buffer.indexOf('\n')) >= 0) {
      let line = buffer.slice(0, nl);
      buffer = buffer.slice(nl + 1);
      if (line.endsWith('\r')) line = line.slice(0, -1);
      if (line === '') dispatch();
      else if (line.startsWith('data:')) lines.push(line.slice(5).replace(/^ /, ''));
    }
  }
  dispatch();
}

// A stream that reconnects after a drop until stop() is called; onOpen runs before each
// connection (the page re-reads its state there, so nothing is missed). A stream that ends by
// itself may mean the program is gone: the connection is checked before the next try, and
// while the program is known to be down nothing is tried.
export function liveStream(path, { onEvent, onOpen, onError, retryMs = 2000 } = {}) {
  let stopped = false;
  let controller = null;
  const run = async () => {
    while (!stopped) {
      await connection.ready();
      if (stopped) return;
      controller = new AbortController();
      try {
        if (onOpen) await onOpen();
        await stream(path, { onEvent, signal: controller.signal });
        if (!stopped) await checkProgram();
      } catch (e) {
        if (stopped || e.name === 'AbortError') return;
        if (onError) onError(e);
      }
      if (!stopped) await new Promise((r) => setTimeout(r, retryMs));
    }
  };
  run();
  return {
    stop() {
      stopped = true;
      if (controller) controller.abort();
    },
  };
}

// Asks the program for its version; reports the connection lost when it does not answer.
async function checkProgram() {
  try {
    await fetch('/api/app_version', { headers: { 'X-Access-Token': TOKEN } });
  } catch {
    connection.lost();
  }
}

// The desktop window's bridge when the page runs inside it; null in a plain browser.
export function desktopApi() {
  return typeof window !== 'undefined' && window.desktopApi ? window.desktopApi : null;
}

// A text of an answer's value for telling whether it changed: the stream and the routes write
// the same records with their keys in different orders, so the keys are taken in sorted order.
export function signature(value) {
  const sorted = (v) => Object.fromEntries(Object.keys(v).sort().map((k) => [k, v[k]]));
  return JSON.stringify(value, (key, v) => (v && typeof v === 'object' && !Array.isArray(v) ? sorted(v) : v));
}
