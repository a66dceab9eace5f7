#!/usr/bin/env node
// The project's Terminal pane in a real browser against the real program.
//
// Usage: terminal.mjs PROGRAM
//
// Starts PROGRAM on a free loopback port, mounts a real git repository as
// a project and opens its Terminal pane. A command typed into a terminal
// shows its answer; after a reload the earlier output is still there;
// resizing the pane changes what `tput cols` says; a second terminal is a
// tab of its own, and closing its tab ends its session; in both languages
// and at a phone's width. Then 10 MB of output (`yes | head -c 10M`) runs
// through a terminal while the page's frames are timed: the longest frame
// and the throughput into the terminal are printed, beside the same
// command's time through a pseudo-terminal read by a plain reader on this
// machine. Any console error, page error or dialog fails the run. A
// screenshot of each step goes to QN_WEB_ARTIFACTS (or the temporary
// folder).
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { execFileSync } from 'node:child_process';
import { check, gitFolder, PageRun, text, walkThePage } from './harness.mjs';

const ADMIN_PASSWORD = 'web-terminal-admin-pw';
const DESKTOP = { width: 1200, height: 800 };
const NARROW = { width: 800, height: 800 };
const PHONE = { width: 390, height: 844 };
const BIG = 10 * 1024 * 1024;


// `yes | head -c 10M | cat` on a pseudo-terminal, its output read to the
// end by a plain reader: what the machine itself takes, in seconds.
function referenceSeconds(python) {
  const script = [
    'import os, pty, subprocess, time',
    'm, s = pty.openpty()',
    't = time.monotonic()',
    'p = subprocess.Popen(["sh", "-c", "yes | head -c 10M | cat"], stdin=s, stdout=s, stderr=s, close_fds=True)',
    'os.close(s)',
    'n = 0',
    'while True:',
    '    try:',
    '        b = os.read(m, 65536)',
    '    except OSError:',
    '        break',
    '    if not b:',
    '        break',
    '    n += len(b)',
    'p.wait()',
    'print(time.monotonic() - t, n)',
  ].join('\n');
  const [secs, bytes] = execFileSync(python, ['-c', script], { encoding: 'utf8' }).trim().split(' ');
  return { secs: Number(secs), bytes: Number(bytes) };
}

class TerminalRun extends PageRun {
  constructor(program, browser, shots, python) {
    super(program, null, browser, shots, python, 'terminal');
  }

  async signIn() {
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.waitForSelector('.guide [data-action="guide-close"]');
    await p.click('.guide [data-action="guide-close"]');
    await this.locale('en');
  }

  setUp() {
    this.repo = path.join(this.program.folder, 'terminal-project');
    gitFolder(this.repo, { 'a.txt': 'hello\n' });
    this.project = this.call('workspace.mount', { Path: this.repo, Name: 'term' }).ActorId;
  }

  // The shown terminal's visible lines.
  async lines(session) {
    return this.page.$eval(`[data-terminal="${session}"] .xterm-rows`, (e) => [...e.children].map((r) => r.textContent ?? ''));
  }

  async waitLine(session, re, what) {
    try {
      await this.page.waitForFunction(
        ({ session, src }) => {
          const rows = document.querySelector(`[data-terminal="${session}"] .xterm-rows`);
          return rows ? [...rows.children].some((r) => new RegExp(src).test(r.textContent ?? '')) : false;
        },
        { session, src: re.source },
      );
      return check(true, what);
    } catch {
      return check(false, `${what}: ${JSON.stringify((await this.lines(session)).filter((l) => l.trim()))}`);
    }
  }

  async type(session, line) {
    await this.page.click(`[data-terminal="${session}"]`);
    await this.page.keyboard.type(line);
    await this.page.keyboard.press('Enter');
  }

  async newTerminal() {
    const before = await this.page.$$eval('[data-terminal]', (es) => es.map((e) => e.getAttribute('data-terminal')));
    await this.page.click('[data-action="new-terminal"]');
    await this.page.waitForFunction((n) => document.querySelectorAll('[data-terminal]').length > n, before.length);
    const after = await this.page.$$eval('[data-terminal]', (es) => es.map((e) => e.getAttribute('data-terminal')));
    return after.find((x) => !before.includes(x));
  }

  async cols(session) {
    return Number(await this.page.getAttribute(`[data-terminal="${session}"]`, 'data-cols'));
  }

  async tputCols(session, tag) {
    await this.type(session, `echo "${tag}=$(tput cols)"`);
    const re = new RegExp(`^${tag}=(\\d+)\\s*$`);
    await this.waitLine(session, re, `tput cols answers (${tag})`);
    const line = (await this.lines(session)).find((l) => re.test(l));
    return line ? Number(re.exec(line)[1]) : NaN;
  }

  async basics() {
    console.log('a terminal runs a command, keeps it over a reload and follows the pane');
    const p = this.page;
    await p.goto(`${this.program.base}/projects/${encodeURIComponent(this.project)}/terminal`);
    await p.waitForSelector('[data-view="terminal"][data-loaded="true"]');
    check((await p.textContent('[data-pane-tab="terminal"]')) === text('en', 'terminal.pane'), 'the project view offers the Terminal pane');
    const s = await this.newTerminal();
    this.first = s;
    await this.type(s, 'echo $((6*7))');
    await this.waitLine(s, /^42\s*$/, 'echo $((6*7)) shows 42');
    await this.type(s, 'pwd');
    await this.waitLine(s, new RegExp(`^${this.repo.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\\s*$`), 'the terminal starts in the project\'s folder');

    await p.reload();
    await p.waitForSelector(`[data-terminal="${s}"] .xterm-rows`);
    await this.waitLine(s, /^42\s*$/, 'after a reload the earlier output is still there');
    // After the reload check: a full-page capture can squeeze the window
    // for a moment, and the shell then redraws its prompt over the lines
    // above it.
    await this.shot('first');
    await this.type(s, 'echo again-$((2+3))');
    await this.waitLine(s, /^again-5\s*$/, 'and the reattached terminal still takes input');

    const wide = await this.tputCols(s, 'wide');
    check(wide === (await this.cols(s)), `tput cols (${wide}) is the terminal's width`);
    await p.setViewportSize(NARROW);
    await p.waitForFunction(({ s, wide }) => Number(document.querySelector(`[data-terminal="${s}"]`)?.getAttribute('data-cols')) !== wide, { s, wide });
    const narrow = await this.tputCols(s, 'narrow');
    check(narrow < wide && narrow === (await this.cols(s)), `resizing the pane changes tput cols (${wide} -> ${narrow})`);
    await p.setViewportSize(DESKTOP);
  }

  async tabs() {
    console.log('terminals are tabs, and closing one ends its session');
    const p = this.page;
    const second = await this.newTerminal();
    check(second && second !== this.first, 'a second terminal opens as a tab of its own');
    check((await p.getAttribute(`[data-terminal-tab="${second}"]`, 'aria-selected')) === 'true', 'and is the one shown');
    await this.type(second, 'echo second-$((1+1))');
    await this.waitLine(second, /^second-2\s*$/, 'the second terminal runs its own commands');
    await p.click(`[data-terminal-tab="${this.first}"]`);
    await this.waitLine(this.first, /^42\s*$/, 'the first tab still holds its output');
    await p.click(`[data-action="close-terminal"][data-session="${second}"]`);
    await p.waitForSelector(`[data-terminal="${second}"]`, { state: 'detached' });
    let gone = '';
    try {
      this.call('shell.session_fetch', { SessionId: second, FromIdx: 0 });
    } catch (e) {
      gone = String(e.stderr ?? e.message);
    }
    check(/not found/.test(gone), `closing the tab ends the session (${gone.trim().split('\n').pop()})`);
    const kept = await p.evaluate((k) => localStorage.getItem(k), `qn.terminal.${this.project}`);
    check(!kept?.includes(second) && kept?.includes(this.first), 'the browser keeps only the open terminal');
  }

  async languages() {
    console.log('both languages, and a phone');
    const p = this.page;
    for (const l of ['zh-CN', 'en']) {
      await this.locale(l);
      const tab = await p.textContent(`[data-terminal-tab="${this.first}"]`);
      const add = await p.textContent('[data-action="new-terminal"]');
      check(tab === text(l, 'terminal.tab', { n: 1 }) && add === text(l, 'terminal.new'), `the pane speaks ${l} (${tab}, ${add})`);
      await this.shot(`pane-${l}`);
    }
    await p.setViewportSize(PHONE);
    await p.waitForFunction((s) => Number(document.querySelector(`[data-terminal="${s}"]`)?.getAttribute('data-cols')) < 60, this.first);
    await this.fits('the pane fits a phone\'s width');
    const phone = await this.tputCols(this.first, 'phone');
    check(phone === (await this.cols(this.first)), `at a phone's width tput cols is the terminal's width (${phone})`);
    await this.shot('phone');
    await p.setViewportSize(DESKTOP);
  }

  async throughput() {
    console.log('10 MB of output');
    const p = this.page;
    const s = this.first;
    await p.waitForFunction((s) => Number(document.querySelector(`[data-terminal="${s}"]`)?.getAttribute('data-cols')) > 60, s);
    await this.type(s, 'clear');
    const attr = async (name) => Number((await p.getAttribute(`[data-terminal="${s}"]`, name)) ?? 0);
    const parsedBefore = await attr('data-parsed');
    const piecesBefore = await attr('data-next-idx');
    await p.click(`[data-terminal="${s}"]`);
    await p.keyboard.type('yes | head -c 10M; echo big-$((3*4))-done');
    // The frames from the Enter on: the longest gap between two of them.
    await p.evaluate(() => {
      const w = window;
      w.__frames = { longest: 0, count: 0, last: performance.now(), run: true, arrived: 0, parsedAt: 0, start: performance.now() };
      const box = document.querySelector('[data-terminal][data-active-box="true"]') ?? document.querySelector('[data-terminal]:not([hidden])');
      new MutationObserver((ms) => {
        for (const m of ms) {
          if (m.attributeName === 'data-next-idx') w.__frames.arrived = performance.now() - w.__frames.start;
          if (m.attributeName === 'data-parsed') w.__frames.parsedAt = performance.now() - w.__frames.start;
        }
      }).observe(box, { attributes: true });
      const tick = (now) => {
        const f = w.__frames;
        f.longest = Math.max(f.longest, now - f.last);
        f.last = now;
        f.count += 1;
        if (f.run) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    const started = Date.now();
    await p.keyboard.press('Enter');
    await p.waitForFunction(
      (s) => {
        const rows = document.querySelector(`[data-terminal="${s}"] .xterm-rows`);
        return rows ? [...rows.children].some((r) => /^big-12-done\s*$/.test(r.textContent ?? '')) : false;
      },
      s,
      { timeout: 120000, polling: 100 },
    );
    const secs = (Date.now() - started) / 1000;
    const frames = await p.evaluate(() => {
      window.__frames.run = false;
      return window.__frames;
    });
    const parsed = (await attr('data-parsed')) - parsedBefore;
    const pieces = (await attr('data-next-idx')) - piecesBefore;
    check(parsed >= BIG && (await attr('data-lost')) === 0, `the terminal took all the output (${parsed} characters in ${pieces} pieces)`);
    const ref = referenceSeconds(this.python);
    console.log(
      `  measure: 10 MB into the terminal in ${secs.toFixed(2)} s, ${(BIG / 1e6 / secs).toFixed(1)} MB/s ` +
        `(${(parsed / 1e6 / secs).toFixed(1)} MB/s as the terminal parsed it, line ends included); ` +
        `longest frame ${frames.longest.toFixed(0)} ms over ${frames.count} frames; last piece in at ${frames.arrived.toFixed(0)} ms, parsed by ${frames.parsedAt.toFixed(0)} ms`,
    );
    console.log(
      `  measure: reference, yes | head -c 10M | cat through a pseudo-terminal: ${ref.secs.toFixed(2)} s, ` +
        `${(BIG / 1e6 / ref.secs).toFixed(1)} MB/s (${ref.bytes} bytes read)`,
    );
    await this.shot('big-output');
  }
}

process.exitCode = await walkThePage({
  name: 'terminal',
  adminPassword: ADMIN_PASSWORD,
  fakeProvider: null,
  makeRun: (program, fake, browser, shots, python) => new TerminalRun(program, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.signIn();
    run.setUp();
    await run.basics();
    await run.tabs();
    await run.languages();
    await run.throughput();
  },
});
