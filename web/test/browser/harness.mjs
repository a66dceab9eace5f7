// What the browser test needs around the page: the program in a folder of
// its own on a free loopback port (started as the end-to-end test starts
// it), the loopback fake model provider, and headless chromium from the
// system driven by playwright-core (no browser is ever downloaded).
import { spawn, execFileSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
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

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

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
    fs.writeFileSync(path.join(folder, 'quillnest.yaml'), `gateway_addr: "127.0.0.1:${port}"\n`);
    this.env = { ...process.env, HOME: folder, QUILLNEST_ADMIN_PASSWORD: adminPassword, QUILLNEST_KEEP_CONSOLE: '1' };
    this.proc = null;
    this.starts = 0;
  }

  get base() {
    return `http://127.0.0.1:${this.port}`;
  }

  async start(limitMs = 30000) {
    this.starts += 1;
    const log = fs.openSync(path.join(this.folder, `program-${this.starts}.log`), 'w');
    this.proc = spawn(this.exe, ['--headless'], { cwd: this.folder, env: this.env, stdio: ['ignore', log, log] });
    fs.closeSync(log);
    let ended = null;
    this.proc.once('exit', (code, sig) => (ended = code ?? sig));
    const deadline = Date.now() + limitMs;
    for (;;) {
      if (ended !== null) throw new Error(`the program ended with ${ended}:\n${this.tail()}`);
      try {
        const r = await fetch(`${this.base}/healthz`);
        if (r.status === 200) return;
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

  tail(n = 60) {
    try {
      const text = fs.readFileSync(path.join(this.folder, `program-${this.starts}.log`), 'utf8');
      return text.split('\n').slice(-n).join('\n');
    } catch {
      return '';
    }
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

export async function launchBrowser(executablePath) {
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
