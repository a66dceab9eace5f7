#!/usr/bin/env node
// App packages in the Apps view, in a real browser against the real
// program.
//
// Usage: apps-packages.mjs PROGRAM
//
// The administrator exports a project's script app ("Export…"): the page
// shows the package hash and the signing key's fingerprint and downloads
// the archive. "Install package…" with that download shows what the app
// asks for before anything is sent, installs it, and the tile runs
// "signed by" the export's fingerprint. The same archive with one byte of
// its module changed is refused for its signature, with the registry's
// text. In both languages and at a
// phone's width; any console error, page error or dialog fails the run.
// Screenshots go to QN_WEB_ARTIFACTS (or the temporary folder).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { check, PageRun, text, walkThePage } from './harness.mjs';

const ADMIN_PASSWORD = 'web-apps-packages-admin-pw';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
const HERE = path.dirname(fileURLToPath(import.meta.url));
const FIXTURE = path.join(HERE, 'testdata', 'package-app');
const TILE = '.launcher-app-grid .app-tile[data-app="web-notes"]';
const INSTALL = 'input[data-action="install-package"]';
const INSTALL_UI = '[data-ui="launcher.install"]';

class PackagesRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'apps-packages');
  }

  async openApps() {
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.waitForSelector('[data-view="board"]');
    const close = await p.$('.guide [data-action="guide-close"]');
    if (close) await close.click();
    await this.locale('en');
    await p.click('a[href="/apps"]');
    await p.waitForSelector('[data-view="apps"] .launcher[data-loaded="true"]');
  }

  // The fixture app as a project of its own, in a git repository.
  mountFixture() {
    const repo = path.join(this.program.folder, 'notes-project');
    fs.cpSync(FIXTURE, repo, { recursive: true });
    const git = (...a) => execFileSync('git', ['-C', repo, '-c', 'user.name=web', '-c', 'user.email=web@localhost', ...a]);
    git('init', '-q');
    git('add', '.');
    git('commit', '-qm', 'first');
    this.projectId = this.call('workspace.mount', { Path: repo, Name: 'notes' }).ActorId;
  }

  async exportApp() {
    console.log('a project app exports as a signed download');
    const p = this.page;
    await this.openApps();
    this.mountFixture();
    await p.click('[data-action="export-open"]');
    await p.waitForSelector(`select[name="export-project"] option[value="${this.projectId}"]`, { state: 'attached' });
    await p.selectOption('select[name="export-project"]', this.projectId);
    await p.click('[data-action="export-run"]');
    await p.waitForSelector('[data-exported] [data-field="hash"]');
    this.hash = (await p.textContent('[data-exported] [data-field="hash"]')).trim();
    this.fingerprint = (await p.textContent('[data-exported] [data-field="fingerprint"]')).trim();
    check(/^[0-9a-f]{64}$/.test(this.hash), `the package hash is shown (${this.hash})`);
    check(/^[0-9a-f]{64}$/.test(this.fingerprint), `the key's fingerprint is shown (${this.fingerprint})`);
    const [download] = await Promise.all([p.waitForEvent('download'), p.click('[data-action="export-download"]')]);
    check(download.suggestedFilename() === 'web-notes.zip', `the download is named (${download.suggestedFilename()})`);
    this.zip = path.join(this.program.folder, 'web-notes.zip');
    await download.saveAs(this.zip);
    await this.shot('exported');
  }

  async install() {
    console.log('the download installs, previewed first, signed by the export key');
    const p = this.page;
    await p.setInputFiles(INSTALL, this.zip);
    await p.waitForSelector('.package-preview[data-preview="web-notes"]');
    const perms = await p.textContent('.package-preview [data-field="permissions"]');
    check(perms.includes('zarvo.invoke'), `the preview lists the capabilities (${perms.trim()})`);
    check((await p.$(TILE)) === null, 'nothing is installed before the confirmation');
    await this.shot('preview');
    await p.click('[data-action="install-confirm"]');
    await p.waitForSelector(`${TILE} [data-state="running"]`);
    const signer = await p.getAttribute(`${TILE} [data-field="signed-by"]`, 'title');
    check(signer === this.fingerprint, `the tile is signed by the export's key (${signer})`);
    const status = this.call('appmanager.get', { Id: 'web-notes' });
    check(status?.Status?.PackageHash === this.hash, `the installed package has the export's hash (${status?.Status?.PackageHash})`);
    for (const [l, size] of [['zh-CN', PHONE], ['en', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const label = await p.textContent(`${INSTALL_UI} label`);
      check(label.includes(text(l, 'apps.install')), `${l}: the button is named in the language (${label.trim()})`);
      const signed = await p.textContent(`${TILE} [data-field="signed-by"]`);
      check(signed.includes(this.fingerprint.slice(0, 12)), `${l}: the tile says who signed it (${signed.trim()})`);
      await this.fits(`${l}: the view fits ${size.width} px`);
      await this.shot(`installed-${l}-${size.width}`);
    }
  }

  // The same archive with one byte of its module changed (rewritten by
  // Python's zipfile, signature files kept): it still opens and shows its
  // manifest, and the registry refuses it for its signature.
  async tampered() {
    console.log('the archive with one byte changed is refused');
    const p = this.page;
    const changed = path.join(this.program.folder, 'web-notes-changed.zip');
    execFileSync(this.python, [
      '-c',
      [
        'import sys, zipfile',
        'src, dst = sys.argv[1], sys.argv[2]',
        'with zipfile.ZipFile(src) as a, zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as b:',
        '    for info in a.infolist():',
        '        data = a.read(info)',
        '        if info.filename == "main.zarvo": data = data.replace(b"pong", b"pOng", 1)',
        '        b.writestr(info.filename, data)',
      ].join('\n'),
      this.zip,
      changed,
    ]);
    await p.setInputFiles(INSTALL, changed);
    await p.waitForSelector('.package-preview[data-preview="web-notes"]');
    await p.click('[data-action="install-confirm"]');
    const notice = `${INSTALL_UI} .notice`;
    await p.waitForSelector(notice);
    const said = await p.textContent(notice);
    check(said.includes('PACKAGE.sig verification failed'), `the refusal shows the registry's text (${said.trim()})`);
    const status = this.call('appmanager.get', { Id: 'web-notes' });
    check(status?.Status?.PackageHash === this.hash, 'the installed package is unchanged');
    await this.shot('refused');
  }
}

process.exitCode = await walkThePage({
  name: 'apps-packages',
  adminPassword: ADMIN_PASSWORD,
  makeRun: (program, fake, browser, shots, python) => new PackagesRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.exportApp();
    await run.install();
    await run.tampered();
  },
});
