#!/usr/bin/env node
// A project's developer pane in a real browser against the real program.
//
// Usage: developer.mjs PROGRAM
//
// Mounts a project from outside, opens its developer pane and walks the
// loop through the page: the template is generated into an app folder
// (the generator's files marked protected), the seven gates pass after a
// real build, the app is registered and runs; an edit of the definition on
// disk turns manifest_consistency red with its fix, and generating again
// brings every gate back, and a reload swaps the app in place. The host
// capabilities are searched. In both
// languages and at a phone's width; any console error, page error or
// dialog fails the run. Screenshots go to QN_WEB_ARTIFACTS (or the
// temporary folder); the time of each step is printed.
import fs from 'node:fs';
import path from 'node:path';
import { check, PageRun, text, walkThePage } from './harness.mjs';

const ADMIN_PASSWORD = 'web-developer-admin-pw';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
const LONG = { timeout: 180000 };

class DeveloperRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'developer');
  }

  async signIn() {
    console.log('sign-in, a mounted project and its developer pane');
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.waitForSelector('[data-view="board"]');
    const close = await p.$('.guide [data-action="guide-close"]');
    if (close) await close.click();
    await this.locale('en');
    this.root = path.join(this.program.folder, 'road');
    fs.mkdirSync(path.join(this.root, 'apps', 'road'), { recursive: true });
    const mounted = this.call('workspace.mount', { Path: this.root, Name: 'road' });
    this.projectId = mounted?.ActorId;
    check(Boolean(this.projectId), 'the project is mounted');
    await p.goto(`${this.program.base}/projects/${this.projectId}/developer`);
    await p.waitForSelector('[data-ui="developer"]');
    check(true, 'the developer pane opens');
  }

  async gates(what) {
    const p = this.page;
    const started = Date.now();
    await p.click('[data-action="check"]');
    await p.waitForSelector('[data-ui="developer"][data-busy=""] [data-ui="developer.gates"]', LONG);
    console.log(`  measure: ${what} check ${Date.now() - started} ms`);
    return p.$$eval('[data-ui="developer.gates"] li', (es) =>
      es.map((e) => ({ gate: e.getAttribute('data-gate'), passed: e.getAttribute('data-passed') === 'true' })),
    );
  }

  async loop() {
    const p = this.page;
    console.log('the template is generated');
    await p.fill('[data-field="appdir"]', 'apps/road');
    await p.check('[data-field="template"]');
    let started = Date.now();
    await p.click('[data-action="generate"]');
    await p.waitForSelector('[data-ui="developer.files"]', LONG);
    console.log(`  measure: generate ${Date.now() - started} ms`);
    const def = await p.getAttribute('[data-path="apps/road/app.appdef"]', 'data-protected');
    check(def === 'false', `the definition is the developer's (${def})`);
    const main = await p.getAttribute('[data-path="apps/road/main.gen.go"]', 'data-protected');
    check(main === 'true', `the generator's files are protected (${main})`);
    await p.uncheck('[data-field="template"]');

    console.log('the seven gates pass');
    let rows = await this.gates('first');
    check(rows.length === 7, `seven gate rows (${rows.length})`);
    check(rows.every((r) => r.passed), `every gate passes (${JSON.stringify(rows)})`);
    await this.shot('gates');

    console.log('the app is registered and runs');
    started = Date.now();
    await p.click('[data-action="register"]');
    await p.waitForSelector('[data-ui="developer.registered"]', LONG);
    console.log(`  measure: register ${Date.now() - started} ms`);
    const said = (await p.textContent('[data-ui="developer.registered"]')) ?? '';
    check(said.includes('app.default') && said.includes('running'), `the registration is said (${said})`);

    console.log('an edit on disk turns manifest_consistency red');
    const file = path.join(this.root, 'apps', 'road', 'app.appdef');
    fs.writeFileSync(file, fs.readFileSync(file, 'utf8').replace('version: "0.1.0"', 'version: "0.2.0"'));
    rows = await this.gates('edited');
    const red = rows.filter((r) => !r.passed).map((r) => r.gate);
    check(JSON.stringify(red) === '["manifest_consistency"]', `only manifest_consistency fails (${red})`);
    const fix = (await p.textContent('[data-gate="manifest_consistency"] .developer-fix')) ?? '';
    check(fix.includes('appmanager.dev_generate'), `its fix says to generate again (${fix})`);
    await this.shot('edited');

    console.log('generating again brings every gate back');
    await p.click('[data-action="generate"]');
    await p.waitForSelector('[data-ui="developer"][data-busy=""] [data-ui="developer.files"]', LONG);
    rows = await this.gates('regenerated');
    check(rows.length === 7 && rows.every((r) => r.passed), `every gate passes again (${JSON.stringify(rows)})`);

    console.log('a reload swaps the app in place');
    started = Date.now();
    await p.click('[data-action="reload"]');
    await p.waitForSelector('[data-ui="developer.reloaded"]', LONG);
    console.log(`  measure: reload ${Date.now() - started} ms`);
    const reloaded = (await p.textContent('[data-ui="developer.reloaded"]')) ?? '';
    const before = Number(await p.getAttribute('[data-ui="developer.reloaded"]', 'data-before'));
    const after = Number(await p.getAttribute('[data-ui="developer.reloaded"]', 'data-generation'));
    check(after === before + 1, `the reload raises the generation by one (${reloaded})`);

    console.log('the host capabilities are searched');
    await p.fill('[data-field="caps-query"]', 'llm.chat');
    await p.waitForSelector('[data-capability="llm.invoke"] [data-call="llm.chat"]');
    check(true, 'a call id finds its capability');
  }

  async languages() {
    console.log('both languages at both widths');
    const p = this.page;
    for (const [l, size] of [['zh-CN', PHONE], ['en', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const title = (await p.textContent('[data-ui="developer"] h2'))?.trim();
      check(title === text(l, 'dev.title'), `${l}: the pane is titled in the language (${title})`);
      await this.fits(`${l}: the pane fits ${size.width} px`);
      await this.shot(`pane-${l}-${size.width}`);
    }
  }
}

process.exitCode = await walkThePage({
  name: 'developer',
  adminPassword: ADMIN_PASSWORD,
  makeRun: (program, fake, browser, shots, python) => new DeveloperRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.signIn();
    await run.loop();
    await run.languages();
  },
});
