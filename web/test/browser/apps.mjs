#!/usr/bin/env node
// The apps view in a real browser against the real program.
//
// Usage: apps.mjs PROGRAM
//
// Starts PROGRAM on a free loopback port, signs in and opens the view from
// the top bar, on its Plug-ins tab: with no plug-in it says that apps
// bring plug-ins. Then a
// plug-in descriptor is registered from outside through the gateway
// ("pluginhost.register_actor"): its row must appear without a reload, with
// its ABI, isolation, trust, capabilities and folded callables. Unregistered
// ("pluginhost.unregister_actor"), the row must show "unloaded". In both
// languages and at a phone's width; any console error, page error or
// dialog fails the run. Screenshots go to QN_WEB_ARTIFACTS (or the
// temporary folder); the time from the call to the row's appearance is
// printed.
import { check, PageRun, text, walkThePage } from './harness.mjs';

const ADMIN_PASSWORD = 'web-apps-admin-pw';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
const PLUGIN = 'web-notes';
const ROW = `.apps-plugins tr[data-plugin="${PLUGIN}"]`;

const MANIFEST = {
  Id: PLUGIN,
  Name: 'Web Notes',
  Version: '0.3.0',
  Runtime: 'native',
  ProtocolVersion: 2,
  Namespace: 'webnotes',
  Permissions: [],
  Schemas: [],
  Callables: [
    { Id: 'save', RequestSchema: 'SaveReq', ResponseSchema: 'SaveResp' },
    { Id: 'list', RequestSchema: 'ListReq', ResponseSchema: 'ListResp' },
  ],
  Events: [],
  Projections: [],
  Entrypoints: [],
  Dependencies: [],
};
const ABI = {
  Name: 'webnotes-abi',
  Version: 3,
  Encoding: 'binarycodec-v1',
  InvokeSymbol: 'PluginInvoke',
  ContractVersion: '1',
  Isolation: 'subprocess',
  TrustClass: 'first_party',
  Signer: 'quillnest-web',
  Capabilities: ['app.invoke', 'filesystem.read'],
};

class AppsRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'apps');
  }

  async signIn() {
    console.log('sign-in and the view');
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.waitForSelector('[data-view="board"]');
    const close = await p.$('.guide [data-action="guide-close"]');
    if (close) await close.click();
    await this.locale('en');
    await p.click('a[href="/apps"]');
    await p.waitForSelector('[data-view="apps"] .apps');
    check(true, 'the top bar opens the apps view');
    await p.click('.apps-tabs [role="tab"][data-tab="plugins"]');
    await p.waitForSelector('[data-view="apps"] .apps-plugins-tab[data-loaded="true"]');
    const tab = await p.textContent('.apps-tabs [role="tab"][aria-selected="true"]');
    check(tab === text('en', 'apps.tabPlugins'), `the Plug-ins tab is shown (${tab})`);
    const empty = await p.textContent('[data-empty="plugins"]');
    check(empty === text('en', 'apps.noPlugins'), `with no plug-in it says that apps bring them (${empty})`);
    for (const [l, size] of [['zh-CN', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      await this.fits(`${l}: the empty view fits ${size.width} px`);
      await this.shot(`empty-${l}-${size.width}`);
    }
  }

  async live() {
    console.log('a plug-in registered from outside appears live');
    const p = this.page;
    const started = Date.now();
    // From outside: the program's own client, not the page.
    const reply = this.call('pluginhost.register_actor', {
      PluginID: PLUGIN,
      CallIDs: [],
      Manifest: MANIFEST,
      Abi: ABI,
    });
    check(reply && reply.Registered === 0, `the descriptor is registered (${JSON.stringify(reply)})`);
    await p.waitForSelector(`${ROW}[data-status="active"]`);
    console.log(`  measure: registration to row ${Date.now() - started} ms`);
    check(true, 'the row appears without a reload');
    const cell = (col) => p.textContent(`${ROW} [data-col="${col}"]`);
    check((await cell('name')) === 'Web Notes', 'the name is shown');
    check((await cell('version')) === '0.3.0', 'the version is shown');
    const abi = await cell('abi');
    check(abi.includes('webnotes-abi') && abi.includes('v3') && abi.includes('binarycodec-v1'), `the ABI, its version and encoding (${abi})`);
    check((await cell('isolation')) === 'subprocess', 'the isolation is shown');
    const trust = await cell('trust');
    check(trust.includes('first_party') && trust.includes(text('en', 'apps.trusted')) && trust.includes('quillnest-web'),
      `the trust class, the trusted mark and the signer (${trust})`);
    const caps = await p.$$eval(`${ROW} .plugin-capability`, (es) => es.map((e) => e.textContent));
    check(caps.join(',') === 'app.invoke,filesystem.read', `the ABI's capabilities (${caps})`);
    const folded = await p.$eval(`${ROW} [data-col="callables"] details`, (e) => e.open);
    check(!folded, 'the callables are folded');
    await p.click(`${ROW} [data-col="callables"] summary`);
    const callables = await p.$$eval(`${ROW} .plugin-callables code`, (es) => es.map((e) => e.textContent));
    check(callables.join(',') === 'save,list', `unfolded, the callables are listed (${callables})`);
    for (const [l, size] of [['zh-CN', PHONE], ['en', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const status = await p.textContent(`${ROW} .plugin-status`);
      check(status === text(l, 'apps.statusActive'), `${l}: the status reads in the language (${status})`);
      await this.fits(`${l}: the view fits ${size.width} px`);
      await this.shot(`active-${l}-${size.width}`);
    }
  }

  async unload() {
    console.log('unregistered, the row shows it is unloaded');
    const p = this.page;
    const reply = this.call('pluginhost.unregister_actor', { PluginID: PLUGIN });
    check(reply && reply.Removed === 0, `the plug-in is unregistered (${JSON.stringify(reply)})`);
    await p.waitForSelector(`${ROW}[data-status="unloaded"]`);
    check(true, 'the row changes without a reload');
    for (const l of ['zh-CN', 'en']) {
      await this.locale(l);
      const status = await p.textContent(`${ROW} .plugin-status`);
      check(status === text(l, 'apps.statusUnloaded'), `${l}: it shows unloaded (${status})`);
      await this.shot(`unloaded-${l}`);
    }
  }
}

process.exitCode = await walkThePage({
  name: 'apps',
  adminPassword: ADMIN_PASSWORD,
  makeRun: (program, fake, browser, shots, python) => new AppsRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.signIn();
    await run.live();
    await run.unload();
  },
});
