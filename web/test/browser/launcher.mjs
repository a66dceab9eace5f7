#!/usr/bin/env node
// The app launcher in a real browser against the real program, started
// over a seeded registry document.
//
// Usage: launcher.mjs PROGRAM
//
// The program starts once (so that it records the registry's actor id),
// stops, and starts again over a document holding a running script app,
// a failed script app, a native app waiting for the plug-in host's restart
// and a record of an unsupported runtime. The launcher must show the three
// tiles with their badges, generation, redacted error, dependencies and
// dependents, and not the legacy record; a tile opens the details drawer;
// the Audit tab shows the record of the dropped legacy app to the
// administrator and is not offered to a viewer; the Build side's icon
// picker finds the icons about files. In both languages and at a phone's
// width; any console error, page error or dialog fails the run.
// Screenshots go to QN_WEB_ARTIFACTS (or the temporary folder).
import fs from 'node:fs';
import path from 'node:path';
import { check, PageRun, text, walkThePage } from './harness.mjs';

const ADMIN_PASSWORD = 'web-launcher-admin-pw';
const VIEWER = { name: 'launcher-viewer', password: 'launcher-viewer-pw-1' };
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
const TILE = (id) => `.launcher-app-grid .app-tile[data-app="${id}"]`;

function manifest(id, runtime, extra = {}) {
  return {
    Id: id,
    Name: extra.Name ?? id,
    Version: extra.Version ?? '1.0.0',
    Runtime: runtime,
    ProtocolVersion: 1,
    Namespace: id.replace(/[^a-z0-9]/g, ''),
    Permissions: extra.Permissions ?? [],
    Schemas: [],
    Callables: extra.Callables ?? [],
    Events: extra.Events ?? [],
    Projections: [],
    Entrypoints: extra.Entrypoints ?? [],
    Dependencies: extra.Dependencies ?? [],
    ...(extra.Bundles ? { Bundles: extra.Bundles } : {}),
  };
}

const APPS = {
  'web.notes': manifest('web.notes', 'zarvo', {
    Name: 'Web Notes',
    Version: '1.4.0',
    Permissions: ['fs.read', '', 'app.state'],
    Callables: [
      { Id: 'add_note', RequestSchema: 'AddReq', ResponseSchema: 'AddResp' },
      { Id: 'list_notes', RequestSchema: 'ListReq', ResponseSchema: 'ListResp' },
    ],
    Events: [{ Id: 'note_saved', PayloadSchema: 'Saved' }],
    Entrypoints: [{ Kind: 'view', Id: 'main', Title: 'Notes board' }],
    Dependencies: [{ Id: 'web.viewer', Version: '' }],
    Bundles: [{ Title: 'Notes', Description: 'Work with notes.', Icon: 'notebook-pen', Color: '', GuideCardId: '', Tools: [{ CallableId: 'add_note' }] }],
  }),
  'web.broken': manifest('web.broken', 'zarvo', { Name: 'Broken Tool' }),
  'web.viewer': manifest('web.viewer', 'native', { Name: 'Viewer Plug-in', Version: '0.2.0' }),
  'web.legacy': manifest('web.legacy', 'wasm', { Name: 'Legacy Thing' }),
};

function record(id, state, extra = {}) {
  return { manifest: APPS[id], actorId: extra.actorId ?? '', entryModule: 'main', modules: {}, state, ...extra };
}

const RECORDS = {
  'web.notes': record('web.notes', 'running', { actorId: '0000000000000000000000000000e001', generation: 2 }),
  'web.broken': record('web.broken', 'failed', { error: 'appmanager: restore panicked: open [path]: no such file' }),
  'web.viewer': record('web.viewer', 'restart_pending', { generation: 1 }),
  'web.legacy': record('web.legacy', 'running'),
};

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

class LauncherRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'launcher');
  }

  async seed() {
    console.log('the registry document is seeded');
    const [registry] = find(this.program.folder, 'registry.json');
    check(Boolean(registry), 'the program keeps its actor ids');
    const id = JSON.parse(fs.readFileSync(registry, 'utf8')).services.appmanager;
    check(/^[0-9a-f]{32}$/.test(id), `the registry has an actor id (${id})`);
    await this.program.stop();
    const doc = path.join(path.dirname(registry), '.actors', 'appmanager', `${id}.json`);
    fs.mkdirSync(path.dirname(doc), { recursive: true });
    const apps = Object.fromEntries(Object.entries(APPS));
    fs.writeFileSync(doc, JSON.stringify({ apps, records: RECORDS, auditRecords: null }));
    await this.program.start();
    this.doc = doc;
  }

  async openLauncher(password, user = 'admin') {
    const p = this.page;
    await p.goto(this.program.base + '/');
    await p.waitForSelector('[data-view="signin"] form');
    await p.fill('input[name="username"]', user);
    await p.fill('input[name="password"]', password);
    await p.click('button[type="submit"]');
    await p.waitForFunction(() => sessionStorage.getItem('qn.token'));
    this.token = await p.evaluate(() => sessionStorage.getItem('qn.token'));
    await p.waitForSelector('[data-view="board"]');
    const close = await p.$('.guide [data-action="guide-close"]');
    if (close) await close.click();
    await p.click('a[href="/apps"]');
    await p.waitForSelector('[data-view="apps"] .launcher[data-loaded="true"]');
  }

  async tiles() {
    console.log('tiles of the seeded apps');
    const p = this.page;
    await this.openLauncher(ADMIN_PASSWORD);
    await this.locale('en');
    const ids = await p.$$eval('.launcher-app-grid .app-tile', (es) => es.map((e) => e.dataset.app));
    // The program's own relay app is registered beside the seeded ones.
    check(
      ids.join(',') === 'builtin.zarvocall,web.broken,web.notes,web.viewer',
      `the three apps and the built-in one in id order, the legacy one gone (${ids})`,
    );
    const selected = await p.getAttribute('.launcher-mode-switch [aria-checked="true"]', 'data-mode');
    check(selected === 'apps', `the launcher opens on its apps side (${selected})`);
    const state = (id) => p.getAttribute(`${TILE(id)} .app-state`, 'data-state');
    check((await state('web.notes')) === 'running', 'the running app is running');
    check((await state('web.broken')) === 'failed', 'the failed app is failed');
    check((await state('web.viewer')) === 'restart_pending', 'the native app waits for the host');
    const error = await p.textContent(`${TILE('web.broken')} [data-field="error"]`);
    check(error.includes('[path]') && !error.includes('/'), `the stored error is redacted (${error})`);
    const gen = await p.textContent(`${TILE('web.notes')} [data-field="generation"]`);
    check(gen === text('en', 'apps.generation').replace('{generation}', '2'), `the generation is shown (${gen})`);
    const deps = await p.textContent(`${TILE('web.notes')} [data-field="dependencies"]`);
    check(deps.includes('web.viewer'), `what it depends on (${deps})`);
    const dependents = await p.textContent(`${TILE('web.viewer')} [data-field="dependents"]`);
    check(dependents.includes('web.notes'), `what depends on it (${dependents})`);
    const icon = await p.getAttribute(`${TILE('web.notes')} [data-icon]`, 'data-icon');
    check(icon === 'notebook-pen', `the tile draws its bundle's icon (${icon})`);
    for (const [l, size] of [['zh-CN', PHONE], ['en', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const badge = await p.textContent(`${TILE('web.viewer')} .app-state`);
      check(badge === text(l, 'apps.stateRestartPending'), `${l}: the badge reads in the language (${badge})`);
      const mode = await p.textContent('.launcher-mode-switch [data-mode="build"]');
      check(mode === text(l, 'apps.modeBuild'), `${l}: the switch names the build side (${mode})`);
      await this.fits(`${l}: the launcher fits ${size.width} px`);
      await this.shot(`tiles-${l}-${size.width}`);
    }
  }

  async details() {
    console.log('a tile opens its details');
    const p = this.page;
    await p.click(TILE('web.notes'));
    await p.waitForSelector('.app-drawer[data-drawer="web.notes"]');
    const items = (s) => p.$$eval(`.app-drawer [data-section="${s}"] li`, (es) => es.map((e) => e.textContent));
    check((await items('callables')).join(',') === 'add_note,list_notes', 'the callables');
    check((await items('events')).join(',') === 'note_saved', 'the events');
    check((await items('entrypoints')).join(',') === 'view: Notes board', 'the entry points');
    check((await items('granted')).join(',') === 'app.state,fs.read', 'the granted capabilities, sorted, the empty one left out');
    for (const [l, size] of [['zh-CN', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      await this.fits(`${l}: the drawer fits ${size.width} px`);
      await this.shot(`details-${l}-${size.width}`);
    }
    check((await p.$('.app-drawer [data-action="plugin-load"]')) === null, 'a script app offers no load');
    await p.click('.app-drawer [data-action="drawer-close"]');
    await p.waitForSelector('.app-drawer', { state: 'detached' });

    // A native app's drawer offers load and unload; this one has no
    // artifact on record, so the load is refused with the registry's text.
    await p.click(TILE('web.viewer'));
    await p.waitForSelector('.app-drawer[data-drawer="web.viewer"] [data-action="plugin-load"]');
    await p.click('.app-drawer [data-action="plugin-load"]');
    await p.waitForSelector('.app-drawer .notice');
    const refused = await p.textContent('.app-drawer .notice');
    check(refused.includes('has no recorded artifact to load; re-register it'), `a load without artifact is refused (${refused})`);
    await this.shot('native-load-refused');
    await p.click('.app-drawer [data-action="drawer-close"]');
    await p.waitForSelector('.app-drawer', { state: 'detached' });
  }

  async audit() {
    console.log('the audit tab follows the registry');
    const p = this.page;
    await p.click('.apps-tabs [data-tab="audit"]');
    await p.waitForSelector('.apps-audit[data-loaded="true"]');
    const row = '.apps-audit-table tr[data-audit-app="web.legacy"][data-audit-action="load_migration"]';
    await p.waitForSelector(row);
    const reason = await p.textContent(`${row} .apps-audit-reason`);
    check(reason.includes('unsupported runtime'), `the dropped legacy record is audited (${reason})`);
    for (const [l, size] of [['zh-CN', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const tab = await p.textContent('.apps-tabs [data-tab="audit"]');
      check(tab === text(l, 'apps.tabAudit'), `${l}: the tab is named (${tab})`);
      await this.fits(`${l}: the audit fits ${size.width} px`);
      await this.shot(`audit-${l}-${size.width}`);
    }
  }

  async icons() {
    console.log('the build side finds icons');
    const p = this.page;
    await p.click('.apps-tabs [data-tab="apps"]');
    await p.click('.launcher-mode-switch [data-mode="build"]');
    await p.waitForSelector('.icon-picker[data-loaded="true"]');
    const all = await p.$$eval('.icon-grid .icon-choice', (es) => es.length);
    check(all === 161, `the whole catalogue at first (${all})`);
    await p.fill('input[name="icon-query"]', 'FILE');
    await p.waitForFunction(() => document.querySelectorAll('.icon-grid .icon-choice').length < 161);
    const names = await p.$$eval('.icon-grid .icon-choice', (es) => es.map((e) => e.dataset.iconName));
    check(names.includes('file-json') && names.includes('folder') && !names.includes('zap'),
      `the query finds by name and keyword (${names.length}: ${names.slice(0, 4)})`);
    await p.click('.icon-choice[data-icon-name="file-json"]');
    const chosen = await p.textContent('[data-field="icon-chosen"] code');
    check(chosen === 'file-json', `a chosen icon shows the name to use (${chosen})`);
    for (const [l, size] of [['zh-CN', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      await this.fits(`${l}: the icon picker fits ${size.width} px`);
      await this.shot(`icons-${l}-${size.width}`);
    }
  }

  async viewer() {
    console.log('a viewer is offered no audit tab');
    const made = this.call('user.create', { Username: VIEWER.name, Password: VIEWER.password, Roles: ['viewer'] });
    check(made !== null && made !== undefined, `the viewer account is made (${JSON.stringify(made)})`);
    await this.context.close();
    await this.open();
    await this.openLauncher(VIEWER.password, VIEWER.name);
    const tabs = await this.page.$$eval('.apps-tabs [role="tab"]', (es) => es.map((e) => e.dataset.tab));
    check(!tabs.includes('audit'), `no audit tab for a viewer (${tabs})`);
    const ids = await this.page.$$eval('.launcher-app-grid .app-tile', (es) => es.map((e) => e.dataset.app));
    check(ids.length === 4, `the viewer sees the tiles (${ids})`);
    await this.locale('en');
    await this.shot('viewer-en');
  }
}

process.exitCode = await walkThePage({
  name: 'launcher',
  adminPassword: ADMIN_PASSWORD,
  makeRun: (program, fake, browser, shots, python) => new LauncherRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.seed();
    await run.open();
    await run.tiles();
    await run.details();
    await run.audit();
    await run.icons();
    await run.viewer();
  },
});
