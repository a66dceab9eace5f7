#!/usr/bin/env node
// The Browser panel in a real browser against the real program, whose
// browser instances run in headless chromium on loopback fixture pages.
//
// Usage: browser-panel.mjs PROGRAM
//
// Starts a loopback fixture site and PROGRAM on free loopback ports, signs in and
// opens the panel from the top bar: no instance yet. Through the create
// dialog it makes a hidden instance on the fixture's first page: the
// "created" event and the row must appear without a reload. The address
// bar navigates it to the second page: the "navigated" event and the row
// show the new address. A cookie file is imported into its profile and its
// cookies exported as a JSON download that holds it; then it is removed
// ("removed", the row gone).
// In both languages and at a phone's width; any console error, page error
// or dialog fails the run. Screenshots go to QN_WEB_ARTIFACTS (or the
// temporary folder).
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { check, PageRun, text, walkThePage } from './harness.mjs';

const ADMIN_PASSWORD = 'web-browser-admin-pw';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
const NAME = 'fixture';
const ROW = `.browser-instance[data-name="${NAME}"]`;

// The fixture site: "/start" and "/next", two pages that link.
class Fixture {
  static async start() {
    const f = new Fixture();
    f.server = http.createServer((req, res) => {
      const page = (title) => {
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        res.end(`<!doctype html><title>${title}</title><h1>${title}</h1><a href="/next">next</a>`);
      };
      if (req.url === '/start') page('Fixture start');
      else if (req.url === '/next') page('Fixture next');
      else {
        res.writeHead(404);
        res.end();
      }
    });
    await new Promise((r) => f.server.listen(0, '127.0.0.1', r));
    f.base = `http://127.0.0.1:${f.server.address().port}`;
    return f;
  }
  stop() {
    this.server.closeAllConnections?.();
    this.server.close();
  }
}

class BrowserRun extends PageRun {
  constructor(program, fake, browser, shots, python, fixture) {
    super(program, fake, browser, shots, python, 'browser-panel');
    this.fixture = fixture;
  }

  async signIn() {
    console.log('sign-in and the panel');
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.waitForSelector('[data-view="board"]');
    const close = await p.$('.guide [data-action="guide-close"]');
    if (close) await close.click();
    await this.locale('en');
    await p.click('a[href="/browser"]');
    await p.waitForSelector('[data-view="browser"][data-loaded="true"]');
    check(true, 'the top bar opens the Browser panel');
    const empty = await p.textContent('[data-empty="instances"]');
    check(empty === text('en', 'browser.none'), `with no instance it says so (${empty})`);
  }

  async create() {
    console.log('an instance created from the dialog');
    const p = this.page;
    await p.click('[data-action="new-instance"]');
    const form = '[data-form="browser-create"]';
    await p.click(`${form} [data-action="create-instance"]`);
    const said = await p.textContent(`${form} .notice-text`);
    check(said === text('en', 'browser.problemName'), `a missing name is said at once (${said})`);
    await p.fill(`${form} input[name="name"]`, NAME);
    await p.fill(`${form} input[name="url"]`, `${this.fixture.base}/start`);
    await p.check(`${form} input[name="hidden"]`);
    await p.click(`${form} [data-action="create-instance"]`);
    await p.waitForSelector(form, { state: 'detached' });
    await p.waitForSelector(`.browser-event[data-kind="created"]`);
    const created = await p.textContent('.browser-event[data-kind="created"]');
    check(created.includes(text('en', 'browser.eventCreated')) && created.includes(NAME), `"created" is shown as it comes (${created})`);
    await p.waitForSelector(ROW);
    this.id = await p.getAttribute(ROW, 'data-instance');
    check(/^inst-\d+$/.test(this.id), `the row appears without a reload (${this.id})`);
    const address = await p.textContent(`${ROW} [data-col="address"]`);
    check(address === `${this.fixture.base}/start`, `its address is shown (${address})`);
    const mode = await p.textContent(`${ROW} [data-col="mode"]`);
    check(mode === text('en', 'browser.modeTab'), `its mode is shown (${mode})`);
    const open = await p.textContent(`${ROW} [data-col="open"]`);
    check(open === text('en', 'browser.open'), `it is open (${open})`);
    await p.click(`${ROW} [data-action="open"]`);
    await p.waitForSelector('.browser-event[data-kind="opened"]');
    check(true, 'open is answered by "opened"');
  }

  async navigate() {
    console.log('the address bar navigates it');
    const p = this.page;
    const next = `${this.fixture.base}/next`;
    await p.fill(`${ROW} input[name="address"]`, next);
    await p.click(`${ROW} [data-action="navigate"]`);
    await p.waitForSelector(`.browser-event[data-kind="navigated"]`);
    const ev = await p.textContent('.browser-event[data-kind="navigated"] code');
    check(ev === next, `"navigated" carries the new address (${ev})`);
    await p.waitForFunction(
      ([row, url]) => document.querySelector(`${row} [data-col="address"]`)?.textContent === url,
      [ROW, next],
    );
    check(true, 'the row shows the new address');
    for (const [l, size] of [['zh-CN', PHONE], ['en', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const kind = await p.textContent('.browser-event[data-kind="navigated"] .tag');
      check(kind === text(l, 'browser.eventNavigated'), `${l}: the event reads in the language (${kind})`);
      await this.fits(`${l}: the panel fits ${size.width} px`);
      await this.shot(`navigated-${l}-${size.width}`);
    }
  }

  async cookies() {
    console.log('cookies imported and exported');
    const p = this.page;
    // A lasting cookie for the fixture's host, kept in the instance's profile.
    const expires = Math.floor(Date.now() / 1000) + 3600;
    const upload = path.join(os.tmpdir(), `browser-panel-cookies-${process.pid}.json`);
    fs.writeFileSync(upload, JSON.stringify({
      Cookies: { '127.0.0.1': [{ Name: 'imported', Value: 'i-1', Domain: '127.0.0.1', Path: '/', Expires: expires }] },
    }));
    // The page reads the chosen file after the change event, so the file
    // stays until the page has said what it made of it.
    await p.setInputFiles(`${ROW} input[name="cookies"]`, upload);
    await p.waitForFunction((want) => [...document.querySelectorAll('.toast')].some((e) => e.textContent.includes(want)),
      text('en', 'browser.imported', { count: 1 }));
    fs.rmSync(upload, { force: true });
    check(true, 'the import says how many cookies it took');

    const [download] = await Promise.all([p.waitForEvent('download'), p.click(`${ROW} [data-action="export-cookies"]`)]);
    check(download.suggestedFilename() === `cookies-${NAME}.json`, `the download is named (${download.suggestedFilename()})`);
    const file = JSON.parse(fs.readFileSync(await download.path(), 'utf8'));
    const got = (file.Cookies?.['127.0.0.1'] ?? []).find((c) => c.Name === 'imported');
    check(got && got.Value === 'i-1' && got.Expires === expires,
      `the export holds the cookie under its domain, expiry in whole seconds (${JSON.stringify(file)})`);
    await p.waitForFunction((want) => [...document.querySelectorAll('.toast')].some((e) => e.textContent.includes(want)),
      text('en', 'browser.exported', { count: Object.values(file.Cookies).flat().length }));
    check(true, 'the export says how many cookies it holds');

    // A file that holds no cookies is refused in the page.
    const bad = path.join(os.tmpdir(), `browser-panel-bad-${process.pid}.json`);
    fs.writeFileSync(bad, '[1, 2, 3]');
    await p.setInputFiles(`${ROW} input[name="cookies"]`, bad);
    await p.waitForFunction((want) => [...document.querySelectorAll('.toast')].some((e) => e.textContent.includes(want)),
      text('en', 'browser.problemCookieFile'));
    fs.rmSync(bad, { force: true });
    check(true, 'a file without cookies is refused with a sentence');
    await this.shot('cookies-en');
  }

  async remove() {
    console.log('removed');
    const p = this.page;
    await p.click(`${ROW} [data-action="remove"]`);
    await p.click(`${ROW} [data-confirm="yes"]`);
    await p.waitForSelector('.browser-event[data-kind="removed"]');
    await p.waitForSelector(ROW, { state: 'detached' });
    await p.waitForSelector('[data-empty="instances"]');
    check(true, '"removed" is shown and the row is gone');
    for (const l of ['zh-CN', 'en']) {
      await this.locale(l);
      const empty = await p.textContent('[data-empty="instances"]');
      check(empty === text(l, 'browser.none'), `${l}: the empty list reads in the language (${empty})`);
      await this.shot(`removed-${l}`);
    }
  }
}

const fixture = await Fixture.start();
try {
  process.exitCode = await walkThePage({
    name: 'browser-panel',
    adminPassword: ADMIN_PASSWORD,
    makeRun: (program, fake, browser, shots, python) => new BrowserRun(program, fake, browser, shots, python, fixture),
    steps: async (run) => {
      await run.open();
      await run.signIn();
      await run.create();
      await run.navigate();
      await run.cookies();
      await run.remove();
    },
  });
} finally {
  fixture.stop();
}
