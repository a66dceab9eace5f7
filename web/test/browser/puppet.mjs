#!/usr/bin/env node
// The Puppet page in a real browser against the real program.
//
// Usage: puppet.mjs PROGRAM
//
// Starts PROGRAM on a free loopback port, signs in and mounts a project
// folder holding a generated texture (a PNG with an opaque square), then
// restarts the program so the puppet editor reads the project's folder.
// The texture is staged from outside through the gateway, as a generator
// would. On the page: the root is renamed and the new revision shows in the
// timeline, undo brings the old name back as a further revision and redo
// the new one, the staged texture is committed to the root from the review
// queue, a mesh is generated from it, and the preview's picture tags the
// root [tex] [mesh]. In both languages and at a phone's width; any console
// error, page error or dialog fails the run. Screenshots go to
// QN_WEB_ARTIFACTS (or the temporary folder).
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { check, PageRun, text, walkThePage } from './harness.mjs';

const ADMIN_PASSWORD = 'web-puppet-admin-pw';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
const TEXTURE = 'assets/generated/body.png';

// A size × size RGBA PNG, transparent but for an opaque square in the
// middle half.
function squarePNG(size) {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(body) >>> 0);
    return Buffer.concat([len, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8; // bit depth
  header[9] = 6; // RGBA
  const rows = [];
  for (let y = 0; y < size; y++) {
    const row = Buffer.alloc(1 + size * 4);
    for (let x = 0; x < size; x++) {
      const inside = x >= size / 4 && x < (3 * size) / 4 && y >= size / 4 && y < (3 * size) / 4;
      if (inside) row.set([200, 120, 80, 255], 1 + x * 4);
    }
    rows.push(row);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

class PuppetRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'puppet');
  }

  async setUp() {
    console.log('a project with a generated texture, read by the editor at start');
    await this.signInAsAdmin(ADMIN_PASSWORD);
    const rig = path.join(this.program.folder, 'rig');
    fs.mkdirSync(path.join(rig, path.dirname(TEXTURE)), { recursive: true });
    this.png = squarePNG(256);
    fs.writeFileSync(path.join(rig, TEXTURE), this.png);
    this.call('workspace.mount', { Path: rig, Name: 'rig' });
    await this.context.close();
    await this.program.stop();
    await this.program.start();
    await this.open();
    await this.signInAsAdmin(ADMIN_PASSWORD);
    const digest = 'sha256:' + crypto.createHash('sha256').update(this.png).digest('hex');
    const staged = this.call('puppet.asset.stage', {
      Kind: 'texture',
      DataRef: digest,
      Name: 'body',
      Width: 256,
      Height: 256,
      SourceRef: TEXTURE,
      GenParamsSummary: 'square fixture',
    });
    this.assetId = staged.Asset.Id;
    check(Boolean(this.assetId), `the texture is staged (${this.assetId})`);
  }

  async openPage() {
    const p = this.page;
    await p.waitForSelector('[data-view="board"]');
    const close = await p.$('.guide [data-action="guide-close"]');
    if (close) await close.click();
    await this.locale('en');
    await p.click('a[href="/puppet"]');
    await p.waitForSelector('.puppet[data-loaded="true"]');
    check(true, 'the top bar opens the Puppet page');
    this.root = await p.$eval('.puppet-tree li:first-child', (e) => e.getAttribute('data-node'));
  }

  rootName() {
    return this.page.$eval(`.puppet-tree li[data-node="${this.root}"] [data-field="name"]`, (e) => e.value);
  }

  async headKind(kind, sequence) {
    await this.page.waitForSelector(`.puppet-revisions li:first-child[data-kind="${kind}"][data-sequence="${sequence}"]`);
  }

  async renameUndoRedo() {
    console.log('rename the root, undo and redo');
    const p = this.page;
    const name = `.puppet-tree li[data-node="${this.root}"] [data-field="name"]`;
    check((await this.rootName()) === 'Root', 'the seeded root is named Root');
    await p.fill(name, 'Body');
    await p.press(name, 'Enter');
    await this.headKind('set_node_name', 1);
    const summary = await p.textContent('.puppet-revisions li:first-child .puppet-summary');
    check(summary.includes('"Root" -> "Body"'), `the new revision says what changed (${summary})`);
    await p.waitForFunction((sel) => document.querySelector(sel)?.value === 'Body', name);
    await p.click('[data-action="undo"]');
    await this.headKind('revert_to', 2);
    await p.waitForFunction((sel) => document.querySelector(sel)?.value === 'Root', name);
    check(true, 'undo brings the old name back as a new revision');
    await p.click('[data-action="redo"]');
    await this.headKind('revert_to', 3);
    await p.waitForFunction((sel) => document.querySelector(sel)?.value === 'Body', name);
    check(true, 'redo brings the new name back');
    check((await p.$$('.puppet-revisions li')).length === 4, 'no revision was removed');
    await this.shot('history');
  }

  async commitAndMesh() {
    console.log('commit the staged texture and generate a mesh');
    const p = this.page;
    const item = `.puppet-review li[data-asset="${this.assetId}"]`;
    await p.waitForSelector(item);
    const size = await p.textContent(`${item} .puppet-size`);
    check(size === '256×256', `the queue shows the size (${size})`);
    const made = await p.textContent(`${item} .puppet-provenance`);
    check(made.includes('square fixture'), `the queue shows the provenance (${made})`);
    await p.click(`${item} [data-action="commit"]`);
    const row = `.puppet-tree li[data-node="${this.root}"]`;
    await p.waitForSelector(`${row} [data-badge="tex"]`);
    await p.waitForSelector(item, { state: 'detached' });
    check(true, 'the committed texture leaves the queue and tags the root');
    await p.selectOption('[data-field="preset"]', 'default');
    await p.click(`${row} [data-action="generate-mesh"]`);
    await p.waitForSelector(`${row} [data-badge="mesh"]`);
    await this.headKind('generate_node_mesh', 5);
    const summary = await p.textContent('.puppet-revisions li:first-child .puppet-summary');
    check(/ \d+ vertices, \d+ triangles from 256x256 texture/.test(summary), `the mesh revision counts it (${summary})`);
    await p.waitForFunction(() => {
      const src = document.querySelector('.puppet-preview img')?.getAttribute('src') ?? '';
      const prefix = 'data:image/svg+xml;base64,';
      return src.startsWith(prefix) && atob(src.slice(prefix.length)).includes('[tex] [mesh]');
    });
    const svg = await p.$eval('.puppet-preview img', (e) => atob(e.getAttribute('src').split(',')[1]));
    check(svg.includes('z=0 Body [group] [tex] [mesh]'), 'the preview tags the root [tex] [mesh]');
    for (const [l, size] of [['zh-CN', PHONE], ['en', PHONE], ['zh-CN', DESKTOP], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const title = await p.$eval('.puppet h2', (e) => e.firstChild?.textContent?.trim());
      check(title === text(l, 'puppet.title'), `${l}: the page is titled in the language (${title})`);
      const mesh = await p.textContent(`${row} [data-badge="mesh"]`);
      check(mesh === text(l, 'puppet.badgeMesh'), `${l}: the mesh tag is in the language (${mesh})`);
      await this.fits(`${l}: the page fits ${size.width} px`);
      await this.shot(`${l}-${size.width}`);
    }
  }
}

process.exitCode = await walkThePage({
  name: 'puppet',
  adminPassword: ADMIN_PASSWORD,
  makeRun: (program, fake, browser, shots, python) => new PuppetRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.setUp();
    await run.openPage();
    await run.renameUndoRedo();
    await run.commitAndMesh();
  },
});
