#!/usr/bin/env node
// The file viewer's code features in a real browser against the real
// program and a real clangd.
//
// Usage: code.mjs PROGRAM
//
// Starts PROGRAM on a free loopback port, mounts a git repository holding a
// C++ file with two functions and an error, and opens the file in the
// project's Files pane: the error is underlined and listed, hovering a
// function shows its card, and Definition at a call jumps to the function.
// Then "cpp" is switched off in Settings → Language servers, and the file
// says in plain words that code help is off; in both languages and at a
// phone's width. Any console error, page error or dialog fails the run. A
// screenshot of each step goes to QN_WEB_ARTIFACTS (or the temporary
// folder).
import fs from 'node:fs';
import path from 'node:path';
import { check, gitFolder, PageRun, text, walkThePage } from './harness.mjs';

const ADMIN_PASSWORD = 'web-code-admin-pw';

// The clangd processes below `root` in the process tree (Debian's clangd
// runs as "clangd.main").
function ownClangds(root) {
  const parent = new Map();
  const name = new Map();
  for (const e of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(e)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${e}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      name.set(Number(e), stat.slice(stat.indexOf('(') + 1, close));
      parent.set(Number(e), Number(stat.slice(close + 2).split(' ')[1]));
    } catch {
      // gone meanwhile
    }
  }
  const below = (pid) => {
    for (let p = parent.get(pid); p; p = parent.get(p)) if (p === root) return true;
    return false;
  };
  return [...name].filter(([pid, n]) => n.startsWith('clangd') && below(pid)).map(([pid]) => pid);
}
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
const SOURCE = [
  'int add(int a, int b) { return a + b; }',
  '',
  'int twice(int x) {',
  '  int y = missing;',
  '  return add(x, x) + y;',
  '}',
  '',
].join('\n');

const row = (p) => `.files-tree [data-path="${p}"]`;
const viewer = '.files-viewer[data-file="src/main.cpp"][data-loaded="true"]';

class CodeRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'code');
    this.repo = path.join(program.folder, 'code-project');
  }

  async signIn() {
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.waitForSelector('[data-view="board"][data-loaded="true"]');
    await p.waitForSelector('.guide [data-action="guide-close"]');
    await p.click('.guide [data-action="guide-close"]');
    await this.locale('en');
  }

  setUp() {
    fs.mkdirSync(path.join(this.repo, 'src'), { recursive: true });
    gitFolder(this.repo, { 'src/main.cpp': SOURCE });
    this.projectId = this.call('workspace.mount', { Path: this.repo, Name: 'code' }).ActorId;
  }

  async openFile() {
    const p = this.page;
    await p.goto(`${this.program.base}/projects/${encodeURIComponent(this.projectId)}`);
    await p.waitForSelector('[data-view="files"][data-loaded="true"]');
    await p.click(row('src'));
    await p.waitForSelector(row('src/main.cpp'));
    await p.click(row('src/main.cpp'));
    await p.waitForSelector(viewer);
  }

  // The centre of the `nth` character of the first occurrence of `word`
  // on a line of the editor (0-based line).
  async spot(line, word, nth = 1) {
    return this.page.evaluate(
      ([line, word, nth]) => {
        const el = document.querySelectorAll('.files-editor .cm-line')[line];
        const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          const i = n.textContent.indexOf(word);
          if (i < 0) continue;
          const r = document.createRange();
          r.setStart(n, i + nth);
          r.setEnd(n, i + nth + 1);
          const b = r.getBoundingClientRect();
          return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
        }
        return null;
      },
      [line, word, nth],
    );
  }

  async features() {
    console.log('underline, hover and definition');
    const p = this.page;
    await this.openFile();
    await p.waitForSelector(`${viewer} .code-tools[data-lsp="ready"]`, { timeout: 60000 });
    check(true, 'the file is opened on the project\'s clangd');
    const mark = await p.waitForSelector('.files-editor .cm-lsp-diagnostic[data-severity="error"]', { timeout: 60000 });
    check((await mark.textContent()).includes('missing'), `the error is underlined (${await mark.textContent()})`);
    const listed = await p.textContent('.code-problems');
    check(listed.includes('Line 4') && listed.includes('missing'), `and listed under the file (${listed})`);
    await this.shot('underline');

    const at = await this.spot(0, 'add');
    await p.mouse.move(at.x, at.y);
    const card = await p.waitForSelector('.cm-tooltip .cm-lsp-hover', { timeout: 30000 });
    const hover = await card.textContent();
    check(hover.includes('add'), `hovering a function shows its card (${JSON.stringify(hover.slice(0, 80))})`);
    await this.shot('hover');
    await p.mouse.move(0, 0);

    const call = await this.spot(4, 'add');
    await p.mouse.click(call.x, call.y);
    await p.click('.code-tools [data-action="definition"]');
    await p.waitForSelector('.files-editor[data-cursor-line="1"]');
    check(true, 'Definition at the call jumps to the function\'s line');
    await this.shot('definition');
  }

  // The project's clangd is killed under the open file: the page says so in
  // the reader's language, and the next hover is answered by a new server.
  async serverGoes() {
    console.log('the language server goes');
    const p = this.page;
    for (const [l, size] of [['en', DESKTOP], ['zh-CN', PHONE]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      await this.openFile();
      await p.waitForSelector(`${viewer} .code-tools[data-lsp="ready"]`, { timeout: 60000 });
      // Only the program's own servers: others on this machine stay.
      const mine = ownClangds(this.program.proc.pid);
      check(mine.length > 0, `${l}: a clangd of the program's own runs (${mine})`);
      if (!mine.length) return;
      for (const pid of mine) process.kill(pid, 'SIGKILL');
      const said = await p.waitForSelector(`${viewer} [data-lsp-exited]`, { timeout: 30000 });
      const words = await said.textContent();
      check(words === text(l, 'code.serverExited') || words === text(l, 'code.serverExitedWait', { s: 1 }),
        `${l}: the page says the server stopped (${words})`);
      await this.shot(`server-gone-${l}-${size.width}`);
      const at = await this.spot(0, 'add');
      let answered = false;
      for (let i = 0; i < 20 && !answered; i++) {
        await p.mouse.move(0, 0);
        await p.mouse.move(at.x, at.y);
        answered = (await p.waitForSelector('.cm-tooltip .cm-lsp-hover', { timeout: 3000 }).catch(() => null)) !== null;
      }
      check(answered, `${l}: the next hover is answered by a new server`);
      await p.waitForSelector(`${viewer} [data-lsp-exited]`, { state: 'detached', timeout: 30000 });
      check(true, `${l}: the notice goes once the server answers`);
      await p.mouse.move(0, 0);
    }
    await p.setViewportSize(DESKTOP);
    await this.locale('en');
  }

  async switchOff() {
    console.log('cpp switched off');
    const p = this.page;
    await p.goto(`${this.program.base}/settings`);
    await p.waitForSelector('.language-servers[data-loaded="true"] [data-language="cpp"][data-enabled="true"]');
    const names = await p.$$eval('.language-switches [data-language]', (es) => es.map((e) => e.getAttribute('data-language')));
    check(names.length === 10, `Settings lists ten language switches (${names})`);
    await p.click('[data-language="cpp"] input');
    await p.waitForSelector('[data-language="cpp"][data-enabled="false"]');
    check(true, 'cpp is switched off');
    await this.shot('settings');
    for (const [l, size] of [['en', DESKTOP], ['zh-CN', PHONE], ['en', PHONE]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      await p.goto(`${this.program.base}/settings`);
      const title = await p.waitForSelector('.language-servers h2');
      check((await title.textContent()) === text(l, 'lsp.title'), `${l}: the section is named in the language`);
      await this.openFile();
      const said = await p.waitForSelector(`${viewer} .code-tools[data-lsp="refused"] [data-error="lspDisabled"] .notice-text`);
      check((await said.textContent()) === text(l, 'err.lspDisabled', { language: 'cpp' }), `${l}: the refusal is said in plain words`);
      check((await p.textContent('.files-editor .cm-content')).includes('int twice'), `${l}: the file stays readable`);
      await this.fits(`${l}: the pane fits ${size.width} px`);
      await this.shot(`refused-${l}-${size.width}`);
    }
    await p.setViewportSize(DESKTOP);
    await this.locale('en');
    this.call('lsp.state_save', { Language: 'cpp', Enabled: true });
  }
}

process.exitCode = await walkThePage({
  name: 'code',
  adminPassword: ADMIN_PASSWORD,
  fakeProvider: null,
  makeRun: (program, fake, browser, shots, python) => new CodeRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.signIn();
    run.setUp();
    await run.features();
    await run.serverGoes();
    await run.switchOff();
  },
});
