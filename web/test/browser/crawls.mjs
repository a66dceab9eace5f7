#!/usr/bin/env node
// The Crawls panel and Settings → Cookie bridge in a real browser against
// the real program, whose browser windows are headless chromium.
//
// Usage: crawls.mjs PROGRAM
//
// Serves a fixture site on loopback (linked pages and a page with a password
// field), starts a crawl of it from the panel, passes the login page through
// the hand-off ("Log in", then "Done logging in"), and reads the collected
// pages. Then in Settings the bridge's pairing token is revealed, checked
// against its "/pending" endpoint, regenerated after the confirmation, and
// the old token is seen refused. In both languages and at a phone's width;
// any console error, page error or dialog fails the run. Screenshots go to
// QN_WEB_ARTIFACTS (or the temporary folder).
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { check, PageRun, text, walkThePage } from './harness.mjs';

const ADMIN_PASSWORD = 'web-crawls-admin-pw';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };

function page(title, body) {
  return `<!doctype html><html><head><title>${title}</title></head><body>${body}</body></html>`;
}

// The fixture site; its base address once listening.
function serveSite() {
  const pages = {
    '/': page('Home', '<h1>Home</h1><a href="/a">A</a> <a href="/members">Members</a> <a href="/after">After</a>'),
    '/a': page('Alpha', '<h1>Alpha</h1><a href="/">home</a>'),
    '/members': page('Members', '<form><input name="u"><input type="password" name="p"></form>'),
    '/after': page('After', '<h1>After</h1>'),
  };
  const server = http.createServer((req, res) => {
    const body = pages[req.url];
    res.writeHead(body ? 200 : 404, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(body ?? 'not found');
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => resolve({ base: `http://127.0.0.1:${server.address().port}`, server })),
  );
}

class CrawlsRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'crawls');
  }

  // The bridge on a free port, so that a program elsewhere on its default
  // port does not keep this one from listening.
  async restartWithFreeBridgePort() {
    await this.program.stop();
    fs.appendFileSync(path.join(this.program.folder, 'quillnest.yaml'), 'cookie_bridge_addr: "127.0.0.1:0"\n');
    await this.program.start();
  }

  async signIn() {
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.waitForSelector('[data-view="board"]');
    const close = await p.$('.guide [data-action="guide-close"]');
    if (close) await close.click();
    await this.locale('en');
  }

  async crawl(site) {
    console.log('a crawl of the fixture site through the login hand-off');
    const p = this.page;
    await p.click('a[href="/crawls"]');
    await p.waitForSelector('.crawls[data-loaded="true"]');
    await p.fill('textarea[name="seeds"]', 'file:///etc/passwd');
    await p.click('[data-action="start-crawl"]');
    await p.waitForSelector('.crawl-form .form-problem');
    check(true, 'a local file is refused as a start address');
    await p.fill('textarea[name="seeds"]', `${site}/`);
    await p.fill('input[name="max-pages"]', '10');
    await p.click('[data-action="start-crawl"]');
    const task = '.crawl-task[data-task="crawl-0"]';
    await p.waitForSelector(`${task}[data-state="awaiting_login"]`, { timeout: 60000 });
    const wall = await p.textContent(`${task} .crawl-wall`);
    check(wall.includes(`${site}/members`), `the login wall is named (${wall.trim()})`);
    await this.shot('login-wall');
    await p.click(`${task} [data-action="handoff"]`);
    await p.waitForSelector(`${task} .crawl-handed`);
    check(true, 'the hand-off window opened');
    await p.click(`${task} [data-action="login-done"]`);
    await p.waitForSelector(`${task}[data-state="done"]`, { timeout: 60000 });
    check(true, 'the crawl resumed and finished');
    await p.click(`${task} [data-action="open-results"]`);
    await p.waitForSelector(`${task} .crawl-result`);
    const urls = await p.$$eval(`${task} [data-result-url]`, (es) => es.map((e) => e.getAttribute('data-result-url')));
    check(
      JSON.stringify(urls) === JSON.stringify([`${site}/`, `${site}/a`, `${site}/after`]),
      `the pages are listed in visiting order, the login page passed (${urls.join(', ')})`,
    );
    const previews = await p.$$eval(`${task} .crawl-result`, (es) =>
      es.map((e) => e.querySelector('.crawl-preview')?.textContent ?? ''),
    );
    check(
      JSON.stringify(previews) === JSON.stringify(['Home', 'Alpha', 'After']),
      `each page shows its text preview (${previews.join(', ')})`,
    );
    for (const [l, size] of [['zh-CN', PHONE], ['en', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const title = await p.textContent('.crawls h2');
      check(title === text(l, 'crawls.title'), `${l}: the panel is titled in the language (${title})`);
      await this.fits(`${l}: the panel fits ${size.width} px`);
      await this.shot(`results-${l}-${size.width}`);
    }
  }

  async bridge() {
    console.log('the cookie bridge token: revealed, used, regenerated');
    const p = this.page;
    await p.goto(`${this.program.base}/settings`);
    const section = '.cookie-bridge[data-loaded="true"]';
    await p.waitForSelector(section);
    const masked = await p.textContent('.cookie-bridge [data-field="token"]');
    check(!/[0-9a-f]{64}/.test(masked), 'the token is hidden until revealed');
    await p.click('[data-action="reveal-token"]');
    const token = await p.textContent('.cookie-bridge [data-field="token"]');
    check(/^[0-9a-f]{64}$/.test(token), 'the revealed token is 64 hex digits');
    const pending = await p.textContent('.cookie-bridge [data-field="pending-url"]');
    const ok = await fetch(`${pending}?token=${token}`);
    check(ok.status === 200, `the token opens "/pending" (${ok.status})`);
    await p.click('[data-action="regen-token"]');
    await p.click('.cookie-bridge [data-confirm="yes"]');
    await p.waitForFunction(
      (old) => document.querySelector('.cookie-bridge [data-field="token"]')?.textContent !== old,
      token,
    );
    const fresh = await p.textContent('.cookie-bridge [data-field="token"]');
    const refused = await fetch(pending, { headers: { Authorization: `Bearer ${token}` } });
    check(refused.status === 401 && (await refused.text()).trim() === 'unauthorized', 'the old token is refused');
    const accepted = await fetch(pending, { headers: { Authorization: `Bearer ${fresh}` } });
    check(accepted.status === 200, 'the new token is accepted');
    for (const [l, size] of [['zh-CN', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const title = await p.textContent('.cookie-bridge h3');
      check(title === text(l, 'bridge.title'), `${l}: the section is titled in the language (${title})`);
      await this.fits(`${l}: settings fit ${size.width} px`);
      await this.shot(`bridge-${l}-${size.width}`);
    }
  }
}

const { base: site, server } = await serveSite();
process.exitCode = await walkThePage({
  name: 'crawls',
  adminPassword: ADMIN_PASSWORD,
  makeRun: (program, fake, browser, shots, python) => new CrawlsRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.restartWithFreeBridgePort();
    await run.open();
    await run.signIn();
    await run.crawl(site);
    await run.bridge();
  },
});
server.close();
