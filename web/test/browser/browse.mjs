#!/usr/bin/env node
// The right panel's Browser tab in a plain browser against the real
// program: the top bar opens the panel, whose tab strip carries the guide
// anchor; outside the desktop window the tab offers no web view and says
// that browsing needs the desktop window, in both languages, at a
// desktop's width (beside the main area) and at a phone's (over it, with a
// close button). The open panel and its tab survive a reload, and the
// Browser view's Browse section says the same. Any console error, page
// error or dialog fails the run. Screenshots go to QN_WEB_ARTIFACTS (or the
// temporary folder).
import { check, PageRun, text, walkThePage } from './harness.mjs';

const ADMIN_PASSWORD = 'web-browse-admin-pw';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
const PANEL = '.right-panel';
const TAB = `${PANEL} [data-section="browse-tab"]`;

class BrowseRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'browse');
  }

  async rect(sel) {
    return this.page.$eval(sel, (el) => {
      const r = el.getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, width: r.width };
    });
  }

  async plainBrowser() {
    console.log('the right panel\'s Browser tab outside the desktop window');
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.waitForSelector('[data-view="board"]');
    const close = await p.$('.guide [data-action="guide-close"]');
    if (close) await close.click();
    await this.locale('en');
    check((await p.$(PANEL)) === null, 'the panel starts closed');
    await p.click('[data-action="right-panel"]');
    await p.waitForSelector(TAB);
    check((await p.$(`${PANEL} [data-guide-id="right-panel.tabs"] [role="tab"][data-tab="browser"][aria-selected="true"]`)) !== null,
      'the tab strip carries the anchor and the Browser tab is chosen');
    check((await p.$(`${PANEL} .browse-pane`)) === null, 'no web view pane is offered');
    check((await p.$(`${PANEL} [data-action="browse-go"]`)) === null, 'no address bar is offered');

    // Kept across a reload.
    await p.reload();
    await p.waitForSelector(TAB);
    await this.locale('en');

    for (const [l, size] of [['en', DESKTOP], ['zh-CN', DESKTOP], ['zh-CN', PHONE], ['en', PHONE]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const tab = await p.textContent(`${PANEL} [role="tab"][data-tab="browser"]`);
      check(tab === text(l, 'rightPanel.tab.browser'), `${l}: the tab is named in the language (${tab})`);
      const toggle = await p.textContent('[data-action="right-panel"]');
      check(toggle === text(l, 'rightPanel.toggle'), `${l}: the top bar's switch is named in the language (${toggle})`);
      const said = await p.textContent(`${TAB} [data-empty="browse"]`);
      check(said === text(l, 'browser.browse.desktopOnly'), `${l}: it says browsing needs the desktop window (${said})`);
      const panel = await this.rect(PANEL);
      const main = await this.rect('main');
      if (size === PHONE) {
        check(panel.left === 0 && panel.top === main.top && panel.width === size.width, `${l}: the panel covers the main area at ${size.width} px`);
        check((await p.isVisible(`${PANEL} [data-action="right-panel-close"]`)), `${l}: it has a close button`);
      } else {
        check(panel.left >= main.right - 1 && panel.right <= size.width + 1, `${l}: the panel sits beside the main area`);
      }
      await this.fits(`${l}: the page fits ${size.width} px with the panel`);
      await this.shot(`browse-panel-${l}-${size.width}`);
    }

    // The phone's close button gives the main area back.
    await p.click(`${PANEL} [data-action="right-panel-close"]`);
    await p.waitForSelector(PANEL, { state: 'detached' });
    await p.setViewportSize(DESKTOP);

    // The Browser view's section says the same in a plain browser.
    await p.click('a[href="/browser"]');
    await p.waitForSelector('[data-view="browser"][data-loaded="true"]');
    const section = '[data-section="browse"]';
    for (const l of ['en', 'zh-CN']) {
      await this.locale(l);
      const title = await p.textContent(`${section} h3`);
      check(title === text(l, 'browser.browse.title'), `${l}: the section is titled in the language (${title})`);
      const said = await p.textContent(`${section} [data-empty="browse"]`);
      check(said === text(l, 'browser.browse.desktopOnly'), `${l}: the section says browsing needs the desktop window (${said})`);
      check((await p.$('[data-action="new-instance"]')) !== null, `${l}: the instances stay reachable`);
      await this.fits(`${l}: the Browser view fits`);
      await this.shot(`browse-${l}`);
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
