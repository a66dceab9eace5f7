#!/usr/bin/env node
// The Browser panel's Browse section in a plain browser against the real
// program: outside the desktop window it offers no web view and says that
// browsing needs the desktop window, in both languages, at a desktop's and
// at a phone's width, without covering the rest of the panel. Any console
// error, page error or dialog fails the run. Screenshots go to
// QN_WEB_ARTIFACTS (or the temporary folder).
import { check, PageRun, text, walkThePage } from './harness.mjs';

const ADMIN_PASSWORD = 'web-browse-admin-pw';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };

class BrowseRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'browse');
  }

  async plainBrowser() {
    console.log('the Browse section outside the desktop window');
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.waitForSelector('[data-view="board"]');
    const close = await p.$('.guide [data-action="guide-close"]');
    if (close) await close.click();
    await this.locale('en');
    await p.click('a[href="/browser"]');
    await p.waitForSelector('[data-view="browser"][data-loaded="true"]');
    const section = '[data-section="browse"]';
    await p.waitForSelector(section);
    check((await p.$(`${section} .browse-pane`)) === null, 'no web view pane is offered');
    check((await p.$(`${section} [data-action="browse-go"]`)) === null, 'no address bar is offered');
    for (const [l, size] of [['en', DESKTOP], ['zh-CN', DESKTOP], ['zh-CN', PHONE], ['en', PHONE]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const title = await p.textContent(`${section} h3`);
      check(title === text(l, 'browser.browse.title'), `${l}: the section is titled in the language (${title})`);
      const said = await p.textContent(`${section} [data-empty="browse"]`);
      check(said === text(l, 'browser.browse.desktopOnly'), `${l}: it says browsing needs the desktop window (${said})`);
      check((await p.$('[data-action="new-instance"]')) !== null, `${l}: the instances stay reachable`);
      await this.fits(`${l}: the panel fits ${size.width} px`);
      await this.shot(`browse-${l}-${size.width}`);
    }
  }
}

process.exitCode = await walkThePage({
  name: 'browse',
  adminPassword: ADMIN_PASSWORD,
  makeRun: (program, fake, browser, shots, python) => new BrowseRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.plainBrowser();
  },
});
