#!/usr/bin/env node
// The Desktop view in a real browser against the real program on a virtual
// display.
//
// Usage: desktop.mjs PROGRAM
//
// Starts Xvfb at 1920 x 1080 with openbox and a session bus, a GTK window
// with one line of large text, and a loopback server holding the
// recognition models (the npm copies scripts/setup.sh installs, under the
// paths the program downloads). PROGRAM runs on that display with the
// server as its model address. The view must show a 960 x 540 screen, the
// x11 backend and the six gated calls with their scopes, list the GTK
// window, set up OCR from the server (three files fetched, the embedded
// engine then reported), and read the window's text in a region dragged
// over the image, drawing the lines on it. An agent with the computer-use
// bundle then runs a turn on the fake provider whose model asks for a
// half-size screenshot: the next request carries "[computeruse.screenshot
// 960x540 jpeg]" with the JPEG attached. In both languages and at a
// phone's width; any console error, page error or dialog fails the run.
// Screenshots go to QN_WEB_ARTIFACTS (or the temporary folder).
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { check, failures, gitFolder, PageRun, sleep, text, walkThePage } from './harness.mjs';

const ADMIN_PASSWORD = 'web-desktop-admin-pw';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
const WINDOW_TITLE = 'Desktop text window';
const WINDOW_TEXT = 'Hello Quillnest';
const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '..', '..', '..');
const MODEL_SERVER = path.join(ROOT, 'pkg/actor/computeruse/internal/capture/ocr/testdata/model_server.py');
const FAKE_PROVIDER = path.join(ROOT, 'pkg', 'llmclient', 'testing', 'fake_provider.py');
const SHOT_NOTE = '[computeruse.screenshot 960x540 jpeg]';
const PYTHON = process.env.QN_PYTHON3 || '/usr/bin/python3';

// Children started here, stopped at the end, the X server last.
const children = [];
function start(argv, env, extraFds = 0, stdout = 'ignore', stderr = 'inherit') {
  const stdio = ['ignore', stdout, stderr];
  for (let i = 0; i < extraFds; i++) stdio.push('pipe');
  const p = spawn(argv[0], argv.slice(1), { env: { ...process.env, ...env }, stdio });
  p.once('error', (e) => failures.push(`${argv[0]}: ${e.message} (scripts/setup.sh installs it)`));
  children.unshift(p);
  return p;
}
function firstLine(stream, what) {
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: stream });
    const timer = setTimeout(() => reject(new Error(`${what} did not start`)), 15000);
    lines.once('line', (l) => {
      clearTimeout(timer);
      resolve(l.trim());
    });
  });
}
function stopChildren() {
  for (const p of children) if (p.exitCode === null && p.signalCode === null) p.kill('SIGTERM');
}

// The npm folder scripts/setup.sh fills, as the build finds it.
function npmModels() {
  const npm = process.env.QN_NPM_DIR || path.join(process.env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache'), 'quillnest', 'npm');
  const assets = path.join(npm, 'node_modules', '@gutenye', 'ocr-models', 'assets');
  const files = {
    'det.onnx': 'ch_PP-OCRv4_det_infer.onnx',
    'rec.onnx': 'ch_PP-OCRv4_rec_infer.onnx',
    'dict.txt': 'ppocr_keys_v1.txt',
  };
  for (const f of Object.values(files)) {
    if (!fs.existsSync(path.join(assets, f))) throw new Error(`the recognition models are not installed (${assets}); run scripts/setup.sh`);
  }
  return { assets, files };
}

async function startDesktop(work) {
  const xvfb = start(['Xvfb', '-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], {}, 2);
  const display = `:${await firstLine(xvfb.stdio[3], 'Xvfb')}`;
  const bus = start(['dbus-daemon', '--session', '--nofork', '--print-address=3'], { DISPLAY: display }, 2, 'ignore', 'ignore');
  const address = await firstLine(bus.stdio[3], 'dbus-daemon');
  const env = { DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: address, NO_AT_BRIDGE: '1' };
  const ready = path.join(work, 'openbox-ready');
  start(['openbox', '--sm-disable', '--startup', `touch ${ready}`], env);
  for (let i = 0; !fs.existsSync(ready); i++) {
    if (i > 150) throw new Error('openbox did not start');
    await sleep(100);
  }
  start([PYTHON, path.join(HERE, 'testdata', 'text_window.py'), WINDOW_TITLE, WINDOW_TEXT], env);

  // The model server: the npm copies under the remote paths.
  const { assets, files } = npmModels();
  const served = path.join(work, 'models', 'paddle_weights');
  fs.mkdirSync(served, { recursive: true });
  for (const [local, npmName] of Object.entries(files)) fs.symlinkSync(path.join(assets, npmName), path.join(served, local));
  const log = path.join(work, 'model-requests.log');
  fs.writeFileSync(log, '');
  const server = start([PYTHON, MODEL_SERVER, path.join(work, 'models'), log], {}, 0, 'pipe');
  const port = Number((await firstLine(server.stdout, 'the model server')).split(' ')[1]);
  return { env: { ...env, QUILLNEST_OCR_MODEL_URL: `http://127.0.0.1:${port}/` }, log };
}

class DesktopRun extends PageRun {
  constructor(program, fake, browser, shots, python, modelLog) {
    super(program, fake, browser, shots, python, 'desktop');
    this.modelLog = modelLog;
  }

  async signIn() {
    console.log('sign-in and the view');
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.waitForSelector('[data-view="board"]');
    const close = await p.$('.guide [data-action="guide-close"]');
    if (close) await close.click();
    await this.locale('en');
    await p.click('a[href="/desktop"]');
    await p.waitForSelector('[data-view="desktop"] .desktop[data-loaded="true"]');
    check(true, 'the top bar opens the Desktop view');
  }

  async screen() {
    console.log('the live screen, the lists and the capabilities');
    const p = this.page;
    await p.waitForSelector('.desktop-screen[data-width="960"][data-height="540"] img');
    const natural = await p.$eval('.desktop-screen img', (e) => new Promise((r) => (e.complete ? r([e.naturalWidth, e.naturalHeight]) : (e.onload = () => r([e.naturalWidth, e.naturalHeight])))));
    check(natural[0] === 960 && natural[1] === 540, `the screen is shown at 960 x 540 (${natural.join(' x ')})`);
    const first = await p.getAttribute('.desktop-screen img', 'src');
    await p.waitForFunction((s) => document.querySelector('.desktop-screen img')?.getAttribute('src') !== s, first, { timeout: 5000 });
    check(true, 'the screen is refreshed');
    const backend = await p.getAttribute('.desktop-caps', 'data-backend');
    check(backend === 'x11', `the capabilities name the x11 backend (${backend})`);
    const caps = await p.textContent('.desktop-caps');
    check(caps.includes('x11'), 'the report reads x11');
    const calls = await p.$$eval('.desktop-calls tbody tr', (rs) => rs.map((r) => [...r.querySelectorAll('td')].map((d) => d.textContent)));
    check(calls.length === 6, `six gated calls are listed (${calls.length})`);
    check(calls.every((c) => c[0].startsWith('computeruse.') && c[1] !== ''), `each with its scope (${JSON.stringify(calls)})`);
    const displays = await p.$$eval('.desktop-displays tr', (rs) => rs.map((r) => r.textContent));
    check(displays.some((d) => d.includes('1920 × 1080')), `the display is listed (${displays})`);
    await p.waitForFunction(async (title) => {
      const row = document.querySelector(`.desktop-windows [data-window="${title}"]`);
      if (row) return true;
      document.querySelector('[data-action="refresh-lists"]')?.click();
      await new Promise((r) => setTimeout(r, 300));
      return false;
    }, WINDOW_TITLE, { polling: 500 });
    check(true, 'the GTK window is listed');
  }

  async setUpOcr() {
    console.log('OCR set up from the loopback model server');
    const p = this.page;
    const before = await p.getAttribute('.desktop-ocr', 'data-engine');
    check(before === 'tesseract', `before the set-up tesseract reads text (${before})`);
    await p.click('[data-action="setup-ocr"]');
    await p.waitForSelector('[data-setup-status]', { timeout: 120000 });
    const status = await p.getAttribute('[data-setup-status]', 'data-setup-status');
    check(status === 'downloaded', `the set-up downloaded the models (${status})`);
    const asked = fs.readFileSync(this.modelLog, 'utf8').split('\n').filter(Boolean).sort();
    check(JSON.stringify(asked) === JSON.stringify(['/paddle_weights/det.onnx', '/paddle_weights/dict.txt', '/paddle_weights/rec.onnx']), `the three files were fetched (${asked})`);
    await p.waitForSelector('.desktop-ocr[data-engine="paddle"]');
    check(true, 'the embedded engine is reported after the set-up');
  }

  async readText() {
    console.log('"Read text" over a dragged region');
    const p = this.page;
    const win = this.call('computeruse.list_windows', { TitlePattern: WINDOW_TITLE });
    const b = win.Items[0].Bounds;
    const img = await p.$('.desktop-screen img');
    await img.scrollIntoViewIfNeeded();
    const box = await img.boundingBox();
    const sx = box.width / 1920;
    const sy = box.height / 1080;
    await p.mouse.move(box.x + (b.X - 5) * sx, box.y + (b.Y - 5) * sy);
    await p.mouse.down();
    await p.mouse.move(box.x + (b.X + b.Width / 2) * sx, box.y + (b.Y + b.Height / 2) * sy, { steps: 4 });
    await p.mouse.move(box.x + (b.X + b.Width + 5) * sx, box.y + (b.Y + b.Height + 5) * sy, { steps: 4 });
    await p.mouse.up();
    await p.waitForSelector('.desktop-region');
    const region = (await p.getAttribute('.desktop-region', 'data-region')).split(',').map(Number);
    check(Math.abs(region[0] - (b.X - 5)) <= 4 && Math.abs(region[2] - (b.Width + 10)) <= 6, `the region covers the window (${region}, window ${JSON.stringify(b)})`);
    await p.click('[data-action="read-text"]');
    await p.waitForSelector('.desktop-lines', { timeout: 60000 });
    const lines = await p.$$eval('.desktop-lines li', (ls) => ls.map((l) => l.textContent));
    check(lines.some((l) => /hello\s*quillnest/i.test(l)), `the window's text is read (${JSON.stringify(lines)})`);
    const drawn = await p.$$eval('.desktop-line', (ls) => ls.map((l) => l.getAttribute('data-line')));
    check(drawn.length === lines.length && drawn.length > 0, `the lines are drawn on the image (${drawn.length})`);
    const inside = await p.$$eval('.desktop-line', (ls) => ls.every((l) => {
      const s = l.style;
      return parseFloat(s.left) >= 0 && parseFloat(s.top) >= 0 && parseFloat(s.left) + parseFloat(s.width) <= 100.5;
    }));
    check(inside, 'the drawn lines lie on the image');
    for (const [l, size] of [['zh-CN', PHONE], ['en', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const title = await p.$eval('.desktop h2', (e) => e.textContent?.trim());
      check(title === text(l, 'desktop.title'), `${l}: the view is titled in the language (${title})`);
      const setup = await p.textContent('[data-action="setup-ocr"]');
      check(setup === text(l, 'desktop.setupOcr'), `${l}: the set-up button reads ${setup}`);
      await this.fits(`${l}: the view fits ${size.width} px`);
      await this.shot(`${l}-${size.width}`);
    }
  }

  async screenshotTurn() {
    console.log('an agent turn that takes a screenshot');
    this.call('aimanager.provider_configure', {
      Name: 'fake',
      Kind: 'openai',
      Endpoint: this.fake.url + '/v1',
      AuthToken: 'sk-model',
      Models: [{ Name: 'fake-chat-1' }],
    });
    const kind = this.call('workspace.get_agent_kind_config', { Kind: 'coder' });
    if (!(kind.AutoAllowTools ?? []).includes('computeruse.screenshot')) {
      kind.AutoAllowTools = [...(kind.AutoAllowTools ?? []), 'computeruse.screenshot'];
      this.call('workspace.save_agent_kind_config', kind);
    }
    const repo = path.join(this.program.folder, 'desktop-project');
    gitFolder(repo, { 'README.md': '# Desktop\n' });
    const project = this.call('workspace.mount', { Path: repo, Name: 'desktop' }).ActorId;
    const a = this.call('workspace.create_agent', { ProjectId: project, DisplayName: 'Looker', AgentKind: 'coder' });
    this.call('workspace.load_agent', { AgentId: a.Id });
    const agent = a.ActorId ?? a.Id;
    this.call('component_mount', { CardId: 'builtin:bundle:computeruse-tools', Enabled: true }, agent);
    await this.fake.reset();
    // The chat's title is asked for beside the turn; only the turn's
    // request offers the tool.
    await this.fake.script({ match: 'as a chat title', keep: true, chat: { text: 'Screen' } });
    await this.fake.script({
      match: ['look at the screen', '"computeruse-screenshot"'],
      chat: { text: 'Looking', tool_calls: [{ id: 'call_shot', name: 'computeruse-screenshot', arguments: { Scale: 0.5 } }] },
    });
    await this.fake.script({ match: 'call_shot', chat: { text: 'I see the window' } });
    this.call('chat_submit', { Text: 'look at the screen' }, agent);
    // A screenshot reads outside the project: the kind's automatic approval
    // does not cover it, and the user is asked first.
    let asked = false;
    for (let i = 0; i < 100 && !asked; i++) {
      try {
        this.call('turn_answer', { RequestId: 'call_shot', AnswersJson: '{"allowed":true}' }, agent);
        asked = true;
      } catch {
        await sleep(100);
      }
    }
    check(asked, 'the screenshot is put to the user first, and allowed');
    let after = null;
    for (let i = 0; i < 300 && !after; i++) {
      const asked = (await this.fake.requests()).filter((r) => (r.body ?? '').includes('call_shot'));
      after = asked.find((r) => r.body.includes(SHOT_NOTE)) ?? null;
      if (!after) await sleep(100);
    }
    if (!after) {
      // What the model was offered and sent, to tell a missing tool from a missing note.
      for (const r of await this.fake.requests()) {
        const tools = [...(r.body ?? '').matchAll(/"name":"(computeruse[^"]*)"/g)].map((m) => m[1]);
        console.log(`  request ${r.path}: tools ${tools.join(' ') || 'none'}, ${(r.body ?? '').length} bytes`);
      }
    }
    check(after !== null, `the model receives ${SHOT_NOTE}`);
    check(after !== null && after.body.includes('data:image/jpeg;base64,/9j/'), 'with the JPEG attached');
  }
}

const artifacts = process.env.QN_WEB_ARTIFACTS || os.tmpdir();
fs.mkdirSync(artifacts, { recursive: true });
const work = fs.mkdtempSync(path.join(artifacts, 'desktop-display-'));
let desktop = null;
try {
  desktop = await startDesktop(work);
} catch (e) {
  failures.push(`the virtual display: ${e.message}`);
}
if (desktop) {
  // The program is started by the walk with this process's environment.
  Object.assign(process.env, desktop.env);
  process.exitCode = await walkThePage({
    name: 'desktop',
    adminPassword: ADMIN_PASSWORD,
    fakeProvider: FAKE_PROVIDER,
    makeRun: (program, fake, browser, shots, python) => new DesktopRun(program, fake, browser, shots, python, desktop.log),
    steps: async (run) => {
      await run.open();
      await run.signIn();
      await run.screen();
      await run.setUpOcr();
      await run.readText();
      await run.screenshotTurn();
    },
  });
} else {
  console.log('FAILED:\n  ' + failures.join('\n  '));
  process.exitCode = 1;
}
stopChildren();
if (process.exitCode === 0) fs.rmSync(work, { recursive: true, force: true });
