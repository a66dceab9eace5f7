#!/usr/bin/env node
// Settings → App data in a real browser against the real program.
//
// Usage: appdata.mjs PROGRAM
//
// Loads a first-party test plug-in (a shared library, run in process) with
// a data folder through "pluginhost.artifact_load"; its load callback
// writes three files there. Settings must list the folder with its size,
// its three files and the loaded mark, and the total against the 1 GiB
// soft limit; "Clear app data", once confirmed, must drop the folder from
// disk and the row from the list. In both languages and at a phone's
// width; any console error, page error or dialog fails the run.
// Screenshots go to QN_WEB_ARTIFACTS (or the temporary folder).
import fs from 'node:fs';
import path from 'node:path';
import { check, PageRun, text, walkThePage } from './harness.mjs';

const ADMIN_PASSWORD = 'web-appdata-admin-pw';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
const PLUGIN = 'notes';

class AppDataRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'appdata');
  }

  async signIn() {
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.waitForSelector('[data-view="board"]');
    const close = await p.$('.guide [data-action="guide-close"]');
    if (close) await close.click();
    await this.locale('en');
  }

  // The test plug-in, loaded in process with a data folder of its own.
  // Bytes travel as base64 in the gateway's JSON form of the call.
  async load() {
    const app = path.join(this.program.folder, 'apps', PLUGIN);
    const build = path.join(app, '.vadaduvaz', 'build');
    fs.mkdirSync(build, { recursive: true });
    const artifact = path.join(build, 'plugin-notes.so');
    fs.copyFileSync(process.env.QN_INPROC_PLUGIN, artifact);
    this.dataDir = path.join(app, '.vadaduvaz', 'appdata');
    const callable = (id) => ({ Id: id, RequestSchema: 'Req', ResponseSchema: 'Resp' });
    const body = {
      Manifest: {
        Id: PLUGIN,
        Name: 'Notes',
        Version: '1.0.0',
        Runtime: 'native',
        ProtocolVersion: 2,
        Namespace: PLUGIN,
        Permissions: ['app.data'],
        Callables: [callable('echo')],
      },
      Abi: {
        Name: 'zarvo-plugin',
        Version: 1,
        Encoding: 'binarycodec-v1',
        InvokeSymbol: 'PluginInvoke',
        ContractVersion: '1',
        Isolation: 'inprocess',
        TrustClass: 'first_party',
        Signer: 'quillnest.first-party',
      },
      ArtifactPath: artifact,
      OnLoadConfig: Buffer.from(JSON.stringify({ dataDir: this.dataDir })).toString('base64'),
    };
    const res = await fetch(`${this.program.base}/api/pluginhost.artifact_load`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${this.token}` },
      body: JSON.stringify(body),
    });
    const reply = await res.json();
    check(reply?.Status?.State === 'active', `the test plug-in loads in process (${JSON.stringify(reply)})`);
    check(fs.readdirSync(this.dataDir).length === 3, 'the plug-in wrote three files to its data folder');
  }

  async shows() {
    console.log('Settings shows the data folder');
    const p = this.page;
    await p.goto(`${this.program.base}/settings`);
    const row = `.app-data [data-plugin="${PLUGIN}"]`;
    await p.waitForSelector(row);
    check((await p.getAttribute(row, 'data-files')) === '3', 'the row counts the three files');
    const dir = await p.textContent(`${row} .app-data-dir`);
    check(dir === this.dataDir, `the row names the folder (${dir})`);
    check((await p.textContent(`${row} .tag`)) === text('en', 'appdata.loaded'), 'the row marks the app loaded');
    const size = await p.textContent(`${row} .app-data-size`);
    check(size === text('en', 'appdata.size', { size: '600 B', files: '3' }), `the row gives the size (${size})`);
    const total = await p.textContent('.app-data-total');
    check(total === text('en', 'appdata.total', { used: '600 B', limit: '1 GiB', percent: '0' }), `the total against the limit (${total})`);
    for (const [l, size2] of [['zh-CN', PHONE], ['en', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size2);
      await this.locale(l);
      const title = await p.textContent('.app-data h3');
      check(title === text(l, 'appdata.title'), `${l}: the section is titled in the language (${title})`);
      await this.fits(`${l}: Settings fits ${size2.width} px`);
      await p.$eval('.app-data', (e) => e.scrollIntoView());
      await this.shot(`${l}-${size2.width}`);
    }
  }

  async clears() {
    console.log('clearing the app data, once confirmed');
    const p = this.page;
    const row = `.app-data [data-plugin="${PLUGIN}"]`;
    await p.click(`${row} [data-action="clear-app-data"]`);
    await p.click('.app-data [data-confirm="no"]');
    check(fs.existsSync(this.dataDir), 'a cancelled clear keeps the folder');
    await p.click(`${row} [data-action="clear-app-data"]`);
    await p.click('.app-data [data-confirm="yes"]');
    await p.waitForSelector(row, { state: 'detached' });
    check(!fs.existsSync(this.dataDir), 'the folder is gone from disk');
    check((await p.textContent('.app-data .empty')) === text('en', 'appdata.none'), 'the list says no app has data');
    await this.shot('cleared');
  }
}

process.exitCode = await walkThePage({
  name: 'appdata',
  adminPassword: ADMIN_PASSWORD,
  makeRun: (program, fake, browser, shots, python) => new AppDataRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.signIn();
    await run.load();
    await run.shows();
    await run.clears();
  },
});
