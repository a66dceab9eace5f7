#!/usr/bin/env node
// "Register app…" in the Apps view, in a real browser against the real
// program.
//
// Usage: apps-register.mjs PROGRAM
//
// The administrator picks a package folder (app.manifest.json and a
// module): the app registers, its tile shows it running, and the agent it
// declares is created in the workspace. A folder whose module is empty is
// refused with the registry's own text and registers nothing. After a
// restart of the program the app runs again and its agent is still listed.
// In both languages and at a phone's width; any console error, page error
// or dialog fails the run. Screenshots go to QN_WEB_ARTIFACTS (or the
// temporary folder).
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { check, PageRun, text, walkThePage } from './harness.mjs';

const ADMIN_PASSWORD = 'web-apps-register-admin-pw';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
const HERE = path.dirname(fileURLToPath(import.meta.url));
const GOOD = path.join(HERE, 'testdata', 'register-app');
const EMPTY = path.join(HERE, 'testdata', 'register-empty');
const TILE = '.launcher-app-grid .app-tile[data-app="web-greeter"]';
const PICKER = 'input[data-action="register-app"]';

class RegisterRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'apps-register');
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

  agents() {
    const listed = this.call('workspace.list_agents', {});
    const items = Array.isArray(listed?.Items) ? listed.Items : Array.isArray(listed?.Agents) ? listed.Agents : [];
    return items.filter((a) => a.DisplayName === 'Greeter helper');
  }

  async register() {
    console.log('a package folder registers and runs');
    const p = this.page;
    await this.openApps();
    await p.waitForSelector(PICKER, { state: 'attached' });
    check(true, 'the administrator is offered "Register app…"');
    await p.setInputFiles(PICKER, GOOD);
    await p.waitForSelector(`${TILE} [data-state="running"]`);
    check(true, 'the registered app runs');
    const agents = this.agents();
    check(agents.length === 1, `the app's agent is created (${agents.length})`);
    await p.click('a[href="/"]');
    const badge = await p.waitForSelector(`.board-agent-list li[data-agent="${agents[0].ActorId}"] .app-badge[data-app="web-greeter"]`);
    check(Boolean(badge), "the board's agent list shows the app's agent with the app's badge");
    await this.shot('agent-badge');
    await p.click('a[href="/apps"]');
    await p.waitForSelector('[data-view="apps"] .launcher[data-loaded="true"]');
    for (const [l, size] of [['zh-CN', PHONE], ['en', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const label = await p.textContent('[data-ui="launcher.register"] label');
      check(label.includes(text(l, 'apps.register')), `${l}: the button is named in the language (${label.trim()})`);
      await this.fits(`${l}: the view fits ${size.width} px`);
      await this.shot(`registered-${l}-${size.width}`);
    }
  }

  async refused() {
    console.log('a package with an empty module is refused');
    const p = this.page;
    await p.setInputFiles(PICKER, EMPTY);
    const notice = '[data-ui="launcher.register"] .notice';
    await p.waitForSelector(notice);
    const said = await p.textContent(notice);
    check(said.includes('appmanager: package modules must have non-empty paths and sources'), `the refusal shows its text (${said})`);
    check((await p.$('.launcher-app-grid .app-tile[data-app="web-empty"]')) === null, 'nothing is registered');
    await this.shot('refused');
  }

  async restart() {
    console.log('after a restart the app runs and its agent is listed');
    await this.context.close();
    await this.program.stop();
    await this.program.start();
    await this.open();
    await this.openApps();
    await this.page.waitForSelector(`${TILE} [data-state="running"]`);
    check(true, 'the app runs again');
    check(this.agents().length === 1, 'its agent is still listed, once');
    await this.shot('restarted');
  }
}

process.exitCode = await walkThePage({
  name: 'apps-register',
  adminPassword: ADMIN_PASSWORD,
  makeRun: (program, fake, browser, shots, python) => new RegisterRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.register();
    await run.refused();
    await run.restart();
  },
});
