#!/usr/bin/env node
// Reloading and removing apps in the Apps view, in a real browser against
// the real program.
//
// Usage: apps-lifecycle.mjs PROGRAM
//
// The administrator registers a script app from a folder, reloads it from
// a folder with a changed module (its state version stays), then again
// with a state to migrate to (its state version rises), and unregisters it
// after a confirmation that names what goes. A removal whose write fails
// leaves the record in "cleanup_pending", shown with "Retry clean-up",
// which finishes it. The program's own relay app is badged "built-in". In
// both languages and at a phone's width; any console error, page error or
// dialog fails the run. Screenshots go to QN_WEB_ARTIFACTS (or the
// temporary folder).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { check, PageRun, text, walkThePage } from './harness.mjs';

const ADMIN_PASSWORD = 'web-apps-lifecycle-admin-pw';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
const HERE = path.dirname(fileURLToPath(import.meta.url));
const V1 = path.join(HERE, 'testdata', 'lifecycle-v1');
const V2 = path.join(HERE, 'testdata', 'lifecycle-v2');
const TILE = '.launcher-app-grid .app-tile[data-app="web-notes"]';
const DRAWER = '.app-drawer[data-drawer="web-notes"]';
const REGISTER = 'input[data-action="register-app"]';
const RELOAD = `${DRAWER} input[data-action="reload-app"]`;

// The registry's stored document in the program's folder.
function registryDocument(folder) {
  const found = [];
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (path.basename(dir) === 'appmanager' && e.name.endsWith('.json')) found.push(p);
    }
  };
  walk(folder);
  return found.find((p) => fs.readFileSync(p, 'utf8').includes('"records"'));
}

class LifecycleRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'apps-lifecycle');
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

  async openDrawer() {
    const p = this.page;
    if (!(await p.$(DRAWER))) await p.click(TILE);
    await p.waitForSelector(DRAWER);
  }

  async builtin() {
    console.log('the relay app is badged built-in');
    const badge = await this.page.waitForSelector('.app-tile[data-app="builtin.zarvocall"] [data-field="builtin"]');
    check(Boolean(badge), 'ZarvoCall carries the built-in badge');
  }

  async reload() {
    console.log('a script app reloads from a folder, keeping then migrating its state');
    const p = this.page;
    await p.waitForSelector(REGISTER, { state: 'attached' });
    await p.setInputFiles(REGISTER, V1);
    await p.waitForSelector(`${TILE} [data-state="running"]`);
    await this.openDrawer();
    await p.setInputFiles(RELOAD, V2);
    const done = await p.waitForSelector(`${DRAWER} [data-reloaded="2"]`);
    const kept = Number(await done.getAttribute('data-state-version'));
    check(true, 'the changed module reloads at generation 2');
    await p.waitForSelector(`${TILE} [data-field="generation"]:has-text("2")`);
    await p.fill(`${DRAWER} [data-field="expected-state-version"]`, String(kept));
    await p.fill(`${DRAWER} [data-field="migrated-state"]`, '{"count": 1}');
    await p.setInputFiles(RELOAD, V1);
    const migrated = await p.waitForSelector(`${DRAWER} [data-reloaded="3"]`);
    const after = Number(await migrated.getAttribute('data-state-version'));
    check(after === kept + 1, `a migrated state raises the state version (${kept} → ${after})`);
    const said = await migrated.textContent();
    check(said.includes(`${kept} → ${after}`), `the drawer shows the state version before and after (${said})`);
    for (const [l, size] of [['zh-CN', PHONE], ['en', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const label = await p.textContent('[data-ui="launcher.reload"] label.button');
      check(label.includes(text(l, 'apps.reload')), `${l}: reload is named in the language (${label.trim()})`);
      await this.fits(`${l}: the view fits ${size.width} px`);
      await this.shot(`reloaded-${l}-${size.width}`);
    }
    await this.locale('en');
  }

  async unregister() {
    console.log('unregistering asks first and removes the app');
    const p = this.page;
    await this.openDrawer();
    await p.click(`${DRAWER} [data-action="unregister"]`);
    const items = await p.$$eval(`${DRAWER} [data-confirm="unregister"] li`, (li) => li.map((x) => x.textContent));
    check(items.length === 3, `the confirmation names runtime, sessions and agents (${items.join(' | ')})`);
    await this.shot('unregister-confirm');
    await p.click(`${DRAWER} [data-action="unregister-confirm"]`);
    await p.waitForSelector(TILE, { state: 'detached' });
    check(true, 'the app is gone');
  }

  async retryCleanup() {
    console.log('a removal whose write failed is finished by "Retry clean-up"');
    const p = this.page;
    await p.setInputFiles(REGISTER, V1);
    await p.waitForSelector(`${TILE} [data-state="running"]`);
    // The registry cannot write its document while a folder stands in
    // its place: the removal stops in "cleanup_pending".
    const doc = registryDocument(this.program.folder);
    check(Boolean(doc), 'the registry document is found');
    const kept = fs.readFileSync(doc);
    fs.rmSync(doc);
    fs.mkdirSync(path.join(doc, 'blocked'), { recursive: true });
    await this.openDrawer();
    await p.click(`${DRAWER} [data-action="unregister"]`);
    await p.click(`${DRAWER} [data-action="unregister-confirm"]`);
    await p.waitForSelector(`${DRAWER} [data-ui="launcher.unregister"] .notice`);
    await p.click(`${DRAWER} [data-action="drawer-close"]`);
    await p.reload();
    await p.waitForSelector('[data-view="apps"] .launcher[data-loaded="true"]');
    await p.waitForSelector(`${TILE} [data-state="cleanup_pending"]`);
    check(true, 'the tile shows the clean-up state');
    fs.rmSync(doc, { recursive: true, force: true });
    fs.writeFileSync(doc, kept);
    await this.openDrawer();
    await this.shot('cleanup-pending');
    await p.click(`${DRAWER} [data-action="retry-cleanup"]`);
    await p.waitForSelector(TILE, { state: 'detached' });
    check(true, '"Retry clean-up" removes the record');
  }
}

process.exitCode = await walkThePage({
  name: 'apps-lifecycle',
  adminPassword: ADMIN_PASSWORD,
  makeRun: (program, fake, browser, shots, python) => new LifecycleRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.openApps();
    await run.builtin();
    await run.reload();
    await run.unregister();
    await run.retryCleanup();
  },
});
