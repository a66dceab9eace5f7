#!/usr/bin/env node
// The Data stores view in a real browser against the real program and a
// real PostgreSQL server on loopback.
//
// Usage: datastores.mjs PROGRAM
//
// Starts PostgreSQL on a free loopback port with a database "shop" whose
// table "orders" holds 300 rows, and walks the view: a profile saved for it
// through the dialog (its password never comes back), Test showing the
// server's version, the table found in the tree and paged through a
// hundred rows at a time, its structure, a SELECT run in the query editor
// and a DELETE refused with a sentence while the table keeps its rows.
// Then the object browser on rclone's WebDAV server over a folder: a text
// file previewed, a file uploaded and downloaded back unchanged, a folder
// made and deleted once confirmed. In both languages and at a phone's
// width; any console error, page error or dialog fails the run.
// Screenshots go to QN_WEB_ARTIFACTS (or the temporary folder).
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { check, freePort, PageRun, sleep, text, walkThePage } from './harness.mjs';

const ADMIN_PASSWORD = 'web-datastores-admin-pw';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
const PG_BIN = '/usr/lib/postgresql/15/bin';
const PG_USER = 'quill';
const PG_PASSWORD = 'pg-web-secret-9';

// PostgreSQL in a folder of its own. It refuses to run as root, so as root
// it runs as "nobody", which then owns the folder.
class Postgres {
  static async start() {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qn-web-pg-'));
    const port = await freePort();
    const asUser = {};
    if (process.getuid?.() === 0) {
      asUser.uid = Number(execFileSync('id', ['-u', 'nobody']).toString().trim());
      asUser.gid = Number(execFileSync('id', ['-g', 'nobody']).toString().trim());
      fs.chownSync(dir, asUser.uid, asUser.gid);
    }
    fs.writeFileSync(path.join(dir, 'pw'), PG_PASSWORD);
    if (asUser.uid !== undefined) fs.chownSync(path.join(dir, 'pw'), asUser.uid, asUser.gid);
    execFileSync(
      path.join(PG_BIN, 'initdb'),
      ['-D', path.join(dir, 'data'), '-U', PG_USER, `--pwfile=${path.join(dir, 'pw')}`, '-A', 'scram-sha-256', '--no-locale', '-E', 'UTF8', '-N'],
      { cwd: dir, stdio: 'ignore', env: { ...process.env, HOME: dir }, ...asUser },
    );
    const log = fs.openSync(path.join(dir, 'server.log'), 'w');
    const proc = spawn(
      path.join(PG_BIN, 'postgres'),
      ['-D', path.join(dir, 'data'), '-k', dir, '-h', '127.0.0.1', '-p', String(port), '-c', 'fsync=off'],
      { cwd: dir, stdio: ['ignore', log, log], env: { ...process.env, HOME: dir }, ...asUser },
    );
    fs.closeSync(log);
    const pg = Object.assign(new Postgres(), { dir, port, proc });
    for (let i = 0; i < 200; i++) {
      if (pg.ready()) return pg;
      await sleep(100);
    }
    pg.stop();
    throw new Error(`PostgreSQL did not start:\n${fs.readFileSync(path.join(dir, 'server.log'), 'utf8')}`);
  }

  ready() {
    try {
      this.sql('postgres', 'SELECT 1');
      return true;
    } catch {
      return false;
    }
  }

  // One statement through psql, its rows as text (one per line, fields
  // joined by "|").
  sql(database, statement) {
    return execFileSync('psql', ['-X', '-q', '-A', '-t', '-v', 'ON_ERROR_STOP=1', '-h', '127.0.0.1', '-p', String(this.port), '-U', PG_USER, '-d', database, '-c', statement], {
      env: { ...process.env, PGPASSWORD: PG_PASSWORD, PGCONNECT_TIMEOUT: '2' },
      stdio: ['ignore', 'pipe', 'pipe'],
    })
      .toString()
      .trim();
  }

  stop() {
    // SIGINT: PostgreSQL's fast shutdown, which does not wait for clients.
    if (this.proc.exitCode === null) this.proc.kill('SIGINT');
    const done = Date.now() + 10000;
    while (this.proc.exitCode === null && Date.now() < done) {
      try {
        process.kill(this.proc.pid, 0);
      } catch {
        break;
      }
      execFileSync('sleep', ['0.1']);
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// rclone's WebDAV server over a folder of its own holding "my docs/a.txt",
// with a user name and password.
class Dav {
  static async start() {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qn-web-dav-'));
    const port = await freePort();
    fs.mkdirSync(path.join(dir, 'data', 'my docs'), { recursive: true });
    fs.writeFileSync(path.join(dir, 'data', 'my docs', 'a.txt'), 'alpha from the share\n');
    const proc = spawn(
      'rclone',
      ['serve', 'webdav', path.join(dir, 'data'), '--config', path.join(dir, 'rclone.conf'), '--addr', `127.0.0.1:${port}`, '--user', 'dav', '--pass', 'dav-secret', '--dir-cache-time', '0s'],
      { stdio: 'ignore', env: { ...process.env, HOME: dir } },
    );
    for (let i = 0; i < 200; i++) {
      try {
        const r = await fetch(`http://127.0.0.1:${port}/`, { method: 'OPTIONS' });
        await r.arrayBuffer();
        return Object.assign(new Dav(), { dir, port, proc, data: path.join(dir, 'data') });
      } catch {
        await sleep(50);
      }
    }
    proc.kill('SIGTERM');
    throw new Error('rclone serve webdav did not start');
  }
  stop() {
    this.proc.kill('SIGTERM');
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

class DataStoresRun extends PageRun {
  constructor(program, browser, shots, python, pg, dav) {
    super(program, null, browser, shots, python, 'datastores');
    this.pg = pg;
    this.dav = dav;
  }

  async signIn() {
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.waitForSelector('[data-view="board"]');
    const close = await p.$('.guide [data-action="guide-close"]');
    if (close) await close.click();
    await this.locale('en');
  }

  async saveProfile() {
    console.log('a PostgreSQL profile saved through the dialog');
    const p = this.page;
    await p.click('a[href="/datastores"]');
    await p.waitForSelector('[data-view="datastores"][data-loaded="true"]');
    await this.shot('empty');
    await p.click('[data-action="profile-new"]');
    await p.waitForSelector('[data-dialog="profile"]');
    await p.fill('input[name="db-name"]', 'shop database');
    await p.selectOption('select[name="db-kind"]', 'postgres');
    await p.fill('input[name="db-endpoint"]', `127.0.0.1:${this.pg.port}`);
    await p.fill('input[name="db-database"]', 'shop');
    await p.fill('input[name="db-username"]', PG_USER);
    await p.fill('input[name="db-password"]', PG_PASSWORD);
    await this.shot('dialog');
    await p.click('[data-action="profile-save"]');
    await p.waitForSelector('[data-dialog="profile"]', { state: 'detached' });
    await p.waitForSelector('[data-profile]');
    this.profileId = await p.getAttribute('[data-profile]', 'data-profile');
    check(/^[0-9a-f-]{36}$/.test(this.profileId ?? ''), `the profile has an id (${this.profileId})`);

    // The secret is kept, and shown nowhere: not by the manager's calls,
    // not in the page, not in the dialog opened again.
    const got = this.call('dbmanager.profile_get', { Id: this.profileId });
    check(got.Profile.HasPassword === true && !JSON.stringify(got).includes(PG_PASSWORD), 'the manager keeps the password and never returns it');
    check(!(await p.content()).includes(PG_PASSWORD), 'the page shows the password nowhere');
    await p.click(`[data-profile="${this.profileId}"] [data-action="profile-edit"]`);
    const pw = await p.waitForSelector('input[name="db-password"]');
    check((await pw.inputValue()) === '' && (await pw.getAttribute('data-kept')) === 'true', 'the dialog shows the password as kept, with an empty field');
    // Saved again without typing it, the password stays.
    await p.click('[data-action="profile-save"]');
    await p.waitForSelector('[data-dialog="profile"]', { state: 'detached' });
    check(this.call('dbmanager.profile_get', { Id: this.profileId }).Profile.HasPassword === true, 'a save without a password keeps the stored one');
  }

  async testConnection() {
    console.log('Test shows the server version');
    const p = this.page;
    await p.click(`[data-profile="${this.profileId}"] [data-action="profile-test"]`);
    const line = await p.waitForSelector(`[data-profile="${this.profileId}"] [data-test-result]`);
    const shown = (await line.textContent()) ?? '';
    check((await line.getAttribute('data-test-result')) === 'ok' && /PostgreSQL 15\./.test(shown), `the test shows the server's version (${shown})`);
  }

  async pageRows() {
    console.log("a table's rows paged through");
    const p = this.page;
    await p.click(`[data-profile="${this.profileId}"] [data-action="profile-open"]`);
    await p.waitForSelector('[data-node="shop"]');
    await p.click('[data-node="shop"] .db-twisty');
    await p.click('[data-select="shop.orders"]');
    const firstCell = async (page) => {
      await p.waitForSelector(`[data-rows-of="shop.orders"][data-page="${page}"][data-loading="false"] [data-grid="read"]`);
      return {
        count: Number(await p.getAttribute('[data-grid="read"]', 'data-rows')),
        first: await p.$eval('[data-grid="read"] [data-row="0"] .db-cell', (e) => e.textContent),
        truncated: (await p.$('[data-rows-of] [data-truncated]')) !== null,
        next: await p.isEnabled('[data-action="page-next"]'),
      };
    };
    const one = await firstCell(0);
    check(one.count === 100 && one.first === '1' && one.truncated && one.next, `the first page holds rows 1 to 100 with more to come (${JSON.stringify(one)})`);
    // Only the rows in view are in the document.
    const inDom = await p.$$eval('[data-grid="read"] [data-row]', (e) => e.length);
    check(inDom < 100, `the grid puts only the rows in view into the page (${inDom})`);
    await this.shot('rows');
    await p.click('[data-action="page-next"]');
    const two = await firstCell(1);
    check(two.count === 100 && two.first === '101' && two.truncated, `Next shows rows 101 to 200 (${JSON.stringify(two)})`);
    await p.click('[data-action="page-next"]');
    const three = await firstCell(2);
    check(three.count === 100 && three.first === '201' && !three.truncated && !three.next, `the last page has no banner and no Next (${JSON.stringify(three)})`);
    await p.click('[data-action="page-previous"]');
    check((await firstCell(1)).first === '101', 'Previous goes back a page');

    await p.click('[data-tab="structure"]');
    await p.waitForSelector('[data-structure="shop.orders"]');
    const cols = await p.$$eval('[data-structure] [data-column]', (e) => e.map((x) => x.getAttribute('data-column')));
    check(JSON.stringify(cols) === JSON.stringify(['id', 'item', 'paid']), `the structure lists the columns (${cols})`);
    const unique = await p.$eval('[data-index="orders_item"]', (e) => e.textContent ?? '');
    check(unique.includes('(unique)'), `the structure shows the unique index (${unique})`);
  }

  async typeQuery(statement) {
    const p = this.page;
    await p.click('.db-editor .cm-content');
    await p.keyboard.press('Control+A');
    await p.keyboard.press('Delete');
    await p.keyboard.type(statement);
    await p.click('[data-action="query-run"]');
  }

  async query() {
    console.log('a SELECT run, a DELETE refused');
    const p = this.page;
    await p.click('[data-tab="query"]');
    await p.waitForSelector('.db-editor[data-ready="true"][data-mode="sql"]');
    await this.typeQuery('SELECT id, item FROM orders WHERE id <= 3 ORDER BY id');
    await p.waitForSelector('[data-grid="query"][data-rows="3"]');
    const cells = await p.$$eval('[data-grid="query"] [data-row="2"] .db-cell', (e) => e.map((x) => x.textContent));
    check(JSON.stringify(cells) === JSON.stringify(['3', 'item 3']), `the SELECT's rows are shown (${cells})`);
    const heads = await p.$$eval('[data-grid="query"] [role="columnheader"]', (e) => e.map((x) => x.textContent));
    check(JSON.stringify(heads) === JSON.stringify(['id', 'item']), `with its column names (${heads})`);
    await this.shot('select');

    await this.typeQuery('DELETE FROM orders');
    const notice = await p.waitForSelector('.db-query [data-error="readOnlyQuery"]');
    const said = (await notice.$eval('.notice-text', (e) => e.textContent)) ?? '';
    check(said === text('en', 'err.readOnlyQuery', { statement: 'DELETE' }), `the DELETE is refused in a sentence (${said})`);
    check(this.pg.sql('shop', 'SELECT count(*) FROM orders') === '300', 'the table keeps its 300 rows');
    await this.shot('refused');
  }

  async languagesAndWidths() {
    console.log('both languages, phone and desktop widths');
    const p = this.page;
    for (const [l, size] of [['zh-CN', PHONE], ['en', PHONE], ['zh-CN', DESKTOP], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const title = await p.$eval('.data-stores h2', (e) => e.textContent?.trim());
      check(title === text(l, 'db.title'), `${l}: the view is titled in the language (${title})`);
      const run = await p.$eval('[data-action="query-run"]', (e) => e.textContent?.trim());
      check(run === text(l, 'db.run'), `${l}: the query's button speaks the language (${run})`);
      const said = await p.$eval('.db-query [data-error="readOnlyQuery"] .notice-text', (e) => e.textContent);
      check(said === text(l, 'err.readOnlyQuery', { statement: 'DELETE' }), `${l}: the refusal is said in the language`);
      await this.fits(`${l}: the view fits ${size.width} px`);
      await this.shot(`query-${l}-${size.width}`);
    }
    await p.click('[data-tab="rows"]');
    await p.waitForSelector('[data-grid="read"]');
    await p.setViewportSize(PHONE);
    await this.fits('en: the rows fit 390 px (the grid scrolls inside)');
    await this.shot('rows-en-390');
    await p.setViewportSize(DESKTOP);
  }

  async objects() {
    console.log('the object browser on a WebDAV share');
    const p = this.page;
    const saved = this.call('dbmanager.profile_save', {
      Name: 'shared files',
      Backend: 'webdav',
      Endpoint: `http://127.0.0.1:${this.dav.port}`,
      Username: 'dav',
      Password: 'dav-secret',
    });
    const id = saved.Profile.Id;
    await p.reload();
    await p.waitForSelector(`[data-profile="${id}"]`);
    await p.click(`[data-profile="${id}"] [data-action="profile-open"]`);
    await p.waitForSelector('[data-tab="objects"][aria-selected="true"]');
    check((await p.$('[data-tab="query"]')) === null && (await p.$('[data-tab="rows"]')) === null, 'an object store offers objects, not queries or rows');
    await p.waitForSelector('.db-objects[data-folder=""] [data-entry="my docs"][data-dir="true"]');
    await p.click('[data-entry="my docs"] .db-entry-name');
    await p.waitForSelector('.db-objects[data-folder="my docs"] [data-entry="my docs/a.txt"]');
    await p.click('[data-entry="my docs/a.txt"] .db-entry-name');
    const preview = await p.waitForSelector('[data-preview="my docs/a.txt"] pre');
    check((await preview.textContent()) === 'alpha from the share\n', 'a text object is previewed');

    const local = path.join(this.program.folder, 'note.bin');
    const bytes = Buffer.from([0, 1, 2, 250, 251, 252, 10, 13, 0x68, 0x69]);
    fs.writeFileSync(local, bytes);
    await p.setInputFiles('input[data-upload]', local);
    await p.waitForSelector('[data-entry="my docs/note.bin"]');
    check(fs.readFileSync(path.join(this.dav.data, 'my docs', 'note.bin')).equals(bytes), 'the upload reached the share unchanged');
    const [download] = await Promise.all([p.waitForEvent('download'), p.click('[data-entry="my docs/note.bin"] [data-action="object-download"]')]);
    const back = path.join(this.program.folder, 'note-back.bin');
    await download.saveAs(back);
    check(fs.readFileSync(back).equals(bytes), 'downloaded back it is unchanged');
    await p.click('[data-entry="my docs/note.bin"] .db-entry-name');
    await p.waitForSelector('[data-preview="my docs/note.bin"] .empty');
    check(true, 'a binary object is not shown as text');

    await p.click('[data-action="object-mkdir"]');
    await p.fill('input[name="folder-name"]', 'made here');
    await p.click('.db-inline-form button[type="submit"]');
    await p.waitForSelector('[data-entry="my docs/made here"][data-dir="true"]');
    check(fs.statSync(path.join(this.dav.data, 'my docs', 'made here')).isDirectory(), 'a new folder is made on the share');
    await this.shot('objects');
    await p.click('[data-entry="my docs/made here"] [data-action="object-delete"]');
    await p.waitForSelector('.db-objects [role="alertdialog"]');
    check(fs.existsSync(path.join(this.dav.data, 'my docs', 'made here')), 'nothing is deleted before the confirmation');
    await p.click('.db-objects [data-confirm="yes"]');
    await p.waitForSelector('[data-entry="my docs/made here"]', { state: 'detached' });
    check(!fs.existsSync(path.join(this.dav.data, 'my docs', 'made here')), 'the folder is deleted once confirmed');
    for (const [l, size] of [['zh-CN', PHONE], ['en', PHONE]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const up = await p.$eval('[data-action="object-up"]', (e) => e.textContent?.trim());
      check(up === text(l, 'db.up'), `${l}: the object browser speaks the language (${up})`);
      await this.fits(`${l}: the object browser fits ${size.width} px`);
      await this.shot(`objects-${l}-${size.width}`);
    }
    await p.setViewportSize(DESKTOP);
  }

  async tunnel() {
    console.log('a profile tunnelled through a saved SSH host');
    const p = this.page;
    const made = this.call('sshmanager.host_create', { Name: 'bastion', Host: '127.0.0.1', Port: 22, User: 'ops', AuthMethod: 'password', Password: 'bastion-pw' });
    const hostId = made.Host.Id;
    await p.reload();
    await p.waitForSelector('[data-view="datastores"][data-loaded="true"]');
    await p.click('[data-action="profile-new"]');
    await p.waitForSelector(`select[name="db-tunnel"] option[value="${hostId}"]`, { state: 'attached' });
    await p.fill('input[name="db-name"]', 'cache behind bastion');
    await p.selectOption('select[name="db-kind"]', 'redis');
    await p.fill('input[name="db-endpoint"]', '10.1.2.3:6379');
    await p.selectOption('select[name="db-tunnel"]', hostId);
    await p.click('[data-action="profile-save"]');
    await p.waitForSelector('[data-dialog="profile"]', { state: 'detached' });
    const shown = await p.waitForSelector(`[data-tunnel="${hostId}"]`);
    check((await shown.textContent()) === text('en', 'db.viaTunnel', { host: 'bastion' }), 'the profile names the SSH host it tunnels through');
    const list = this.call('dbmanager.profile_list', {});
    const saved = list.Items.find((x) => x.Name === 'cache behind bastion');
    check(saved?.TunnelRef === hostId && saved?.Endpoint === '10.1.2.3:6379', 'the profile keeps the host as its tunnel reference');
    await this.shot('tunnel');
  }
}

const pg = await Postgres.start();
const dav = await Dav.start().catch((e) => {
  pg.stop();
  throw e;
});
let status = 1;
try {
  pg.sql('postgres', 'CREATE DATABASE shop');
  pg.sql('shop', "CREATE TABLE orders (id integer PRIMARY KEY, item text NOT NULL, paid boolean)");
  pg.sql('shop', 'CREATE UNIQUE INDEX orders_item ON orders (item)');
  pg.sql('shop', "INSERT INTO orders SELECT i, 'item ' || i, i % 2 = 0 FROM generate_series(1, 300) AS i");
  status = await walkThePage({
    name: 'datastores',
    adminPassword: ADMIN_PASSWORD,
    makeRun: (program, _fake, browser, shots, python) => new DataStoresRun(program, browser, shots, python, pg, dav),
    steps: async (run) => {
      await run.open();
      await run.signIn();
      await run.saveProfile();
      await run.testConnection();
      await run.pageRows();
      await run.query();
      await run.languagesAndWidths();
      await run.objects();
      await run.tunnel();
    },
  });
} finally {
  pg.stop();
  dav.stop();
}
process.exit(status);
