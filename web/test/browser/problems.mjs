#!/usr/bin/env node
// The problems panel in a real browser against the real program.
//
// Usage: problems.mjs PROGRAM
//
// Starts PROGRAM on a free loopback port, signs in, opens the panel and
// sends "oracle.report_diagnostic" from outside through the gateway: the
// report must appear without a reload, the count must follow, the filters
// must take it away and bring it back, and its drawer must show every field
// and the raw data in monospace. Then the program is stopped, a crash log
// is put in its logs folder, and after the restart the panel lists the
// "process.crash" entry. In both languages and at a phone's width; any
// console error, page error or dialog fails the run. Screenshots go to
// QN_WEB_ARTIFACTS (or the temporary folder); the time from the call to
// the row's appearance is printed.
import fs from 'node:fs';
import path from 'node:path';
import { check, PageRun, text, walkThePage } from './harness.mjs';

const ADMIN_PASSWORD = 'web-problems-admin-pw';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };

class ProblemsRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'problems');
  }

  async signIn() {
    console.log('sign-in and the panel');
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.waitForSelector('[data-view="board"]');
    const close = await p.$('.guide [data-action="guide-close"]');
    if (close) await close.click();
    await this.locale('en');
    await p.click('a[href="/problems"]');
    await p.waitForSelector('[data-view="problems"] .problems[data-loaded="true"]');
    check(true, 'the top bar opens the problems panel');
  }

  count() {
    return this.page.$eval('.problems .count-badge', (e) => Number(e.getAttribute('data-count')));
  }

  async live() {
    console.log('a report from outside appears live');
    const p = this.page;
    const before = await this.count();
    const started = Date.now();
    // From outside: the program's own client, not the page.
    this.call('oracle.report_diagnostic', {
      Severity: 'warning',
      Source: 'aiaggregator',
      Message: 'provider answered 429',
      AgentId: 'agent-web-1',
      CallableId: 'aiaggregator.dispatch',
      HttpStatus: 429,
      RawData: '{"error":"rate limited","apiKey":"sk-should-not-show"}',
    });
    const row = '.problems-list [data-source="aiaggregator"][data-severity="warning"]';
    await p.waitForSelector(row);
    console.log(`  measure: report to row ${Date.now() - started} ms`);
    check(true, 'the report appears without a reload');
    check((await this.count()) === before + 1, `the count follows (${before} to ${await this.count()})`);
    const first = await p.$eval('.problems-list li:first-child button', (e) => e.getAttribute('data-source'));
    check(first === 'aiaggregator', `the newest is listed first (${first})`);

    await p.selectOption('select[data-filter="severity"]', 'error');
    await p.waitForSelector(row, { state: 'detached' });
    check(true, 'the severity filter takes it away');
    await p.selectOption('select[data-filter="severity"]', '');
    await p.selectOption('select[data-filter="source"]', 'aiaggregator');
    await p.selectOption('select[data-filter="agent"]', 'agent-web-1');
    await p.waitForSelector(row);
    check((await p.$$('.problems-list li')).length === 1, 'the source and agent filters keep only it');

    await p.click(row);
    const drawer = '.problem-drawer';
    await p.waitForSelector(drawer);
    const fields = await p.$$eval(`${drawer} [data-field]`, (es) => es.map((e) => e.getAttribute('data-field')));
    for (const f of ['Severity', 'Source', 'Message', 'Timestamp', 'Id', 'AgentId', 'CallableId', 'HttpStatus']) {
      check(fields.includes(f), `the drawer shows ${f}`);
    }
    const raw = await p.textContent(`${drawer} [data-raw]`);
    check(raw.includes('rate limited') && !raw.includes('sk-should-not-show'), `the raw data is shown, its secret masked (${raw})`);
    const font = await p.$eval(`${drawer} [data-raw]`, (e) => getComputedStyle(e).fontFamily);
    check(/mono/i.test(font), `the raw data is in monospace (${font})`);
    for (const [l, size] of [['zh-CN', PHONE], ['en', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const title = await p.$eval('.problems h2', (e) => e.firstChild?.textContent?.trim());
      check(title === text(l, 'problems.title'), `${l}: the panel is titled in the language (${title})`);
      await this.fits(`${l}: the panel fits ${size.width} px`);
      await this.shot(`drawer-${l}-${size.width}`);
    }
  }

  async crash() {
    console.log('a crash log of an earlier run is listed after the restart');
    // The page is closed first: a page left open would fail to reconnect
    // while the program is down.
    await this.context.close();
    await this.program.stop();
    const logs = path.join(this.program.folder, '.quillnest', 'logs');
    fs.mkdirSync(logs, { recursive: true });
    fs.writeFileSync(path.join(logs, 'crash-1.log'), '  fatal: the earlier run ended  \n#0 main\n');
    await this.program.start();
    await this.open();
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.goto(`${this.program.base}/problems`);
    await p.waitForSelector('.problems[data-loaded="true"]');
    await p.waitForSelector('.problems-list [data-source="process.crash"][data-severity="error"]');
    const message = await p.textContent('.problems-list [data-source="process.crash"] .problem-message');
    check(message === 'fatal: the earlier run ended', `the crash's first line is its message (${message})`);
    check(fs.existsSync(path.join(logs, 'crash-replayed', 'crash-1.log')), 'the crash log moved aside');
    await this.shot('crash');
    // Where it came from is said in words, not as the program's source id.
    await p.click('.guide [data-action="guide-close"]').catch(() => undefined);
    for (const [l, look] of [['en', 'dark'], ['zh-CN', 'light'], ['zh-CN', 'dark'], ['en', 'light']]) {
      await this.locale(l);
      await p.evaluate((x) => document.documentElement.setAttribute('data-theme', x), look);
      const source = await p.textContent('.problems-list [data-source="process.crash"] .problem-source');
      check(source === text(l, 'problems.source.crash'), `${l} ${look}: the crash's source is said in words (${source})`);
      await this.shot(`crash-source-${l}-${look}`);
    }
  }
}

process.exitCode = await walkThePage({
  name: 'problems',
  adminPassword: ADMIN_PASSWORD,
  makeRun: (program, fake, browser, shots, python) => new ProblemsRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.signIn();
    await run.live();
    await run.crash();
  },
});
