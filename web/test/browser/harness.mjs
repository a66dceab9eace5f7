// What the browser test needs around the page: the program in a folder of
// its own on a free loopback port (started as the end-to-end test starts
// it), the loopback fake model provider, and headless chromium from the
// system driven by playwright-core (no browser is ever downloaded).
import { spawn, execFileSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// quillnest-desktop from a link of its own in `folder`, which it keeps
// across restarts (its settings, stores and the administrator's password).
export class Program {
  constructor(binary, folder, adminPassword, port) {
    this.folder = folder;
    this.port = port;
    this.exe = path.join(folder, 'quillnest-desktop');
    try {
      fs.linkSync(binary, this.exe);
    } catch {
      fs.copyFileSync(binary, this.exe);
      fs.chmodSync(this.exe, 0o755);
    }
    this.writeConfig();
    this.env = { ...process.env, HOME: folder, QUILLNEST_ADMIN_PASSWORD: adminPassword, QUILLNEST_KEEP_CONSOLE: '1' };
    this.proc = null;
    this.starts = 0;
  }

  get base() {
    return `http://127.0.0.1:${this.port}`;
  }

  writeConfig() {
    fs.writeFileSync(path.join(this.folder, 'quillnest.yaml'), `gateway_addr: "127.0.0.1:${this.port}"\n`);
  }

  // Starts the program and waits until its gateway answers. The first
  // start's port was free a moment ago; on a busy machine another program
  // may bind it first, and the program then cannot listen: that start is
  // made again on another port. A later start keeps the port the page
  // already knows.
  async start(limitMs = 30000) {
    for (let tries = 1; ; tries++) {
      try {
        return await this.startOnce(limitMs);
      } catch (e) {
        const taken =
          this.starts === tries && this.log().includes(`listen tcp 127.0.0.1:${this.port}: Address already in use`);
        if (!taken || tries === 5) throw e;
        console.log(`  the gateway's port ${this.port} was taken meanwhile; trying another`);
        await this.stop();
        this.port = await freePort();
        this.writeConfig();
      }
    }
  }

  async startOnce(limitMs) {
    this.starts += 1;
    const log = fs.openSync(path.join(this.folder, `program-${this.starts}.log`), 'w');
    this.proc = spawn(this.exe, ['--headless'], { cwd: this.folder, env: this.env, stdio: ['ignore', log, log] });
    fs.closeSync(log);
    let ended = null;
    this.proc.once('exit', (code, sig) => (ended = code ?? sig));
    const deadline = Date.now() + limitMs;
    // Only the program's own line says that its gateway listens: whatever
    // answers on the port before it may be another program's.
    const listening = `gateway listening on 127.0.0.1:${this.port}`;
    const taken = `listen tcp 127.0.0.1:${this.port}: Address already in use`;
    for (;;) {
      if (ended !== null) throw new Error(`the program ended with ${ended}:\n${this.tail()}`);
      if (this.log().includes(taken)) throw new Error(`the gateway cannot listen:\n${this.tail()}`);
      try {
        if (this.log().includes(listening)) {
          const r = await fetch(`${this.base}/healthz`);
          if (r.status === 200) return;
        }
      } catch {
        // not listening yet
      }
      if (Date.now() > deadline) throw new Error('the gateway did not answer in time');
      await sleep(100);
    }
  }

  async stop() {
    const p = this.proc;
    if (!p) return null;
    this.proc = null;
    if (p.exitCode !== null || p.signalCode !== null) return p.exitCode;
    const done = new Promise((r) => p.once('exit', (code) => r(code)));
    p.kill('SIGTERM');
    const timer = setTimeout(() => p.kill('SIGKILL'), 15000);
    const code = await done;
    clearTimeout(timer);
    return code;
  }

  // What the program wrote in its current start.
  log() {
    try {
      return fs.readFileSync(path.join(this.folder, `program-${this.starts}.log`), 'utf8');
    } catch {
      return '';
    }
  }

  tail(n = 60) {
    return this.log().split('\n').slice(-n).join('\n');
  }
}

// The loopback fake model provider: scripts queued one per expected
// request, the requests read back.
export class FakeProvider {
  static async start(python, script) {
    const f = new FakeProvider();
    f.proc = spawn(python, [script], { stdio: ['pipe', 'pipe', 'inherit'] });
    const lines = createInterface({ input: f.proc.stdout });
    const first = await new Promise((resolve, reject) => {
      lines.once('line', resolve);
      f.proc.once('exit', () => reject(new Error('the fake provider did not start')));
    });
    if (!first.startsWith('PORT ')) throw new Error(`the fake provider said ${first}`);
    f.url = `http://127.0.0.1:${Number(first.split(' ')[1])}`;
    return f;
  }
  async post(p, v) {
    const r = await fetch(this.url + p, { method: 'POST', body: JSON.stringify(v), headers: { 'Content-Type': 'application/json' } });
    await r.arrayBuffer();
  }
  script(v) {
    return this.post('/__script', v);
  }
  reset() {
    return this.post('/__reset', {});
  }
  async requests() {
    return (await fetch(this.url + '/__requests')).json();
  }
  stop() {
    if (this.proc.exitCode === null) {
      this.proc.stdin.end();
      setTimeout(() => this.proc.kill('SIGKILL'), 5000).unref();
    }
  }
}

// `extraArgs` adds to chromium's command line (a fake microphone, say).
export async function launchBrowser(executablePath, extraArgs = []) {
  return chromium.launch({
    executablePath,
    headless: true,
    // This machine's network is closed: without these the browser keeps
    // trying to reach outside hosts.
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...extraArgs,
    ],
  });
}

export function gitFolder(dir, files) {
  fs.mkdirSync(dir, { recursive: true });
  for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), text);
  const git = (...a) => execFileSync('git', ['-C', dir, '-c', 'user.name=web', '-c', 'user.email=web@localhost', ...a]);
  git('init', '-q');
  git('add', '.');
  git('commit', '-qm', 'first');
}

const HERE = path.dirname(fileURLToPath(import.meta.url));
const E2E_DIR = path.resolve(HERE, '..', '..', '..', 'cmd', 'quillnest-desktop', 'e2e');

// The page's texts as its catalogues hold them, so that a walk checks
// what the user reads in each language.
const CATALOGUES = Object.fromEntries(
  [['en', 'en.ts'], ['zh-CN', 'zh-CN.ts']].map(([locale, file]) => {
    const source = fs.readFileSync(path.join(HERE, '..', '..', 'src', 'i18n', file), 'utf8');
    // A text holding an apostrophe is written in double quotes.
    const entries = source.matchAll(/'([\w.]+)':\s*(?:'((?:[^'\\]|\\.)*)'|"((?:[^"\\]|\\.)*)")/g);
    return [locale, Object.fromEntries([...entries].map((m) => [m[1], m[2] ?? m[3]]))];
  }),
);
export function text(locale, key, args = {}) {
  let s = CATALOGUES[locale][key];
  if (s === undefined) throw new Error(`no text ${key} in ${locale}`);
  for (const [k, v] of Object.entries(args)) s = s.split(`{${k}}`).join(String(v));
  return s;
}

// An agent's name as the page shows it in `locale`: a delegated child's
// generated name ("Chart Whale") in that language, any other as it is.
export function agentName(locale, name) {
  const [verb, animal, ...rest] = name.split(' ');
  const cat = CATALOGUES[locale];
  const v = cat[`childName.verb.${verb}`];
  const a = cat[`childName.animal.${animal}`];
  if (rest.length || v === undefined || a === undefined) return name;
  return text(locale, 'childName.format', { verb: v, animal: a });
}

// The texts drawn below the minimum, measured in the page (run it through
// page.evaluate): each element's own text against the colour under it, the
// backgrounds of its ancestors laid over one another; `within` names the
// part of the page measured (the whole page when it is not given).
export function lowContrast({ minimum, within = 'body' }) {
  const parse = (c) => {
    const m = /rgba?\(([^)]+)\)/.exec(c);
    if (!m) return null;
    const [r, g, b, a = '1'] = m[1].split(/[ ,/]+/).filter(Boolean);
    return [Number(r), Number(g), Number(b), Number(a)];
  };
  const over = (top, under) => {
    const a = top[3];
    return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1);
  };
  const luminance = (c) => {
    const [r, g, b] = c.slice(0, 3).map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const backdrop = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const bg = parse(getComputedStyle(e).backgroundColor);
      if (bg && bg[3] > 0) {
        layers.push(bg);
        if (bg[3] >= 1) break;
      }
    }
    let c = [255, 255, 255, 1];
    for (let i = layers.length - 1; i >= 0; i--) c = over(layers[i], c);
    return c;
  };
  const bad = [];
  const seen = new Set();
  const root = document.querySelector(within);
  if (!root) return [`nothing matches ${within}`];
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const text = n.textContent.trim();
    const el = n.parentElement;
    if (!text || !el || seen.has(el)) continue;
    seen.add(el);
    // A disabled control is not required to be readable; hidden text and
    // what the terminal draws (its own colours, the user's program's) are
    // not the page's.
    if (el.closest(':disabled, [aria-disabled="true"], .xterm, [hidden], option, script, style')) continue;
    const style = getComputedStyle(el);
    if (style.visibility !== 'visible' || Number(style.opacity) === 0) continue;
    const box = el.getBoundingClientRect();
    if (box.width === 0 || box.height === 0) continue;
    const fg = parse(style.color);
    if (!fg) continue;
    const bg = backdrop(el);
    const shown = over(fg, bg);
    const [hi, lo] = [luminance(shown), luminance(bg)].sort((x, y) => y - x);
    const ratio = (hi + 0.05) / (lo + 0.05);
    if (ratio < minimum) {
      const where = `${el.tagName.toLowerCase()}${el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : ''}`;
      bad.push(`${where} "${text.slice(0, 30)}" ${ratio.toFixed(2)}:1`);
    }
  }
  return bad;
}

// Every check is said as it is made; the failed ones are kept for the end.
export const failures = [];
export function check(ok, what) {
  console.log(`  ${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) failures.push(what);
  return ok;
}

const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
const STEP_LIMIT = 30000;

// One walk of the page in a browser context of its own. Console errors,
// page errors and dialogs are kept as problems (each fails the run); the
// WebSockets the page opens are counted; screenshots are named after the
// walk.
export class PageRun {
  constructor(program, fake, browser, shots, python, name) {
    Object.assign(this, { program, fake, browser, shots, python, name });
    this.problems = [];
    this.sockets = 0;
  }

  // `context` adds to the browser context's options (a time zone, say).
  async open(context = {}) {
    this.context = await this.browser.newContext({ viewport: DESKTOP, ...context });
    this.page = await this.context.newPage();
    this.page.setDefaultTimeout(STEP_LIMIT);
    this.page.on('console', (m) => {
      if (m.type() === 'error') this.problems.push(`console error: ${m.text()}`);
    });
    this.page.on('pageerror', (e) => this.problems.push(`page error: ${e.message}`));
    this.page.on('websocket', () => this.sockets++);
    this.page.on('dialog', (d) => {
      this.problems.push(`dialog (${d.type()}): ${d.message()}`);
      void d.dismiss();
    });
  }

  // Calls through the end-to-end test's own client, as the signed-in
  // administrator (this.token), one after another on one session: each
  // [callId, payload, target].
  callMany(calls) {
    const script = [
      'import asyncio, json, sys',
      `sys.path.insert(0, ${JSON.stringify(E2E_DIR)})`,
      'import harness',
      'async def main():',
      '    port, token = int(sys.argv[1]), sys.argv[2]',
      '    c = await harness.Client.open(port, "")',
      '    await c.authenticate(token)',
      '    out = []',
      '    for call_id, payload, target in json.load(sys.stdin):',
      '        out.append(await c.call(call_id, payload, target=target or "", limit=60))',
      '    sys.stdout.write(json.dumps(out))',
      '    await c.close()',
      'asyncio.run(main())',
    ].join('\n');
    const out = execFileSync(this.python, ['-c', script, String(this.program.port), this.token], {
      encoding: 'utf8',
      input: JSON.stringify(calls.map(([id, payload, target]) => [id, payload, target ?? ''])),
      maxBuffer: 64 << 20,
    });
    return JSON.parse(out || '[]');
  }

  call(callId, payload, target) {
    return this.callMany([[callId, payload, target]])[0];
  }

  async shot(name) {
    await this.page.screenshot({ path: path.join(this.shots, `${this.name}-${name}.png`), fullPage: true });
  }

  async fits(what) {
    const r = await this.page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, inner: window.innerWidth }));
    check(r.scroll <= r.inner, `${what} (scrollWidth ${r.scroll}, ${r.inner} px wide)`);
  }

  // Runs `fn(locale, size, look)` in each language and theme, at desktop
  // and phone width, then goes back to English at desktop width.
  async inEachLook(fn) {
    const p = this.page;
    for (const [l, look, size] of [['en', 'light', DESKTOP], ['zh-CN', 'dark', PHONE], ['en', 'dark', PHONE], ['zh-CN', 'light', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      await p.emulateMedia({ colorScheme: look });
      await p.evaluate((x) => document.documentElement.setAttribute('data-theme', x), look);
      await fn(l, size, look);
    }
    await p.setViewportSize(DESKTOP);
    await this.locale('en');
  }

  async locale(l) {
    await this.page.selectOption('select[name="locale"]', l);
    await this.page.waitForFunction((x) => document.documentElement.lang === x, l);
    // The page marks the document's language just before it renders in it:
    // two frames later that render is on the screen.
    await this.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  }

  // Signs in through the page's form as the administrator and keeps the
  // session's token for calls made beside the page.
  async signInAsAdmin(password) {
    const p = this.page;
    await p.goto(this.program.base + '/');
    await p.waitForSelector('[data-view="signin"] form');
    await p.fill('input[name="username"]', 'admin');
    await p.fill('input[name="password"]', password);
    await p.click('button[type="submit"]');
    await p.waitForFunction(() => sessionStorage.getItem('qn.token'));
    this.token = await p.evaluate(() => sessionStorage.getItem('qn.token'));
  }

  // Signs in as the administrator, waits for the board, closes the first-run
  // guide and switches the page to English.
  async signInToBoard(password) {
    await this.signInAsAdmin(password);
    await this.page.waitForSelector('[data-view="board"][data-loaded="true"]');
    await this.page.click('.guide [data-action="guide-close"]').catch(() => undefined);
    await this.locale('en');
  }

  // The fake provider with one model, a git project `name` of `files`, and
  // a loaded coder agent titled "Gamma" in it; the agent's actor id.
  mountWithAgent({ name, files, provider, model }) {
    this.call('aimanager.provider_configure', {
      Name: provider,
      Kind: 'openai',
      Endpoint: this.fake.url + '/v1',
      AuthToken: 'sk-' + name,
      Models: [{ Name: model }],
    });
    const repo = path.join(this.program.folder, name);
    gitFolder(repo, files);
    const project = this.call('workspace.mount', { Path: repo, Name: name });
    const a = this.call('workspace.create_agent', { ProjectId: project.ActorId, DisplayName: 'Gamma', AgentKind: 'coder' });
    this.call('workspace.update_agent', { AgentId: a.Id, Title: 'Gamma' });
    this.call('workspace.load_agent', { AgentId: a.Id });
    return a.ActorId;
  }
}

// One run of a browser test against a fresh copy of the program (the
// command line names it): the program in a folder of its own under
// QN_WEB_ARTIFACTS (or the temporary folder), the loopback fake model
// provider when `fakeProvider` names its script, chromium, and `steps`
// taking the run `makeRun` makes through the page. A failure leaves a
// screenshot and shows the provider's request count and the program's last
// log lines; the folder is removed when everything passed. `browserArgs`
// adds to chromium's command line. Returns the exit status.
export async function walkThePage({ name, adminPassword, fakeProvider, makeRun, steps, browserArgs = [] }) {
  const binary = process.argv[2];
  if (!binary) {
    console.error(`usage: ${name}.mjs PROGRAM`);
    return 2;
  }
  const chromiumPath = process.env.QN_CHROMIUM || '/usr/bin/chromium';
  const python = process.env.QN_PYTHON3 || (fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3');
  const artifacts = process.env.QN_WEB_ARTIFACTS || os.tmpdir();
  const shots = path.join(artifacts, 'screenshots');
  fs.mkdirSync(shots, { recursive: true });
  const folder = fs.mkdtempSync(path.join(artifacts, `${name}-`));
  const fake = fakeProvider ? await FakeProvider.start(python, fakeProvider) : null;
  const program = new Program(path.resolve(binary), folder, adminPassword, await freePort());
  let browser = null;
  let run = null;
  try {
    await program.start();
    browser = await launchBrowser(chromiumPath, browserArgs);
    run = makeRun(program, fake, browser, shots, python);
    await steps(run);
  } catch (e) {
    failures.push(`${e.name}: ${e.message}`);
    console.log(e.stack);
    await run?.shot('failure').catch(() => undefined);
    if (fake) console.log('provider requests:', (await fake.requests().catch(() => [])).length);
  } finally {
    failures.push(...(run?.problems ?? []));
    await browser?.close().catch(() => undefined);
    await program.stop();
    fake?.stop();
  }
  console.log(`screenshots in ${shots}`);
  if (failures.length) {
    console.log('FAILED:\n  ' + failures.join('\n  '));
    if (program.starts) console.log('--- program log (last lines) ---\n' + program.tail());
    return 1;
  }
  // A language server the program stopped may still be finishing its
  // index files on a busy machine: the removal tries again for a moment.
  fs.rmSync(folder, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  return 0;
}
