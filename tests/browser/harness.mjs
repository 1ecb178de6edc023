// The page tests' stack: the built program in a folder of its own, the ComfyUI stand-in it talks
// to, and Debian's chromium driven by playwright-core. Every page run collects console errors.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const BUILD = process.env.ORVANE_BUILD || path.resolve(import.meta.dirname, '../../build');
export const SHOTS = process.env.ORVANE_SHOTS || path.join(BUILD, 'screenshots');
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

// A loopback port that was free a moment ago (0: any). Drawn below the kernel's range for
// outgoing connections, so that no connection of another test takes it before the stand-in
// started on it binds it.
function portFree(want) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(0));
    s.listen(want, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function freePort() {
  let outgoingLow = 32768;
  try {
    outgoingLow = Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]) || outgoingLow;
  } catch {}
  const low = Math.max(1024, outgoingLow - 12000);
  for (let tries = 0; outgoingLow - low >= 1000 && tries < 200; tries++) {
    const port = await portFree(low + Math.floor(Math.random() * (outgoingLow - low)));
    if (port) return port;
  }
  const port = await portFree(0);
  if (!port) throw new Error('no free port');
  return port;
}

async function waitFor(check, what, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function answers(url) {
  try {
    const r = await fetch(url);
    return r.status > 0;
  } catch {
    return false;
  }
}

// Starts the stand-in and the program. `settings` is merged into the program's settings.json;
// `script` is the stand-in's JSON script (model answers, node behaviour); `imageModule` gives the
// program its image module (reading and checking images, cutting the views of a sheet);
// `prepare(dir)` runs on the program's folder before the program starts (files left there by an
// earlier run).
export async function startStack({ settings = {}, script = null, firstRunDone = true, imageModule = false, prepare = null } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane_pages_'));
  // the program, and with `imageModule` its image module, which it loads from beside itself
  for (const f of imageModule ? ['orvane', 'liborvane_image_cv.so'] : ['orvane']) fs.copyFileSync(path.join(BUILD, f), path.join(dir, f));
  fs.chmodSync(path.join(dir, 'orvane'), 0o755);
  for (const d of ['static', 'workflows'])
    fs.cpSync(path.join(BUILD, d), path.join(dir, d), { recursive: true });
  fs.copyFileSync(path.join(BUILD, 'workflow_registry.json'), path.join(dir, 'workflow_registry.json'));
  if (prepare) await prepare(dir);

  const enginePort = await freePort();
  const engineRoot = path.join(dir, 'engine_root');
  fs.mkdirSync(engineRoot);
  const engineArgs = ['--port', String(enginePort), '--root', engineRoot];
  if (script) {
    fs.writeFileSync(path.join(dir, 'engine_script.json'), JSON.stringify(script));
    engineArgs.push('--script', path.join(dir, 'engine_script.json'));
  }
  const engine = spawn(path.join(BUILD, 'fake_engine'), engineArgs, { stdio: 'ignore' });
  await waitFor(() => answers(`http://127.0.0.1:${enginePort}/system_stats`), 'the stand-in');

  fs.writeFileSync(
    path.join(dir, 'settings.json'),
    JSON.stringify({
      comfyui_host: '127.0.0.1',
      comfyui_port: enginePort,
      comfyui_root: engineRoot,
      first_run_completed: firstRunDone,
      ...settings,
    }),
  );
  const urlFile = path.join(dir, 'browser.out');
  let program;
  let exited = null;
  // The program started and its start address read (again after a restart: a new address).
  const launch = async () => {
    const browserSh = path.join(dir, 'browser.sh');
    fs.writeFileSync(browserSh, `#!/bin/sh\necho "$1" > "${urlFile}.tmp" && mv "${urlFile}.tmp" "${urlFile}"\n`);
    fs.chmodSync(browserSh, 0o755);
    const log = fs.openSync(path.join(dir, 'console.out'), 'a');
    // a runtime folder of its own, so the single-instance lock of another run is not met
    fs.mkdirSync(path.join(dir, 'run'), { mode: 0o700, recursive: true });
    exited = null;
    program = spawn(path.join(dir, 'orvane'), [], {
      cwd: dir,
      env: { ...process.env, BROWSER: browserSh, DISPLAY: '', WAYLAND_DISPLAY: '', HOME: dir, XDG_RUNTIME_DIR: path.join(dir, 'run') },
      stdio: ['ignore', log, log],
    });
    program.on('exit', (code, signal) => (exited = code ?? signal));
    let startUrl;
    try {
      startUrl = await waitFor(() => {
        if (exited !== null) throw new Error(`the program ended (${exited}): ${fs.readFileSync(path.join(dir, 'console.out'), 'utf8')}`);
        return fs.existsSync(urlFile) && fs.readFileSync(urlFile, 'utf8').trim();
      }, 'the start address');
    } catch (e) {
      program.kill('SIGKILL');
      engine.kill('SIGKILL');
      throw e;
    }
    // the browser is handed a private page that forwards to the start address
    if (startUrl.startsWith('file://')) {
      const page = fs.readFileSync(decodeURIComponent(startUrl.slice(7)), 'utf8');
      startUrl = page.match(/url=(http:\/\/[^"]+)/)[1];
    }
    fs.rmSync(urlFile, { force: true });
    return startUrl;
  };
  const startUrl = await launch();
  let u = new URL(startUrl);
  const stack = {
    dir,
    engineRoot,
    enginePort,
    startUrl,
    origin: u.origin,
    token: u.searchParams.get('token'),
    url(p) {
      return `${u.origin}${p}${p.includes('?') ? '&' : '?'}token=${this.token}`;
    },
    async api(p, init = {}) {
      const r = await fetch(`${u.origin}${p}`, {
        ...init,
        headers: { 'X-Access-Token': this.token, 'Content-Type': 'application/json', ...(init.headers || {}) },
      });
      return { status: r.status, body: await r.json().catch(() => null) };
    },
    // Runs a stage to its end through the API and confirms it when it waits for confirmation.
    async runStage(pid, stage) {
      const r = await fetch(`${u.origin}/api/project/${pid}/run/${stage}`, { headers: { 'X-Access-Token': this.token } });
      const text = await r.text();
      if (!text.includes('"type": "result"')) throw new Error(`${stage}: ${text.slice(-600)}`);
      const st = await this.api(`/api/project/${pid}`);
      if (st.body.stage_status[stage] === 'awaiting_confirm') {
        const c = await this.api(`/api/project/${pid}/confirm/${stage}`, { method: 'POST', body: '{}' });
        if (c.status !== 200) throw new Error(`confirm ${stage}: ${JSON.stringify(c.body)}`);
      }
    },
    // A new one-episode project of the lighthouse letter, in step mode, with `stages` run and
    // confirmed in turn; its id.
    async stepProject(stages) {
      const c = await this.api('/api/project', { method: 'POST', body: JSON.stringify({ idea: '海边小镇的邮递员给灯塔守护人送一封迟到三十年的信', target_sec: 36, episodes: 1 }) });
      const pid = c.body.project_id;
      await this.api(`/api/project/${pid}/mode`, { method: 'POST', body: JSON.stringify({ mode: 'step' }) });
      for (const s of stages) await this.runStage(pid, s);
      return pid;
    },
    // Ends the program alone (the stand-in stays), as when it crashes or is closed.
    async killProgram() {
      program.kill('SIGKILL');
      await new Promise((r) => (exited !== null ? r() : program.once('exit', r)));
    },
    // Ends the program alone with `signal` (SIGINT: Ctrl+C in its terminal), as its user ends it.
    async endProgram(signal) {
      program.kill(signal);
      await new Promise((r) => (exited !== null ? r() : program.once('exit', r)));
    },
    // Ends the program alone (killed, or with `signal`) and starts it again: the stack's address
    // and token are the new start's from then on.
    async restartProgram(signal = null) {
      if (signal) await this.endProgram(signal);
      else await this.killProgram();
      this.startUrl = await launch();
      u = new URL(this.startUrl);
      this.origin = u.origin;
      this.token = u.searchParams.get('token');
    },
    async stop() {
      program.kill('SIGTERM');
      engine.kill('SIGTERM');
      await Promise.all([
        new Promise((r) => (exited !== null ? r() : program.once('exit', r))),
        new Promise((r) => (engine.exitCode !== null ? r() : engine.once('exit', r))),
      ]);
      if (!process.env.KEEP_STACK) fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  // The page asks for the start-up recovery when it first opens, which is at the program's
  // start; made here, so that a page a test opens after its own preparations finds it done.
  await waitFor(async () => {
    try {
      return (await stack.api('/api/recover_auto_pipeline', { method: 'POST', body: '{}' })).status === 200;
    } catch {
      return false;
    }
  }, 'the start-up recovery');
  return stack;
}

// A browser page at 1440×900 that records console errors and failed page scripts.
export async function openBrowser() {
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox'] });
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, acceptDownloads: true });
  const errors = [];
  const expected = [];
  context.on('page', (page) => watch(page, errors, expected));
  const page = await context.newPage();
  // A refusal the test provokes on purpose: `pathPart` of the address and the status.
  const expectRefusal = (pathPart, status) => expected.push({ pathPart, status });
  return { browser, context, page, errors, expectRefusal };
}

// Console errors and failed page scripts; a refused request counts unless the test expects it
// (the browser's own "Failed to load resource" line is then not counted either).
function watch(page, errors, expected) {
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) errors.push(`${page.url()}: ${m.text()}`);
  });
  page.on('pageerror', (e) => errors.push(`${page.url()}: ${e.message}`));
  page.on('response', (r) => {
    if (r.status() < 400) return;
    const u = new URL(r.url());
    if (!expected.some((x) => u.pathname.includes(x.pathPart) && x.status === r.status()))
      errors.push(`${u.pathname}: status ${r.status()}`);
  });
}

export async function screenshot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  const file = path.join(SHOTS, `${name}.png`);
  await page.screenshot({ path: file, fullPage: false });
  return file;
}
