#!/usr/bin/env node
// The Extensions page in a real browser against the real program, with
// loopback stand-ins of the product cloud and of the plug-in store.
//
// Usage: extensions.mjs PROGRAM
//
// The cloud stand-in answers token renewal, the content store's search,
// detail and a package download (a ZIP holding a workflow template); the
// program reaches it through QUILLNEST_CLOUD_API_URL. The store stand-in
// serves an index with one compatible and one incompatible version. The
// walk links an account through the desktop window's sign-in event, installs
// the template through the risk dialog and sees "installed", points the
// store settings at the store stand-in and sees the incompatible version's
// reason, in both languages and at a phone's width; any console error, page
// error or dialog fails the run. Screenshots go to QN_WEB_ARTIFACTS (or the
// temporary folder).
import crypto from 'node:crypto';
import http from 'node:http';
import zlib from 'node:zlib';
import { check, PageRun, text, walkThePage } from './harness.mjs';

const ADMIN_PASSWORD = 'web-extensions-admin-pw';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };

// A ZIP of stored entries (no compression), enough for the program's reader.
function zip(files) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, body] of Object.entries(files)) {
    const data = Buffer.from(body);
    const nameBuf = Buffer.from(name);
    const crc = zlib.crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBuf.length, 26);
    locals.push(local, nameBuf, data);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBuf.length, 28);
    central.writeUInt32LE(offset, 42);
    centrals.push(central, nameBuf);
    offset += 30 + nameBuf.length + data.length;
  }
  const dir = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(Object.keys(files).length, 8);
  end.writeUInt16LE(Object.keys(files).length, 10);
  end.writeUInt32LE(dir.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, dir, end]);
}

const PACKAGE = zip({
  'manifest.json': JSON.stringify({ content_type: 'workflow_template', name: 'Web reviewer', slug: 'web-reviewer', version: '1.0.0' }),
  'kind.json': JSON.stringify({ Kind: 'web-reviewer', DisplayName: 'Web reviewer', UserCreatable: true }),
});
const ITEM = {
  id: 'c-1',
  content_type: 'workflow_template',
  name: 'Web reviewer',
  slug: 'web-reviewer',
  description: 'Reviews changes in the browser test.',
  version: '1.0.0',
  author_id: 'u-7',
  status: 'published',
  sha256: crypto.createHash('sha256').update(PACKAGE).digest('hex'),
  download_count: 12,
};

function serve(handler) {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      let body = '';
      req.on('data', (c) => (body += c));
      req.on('end', () => handler(req, body, res));
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

const downloads = [];
const cloud = await serve((req, body, res) => {
  const json = (status, v) => {
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(v));
  };
  if (req.method === 'POST' && req.url === '/auth/token/refresh') {
    return json(200, { access_token: 'access-2', refresh_token: 'refresh-2', token_type: 'Bearer', expires_in: 3600, expires_at: '2099-01-01T00:00:00Z' });
  }
  if (req.url.startsWith('/store/content?') || req.url === '/store/content') {
    return json(200, { items: [ITEM], total: 1, page: 1, page_size: 20 });
  }
  if (req.url === '/store/content/web-reviewer') return json(200, { ...ITEM, manifest: { kind: 'web-reviewer' } });
  if (req.url === '/store/content/web-reviewer/download') {
    downloads.push(req.headers.authorization ?? '');
    res.writeHead(200, { 'Content-Type': 'application/zip' });
    return res.end(PACKAGE);
  }
  json(404, { error: 'not found' });
});
const store = await serve((req, body, res) => {
  if (req.url !== '/store/index') {
    res.writeHead(404);
    return res.end('not found');
  }
  res.writeHead(200, { 'Content-Type': 'application/json' });
  res.end(
    JSON.stringify({
      generated_at: '2026-12-01T00:00:00Z',
      store: [
        {
          id: 'p-1',
          slug: 'notes',
          display_name: 'Notes',
          publisher: 'Acme',
          channel: 'dev',
          versions: [
            { version: '1.0.0', sdk_version: '0.3.0', protocol_version: 2, created_at: '2026-01-01' },
            { version: '2.0.0', sdk_version: '0.4.0', protocol_version: 2, created_at: '2026-06-01' },
          ],
        },
      ],
      community: [],
    }),
  );
});
process.env.QUILLNEST_CLOUD_API_URL = `http://127.0.0.1:${cloud.address().port}`;
const STORE_URL = `http://127.0.0.1:${store.address().port}`;

class ExtensionsRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'extensions');
  }

  async signIn() {
    console.log('sign-in and the page');
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.waitForSelector('[data-view="board"]');
    const close = await p.$('.guide [data-action="guide-close"]');
    if (close) await close.click();
    await this.locale('en');
    await p.click('a[href="/extensions"]');
    await p.waitForSelector('.ext-account[data-loaded="true"][data-linked="false"]');
    check(true, 'the top bar opens the Extensions page, no account linked');
  }

  async link() {
    console.log('the desktop window hands the account over');
    const p = this.page;
    await p.evaluate(() =>
      window.dispatchEvent(
        new CustomEvent('cloud-login:token', {
          detail: { account_id: 'acct-web', access_token: 'access-1', refresh_token: 'refresh-1', expires_in: 0, display_name: 'Ada Web', avatar_url: '' },
        }),
      ),
    );
    await p.waitForSelector('.ext-account[data-linked="true"] .ext-name');
    const name = await p.textContent('.ext-name');
    check(name === 'Ada Web', `the chip shows the account's name (${name})`);
    const expiry = await p.textContent('.ext-expiry');
    check(expiry.includes('2099-01-01T00:00:00Z'), `a lifetime of 0 was renewed at once (${expiry})`);
  }

  async install() {
    console.log('a content item through the risk dialog');
    const p = this.page;
    const row = '.ext-content li[data-slug="web-reviewer"]';
    await p.waitForSelector(row);
    await p.click(`${row} [data-action="content-open"]`);
    await p.waitForSelector('.ext-detail[data-detail="web-reviewer"] .ext-manifest');
    check((await p.textContent('.ext-manifest')).includes('web-reviewer'), 'the detail shows the manifest');
    await p.click(`${row} [data-action="content-install"]`);
    await p.waitForSelector('.ext-risk[data-risk="workflow_template"]');
    const warnings = await p.$$eval('.ext-warnings li', (es) => es.map((e) => e.textContent));
    check(warnings.some((w) => w.includes('no cryptographic signature')), `the dialog warns of the missing signature (${warnings})`);
    check(warnings.some((w) => w.includes('adds a new agent kind')), 'the dialog names what the type does');
    check((await p.getAttribute('.ext-risk [data-digest]', 'data-digest')) === 'true', 'the digest was verified');
    for (const [l, size] of [['zh-CN', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      await this.fits(`${l}: the risk dialog fits ${size.width} px`);
      await this.shot(`risk-${l}-${size.width}`);
    }
    await p.click('[data-action="risk-confirm"]');
    await p.waitForSelector('.ext-installed[data-installed="web-reviewer"]');
    check((await p.textContent('.ext-installed')) === text('en', 'ext.installed'), 'the item says "installed"');
    check(downloads.length === 2 && downloads.every((a) => a === 'Bearer access-2'), `downloads carry the renewed token (${downloads})`);
    const kinds = this.call('workspace.list_agent_kinds', {});
    check(JSON.stringify(kinds).includes('web-reviewer'), 'the workspace knows the new agent kind');
  }

  async pluginStore() {
    console.log('the plug-in store index with its compatibility');
    const p = this.page;
    await p.fill('input[name="store-base-url"]', STORE_URL);
    await p.click('.ext-settings button[type="submit"]');
    const bad = '.ext-store li[data-store-slug="notes"] li[data-version="2.0.0"][data-compatible="false"] .ext-reason';
    await p.waitForSelector(bad);
    const reason = await p.textContent(bad);
    check(reason === 'SdkVersion 0.4.0 is newer than host SDK 0.3.1', `the incompatible version says why (${reason})`);
    check(!!(await p.$('.ext-store li[data-version="1.0.0"][data-compatible="true"] [data-action="store-install"]')), 'the compatible version offers an install');
    const placeholder = await p.getAttribute('input[name="store-token"]', 'placeholder');
    check(placeholder === text('en', 'ext.tokenNone'), `the token field is write-only (${placeholder})`);
    for (const [l, size] of [['zh-CN', PHONE], ['en', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const title = await p.$eval('.extensions h2', (e) => e.textContent.trim());
      check(title === text(l, 'ext.title'), `${l}: the page is titled in the language (${title})`);
      await this.fits(`${l}: the page fits ${size.width} px`);
      await this.shot(`page-${l}-${size.width}`);
    }
  }
}

process.exitCode = await walkThePage({
  name: 'extensions',
  adminPassword: ADMIN_PASSWORD,
  makeRun: (program, fake, browser, shots, python) => new ExtensionsRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.signIn();
    await run.link();
    await run.install();
    await run.pluginStore();
  },
});
cloud.close();
store.close();
