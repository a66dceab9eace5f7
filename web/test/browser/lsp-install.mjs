#!/usr/bin/env node
// Installing a language server from Settings, in a real browser against
// the real program.
//
// Usage: lsp-install.mjs PROGRAM
//
// Serves the registry's pyright tarball (packed by scripts/setup.sh into
// the npm folder) from a loopback server that the program's download
// setting points at, slowly enough for the progress bar to show; installs
// python from Settings → "Language servers" and sees the bar, then "done"
// with "managed 1.1.413" and the install folder; a bash install whose
// served file does not match its pinned digest shows the installer's
// error. In both languages and at a phone's width. Any console error, page
// error or dialog fails the run. A screenshot of each step goes to
// QN_WEB_ARTIFACTS (or the temporary folder).
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { check, PageRun, sleep, text, walkThePage } from './harness.mjs';

const ADMIN_PASSWORD = 'web-lsp-install-admin-pw';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
const PYRIGHT = '/pyright/-/pyright-1.1.413.tgz';
const BASH = '/bash-language-server/-/bash-language-server-5.6.0.tgz';

function packsDir() {
  if (process.env.QN_NPM_DIR) return path.join(process.env.QN_NPM_DIR, 'packs');
  const cache = process.env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache');
  return path.join(cache, 'quillnest', 'npm', 'packs');
}

// The loopback registry: pyright in 64 KiB pieces 15 ms apart, and a
// bash tarball whose bytes are not the published ones.
async function startRegistry() {
  const pyright = fs.readFileSync(path.join(packsDir(), 'pyright-1.1.413.tgz'));
  const server = http.createServer(async (req, res) => {
    if (req.url === PYRIGHT) {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': pyright.length });
      for (let at = 0; at < pyright.length; at += 65536) {
        res.write(pyright.subarray(at, at + 65536));
        await sleep(15);
      }
      res.end();
    } else if (req.url === BASH) {
      const broken = Buffer.from('not the published tarball');
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': broken.length });
      res.end(broken);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

class InstallRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'lsp-install');
  }

  // Points the download setting at the loopback registry and restarts.
  async useRegistry(registry) {
    const settings = path.join(this.program.folder, 'quillnest.yaml');
    fs.appendFileSync(settings, `lsp_npm_registry: "http://127.0.0.1:${registry.address().port}"\n`);
    await this.program.stop();
    await this.program.start();
  }

  async signIn() {
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.waitForSelector('.guide[data-guide-found="true"]');
    await p.click('.guide [data-action="guide-close"]');
    await this.locale('en');
  }

  async installPython() {
    console.log('python installed from Settings, with its progress');
    const p = this.page;
    await p.goto(`${this.program.base}/settings`);
    await p.waitForSelector('.language-servers[data-loaded="true"]');
    const row = '.language-switches li[data-language="python"]';
    await p.waitForSelector(`${row} .install-state`);
    check((await p.textContent('.language-servers h2')) === text('en', 'lsp.title'), 'Settings has "Language servers"');
    await p.click(`${row} button.install`);
    await p.waitForSelector(`${row} progress.install-progress`);
    check(true, 'the progress bar shows while the package downloads');
    await this.shot('python-running');
    await p.waitForSelector(`${row}[data-install="done"]`, { timeout: 60000 });
    await p.waitForSelector(`${row} .install-state[data-source="managed"]`);
    const shown = await p.textContent(`${row} .install-state`);
    check(shown === text('en', 'lsp.install.managedVersion', { version: '1.1.413' }), `python reads "managed 1.1.413" (${shown})`);
    const where = await p.textContent(`${row} .install-path`);
    check(where.endsWith(path.join('lsp', 'pyright', '1.1.413')), `the install folder is shown (${where})`);
    const status = this.call('lsp.status', { Language: 'python' });
    const s = (status.Languages ?? [])[0] ?? {};
    check(s.Installed === true && s.Version === '1.1.413' && s.DownloadSource === 'managed',
      `the service reports the managed install (${JSON.stringify(s)})`);
  }

  async brokenAsset() {
    console.log('a broken download shows its error');
    const p = this.page;
    const row = '.language-switches li[data-language="bash"]';
    await p.click(`${row} button.install`);
    await p.waitForSelector(`${row}[data-install="failed"] .install-error`, { timeout: 60000 });
    const shown = await p.textContent(`${row} .install-error`);
    check(shown.includes('sha256 mismatch for http://127.0.0.1:'), `the installer's error is shown (${shown})`);
    for (const [l, size] of [['en', DESKTOP], ['zh-CN', PHONE], ['en', PHONE], ['zh-CN', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const title = await p.textContent('.language-servers h2');
      check(title === text(l, 'lsp.title'), `${l}: the section is titled in the language (${title})`);
      const python = await p.textContent('.language-switches li[data-language="python"] .install-state');
      check(python === text(l, 'lsp.install.managedVersion', { version: '1.1.413' }), `${l}: "managed 1.1.413" in the language (${python})`);
      const button = await p.textContent(`${row} button.install`);
      check(button === text(l, 'lsp.install.button'), `${l}: the button reads "${button}"`);
      await this.fits(`${l}: the language servers fit ${size.width} px`);
      await this.shot(`language-servers-${l}-${size.width}`);
    }
  }
}

const registry = await startRegistry();
process.exitCode = await walkThePage({
  name: 'lsp-install',
  adminPassword: ADMIN_PASSWORD,
  fakeProvider: null,
  makeRun: (program, fake, browser, shots, python) => new InstallRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.useRegistry(registry);
    await run.open();
    await run.signIn();
    await run.installPython();
    await run.brokenAsset();
  },
});
registry.close();
