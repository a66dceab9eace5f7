#!/usr/bin/env node
// The agent's component picker in a real browser against the real program,
// started over a seeded registry document.
//
// Usage: components.mjs PROGRAM
//
// The program starts once (so that it records the registry's actor id),
// stops, and starts again over a document holding a running script app
// with one bundle. An agent's conversation opens the picker, which offers
// the app's bundle card with its icon, title, app name and description;
// mounting it moves it among the agent's mounts (and the agent lists it),
// switching it off and on reaches the agent, and unmounting offers it
// again. Then the program restarts over a document where the app has
// stopped: the picker still shows the card it read before, and mounting it
// fails with the page's sentence. In both languages and at a phone's
// width; any console error, page error or dialog fails the run.
// Screenshots go to QN_WEB_ARTIFACTS (or the temporary folder).
import fs from 'node:fs';
import path from 'node:path';
import { check, gitFolder, PageRun, text, walkThePage } from './harness.mjs';

const ADMIN_PASSWORD = 'web-components-admin-pw';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
const APP = 'web.notes';
const CARD = 'app-bundle:web.notes:notes';
const PICKER = '.components-picker[data-loaded="true"]';
const OFFERED = `${PICKER} .components-available li[data-card-id="${CARD}"]`;
const MOUNTED = `${PICKER} .components-mounted li[data-card-id="${CARD}"]`;

const MANIFEST = {
  Id: APP,
  Name: 'Web Notes',
  Version: '1.4.0',
  Runtime: 'zarvo',
  ProtocolVersion: 1,
  Namespace: 'webnotes',
  Permissions: ['app.state'],
  Schemas: [],
  Callables: [{ Id: 'add_note', RequestSchema: 'AddReq', ResponseSchema: 'AddResp' }],
  Events: [],
  Projections: [],
  Entrypoints: [],
  Dependencies: [],
  Bundles: [
    {
      Title: 'Notes',
      Description: '  Work with notes.  ',
      Icon: 'notebook-pen',
      Color: '',
      GuideCardId: '',
      Tools: [{ CallableId: 'add_note' }],
    },
  ],
};

function record(state) {
  return { manifest: MANIFEST, actorId: '0000000000000000000000000000e001', entryModule: 'main', modules: {}, state, generation: 1 };
}

// Every file under `dir` whose name is `name`.
function find(dir, name) {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...find(p, name));
    else if (e.name === name) out.push(p);
  }
  return out;
}

class ComponentsRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'components');
    this.outage = false;
  }

  // As the harness opens a page, but a restart's refused reconnects are
  // no problem.
  async open(context = {}) {
    await super.open(context);
    this.page.removeAllListeners('console');
    this.page.on('console', (m) => {
      if (m.type() !== 'error') return;
      if (this.outage && /WebSocket connection to .* failed/.test(m.text())) return;
      this.problems.push(`console error: ${m.text()}`);
    });
  }

  // The registry's document, with the app in `state`; the program is
  // stopped meanwhile.
  async writeRegistry(state) {
    await this.program.stop();
    fs.mkdirSync(path.dirname(this.doc), { recursive: true });
    fs.writeFileSync(this.doc, JSON.stringify({ apps: { [APP]: MANIFEST }, records: { [APP]: record(state) }, auditRecords: null }));
    await this.program.start();
  }

  async seed() {
    console.log('the registry document is seeded');
    const [registry] = find(this.program.folder, 'registry.json');
    check(Boolean(registry), 'the program keeps its actor ids');
    const id = JSON.parse(fs.readFileSync(registry, 'utf8')).services.appmanager;
    check(/^[0-9a-f]{32}$/.test(id), `the registry has an actor id (${id})`);
    this.doc = path.join(path.dirname(registry), '.actors', 'appmanager', `${id}.json`);
    await this.writeRegistry('running');
  }

  // Signs in, makes a project with one agent and opens its conversation.
  async openAgent() {
    console.log('an agent\'s conversation');
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.waitForSelector('[data-view="board"]');
    const close = await p.$('.guide [data-action="guide-close"]');
    if (close) await close.click();
    await this.locale('en');
    const repo = path.join(this.program.folder, 'components-project');
    gitFolder(repo, { 'a.txt': 'hello\n' });
    const project = this.call('workspace.mount', { Path: repo, Name: 'mounting' }).ActorId;
    const a = this.call('workspace.create_agent', { ProjectId: project, DisplayName: 'Mounter', AgentKind: 'coder' });
    this.call('workspace.load_agent', { AgentId: a.Id });
    this.agent = a.ActorId ?? a.Id;
    await p.goto(`${this.program.base}/agents/${this.agent}`);
    await p.waitForSelector('[data-view="agent"][data-loaded="true"]');
  }

  agentMount() {
    const items = this.call('component_list', {}, this.agent)?.Items ?? [];
    return items.find((m) => m.CardId === CARD) ?? null;
  }

  async offered() {
    console.log('the picker offers the running app\'s bundle');
    const p = this.page;
    await p.click('[data-action="open-components"]');
    await p.waitForSelector(OFFERED);
    check(!(await p.$(MOUNTED)), 'the card is not mounted yet');
    const title = await p.textContent(`${OFFERED} .component-title`);
    check(title === 'Notes', `the card's title (${title})`);
    const icon = await p.getAttribute(`${OFFERED} [data-icon]`, 'data-icon');
    check(icon === 'notebook-pen', `the card draws the bundle's icon (${icon})`);
    const description = await p.textContent(`${OFFERED} [data-field="description"]`);
    check(description === 'Work with notes.', `the bundle's description (${description})`);
    for (const [l, size] of [['zh-CN', PHONE], ['en', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const app = await p.textContent(`${OFFERED} [data-field="app"]`);
      check(app === text(l, 'comp.fromApp', { app: 'Web Notes' }), `${l}: the app's name (${app})`);
      const mount = await p.textContent(`${OFFERED} [data-action="component-mount"]`);
      check(mount === text(l, 'comp.mount'), `${l}: the mount button reads in the language (${mount})`);
      await this.fits(`${l}: the picker fits ${size.width} px`);
      await this.shot(`offered-${l}-${size.width}`);
    }
  }

  async mount() {
    console.log('mounting the card');
    const p = this.page;
    await p.click(`${OFFERED} [data-action="component-mount"]`);
    await p.waitForSelector(MOUNTED);
    check(!(await p.$(OFFERED)), 'the mounted card is no longer offered');
    const title = await p.textContent(`${MOUNTED} .component-title`);
    check(title === 'Notes', `the mount shows the bundle's title (${title})`);
    const m = this.agentMount();
    check(m !== null && m.Enabled === true, `the agent lists the card, switched on (${JSON.stringify(m)})`);
    for (const [l, size] of [['zh-CN', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const off = await p.textContent(`${MOUNTED} [data-action="component-unmount"]`);
      check(off === text(l, 'comp.unmount'), `${l}: the unmount button reads in the language (${off})`);
      await this.fits(`${l}: the mounts fit ${size.width} px`);
      await this.shot(`mounted-${l}-${size.width}`);
    }

    console.log('switching it off and on');
    await p.click(`${MOUNTED} input[name="component-enabled"]`);
    await p.waitForSelector(`${MOUNTED}[data-enabled="false"]`);
    check(this.agentMount()?.Enabled === false, 'the agent has it switched off');
    await p.click(`${MOUNTED} input[name="component-enabled"]`);
    await p.waitForSelector(`${MOUNTED}[data-enabled="true"]`);
    check(this.agentMount()?.Enabled === true, 'and on again');

    console.log('unmounting it');
    await p.click(`${MOUNTED} [data-action="component-unmount"]`);
    await p.waitForSelector(OFFERED);
    check(!(await p.$(MOUNTED)), 'the unmounted card is offered again');
    check(this.agentMount() === null, 'the agent no longer lists it');
  }

  async failedMount() {
    console.log('a mount of a card whose app stopped');
    const p = this.page;
    this.outage = true;
    await this.writeRegistry('stopped');
    await p.waitForSelector('main[data-conn="open"]', { timeout: 30000 });
    this.outage = false;
    this.call('workspace.load_agent', { AgentId: this.agent });
    // The picker still shows what it read before the app stopped.
    check(!!(await p.$(OFFERED)), 'the picker still offers the card it read');
    await p.click(`${OFFERED} [data-action="component-mount"]`);
    const notice = `${PICKER} .notice[data-error="componentUnavailable"]`;
    await p.waitForSelector(notice);
    await p.waitForSelector(OFFERED, { state: 'detached' });
    check(true, 'the card is gone once the picker reads again');
    check(this.agentMount() === null, 'the agent did not mount it');
    for (const [l, size] of [['zh-CN', PHONE], ['en', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const sentence = await p.textContent(`${notice} .notice-text`);
      check(sentence === text(l, 'err.componentUnavailable', { card: CARD }), `${l}: the failure is a sentence (${sentence})`);
      await this.fits(`${l}: the failure fits ${size.width} px`);
      await this.shot(`failed-${l}-${size.width}`);
    }
  }
}

process.exitCode = await walkThePage({
  name: 'components',
  adminPassword: ADMIN_PASSWORD,
  makeRun: (program, fake, browser, shots, python) => new ComponentsRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.seed();
    await run.open();
    await run.openAgent();
    await run.offered();
    await run.mount();
    await run.failedMount();
  },
});
