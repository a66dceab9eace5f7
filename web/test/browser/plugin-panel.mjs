#!/usr/bin/env node
// A plug-in's panel and logs in a real browser against the real program.
//
// Usage: plugin-panel.mjs PROGRAM
//
// Starts PROGRAM on a free loopback port and signs in. From outside, a
// plug-in descriptor is registered and a panel bundle put for it: its row
// on the Plug-ins tab offers "Open panel". Opened, the panel runs in an
// inline frame at the plug-in's own origin (not the page's), asks for its
// bootstrap and gets it (the frame's handshake context names the plug-in and
// the page's origin), the host gets the panel's DOM on request through the
// page, a language switch reaches the frame's "lang", and a
// line the panel writes to its console shows in the plug-in's logs as a
// "frontend" line. A child plug-in built on the SDK, loaded with a backend
// behind the panel proxy, gets a file dropped on its panel, and its panel's
// request for the clipboard shows the host's refusal outside the desktop
// window; killed, its
// logs read "crashed" with the cause. In both languages and at a phone's
// width; any console
// error, page error or dialog fails the run. Screenshots go to
// QN_WEB_ARTIFACTS (or the temporary folder).
import fs from 'node:fs';
import path from 'node:path';
import { check, PageRun, text, walkThePage } from './harness.mjs';

const ADMIN_PASSWORD = 'web-panel-admin-pw';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
const PLUGIN = 'web-panel';
const ROW = `.apps-plugins tr[data-plugin="${PLUGIN}"]`;
const BACKEND = 'web-backend';
const BACKEND_ROW = `.apps-plugins tr[data-plugin="${BACKEND}"]`;

const MANIFEST = {
  Id: PLUGIN,
  Name: 'Web Panel',
  Version: '1.0.0',
  Runtime: 'native',
  ProtocolVersion: 2,
  Namespace: 'webpanel',
  Permissions: [],
  Schemas: [],
  Callables: [{ Id: 'noop', RequestSchema: 'Req', ResponseSchema: 'Resp' }],
  Events: [],
  Projections: [],
  Entrypoints: [],
  Dependencies: [],
};

const ABI = {
  Name: 'webpanel-abi',
  Version: 1,
  Encoding: 'binarycodec-v1',
  InvokeSymbol: 'PluginInvoke',
  ContractVersion: '1',
  Isolation: 'subprocess',
  TrustClass: 'first_party',
  Signer: 'quillnest-web',
  Capabilities: [],
};

// The panel: once booted it says so in its page and writes a console line.
const PANEL = `<!doctype html><html><head><title>panel</title></head><body>
<p id="state">waiting</p>
<script>
addEventListener('message', function () {
  setTimeout(function () {
    if (window.__quillnestBridgeContext) {
      document.getElementById('state').textContent = 'booted ' + window.__quillnestBridgeContext.pluginID;
      console.log('hello from the panel');
    }
  }, 0);
});
</script></body></html>`;

// The backend's panel asks for the clipboard through its backend, which
// asks the host; it shows the answer or the error it got.
const CLIPBOARD = `<button id="clip-read" type="button">paste</button><p id="clip"></p>
<script>
document.getElementById('clip-read').addEventListener('click', function () {
  window.__quillnestAppBaseReady.then(function (base) {
    return fetch(base + '/invoke/clipboard', { method: 'POST', credentials: 'same-origin', body: '{}' });
  }).then(function (r) { return r.json(); }).then(function (j) {
    document.getElementById('clip').textContent = j && j.error ? j.error : JSON.stringify(j);
  }).catch(function (e) { document.getElementById('clip').textContent = String(e); });
});
</script>`;

// What a plug-in hears when it asks for the clipboard outside the desktop
// window: the host's own words.
const HEADLESS_CLIPBOARD = 'pluginhost: clipboard.read: 当前运行环境没有原生剪贴板（仅桌面端可用）';

class PanelRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'plugin-panel');
  }

  async setUp() {
    console.log('a plug-in with a panel bundle');
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.waitForSelector('[data-view="board"]');
    const close = await p.$('.guide [data-action="guide-close"]');
    if (close) await close.click();
    await this.locale('en');
    const reg = this.call('pluginhost.register_actor', { PluginID: PLUGIN, CallIDs: [], Manifest: MANIFEST, Abi: ABI });
    check(reg && reg.Registered === 0, `the descriptor is registered (${JSON.stringify(reg)})`);
    // Bytes travel as base64 in the gateway's JSON form of the call.
    const res = await fetch(`${this.program.base}/api/pluginhost.assets_put`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${this.token}` },
      body: JSON.stringify({ PluginId: PLUGIN, Assets: { 'index.html': Buffer.from(PANEL).toString('base64') } }),
    });
    const put = await res.json();
    check(put && put.Registered === 1, `the bundle is put (${JSON.stringify(put)})`);
    await p.click('a[href="/apps"]');
    await p.click('.apps-tabs [role="tab"][data-tab="plugins"]');
    await p.waitForSelector(`${ROW} [data-action="open-panel"]`);
    check(true, 'the row offers its panel');
  }

  async panel() {
    console.log('the panel at its own origin, booted');
    const p = this.page;
    await p.click(`${ROW} [data-action="open-panel"]`);
    await p.waitForSelector(`.plugin-panel[data-plugin="${PLUGIN}"][data-booted="true"]`);
    const src = await p.getAttribute('.plugin-panel iframe', 'src');
    const pageOrigin = new URL(p.url()).origin;
    const panelOrigin = new URL(src).origin;
    check(panelOrigin !== pageOrigin, `the panel's origin is its own (${panelOrigin} beside ${pageOrigin})`);
    const frame = p.frames().find((f) => f.url().startsWith(panelOrigin));
    check(!!frame, 'the panel frame is found');
    await frame.waitForFunction((id) => document.getElementById('state').textContent === 'booted ' + id, PLUGIN);
    const ctx = await frame.evaluate(() => window.__quillnestBridgeContext);
    check(ctx.pluginID === PLUGIN && ctx.parentOrigin === pageOrigin, `the handshake names the plug-in and the page (${JSON.stringify(ctx)})`);
    // The host asks the page for the panel's DOM and gets what the panel
    // shows. The host waits 3 s for the page's answer, which a busy machine
    // can miss (three tries in a row were once not enough, in a loaded test
    // round): the question is asked again, for up to half a minute.
    let dom = null;
    for (let i = 0; i < 10 && !dom?.Found; i++) dom = this.call('pluginhost.plugin_dom', { PluginId: PLUGIN });
    check(dom && dom.Found === true && dom.Snapshot.includes(`booted ${PLUGIN}`) && dom.CapturedAt > 0,
      `the host gets the panel's DOM (${JSON.stringify(dom).slice(0, 200)})`);
    const theme = await frame.evaluate(() => document.documentElement.getAttribute('data-theme'));
    check(theme === 'light', `the theme reaches the panel (${theme})`);
    // The page's session is not readable from the panel's origin.
    const token = await frame.evaluate(() => sessionStorage.getItem('qn.token'));
    check(token === null, 'the panel cannot read the page\'s session');
    for (const [l, size] of [['zh-CN', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      await frame.waitForFunction((x) => document.documentElement.lang === x, l);
      check(true, `${l}: the language reaches the panel`);
      await this.fits(`${l}: the view with the panel fits ${size.width} px`);
      await this.shot(`panel-${l}-${size.width}`);
    }
  }

  async logs() {
    console.log('the console line in the plug-in\'s logs');
    const p = this.page;
    await p.click(`${ROW} [data-action="open-logs"]`);
    const line = `.plugin-logs[data-plugin="${PLUGIN}"] li[data-source="frontend"]`;
    for (let i = 0; i < 50 && !(await p.$(line)); i++) {
      await p.click('[data-action="logs-refresh"]');
      await p.waitForTimeout(100);
    }
    const msg = await p.textContent(`${line} .plugin-log-message`);
    check(msg === 'hello from the panel', `the console line shows as a frontend line (${msg})`);
    for (const [l, size] of [['zh-CN', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const verdict = await p.textContent('.plugin-logs-verdict');
      check(verdict === text(l, 'apps.logsVerdict', { state: 'running' }), `${l}: the verdict reads in the language (${verdict})`);
      await this.fits(`${l}: the logs fit ${size.width} px`);
      await this.shot(`logs-${l}-${size.width}`);
    }
  }

  // A call in the gateway's JSON form, where bytes travel as base64.
  async api(callId, body) {
    const res = await fetch(`${this.program.base}/api/${callId}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${this.token}` },
      body: JSON.stringify(body),
    });
    return res.json();
  }

  invoke(callable) {
    return this.api('pluginhost.invoke', { Id: BACKEND, Callable: callable, Payload: Buffer.from('null').toString('base64') });
  }

  // A child plug-in whose backend serves its panel; the page it serves
  // carries the bootstrap a bundle page gets, taken from the panel above.
  async backend() {
    console.log('a dropped file reaches a child plug-in\'s backend');
    const p = this.page;
    const listed = this.call('pluginhost.list_plugins', {});
    const own = (listed?.Plugins ?? []).find((d) => d.ID === PLUGIN)?.PanelOrigin;
    const served = await (await fetch(`${own}/plugin/${PLUGIN}/`)).text();
    const bootstrap = served.match(/<script>\(function\(\)\{[\s\S]*?\}\)\(\);<\/script>/);
    check(!!bootstrap, 'the bundle page carries the bootstrap');
    const app = path.join(this.program.folder, 'apps', BACKEND);
    fs.mkdirSync(path.join(app, 'web'), { recursive: true });
    fs.writeFileSync(path.join(app, 'web', 'index.html'),
      `<!doctype html><html><head><title>backend</title>${bootstrap[0]}</head><body><p id="drop">drop here</p>${CLIPBOARD}</body></html>`);
    const artifact = path.join(app, 'plugin');
    fs.copyFileSync(path.join(process.env.QN_TEST_PLUGIN_DIR, 'panel'), artifact);
    fs.chmodSync(artifact, 0o755);
    const callable = (id) => ({ Id: id, RequestSchema: 'Req', ResponseSchema: 'Resp' });
    const body = {
      Manifest: {
        ...MANIFEST, Id: BACKEND, Name: 'Web Backend', Namespace: 'webbackend', Permissions: ['clipboard.read'],
        Callables: [callable('drops'), callable('die')],
      },
      Abi: ABI,
      ArtifactPath: artifact,
      OnLoadConfig: Buffer.from(JSON.stringify({ httpAddr: '127.0.0.1:0', staticDir: app })).toString('base64'),
    };
    const loaded = await this.api('pluginhost.artifact_load', body);
    check(loaded?.Status?.State === 'active' && !!loaded.HttpAddr, `the child plug-in runs with a backend (${JSON.stringify(loaded)})`);
    const attached = this.call('pluginhost.proxy_attach', { PluginId: BACKEND, Addr: loaded.HttpAddr, Token: '' });
    check(attached && !attached.error, `the backend is behind the panel route (${JSON.stringify(attached)})`);

    await p.click(`${BACKEND_ROW} [data-action="open-panel"]`);
    await p.waitForSelector(`.plugin-panel[data-plugin="${BACKEND}"][data-booted="true"]`);
    const origin = new URL(await p.getAttribute(`.plugin-panel[data-plugin="${BACKEND}"] iframe`, 'src')).origin;
    const frame = p.frames().find((f) => f.url().startsWith(origin) && f.url().includes(`/plugin/${BACKEND}/`));
    check(!!frame, 'the backend\'s panel frame is found');
    await frame.waitForFunction(() => !!window.__quillnestBridgeContext);
    await frame.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(['dropped bytes'], 'note.txt', { type: 'text/plain' }));
      document.getElementById('drop').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    let drops = [];
    for (let i = 0; i < 50 && drops.length === 0; i++) {
      const r = await this.invoke('drops');
      drops = r && r.Payload ? JSON.parse(Buffer.from(r.Payload, 'base64').toString()) : [];
      if (drops.length === 0) await p.waitForTimeout(100);
    }
    check(JSON.stringify(drops) === JSON.stringify(['note.txt=dropped bytes']), `the backend got the dropped file (${JSON.stringify(drops)})`);
    await this.shot('backend-dropped');

    console.log('outside the desktop window the panel\'s clipboard is refused in plain words');
    await frame.click('#clip-read');
    await frame.waitForFunction(() => document.getElementById('clip').textContent !== '');
    const said = await frame.textContent('#clip');
    check(said === HEADLESS_CLIPBOARD, `the panel shows the host's refusal (${said})`);
    for (const [l, size] of [['zh-CN', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      await this.fits(`${l}: the backend's panel fits ${size.width} px`);
      await this.shot(`backend-clipboard-${l}-${size.width}`);
    }
  }

  async crash() {
    console.log('killing the child plug-in: crashed, with its cause');
    const p = this.page;
    await this.invoke('die');
    await p.click(`${BACKEND_ROW} [data-action="open-logs"]`);
    const verdict = `.plugin-logs[data-plugin="${BACKEND}"] .plugin-logs-verdict`;
    for (let i = 0; i < 50 && (await p.getAttribute(verdict, 'data-state').catch(() => null)) !== 'crashed'; i++) {
      await p.click('[data-action="logs-refresh"]');
      await p.waitForTimeout(100);
    }
    const cause = await p.textContent(`${verdict} .plugin-logs-crash`);
    check(cause.includes('session read'), `the cause is given (${cause})`);
    for (const [l, size] of [['zh-CN', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const shown = await p.textContent(verdict);
      check(shown === text(l, 'apps.logsVerdict', { state: 'crashed' }) + cause, `${l}: the verdict reads crashed (${shown})`);
      await this.fits(`${l}: the crashed plug-in's logs fit ${size.width} px`);
      await this.shot(`crashed-${l}-${size.width}`);
    }
  }
}

process.exitCode = await walkThePage({
  name: 'plugin-panel',
  adminPassword: ADMIN_PASSWORD,
  makeRun: (program, fake, browser, shots, python) => new PanelRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.setUp();
    await run.panel();
    await run.logs();
    await run.backend();
    await run.crash();
  },
});
