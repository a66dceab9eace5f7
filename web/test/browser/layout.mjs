#!/usr/bin/env node
// The top bar at a laptop's and a phone's width, and the dates of the
// knowledge pane, in a real browser against the real program.
//
// Usage: layout.mjs PROGRAM
//
// Starts PROGRAM on a free loopback port. At 1280 px the top bar is one
// row and no link breaks inside its name; at 390 px every link stays in
// view and the bar leaves most of the screen to the view; in both
// languages, light and dark. A project's
// knowledge pane dates no card 1970-01-01. Any console error, page error or
// dialog fails the run. A screenshot of each step goes to QN_WEB_ARTIFACTS
// (or the temporary folder).
import path from 'node:path';
import { check, gitFolder, PageRun, sleep, walkThePage } from './harness.mjs';

const ADMIN_PASSWORD = 'web-layout-admin-pw';
const LAPTOP = { width: 1280, height: 800 };
const PHONE = { width: 390, height: 844 };
// The most of a phone's height the top bar may take.
const PHONE_BAR = 150;

class LayoutRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'layout');
  }

  async signIn() {
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.waitForSelector('[data-view="board"][data-loaded="true"]');
    await p.click('.guide [data-action="guide-close"]').catch(() => undefined);
  }

  async topBar() {
    console.log('the top bar');
    const p = this.page;
    for (const [l, look, size] of [['en', 'light', LAPTOP], ['zh-CN', 'dark', LAPTOP], ['en', 'dark', PHONE], ['zh-CN', 'light', PHONE]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      await p.evaluate((x) => document.documentElement.setAttribute('data-theme', x), look);
      await sleep(200);
      const bar = await p.$eval('.topbar', (e) => {
        const links = [...e.querySelectorAll('nav a')];
        return {
          height: Math.round(e.getBoundingClientRect().height),
          broken: links.filter((a) => a.getClientRects().length > 1 || a.getBoundingClientRect().height > 30).map((a) => a.textContent),
          rows: new Set(links.map((a) => Math.round(a.getBoundingClientRect().top))).size,
          outside: links.filter((a) => a.getBoundingClientRect().right > innerWidth + 1).map((a) => a.textContent),
        };
      });
      check(bar.broken.length === 0, `${l} ${look} ${size.width} px: no link breaks inside its name (${bar.broken.join(', ')})`);
      if (size === LAPTOP) {
        check(bar.rows === 1, `${l} ${look}: the links keep one row (${bar.rows})`);
        check(bar.height <= 60, `${l} ${look}: the bar is one row at 1280 px (${bar.height} px)`);
      } else {
        check(bar.outside.length === 0, `${l} ${look}: every link is in view at 390 px (${bar.outside.join(', ')})`);
        check(bar.height <= PHONE_BAR, `${l} ${look}: the bar leaves the phone's screen to the view (${bar.height} of ${size.height} px)`);
      }
      await this.fits(`${l} ${look}: the page fits ${size.width} px`);
      await this.shot(`topbar-${l}-${look}-${size.width}`);
    }
    await p.setViewportSize(LAPTOP);
  }

  async knowledgeDates() {
    console.log('the knowledge pane\'s dates');
    const p = this.page;
    const repo = path.join(this.program.folder, 'layout-project');
    gitFolder(repo, { 'README.md': '# layout\n' });
    const project = this.call('workspace.mount', { Path: repo, Name: 'layout' }).ActorId;
    this.call('project.wiki_create_card', { Id: 'note-one', Raw: '---\nid: note-one\ntype: wiki\nparent: toc\ntags: [toc]\n---\n\nA note.\n' }, project);
    await p.goto(`${this.program.base}/projects/${encodeURIComponent(project)}/knowledge`);
    await p.waitForSelector('[data-view="knowledge"][data-loaded="true"]');
    await p.waitForSelector('.kn-list [data-card-id="note-one"]');
    const dates = await p.$$eval('.kn-list .muted', (es) => es.map((e) => e.textContent ?? ''));
    check(!dates.some((d) => d.startsWith('1970') || d.startsWith('0001')), `no card is dated at the epoch (${dates.join(', ')})`);
    await this.shot('knowledge-dates');
  }
}

process.exitCode = await walkThePage({
  name: 'layout',
  adminPassword: ADMIN_PASSWORD,
  makeRun: (program, fake, browser, shots, python) => new LayoutRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.signIn();
    await run.topBar();
    await run.knowledgeDates();
  },
});
