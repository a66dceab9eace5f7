#!/usr/bin/env node
// What the page says follows the language the user chose, in a real
// browser against the real program.
//
// Usage: languages.mjs PROGRAM
//
// Starts PROGRAM on a free loopback port. The first sign-in's tour speaks
// the language chosen after it began and goes on over a reload where it
// was, until it is closed; the developer pane's host capabilities show no
// Chinese in the English view and their risks in the page's words in the
// Chinese one. Light and dark, at a phone's width. Any console error, page
// error or dialog fails the run. A screenshot of each step goes to
// QN_WEB_ARTIFACTS (or the temporary folder).
import path from 'node:path';
import { check, gitFolder, PageRun, sleep, text, walkThePage } from './harness.mjs';

const ADMIN_PASSWORD = 'web-languages-admin-pw';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
const CHINESE = /[\u3400-\u9fff]/;

class LanguagesRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'languages');
  }

  async look(look) {
    await this.page.emulateMedia({ colorScheme: look });
    await this.page.evaluate((x) => document.documentElement.setAttribute('data-theme', x), look);
  }

  async tour() {
    console.log('the first tour');
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.waitForSelector('[data-view="board"][data-loaded="true"]');
    const guide = '.guide[data-guide-target="board.needs"]';
    await p.waitForSelector(guide);
    await this.locale('zh-CN');
    await this.look('dark');
    const title = await p.textContent(`${guide} strong`);
    check(title === text('zh-CN', 'tour.needs.title'), `the tour speaks the language chosen after it began (${title})`);
    await this.shot('tour-zh-CN-dark');
    await p.click('.guide [data-action="guide-next"]');
    await p.waitForSelector('.guide[data-guide-target="sidebar.agent-list"]');
    await p.reload();
    await p.waitForSelector('[data-view="board"][data-loaded="true"]');
    const after = await p.waitForSelector('.guide[data-guide-target="sidebar.agent-list"]', { timeout: 10000 }).catch(() => null);
    check(!!after, 'a reload goes on with the tour where it was');
    if (after) {
      await p.setViewportSize(PHONE);
      await this.look('light');
      const again = await p.textContent('.guide strong');
      check(again === text('zh-CN', 'tour.agents.title'), `in the chosen language (${again})`);
      await this.fits('the tour fits a phone');
      await this.shot('tour-reloaded-zh-CN-light-390');
      await p.setViewportSize(DESKTOP);
      await p.click('.guide [data-action="guide-close"]');
    }
    await p.reload();
    await p.waitForSelector('[data-view="board"][data-loaded="true"]');
    await sleep(800);
    check((await p.$('.guide')) === null, 'a closed tour stays closed');
  }

  async developer() {
    console.log('the developer pane');
    const p = this.page;
    const repo = path.join(this.program.folder, 'dev-project');
    gitFolder(repo, { 'README.md': '# dev\n' });
    const project = this.call('workspace.mount', { Path: repo, Name: 'dev' }).ActorId;
    await p.goto(`${this.program.base}/projects/${encodeURIComponent(project)}/developer`);
    await p.waitForSelector('.developer-caps li[data-capability]');
    for (const [l, look, size] of [['en', 'light', DESKTOP], ['zh-CN', 'dark', PHONE], ['en', 'dark', PHONE], ['zh-CN', 'light', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      await this.look(look);
      const caps = await p.$$eval('.developer-caps li[data-capability]', (es) =>
        es.map((e) => {
          const c = e.cloneNode(true);
          c.querySelectorAll('ul').forEach((x) => x.remove());
          return c.textContent ?? '';
        }),
      );
      if (l === 'en') {
        const chinese = caps.filter((c) => CHINESE.test(c));
        check(chinese.length === 0, `${l} ${look}: no capability in Chinese (${chinese.length}: ${chinese.slice(0, 3).join(' | ')})`);
        const read = caps.find((c) => c.startsWith('fs.read ')) ?? '';
        check(read.includes('Read file system'), `${l} ${look}: a capability is titled in English (${read})`);
      } else {
        const english = caps.filter((c) => /\((?:high|medium|low)\)/.test(c));
        check(english.length === 0, `${l} ${look}: every risk in Chinese (${english.length}: ${english.slice(0, 3).join(' | ')})`);
      }
      const risks = [text(l, 'conv.riskLow'), text(l, 'conv.riskMedium'), text(l, 'conv.riskHigh')];
      check(caps.length > 0 && caps.every((c) => risks.some((r) => c.includes(`(${r})`))), `${l} ${look}: each capability says its risk in words (${caps.length})`);
      await this.fits(`${l} ${look}: the pane fits ${size.width} px`);
      await this.shot(`developer-${l}-${look}-${size.width}`);
    }
  }
}

process.exitCode = await walkThePage({
  name: 'languages',
  adminPassword: ADMIN_PASSWORD,
  makeRun: (program, fake, browser, shots, python) => new LanguagesRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.tour();
    await run.developer();
  },
});
