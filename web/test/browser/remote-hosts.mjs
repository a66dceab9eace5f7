#!/usr/bin/env node
// The Remote hosts view in a real browser against the real program and a
// real OpenSSH server on loopback.
//
// Usage: remote-hosts.mjs PROGRAM
//
// Starts sshd on a free loopback port (its own host key, one authorized
// client key, SFTP), saves it as a host through the gateway, and opens the
// view. With no known-hosts file yet, opening the host shows the key its
// server presents (the fingerprint ssh-keygen reads from the host key) and
// a trust button; a fingerprint other than the server's is refused, and
// trusting the shown one records it and opens the terminal. Then: a terminal on the host, `echo ready` typed into it and its answer
// shown; after a reload the answer is still there, replayed; a file
// uploaded through the file browser is listed, and downloaded back it is
// unchanged; the host's status card shows it connected with its memory and
// disks; `uname` run in the command box answers with the host's system
// name, and a failing command shows its error and exit code; a port
// forward to the sshd itself is opened, carries its greeting and is
// closed; a second host saved through the host dialog shows its card
// connected, and reopened, the dialog has its key field empty; folders are
// made, reordered, renamed and removed; a snippet is saved in a category,
// renamed and removed; the history lists what was typed, newest first;
// hosts are listed under their folders and one is removed; ending the shell
// shows the tab as disconnected. In both languages and at a phone's width; any console
// error, page error or dialog fails the run.
// Screenshots go to QN_WEB_ARTIFACTS (or the temporary folder).
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { check, freePort, PageRun, sleep, text, walkThePage } from './harness.mjs';

const ADMIN_PASSWORD = 'web-remote-hosts-admin-pw';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };

// sshd in a folder of its own: key logins as the current user only, a home
// folder of its own so the user's shell profile plays no part.
class Sshd {
  static async start() {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qn-web-sshd-'));
    const port = await freePort();
    for (const k of ['host_key', 'client_key']) {
      execFileSync('/usr/bin/ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', path.join(dir, k)]);
    }
    fs.copyFileSync(path.join(dir, 'client_key.pub'), path.join(dir, 'authorized_keys'));
    fs.mkdirSync(path.join(dir, 'home'));
    try {
      fs.mkdirSync('/run/sshd', { recursive: true });
    } catch {
      // only root needs it, and only root can make it
    }
    fs.writeFileSync(
      path.join(dir, 'sshd_config'),
      [
        'ListenAddress 127.0.0.1',
        `HostKey ${dir}/host_key`,
        `AuthorizedKeysFile ${dir}/authorized_keys`,
        'PidFile none',
        'UsePAM no',
        'StrictModes no',
        'PasswordAuthentication no',
        'KbdInteractiveAuthentication no',
        'PermitRootLogin prohibit-password',
        'Subsystem sftp internal-sftp',
        `SetEnv SHLVL=1 HOME=${dir}/home`,
        'LogLevel ERROR',
        '',
      ].join('\n'),
    );
    const known = path.join(dir, 'known_hosts');
    fs.writeFileSync(known, `[127.0.0.1]:${port} ${fs.readFileSync(path.join(dir, 'host_key.pub'), 'utf8')}`);
    const proc = spawn('/usr/sbin/sshd', ['-D', '-e', '-f', path.join(dir, 'sshd_config'), '-p', String(port)], { stdio: 'ignore' });
    for (let i = 0; i < 100; i++) {
      const up = await new Promise((r) => {
        const s = net.connect(port, '127.0.0.1', () => {
          s.destroy();
          r(true);
        });
        s.on('error', () => r(false));
      });
      if (up) break;
      await sleep(50);
    }
    return Object.assign(new Sshd(), { dir, port, proc, known, key: fs.readFileSync(path.join(dir, 'client_key'), 'utf8') });
  }
  stop() {
    this.proc.kill('SIGTERM');
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

class RemoteHostsRun extends PageRun {
  constructor(program, browser, shots, python, sshd) {
    super(program, null, browser, shots, python, 'remote-hosts');
    this.sshd = sshd;
  }

  async signIn() {
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.waitForSelector('[data-view="board"]');
    const close = await p.$('.guide [data-action="guide-close"]');
    if (close) await close.click();
    await this.locale('en');
  }

  setUp() {
    const host = this.call('sshmanager.host_create', {
      Name: 'loopback sshd',
      Host: '127.0.0.1',
      Port: this.sshd.port,
      User: os.userInfo().username,
      AuthMethod: 'key',
      KeyData: this.sshd.key,
    });
    this.hostId = host.Host.Id;
    this.call('sshmanager.command_create', { Name: 'say snippet', Content: 'echo snip$((2))pet', Category: '' });
    this.remote = fs.mkdtempSync(path.join(os.tmpdir(), 'qn-web-remote-'));
  }

  async lines() {
    return this.page.$eval(`[data-ssh-terminal="${this.session}"] .xterm-rows`, (e) => [...e.children].map((r) => r.textContent ?? ''));
  }

  async waitLine(re, what) {
    try {
      await this.page.waitForFunction(
        ({ session, src }) => {
          const rows = document.querySelector(`[data-ssh-terminal="${session}"] .xterm-rows`);
          return rows ? [...rows.children].some((r) => new RegExp(src).test(r.textContent ?? '')) : false;
        },
        { session: this.session, src: re.source },
      );
      return check(true, what);
    } catch {
      return check(false, `${what}: ${JSON.stringify((await this.lines()).filter((l) => l.trim()))}`);
    }
  }

  async type(line) {
    await this.page.click(`[data-ssh-terminal="${this.session}"]`);
    await this.page.keyboard.type(line);
    await this.page.keyboard.press('Enter');
  }

  // The program's known-hosts file is not there yet: the page shows the key
  // for the user to check, and records only that one.
  async trust() {
    console.log('an unknown host key is checked and trusted');
    const p = this.page;
    fs.rmSync(this.sshd.known, { force: true });
    const print = execFileSync('/usr/bin/ssh-keygen', ['-lf', path.join(this.sshd.dir, 'host_key.pub')], { encoding: 'utf8' }).split(' ')[1];
    await p.click('a[href="/ssh"]');
    await p.waitForSelector('[data-view="ssh"][data-loaded="true"]');
    await p.click(`[data-action="open-terminal"][data-host="${this.hostId}"]`);
    const box = `[data-host-key="${this.hostId}"]`;
    await p.waitForSelector(box);
    const shown = await p.textContent(`${box} [data-fingerprint]`);
    check(shown === print, `the page shows the server's fingerprint (${shown}, ssh-keygen: ${print})`);
    check((await p.$('[data-open-error]')) === null, 'and no error beside it');
    for (const [l, size, theme] of [['zh-CN', PHONE, 'dark'], ['en', PHONE, 'light'], ['en', DESKTOP, 'dark']]) {
      await p.setViewportSize(size);
      await this.locale(l);
      await p.evaluate((th) => document.documentElement.setAttribute('data-theme', th), theme);
      const said = await p.textContent(`${box} .ssh-host-key-text`);
      check(said === text(l, 'ssh.keyUnknown', { host: 'loopback sshd' }), `${l}: the unknown key is said in the language (${said})`);
      const button = await p.textContent(`${box} [data-action="trust-host-key"]`);
      check(button === text(l, 'ssh.trustKey'), `${l}: with a button to trust it (${button})`);
      await this.fits(`${l}: the key check fits ${size.width} px`);
      await this.shot(`host-key-${l}-${theme}-${size.width}`);
    }
    await p.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
    await this.locale('en');
    // The manager records only the key the user saw.
    let refused = '';
    try {
      this.call('sshmanager.host_key_trust', { HostId: this.hostId, Fingerprint: 'SHA256:not-the-key' });
    } catch (e) {
      refused = String(e.message ?? e);
    }
    check(refused.includes(`the host now presents the key ${print}`), `another fingerprint is refused (${refused})`);
    check(!fs.existsSync(this.sshd.known), 'and nothing is recorded');
    await p.click(`${box} [data-action="trust-host-key"]`);
    await p.waitForSelector('[data-ssh-terminal] .xterm-rows');
    check(fs.readFileSync(this.sshd.known, 'utf8').includes(`[127.0.0.1]:${this.sshd.port} `), 'trusting records the key for the host and port');
    check((await p.$(box)) === null, 'the key check is gone once the terminal opens');
  }

  async terminal() {
    console.log('a terminal on the saved host');
    const p = this.page;
    if (!(await p.$('[data-ssh-terminal] .xterm-rows'))) {
      await p.click('a[href="/ssh"]');
      await p.waitForSelector('[data-view="ssh"][data-loaded="true"]');
      await p.click(`[data-action="open-terminal"][data-host="${this.hostId}"]`);
      await p.waitForSelector('[data-ssh-terminal] .xterm-rows');
    }
    this.session = await p.getAttribute('[data-ssh-terminal]', 'data-ssh-terminal');
    check(/^[0-9a-f-]{36}$/.test(this.session ?? ''), `a session opened (${this.session})`);
    await this.type('echo re$((1))ady');
    await this.waitLine(/^re1ady\s*$/, 'the answer to a typed command shows');

    // The terminal is sized to the panel, and the shell knows it.
    const cols = Number(await p.getAttribute(`[data-ssh-terminal="${this.session}"]`, 'data-cols'));
    await this.type('echo "cols=$(tput cols)"');
    await this.waitLine(new RegExp(`^cols=${cols}\\s*$`), `the shell's terminal is as wide as the panel's (${cols})`);

    // A saved snippet types into the active terminal.
    await p.click('[data-snippet]');
    await p.keyboard.press('Enter');
    await this.waitLine(/^snip2pet\s*$/, 'a snippet types into the terminal');

    console.log('a reload replays the recent output');
    await p.reload();
    await p.waitForSelector(`[data-ssh-terminal="${this.session}"] .xterm-rows`);
    await this.waitLine(/^re1ady\s*$/, 'the earlier answer is there after the reload');
    // Taken last: a full-page capture can squeeze the window to a pixel for
    // a moment, the shell is told so and redraws its prompt over lines
    // the checks above read.
    await this.shot('terminal');
  }

  async files() {
    console.log('upload, list and download through the file browser');
    const p = this.page;
    await p.waitForSelector(`[data-ssh-files="${this.session}"][data-loaded="true"]`);
    await p.fill('input[name="remote-path"]', this.remote);
    await p.click('.ssh-path button[type="submit"]');
    await p.waitForSelector(`[data-ssh-files][data-dir="${this.remote}"]`);
    const local = path.join(this.program.folder, 'upload-me.bin');
    const bytes = Buffer.from([0, 1, 2, 250, 251, 252, 10, 13, 0x68, 0x69]);
    fs.writeFileSync(local, bytes);
    await p.setInputFiles('input[data-input="upload-files"]', local);
    await p.waitForSelector('[data-entry="upload-me.bin"]');
    check(fs.readFileSync(path.join(this.remote, 'upload-me.bin')).equals(bytes), 'the upload reached the host unchanged');
    const [download] = await Promise.all([
      p.waitForEvent('download'),
      p.click('[data-entry="upload-me.bin"] [data-action="download"]'),
    ]);
    const back = path.join(this.program.folder, 'downloaded.bin');
    await download.saveAs(back);
    check(download.suggestedFilename() === 'upload-me.bin', `the download keeps the name (${download.suggestedFilename()})`);
    check(fs.readFileSync(back).equals(bytes), 'the download comes back unchanged');

    // A folder goes up as a tar.gz and comes down as one.
    const folder = path.join(this.program.folder, 'upfolder');
    fs.mkdirSync(path.join(folder, 'sub'), { recursive: true });
    fs.writeFileSync(path.join(folder, 'sub', 'x.txt'), 'inside\n');
    fs.writeFileSync(path.join(folder, 'y.bin'), bytes);
    await p.setInputFiles('input[data-input="upload-folder"]', folder);
    await p.waitForSelector('[data-entry="upfolder"][data-dir="true"]');
    check(
      fs.readFileSync(path.join(this.remote, 'upfolder', 'sub', 'x.txt'), 'utf8') === 'inside\n' &&
        fs.readFileSync(path.join(this.remote, 'upfolder', 'y.bin')).equals(bytes),
      'an uploaded folder arrives whole',
    );
    const [tgz] = await Promise.all([p.waitForEvent('download'), p.click('[data-entry="upfolder"] [data-action="download"]')]);
    const got = path.join(this.program.folder, 'upfolder-back.tar.gz');
    await tgz.saveAs(got);
    const names = execFileSync('tar', ['-tzf', got], { encoding: 'utf8' }).trim().split('\n').sort();
    check(
      tgz.suggestedFilename() === 'upfolder.tar.gz' && names.join(' ') === 'upfolder/ upfolder/sub/ upfolder/sub/x.txt upfolder/y.bin',
      `a folder comes down as a tar.gz (${tgz.suggestedFilename()}: ${names.join(' ')})`,
    );

    // A text file opened, changed and saved.
    fs.writeFileSync(path.join(this.remote, 'notes.txt'), 'first line\n');
    await p.click('[data-action="refresh"]');
    await p.click('[data-entry="notes.txt"] [data-action="open-entry"]');
    await p.waitForSelector('.ssh-editor-box[data-ready="true"] .cm-content');
    await p.click('.ssh-editor-box .cm-content');
    await p.keyboard.press('Control+End');
    await p.keyboard.type('second line');
    await p.click('[data-action="save-file"]');
    // The note that says this save is done (the upload's may still show
    // until the save begins), in either language.
    await p.waitForFunction(() => ['Saved.', '已保存。'].includes(document.querySelector('[data-note]')?.textContent ?? ''));
    const saved = fs.readFileSync(path.join(this.remote, 'notes.txt'), 'utf8');
    check(saved === 'first line\nsecond line', `the edited file is saved on the host (${JSON.stringify(saved)})`);

    // A folder made, then deleted once confirmed.
    await p.click('[data-action="mkdir"]');
    await p.fill('input[name="edit-value"]', 'made here');
    await p.click('.ssh-edit button[type="submit"]');
    await p.waitForSelector('[data-entry="made here"]');
    check(fs.statSync(path.join(this.remote, 'made here')).isDirectory(), 'a new folder is made on the host');
    await p.click('[data-entry="made here"] [data-action="delete"]');
    await p.click('[data-confirm="yes"]');
    await p.waitForSelector('[data-entry="made here"]', { state: 'detached' });
    check(!fs.existsSync(path.join(this.remote, 'made here')), 'the folder is deleted once confirmed');

    for (const [l, size] of [['zh-CN', PHONE], ['en', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const title = await p.$eval('.remote-hosts h2', (e) => e.textContent?.trim());
      check(title === text(l, 'ssh.title'), `${l}: the view is titled in the language (${title})`);
      await this.fits(`${l}: the view fits ${size.width} px`);
      await this.shot(`files-${l}-${size.width}`);
    }
  }

  async status() {
    console.log("the host's status card");
    const p = this.page;
    const card = `[data-status-host="${this.hostId}"]`;
    await p.waitForSelector(`${card}:not([data-state="loading"])`);
    check((await p.getAttribute(card, 'data-state')) === 'connected', 'the loopback host\'s card shows it connected');
    const memory = await p.textContent(`${card} [data-status="memory"]`);
    check(/^\d+(\.\d)? [KMGT]?i?B \/ \d+(\.\d)? [KMGT]?i?B$/.test(memory ?? ''), `the card shows memory used of total (${memory})`);
    const disks = await p.$$eval(`${card} [data-status="disks"] div`, (e) => e.length);
    check(disks > 0, `the card lists the host's disks (${disks})`);
    await p.click(`${card} [data-action="refresh-status"]`);
    await p.waitForSelector(`${card}[data-state="connected"] [data-action="refresh-status"]:not([disabled])`);
    for (const [l, size] of [['zh-CN', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const said = await p.textContent(`${card} .ssh-status-state`);
      check(said === text(l, 'ssh.status.connected'), `${l}: the card says connected in the language (${said})`);
      await this.fits(`${l}: the status card fits ${size.width} px`);
      await this.shot(`status-${l}-${size.width}`);
    }
  }

  async exec() {
    console.log('a command run on the host in the command box');
    const p = this.page;
    await p.waitForSelector('[data-ssh-exec]');
    await p.selectOption('select[name="exec-host"]', this.hostId);
    await p.fill('input[name="exec-command"]', 'uname');
    // The host's key forgotten: the command box shows it to check and trust,
    // as the terminal does, and runs the command once it is trusted.
    fs.rmSync(this.sshd.known, { force: true });
    const print = execFileSync('/usr/bin/ssh-keygen', ['-lf', path.join(this.sshd.dir, 'host_key.pub')], { encoding: 'utf8' }).split(' ')[1];
    await p.click('[data-action="run-exec"]');
    const box = `[data-ssh-exec] [data-host-key="${this.hostId}"]`;
    await p.waitForSelector(box);
    for (const [l, size, theme] of [['zh-CN', PHONE, 'dark'], ['en', PHONE, 'light'], ['en', DESKTOP, 'dark'], ['zh-CN', DESKTOP, 'light']]) {
      await p.setViewportSize(size);
      await this.locale(l);
      await p.evaluate((th) => document.documentElement.setAttribute('data-theme', th), theme);
      const shown = await p.textContent(`${box} [data-fingerprint]`);
      const button = await p.textContent(`${box} [data-action="trust-host-key"]`);
      check(shown === print && button === text(l, 'ssh.trustKey'), `${l} ${theme}: the command box shows the fingerprint and a button to trust it (${shown}, ${button})`);
      check((await p.$('[data-ssh-exec] .notice')) === null, `${l} ${theme}: and no error beside it`);
      await this.fits(`${l} ${theme}: the key check fits ${size.width} px`);
      await this.shot(`exec-host-key-${l}-${theme}-${size.width}`);
    }
    await p.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
    await p.setViewportSize(DESKTOP);
    await this.locale('en');
    await p.click(`${box} [data-action="trust-host-key"]`);
    await p.waitForSelector('.ssh-exec-result');
    check((await p.$(box)) === null && (await p.$('[data-ssh-exec] .notice')) === null, 'once trusted the command runs, the key check and any message gone');
    const out = await p.textContent('[data-exec-stdout]');
    const code = await p.getAttribute('.ssh-exec-result', 'data-exit-code');
    check(out?.trim() === execFileSync('uname', { encoding: 'utf8' }).trim() && code === '0', `uname answers through exec (${JSON.stringify(out)}, exit ${code})`);

    // A failing command shows its standard error and its exit code.
    await p.fill('input[name="exec-command"]', 'echo oops >&2; exit 3');
    await p.click('[data-action="run-exec"]');
    await p.waitForSelector('.ssh-exec-result[data-exit-code="3"]');
    const err = await p.textContent('[data-exec-stderr]');
    check(err?.trim() === 'oops', `a failing command shows its standard error (${JSON.stringify(err)})`);
    for (const [l, size] of [['zh-CN', PHONE], ['en', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const exit = await p.textContent('[data-exec-exit]');
      const ms = await p.getAttribute('.ssh-exec-result', 'data-ms');
      check(exit === text(l, 'ssh.execExit', { code: 3, ms }), `${l}: the exit code is told in the language (${exit})`);
      await this.fits(`${l}: the command box fits ${size.width} px`);
      await this.shot(`exec-${l}-${size.width}`);
    }
  }

  async forwards() {
    console.log('a port forward opened, used and closed');
    const p = this.page;
    await p.waitForSelector('[data-ssh-forwards][data-loaded="true"]');
    const target = `127.0.0.1:${this.sshd.port}`;
    await p.fill('input[name="forward-target"]', ` ${target} `);
    await p.click('[data-action="open-forward"]');
    const row = `[data-forward="${target}"][data-host="${this.hostId}"]`;
    await p.waitForSelector(row);
    const local = (await p.textContent(`${row} [data-local-addr]`))?.trim() ?? '';
    const refs = (await p.textContent(`${row} [data-refs]`))?.trim();
    check(/^127\.0\.0\.1:\d+$/.test(local) && refs === '1', `the forward is listed with its local address (${local}, ${refs} reference)`);
    // The forwarded target is the sshd itself: its greeting comes through.
    const [hostPart, portPart] = local.split(':');
    const greeting = await new Promise((resolve) => {
      const s = net.connect(Number(portPart), hostPart);
      let got = '';
      s.on('data', (d) => {
        got += d.toString('latin1');
        if (got.includes('\n')) {
          s.destroy();
          resolve(got);
        }
      });
      s.on('error', () => resolve(got));
      setTimeout(() => {
        s.destroy();
        resolve(got);
      }, 5000);
    });
    check(greeting.startsWith('SSH-2.0-'), `bytes come through the forward (${JSON.stringify(greeting.trim())})`);
    for (const [l, size] of [['zh-CN', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const title = await p.$eval('.ssh-forwards h3', (e) => e.textContent?.trim());
      check(title === text(l, 'ssh.forwards'), `${l}: the forwards are titled in the language (${title})`);
      await this.fits(`${l}: the view with a forward fits ${size.width} px`);
      await this.shot(`forwards-${l}-${size.width}`);
    }
    await p.click(`${row} [data-action="close-forward"]`);
    await p.waitForSelector(row, { state: 'detached' });
    const left = this.call('sshmanager.tunnel_list', {});
    check((left.Items ?? []).length === 0, 'closing its one reference tears the forward down');
  }

  async dialog() {
    console.log('a host saved through the dialog, its key never shown again');
    const p = this.page;
    await p.click('[data-action="add-host"]');
    await p.waitForSelector('[data-host-dialog="new"]');
    await p.fill('input[name="host-name"]', 'dialog sshd');
    await p.fill('input[name="host-address"]', '127.0.0.1');
    await p.fill('input[name="host-port"]', String(this.sshd.port));
    await p.fill('input[name="host-user"]', os.userInfo().username);
    await p.fill('input[name="host-folder"]', 'lab');
    await p.fill('textarea[name="host-key"]', this.sshd.key);
    await p.click('input[name="host-hidden"]');
    for (const [l, size] of [['zh-CN', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const title = await p.textContent('[data-host-dialog] h3');
      check(title === text(l, 'ssh.host.add'), `${l}: the dialog is titled in the language (${title})`);
      await this.fits(`${l}: the host dialog fits ${size.width} px`);
      await this.shot(`host-dialog-${l}-${size.width}`);
    }
    await p.click('[data-action="save-host"]');
    await p.waitForSelector('[data-host-dialog]', { state: 'detached' });
    const saved = (this.call('sshmanager.host_list', {}).Items ?? []).find((h) => h.Name === 'dialog sshd');
    check(saved?.HasCredential === true && saved?.AgentInvisible === true && saved?.Group === 'lab', `the host is saved with its key, hidden and in its folder (${JSON.stringify(saved)})`);
    const card = `[data-status-host="${saved?.Id}"]`;
    await p.waitForSelector(`${card}:not([data-state="loading"])`);
    check((await p.getAttribute(card, 'data-state')) === 'connected', "the new host's card shows it connected");

    // Reopened, the dialog shows the key is set but not the key.
    await p.click(`[data-action="edit-host"][data-host="${saved?.Id}"]`);
    await p.waitForSelector(`[data-host-dialog="${saved?.Id}"]`);
    const key = await p.inputValue('textarea[name="host-key"]');
    const mark = await p.getAttribute('[data-credential-set]', 'data-credential-set');
    check(key === '' && mark === 'true', `the reopened dialog has the key field empty and the credential marked set (${JSON.stringify(key)}, ${mark})`);
    check((await p.inputValue('input[name="host-folder"]')) === 'lab', 'the reopened dialog keeps the folder');
    // Saved with the field empty, the stored key stays.
    await p.click('[data-action="save-host"]');
    await p.waitForSelector('[data-host-dialog]', { state: 'detached' });
    await p.click(`${card} [data-action="refresh-status"]`);
    await p.waitForSelector(`${card}[data-state="connected"] [data-action="refresh-status"]:not([disabled])`);
    check(true, 'saving with the key field empty keeps the stored key');
    await this.shot('host-dialog-saved');
  }

  async folders() {
    console.log('folders made, reordered, renamed and removed');
    const p = this.page;
    const names = () => (this.call('sshmanager.host_list', {}).Groups ?? []).join(',');
    await p.fill('input[name="folder-name"]', 'prod');
    await p.click('[data-action="create-folder"]');
    await p.waitForSelector('[data-folder="prod"]');
    const before = names();
    check(before.split(',').sort().join(',') === 'lab,prod', `a folder is made (${before})`);
    const [first, second] = before.split(',');
    await p.click(`[data-folder="${first}"] [data-action="folder-down"]`);
    await p.waitForSelector(`[data-ssh-folders] li:first-child[data-folder="${second}"]`);
    check(names() === `${second},${first}`, `a folder moves down (${names()})`);
    await p.click(`[data-folder="${first}"] [data-action="folder-up"]`);
    await p.waitForSelector(`[data-ssh-folders] li:first-child[data-folder="${first}"]`);
    check(names() === before, `and back up (${names()})`);
    await p.click('[data-folder="prod"] [data-action="rename-folder"]');
    await p.fill('input[name="folder-rename"]', 'live');
    await p.click('[data-action="apply-rename"]');
    await p.waitForSelector('[data-folder="live"]');
    check(names() === before.replace('prod', 'live'), `a folder is renamed in its place (${names()})`);
    await this.fits('en: the folders fit 1200 px');
    await this.shot('folders');
    await p.click('[data-folder="live"] [data-action="remove-folder"]');
    await p.waitForSelector('[data-folder="live"]', { state: 'detached' });
    check(names() === 'lab', `a folder is removed (${names()})`);
  }

  async snippetsAndHistory() {
    console.log('snippets by category, edited and removed; the history; hosts by folder, one removed');
    const p = this.page;
    const snippets = () => this.call('sshmanager.command_list', {}).Items ?? [];

    await p.click('[data-action="add-snippet"]');
    await p.fill('input[name="snippet-name"]', 'disk free');
    await p.fill('input[name="snippet-category"]', 'disk');
    await p.fill('textarea[name="snippet-content"]', 'df -h');
    await p.click('[data-action="save-snippet"]');
    await p.waitForSelector('[data-category="disk"] [data-snippet]');
    const made = snippets().find((s) => s.Name === 'disk free');
    check(made?.Category === 'disk' && made?.Content === 'df -h', `a snippet is saved in its category (${JSON.stringify(made)})`);
    for (const [l, size] of [['zh-CN', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const other = await p.textContent('[data-category=""] h4');
      check(other === text(l, 'ssh.snippet.uncategorised'), `${l}: snippets without a category are under their own heading (${other})`);
      await this.fits(`${l}: the snippets fit ${size.width} px`);
      await this.shot(`snippets-${l}-${size.width}`);
    }
    await p.click(`[data-snippet-row="${made?.Id}"] [data-action="edit-snippet"]`);
    await p.fill('input[name="snippet-name"]', 'disk usage');
    await p.click('[data-action="save-snippet"]');
    await p.waitForSelector(`[data-snippet="${made?.Id}"]:text("disk usage")`);
    check(snippets().find((s) => s.Id === made?.Id)?.Name === 'disk usage', 'a snippet is renamed');
    await p.click(`[data-snippet-row="${made?.Id}"] [data-action="remove-snippet"]`);
    await p.click('[data-confirm="yes"]');
    await p.waitForSelector(`[data-snippet-row="${made?.Id}"]`, { state: 'detached' });
    check(!snippets().some((s) => s.Id === made?.Id), 'a snippet is removed once confirmed');

    // What was typed into the terminal is in the history, newest first.
    await this.type('echo hist$((3))ory');
    await this.waitLine(/^hist3ory\s*$/, 'a command for the history runs');
    await p.click('[data-action="refresh-history"]');
    await p.waitForSelector('[data-ssh-history] li:first-child [data-history="echo hist$((3))ory"]');
    check(await p.isVisible('[data-history="echo re$((1))ady"]'), 'the history keeps the earlier commands');
    await this.shot('history');

    // Hosts are listed under their folders; one is removed once confirmed.
    const dialogHost = (this.call('sshmanager.host_list', {}).Items ?? []).find((h) => h.Name === 'dialog sshd');
    await p.waitForSelector(`[data-host-folder="lab"] [data-host="${dialogHost?.Id}"]`);
    check(await p.isVisible(`[data-host-folder=""] [data-host="${this.hostId}"]`), 'a host in no folder is listed apart');
    await p.click(`[data-action="remove-host"][data-host="${dialogHost?.Id}"]`);
    await p.click('[data-confirm="yes"]');
    await p.waitForSelector(`li[data-host="${dialogHost?.Id}"]`, { state: 'detached' });
    check(!(this.call('sshmanager.host_list', {}).Items ?? []).some((h) => h.Id === dialogHost?.Id), 'a host is removed once confirmed');
    await this.shot('host-removed');
  }

  async disconnect() {
    console.log('the shell ending shows as disconnected');
    const p = this.page;
    await this.type('exit');
    await p.waitForSelector(`[data-ssh-terminal="${this.session}"][data-state="disconnected"]`);
    await p.waitForSelector(`[data-ssh-tab="${this.session}"][data-connected="false"]`);
    const label = await p.textContent(`[data-ssh-tab="${this.session}"]`);
    check(label === text('en', 'ssh.tabDisconnected', { host: 'loopback sshd', n: 1 }), `the tab says disconnected (${label})`);
    await this.shot('disconnected');
    fs.rmSync(this.remote, { recursive: true, force: true });
  }
}

const sshd = await Sshd.start();
// The program reads the known-hosts file named here for every dial.
process.env.QUILLNEST_SSH_KNOWN_HOSTS = sshd.known;
let status = 1;
try {
  status = await walkThePage({
    name: 'remote-hosts',
    adminPassword: ADMIN_PASSWORD,
    makeRun: (program, _fake, browser, shots, python) => new RemoteHostsRun(program, browser, shots, python, sshd),
    steps: async (run) => {
      await run.open();
      await run.signIn();
      run.setUp();
      await run.trust();
      await run.terminal();
      await run.files();
      await run.status();
      await run.exec();
      await run.forwards();
      await run.dialog();
      await run.folders();
      await run.snippetsAndHistory();
      await run.disconnect();
    },
  });
} finally {
  sshd.stop();
}
process.exit(status);
