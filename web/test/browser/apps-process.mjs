#!/usr/bin/env node
// Apps in step with their plug-in processes, in a real browser against the
// real program.
//
// Usage: apps-process.mjs PROGRAM
//
// A native app over a child-process test plug-in with a backend is
// registered with a view.
// Its process is killed: its tile turns "crashed" with the cause, and
// "Load again" brings it back running. The app's drawer reads its Panel
// topology. Its panel opens in the right panel from the tile, served at the
// plug-in's own panel origin behind its view session's cookie, which the
// frame receives through the origin's session path; without the cookie the
// origin refuses the panel. An agent, driven by the loopback fake provider, calls
// appmanager.open_view for a script app, and its panel appears in the right panel as a
// click on the tile would open it. In both languages and at a phone's
// width; any console error, page error or dialog fails the run.
// Screenshots go to QN_WEB_ARTIFACTS (or the temporary folder).
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { check, gitFolder, PageRun, sleep, text, walkThePage } from './harness.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '..', '..', '..');
const FAKE_PROVIDER = path.join(ROOT, 'pkg', 'llmclient', 'testing', 'fake_provider.py');
const ADMIN_PASSWORD = 'web-process-admin-pw';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
const APP = 'crash-app';
// The app the agent opens: a script app, whose panel the page renders
// itself.
const VIEW_APP = 'web.viewed';
const TILE = `.app-tile[data-app="${APP}"]`;

const ABI = {
  Name: 'crash-abi',
  Version: 1,
  Encoding: 'binarycodec-v1',
  InvokeSymbol: 'PluginInvoke',
  ContractVersion: '1',
  Isolation: 'subprocess',
  TrustClass: 'first_party',
  Signer: 'quillnest-web',
  Capabilities: [],
};

const MANIFEST = {
  Id: APP,
  Name: 'Crash App',
  Version: '1.0.0',
  Runtime: 'native',
  ProtocolVersion: 2,
  Namespace: 'crashapp',
  Callables: [
    { Id: 'die', RequestSchema: 'Req', ResponseSchema: 'Resp' },
    { Id: 'drops', RequestSchema: 'Req', ResponseSchema: 'Resp' },
  ],
  Entrypoints: [{ Kind: 'view', Id: 'main', Title: 'Main', Route: 'index.html' }],
};

class ProcessRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'apps-process');
  }

  async api(callId, body) {
    const res = await fetch(`${this.program.base}/api/${callId}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${this.token}` },
      body: JSON.stringify(body),
    });
    return res.json();
  }

  async tileState() {
    return this.page.getAttribute(`${TILE} [data-state]`, 'data-state').catch(() => null);
  }

  async waitTile(state) {
    for (let i = 0; i < 200 && (await this.tileState()) !== state; i++) await sleep(50);
    return this.tileState();
  }

  async setUp() {
    console.log('a native app over a child-process plug-in');
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.waitForSelector('[data-view="board"]');
    const close = await p.$('.guide [data-action="guide-close"]');
    if (close) await close.click();
    await this.locale('en');
    // The app's folder holds the page its backend serves; the plug-in sits
    // in its build folder, where the registry finds the folder from.
    const app = path.join(this.program.folder, 'apps', APP);
    fs.mkdirSync(path.join(app, 'web'), { recursive: true });
    fs.writeFileSync(path.join(app, 'web', 'index.html'), '<!doctype html><html><body><p>crash app</p></body></html>');
    const build = path.join(app, '.vadaduvaz', 'build');
    fs.mkdirSync(build, { recursive: true });
    const artifact = path.join(build, 'plugin');
    fs.copyFileSync(path.join(process.env.QN_TEST_PLUGIN_DIR, 'panel'), artifact);
    fs.chmodSync(artifact, 0o755);
    const hash = crypto.createHash('sha256').update(fs.readFileSync(artifact)).digest('hex');
    const loaded = await this.api('pluginhost.artifact_load', {
      Manifest: MANIFEST,
      Abi: ABI,
      ArtifactPath: artifact,
      ArtifactHash: hash,
      OnLoadConfig: Buffer.from(JSON.stringify({ httpAddr: '127.0.0.1:0', staticDir: app })).toString('base64'),
    });
    check(loaded?.Status?.State === 'active', `the host runs the plug-in (${JSON.stringify(loaded)})`);
    const reg = await this.api('appmanager.register', {
      Manifest: MANIFEST,
      EntryModule: 'main.gen.go',
      Modules: { 'main.gen.go': 'package main' },
      ArtifactPath: artifact,
      ArtifactHash: hash,
      Abi: ABI,
    });
    check(reg?.State === 'running', `the app is registered and running (${JSON.stringify(reg)})`);
    await p.click('a[href="/apps"]');
    await p.waitForSelector(TILE);
    check((await this.tileState()) === 'running', 'its tile reads running');
  }

  async crash() {
    console.log('the process dies: the tile turns crashed with the cause');
    const p = this.page;
    await this.api('pluginhost.invoke', { Id: APP, Callable: 'die', Payload: Buffer.from('null').toString('base64') });
    check((await this.waitTile('crashed')) === 'crashed', 'the tile reads crashed');
    const cause = await p.textContent(`${TILE} [data-field="error"]`);
    check(!!cause && cause.length > 0, `the tile shows the cause (${cause})`);
    check(!!(await p.$(`[data-app-wrap="${APP}"] [data-action="load-again"]`)), 'the tile offers Load again');
    for (const [l, size] of [['zh-CN', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const badge = await p.textContent(`${TILE} [data-state]`);
      check(badge === text(l, 'apps.stateCrashed'), `${l}: the badge reads ${badge}`);
      const again = await p.textContent(`[data-app-wrap="${APP}"] [data-action="load-again"]`);
      check(again === text(l, 'apps.loadAgain'), `${l}: the button reads ${again}`);
      await this.fits(`${l}: the crashed tile fits ${size.width} px`);
      await this.shot(`crashed-${l}-${size.width}`);
    }
    await p.click(`[data-app-wrap="${APP}"] [data-action="load-again"]`);
    check((await this.waitTile('running')) === 'running', 'Load again brings it back running');
    check(!(await p.$(`[data-app-wrap="${APP}"] [data-action="load-again"]`)), 'and the button goes');
    await this.shot('loaded-again');
  }

  async topology() {
    console.log('the Panel topology tab');
    const p = this.page;
    await p.click(TILE);
    await p.click(`[data-drawer="${APP}"] [data-action="read-topology"]`);
    await p.waitForSelector(`[data-drawer="${APP}"] [data-section="topology"][data-loaded="true"]`);
    const url = await p.textContent(`[data-drawer="${APP}"] [data-topology="panel-url"]`);
    check(url.startsWith(`${this.program.base}/plugin/${APP}/index.html?v=`) || url.includes(`/plugin/${APP}/index.html`),
      `the panel URL names the route and generation (${url})`);
    const listener = await p.textContent(`[data-drawer="${APP}"] [data-topology="listener"]`).catch(() => '');
    check(listener === '' || listener.startsWith('http://127.0.0.1:'), `the listener is loopback (${listener})`);
    const codes = await p.$$eval(`[data-drawer="${APP}"] [data-topology="codes"] li`, (els) => els.map((e) => e.textContent));
    check(codes.length === 4 && codes[0].startsWith('GET  {PanelUrl}'), `the expected codes are listed (${codes.length})`);
    for (const [l, size] of [['zh-CN', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const heading = await p.textContent(`[data-drawer="${APP}"] [data-section="topology"] h4`);
      check(heading === text(l, 'apps.topologyTab'), `${l}: the tab is titled ${heading}`);
      await this.fits(`${l}: the topology fits ${size.width} px`);
      await this.shot(`topology-${l}-${size.width}`);
    }
    await p.click(`[data-drawer="${APP}"] [data-action="drawer-close"]`);
  }

  async nativePanel() {
    console.log('the native app\'s panel opens from its tile, at its own origin');
    const p = this.page;
    await p.click(TILE);
    await p.click(`[data-drawer="${APP}"] [data-action="open-app-panel"]`);
    const frame = await p.waitForSelector(`.right-panel .plugin-panel[data-plugin="${APP}"] iframe`, { timeout: 15000 });
    const src = await frame.getAttribute('src');
    check(!!src && !src.startsWith(this.program.base) && src.includes(`/plugin/${APP}/`),
      `the frame is the plug-in's panel origin, not the page's (${src})`);
    check(src.includes(`/plugin/${APP}/__session?token=`), 'the frame comes with its view session\'s cookie');
    const doc = await frame.contentFrame();
    await doc.waitForSelector('text=crash app', { timeout: 15000 });
    check(true, 'the panel shows the page the plug-in serves');
    const landed = new URL(doc.url());
    check(landed.pathname === `/plugin/${APP}/` && landed.search === '', `the frame is sent on to the panel (${doc.url()})`);
    const bare = await fetch(`${landed.origin}/plugin/${APP}/index.html`);
    check(bare.status === 401, `without the cookie the panel origin refuses the panel (${bare.status})`);
    await this.shot('native-panel');
  }

  async agentOpensTheView() {
    console.log('an agent opens the app\'s view: the panel appears');
    const p = this.page;
    this.call('aimanager.provider_configure', {
      Name: 'fake',
      Kind: 'openai',
      Endpoint: this.fake.url + '/v1',
      AuthToken: 'sk-model',
      Models: [{ Name: 'fake-chat-1' }],
    });
    const kind = this.call('workspace.get_agent_kind_config', { Kind: 'coder' });
    if (!(kind.AutoAllowTools ?? []).includes('appmanager.open_view')) {
      kind.AutoAllowTools = [...(kind.AutoAllowTools ?? []), 'appmanager.open_view'];
      this.call('workspace.save_agent_kind_config', kind);
    }
    const viewed = this.call('appmanager.register', {
      Manifest: {
        Id: VIEW_APP,
        Name: 'Viewed',
        Version: '1.0.0',
        Runtime: 'zarvo',
        ProtocolVersion: 1,
        Namespace: 'webviewed',
        Callables: [{ Id: 'ping' }],
        Entrypoints: [{ Kind: 'view', Id: 'main', Title: 'Main' }],
      },
      EntryModule: 'main',
      Modules: { main: 'export fun ping(): string { return "pong" }\n' },
    });
    check(viewed?.State === 'running', `the app to open runs (${JSON.stringify(viewed)})`);
    const repo = path.join(this.program.folder, 'process-project');
    gitFolder(repo, { 'README.md': '# Process\n' });
    const project = this.call('workspace.mount', { Path: repo, Name: 'process' }).ActorId;
    const a = this.call('workspace.create_agent', { ProjectId: project, DisplayName: 'Opener', AgentKind: 'coder' });
    this.call('workspace.load_agent', { AgentId: a.Id });
    const agent = a.ActorId ?? a.Id;
    this.call('component_mount', { CardId: 'builtin:bundle:plugin-dev', Enabled: true }, agent);
    await this.fake.reset();
    await this.fake.script({ match: 'as a chat title', keep: true, chat: { text: 'Panel' } });
    await this.fake.script({
      match: ['show the viewed app', '"appmanager-open_view"'],
      chat: { text: 'Opening', tool_calls: [{ id: 'call_open', name: 'appmanager-open_view', arguments: { Id: VIEW_APP } }] },
    });
    await this.fake.script({ match: 'call_open', chat: { text: 'It is open' } });
    this.call('chat_submit', { Text: 'show the viewed app' }, agent);
    await p.waitForSelector(`.right-panel .app-panel[data-app="${VIEW_APP}"][data-ready="true"]`, { timeout: 30000 });
    check(true, 'the app\'s panel is mounted in the right panel');
    for (const [l, size] of [['zh-CN', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      await this.fits(`${l}: the page with the agent-opened panel fits ${size.width} px`);
      await this.shot(`agent-opened-${l}-${size.width}`);
    }
  }
}

process.exitCode = await walkThePage({
  name: 'apps-process',
  adminPassword: ADMIN_PASSWORD,
  fakeProvider: FAKE_PROVIDER,
  makeRun: (program, fake, browser, shots, python) => new ProcessRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.setUp();
    await run.crash();
    await run.topology();
    await run.nativePanel();
    await run.agentOpensTheView();
  },
});
