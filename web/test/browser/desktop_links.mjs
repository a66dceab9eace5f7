#!/usr/bin/env node
// The desktop window's own controls in a plain browser against the real
// program: Settings › Account shows the account section, says that linking
// is offered in the desktop window and offers no "Link cloud account"
// button; no update banner shows. In both languages and at a phone's
// width; any console error, page error or dialog fails the run.
// Screenshots go to QN_WEB_ARTIFACTS (or the temporary folder).
import { check, PageRun, text, walkThePage } from './harness.mjs';

const ADMIN_PASSWORD = 'web-desktop-links-admin-pw';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };

class DesktopLinksRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'desktop-links');
  }

  async outsideTheWindow() {
    console.log('the desktop controls stay hidden in a plain browser');
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.goto(`${this.program.base}/settings`);
    const section = '[data-section="account"]';
    await p.waitForSelector(section);
    check((await p.$('[data-action="link-cloud-account"]')) === null, 'no "Link cloud account" button');
    check((await p.$('.update-banner')) === null, 'no update banner');
    for (const [l, size] of [['zh-CN', PHONE], ['en', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const title = await p.$eval(`${section} h2`, (e) => e.textContent?.trim());
      check(title === text(l, 'account.title'), `${l}: the section is titled in the language (${title})`);
      const hint = await p.$eval(`${section} .hint`, (e) => e.textContent?.trim());
      check(hint === text(l, 'account.desktopOnly'), `${l}: it says where linking is offered (${hint})`);
      await p.$eval(section, (e) => e.scrollIntoView());
      await this.fits(`${l}: the page fits ${size.width} px`);
      await this.shot(`account-${l}-${size.width}`);
    }
  }
}

process.exitCode = await walkThePage({
  name: 'desktop-links',
  adminPassword: ADMIN_PASSWORD,
  makeRun: (program, fake, browser, shots, python) => new DesktopLinksRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.outsideTheWindow();
  },
});
