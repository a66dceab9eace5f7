#!/usr/bin/env node
// "New app project…" in the workspace view, in a real browser against the
// real program.
//
// Usage: app-project.mjs PROGRAM
//
// Signs in, opens the workspace, creates a native app project through the
// form: it must be listed, and its folder (read with "project.list" from
// outside) must hold the definition, the handlers and the SDK copy. A
// second project of the same name is refused and the refusal is said in
// the view. In both languages and at a phone's width; any console error,
// page error or dialog fails the run. Screenshots go to QN_WEB_ARTIFACTS
// (or the temporary folder); the time from the click to the listed card is
// printed.
import path from 'node:path';
import { check, PageRun, text, walkThePage } from './harness.mjs';

const ADMIN_PASSWORD = 'web-app-project-admin-pw';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };

class AppProjectRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'app-project');
  }

  async signIn() {
    console.log('sign-in and the workspace');
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.waitForSelector('[data-view="board"]');
    const close = await p.$('.guide [data-action="guide-close"]');
    if (close) await close.click();
    await this.locale('en');
    await p.goto(`${this.program.base}/projects`);
    await p.waitForSelector('[data-view="workspace"] [data-action="new-app"]');
    check(true, 'the workspace offers a new app project');
  }

  async create() {
    console.log('a native app project is created, listed and generated');
    const p = this.page;
    const parent = path.join(this.program.folder, 'apps');
    await p.click('[data-action="new-app"]');
    await p.fill('[data-form="new-app"] input[name="app-name"]', 'notes');
    await p.selectOption('[data-form="new-app"] select[name="app-kind"]', 'native');
    await p.fill('[data-form="new-app"] input[name="app-folder"]', parent);
    const started = Date.now();
    await p.click('[data-form="new-app"] button[type="submit"]');
    await p.waitForSelector('[data-project="notes"]', { timeout: 120000 });
    console.log(`  measure: create to listed card ${Date.now() - started} ms`);
    check(true, 'the new project is listed');
    const listed = await p.textContent('[data-project="notes"] .path');
    check(listed === path.join(parent, 'notes'), `its folder is shown (${listed})`);

    const projects = this.call('workspace.list_project', {});
    const items = projects?.Items ?? projects ?? [];
    const project = items.find((x) => x.Name === 'notes');
    check(Boolean(project?.ActorId), 'the workspace lists the project with its actor');
    // The listing is one entry a line, folders ending in "/".
    const listed_files = String(this.call('project.list', { Path: '' }, project?.ActorId)).split('\n');
    for (const name of ['app.appdef', 'handlers.go', 'vendor-sdk/', 'main.gen.go', 'go.mod']) {
      check(listed_files.includes(name), `project.list shows ${name}`);
    }
    await this.shot('created');

    console.log('a second project of that name is refused in a sentence');
    await p.click('[data-action="new-app"]');
    await p.fill('[data-form="new-app"] input[name="app-name"]', 'notes');
    await p.fill('[data-form="new-app"] input[name="app-folder"]', parent);
    await p.click('[data-form="new-app"] button[type="submit"]');
    const notice = '[data-view="workspace"] > .notice';
    await p.waitForSelector(notice);
    const said = (await p.textContent(`${notice} .notice-text`))?.trim() ?? '';
    check(said.length > 0, `the refusal is said (${said})`);
    await p.click('[data-action="new-app-cancel"]');
  }

  async languages() {
    console.log('both languages at both widths');
    const p = this.page;
    for (const [l, size] of [['zh-CN', PHONE], ['en', PHONE], ['zh-CN', DESKTOP], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      await p.click('[data-action="new-app"]');
      const placeholder = await p.getAttribute('[data-form="new-app"] input[name="app-name"]', 'placeholder');
      check(placeholder === text(l, 'ws.appName'), `${l}: the form speaks the language (${placeholder})`);
      const native = await p.textContent('[data-form="new-app"] option[value="native"]');
      check(native === text(l, 'ws.appKindNative'), `${l}: the kinds are named in the language (${native})`);
      await this.fits(`${l}: the workspace fits ${size.width} px`);
      await this.shot(`form-${l}-${size.width}`);
      await p.click('[data-action="new-app-cancel"]');
      const button = await p.textContent('[data-action="new-app"]');
      check(button === text(l, 'ws.newApp'), `${l}: the button is named in the language (${button})`);
    }
  }
}

process.exitCode = await walkThePage({
  name: 'app-project',
  adminPassword: ADMIN_PASSWORD,
  makeRun: (program, fake, browser, shots, python) => new AppProjectRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.signIn();
    await run.create();
    await run.languages();
  },
});
