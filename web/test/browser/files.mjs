#!/usr/bin/env node
// A project's Files pane in a real browser against the real program.
//
// Usage: files.mjs PROGRAM
//
// Starts PROGRAM on a free loopback port with the loopback fake model
// provider, mounts a real git repository (with an ignored file, a binary
// file and a folder of 10,000 files). The pane is the project's first: its
// tree leaves out what the project ignores; a file the fake provider makes
// an agent (made while the pane is open) write into an open folder shows
// up live, marked as changed (and still marked after a reload, from the
// agent's stored turns); opening it shows its text, which follows a change
// on disk; a search by content
// opens the file at the matching line and one by name finds the file; a
// file that is not text and a pattern that does not compile are said in
// plain words; in both languages and at a phone's width. It prints how
// long the written file took to show, how long the 10,000-file folder's
// first level took, and the longest frame while 1,000 files change in it.
// Any console error, page error or dialog fails the run. A screenshot of
// each step goes to QN_WEB_ARTIFACTS (or the temporary folder).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { check, gitFolder, PageRun, sleep, text, walkThePage } from './harness.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '..', '..', '..');
const FAKE_PROVIDER = path.join(ROOT, 'pkg', 'llmclient', 'testing', 'fake_provider.py');
const ADMIN_PASSWORD = 'web-files-admin-pw';
const PROVIDER = 'fake';
const MODEL = 'fake-chat-1';
const STEP_LIMIT = 30000;
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
const BIG = 10000;
const BURST = 1000;
// The line of src/main.ts the content search finds.
const NEEDLE_LINE = 120;


const row = (p) => `.files-tree [data-path="${p}"]`;

class FilesRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'files');
    this.repo = path.join(program.folder, 'files-project');
  }

  async signIn() {
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.waitForSelector('[data-view="board"][data-loaded="true"]');
    // The basics tutorial plays at the first sign-in.
    await p.waitForSelector('.guide [data-action="guide-close"]');
    await p.click('.guide [data-action="guide-close"]');
    await this.locale('en');
  }

  // A provider and the repository; the coder kind writes without asking.
  setUp() {
    this.call('aimanager.provider_configure', {
      Name: PROVIDER,
      Kind: 'openai',
      Endpoint: this.fake.url + '/v1',
      AuthToken: 'sk-files',
      Models: [{ Name: MODEL }],
    });
    const kind = this.call('workspace.get_agent_kind_config', { Kind: 'coder' });
    if (!(kind.AutoAllowTools ?? []).includes('project.write')) {
      kind.AutoAllowTools = [...(kind.AutoAllowTools ?? []), 'project.write'];
      this.call('workspace.save_agent_kind_config', kind);
    }
    const main = Array.from({ length: 200 }, (_, i) => (i + 1 === NEEDLE_LINE ? 'export const needle = 42;' : `const line${i + 1} = ${i + 1};`));
    fs.mkdirSync(path.join(this.repo, 'src'), { recursive: true });
    gitFolder(this.repo, {
      'README.md': '# Files\n\nA project to read.\n',
      '.gitignore': 'ignored.log\n',
      'ignored.log': 'noise\n',
      'src/main.ts': main.join('\n') + '\n',
    });
    fs.writeFileSync(path.join(this.repo, 'logo.bin'), Buffer.from([0x89, 0x50, 0x4e, 0x47, 0, 0, 0, 1, 2, 3]));
    fs.mkdirSync(path.join(this.repo, 'big'));
    for (let i = 0; i < BIG; i++) fs.writeFileSync(path.join(this.repo, 'big', `f${String(i).padStart(5, '0')}.txt`), `${i}\n`);
    const project = this.call('workspace.mount', { Path: this.repo, Name: 'files' });
    this.projectId = project.ActorId;
  }

  async tree() {
    console.log('the tree');
    const p = this.page;
    await p.goto(`${this.program.base}/projects/${encodeURIComponent(this.projectId)}`);
    await p.waitForSelector('.project[data-pane="files"] [data-view="files"][data-loaded="true"]');
    check(true, 'a bare project address opens the Files pane');
    await p.waitForSelector(row('README.md'));
    const names = await p.$$eval('.files-tree [data-path]', (es) => es.map((e) => e.getAttribute('data-path')));
    check(['src', 'big', 'README.md', 'logo.bin'].every((n) => names.includes(n)), `the root's entries are listed (${names})`);
    check(!names.includes('ignored.log') && !names.includes('.gitignore') && !names.includes('.git'),
      'what the project ignores (git-ignored, hidden, .git) is left out');
    check(names.indexOf('src') < names.indexOf('README.md'), 'folders come before files');
    await p.click(row('src'));
    await p.waitForSelector(row('src/main.ts'));
    check((await p.getAttribute(row('src'), 'data-open')) === 'true', 'a folder opens in place, read when opened');
  }

  // An agent made while the pane is open, whom the fake provider makes
  // write a file into the open folder.
  async agentWrite() {
    console.log('a file the agent writes');
    const p = this.page;
    const a = this.call('workspace.create_agent', { ProjectId: this.projectId, DisplayName: 'Writer', AgentKind: 'coder' });
    this.call('workspace.update_agent', { AgentId: a.Id, Title: 'Writer' });
    this.call('workspace.load_agent', { AgentId: a.Id });
    this.agent = a.ActorId;
    const file = path.join(this.repo, 'src', 'agent.txt');
    await this.fake.reset();
    await this.fake.script({
      chat: { text: 'Writing it', tool_calls: [{ id: 'call_w', name: 'write', arguments: { path: 'src/agent.txt', content: 'written by the agent\n' } }] },
    });
    await this.fake.script({ chat: { text: 'Written' } });
    this.call('chat_submit', { Text: 'write src/agent.txt' }, this.agent);
    for (const until = Date.now() + STEP_LIMIT; !fs.existsSync(file); await sleep(5)) {
      if (Date.now() > until) throw new Error('the agent did not write src/agent.txt');
    }
    const written = Date.now();
    await p.waitForSelector(`${row('src/agent.txt')}[data-changed="true"]`);
    const shown = Date.now() - written;
    console.log(`  measure: the written file is shown, marked, ${shown} ms after it appeared on disk`);
    check(true, `the tree shows the agent's file marked as changed without a reload (${shown} ms after the write)`);
    check((await p.getAttribute(row('src'), 'data-changed')) === 'true', 'the folder that holds it is marked too');
    check((await p.getAttribute(row('src/main.ts'), 'data-changed')) === 'false', 'a file nobody changed is not');
    await p.click(row('src/agent.txt'));
    await p.waitForSelector('.files-viewer[data-file="src/agent.txt"][data-loaded="true"][data-changed="true"]');
    const shownText = await p.textContent('.files-viewer .cm-content');
    check(shownText.includes('written by the agent'), `opening it shows its text (${JSON.stringify(shownText)})`);
    fs.appendFileSync(file, 'and a line more\n');
    await p.waitForFunction(() => document.querySelector('.files-viewer .cm-content')?.textContent.includes('and a line more'));
    check(true, 'the open file follows a change on disk');
    await this.shot('agent-write');
  }

  async search() {
    console.log('search');
    const p = this.page;
    const form = '[data-form="files-search"]';
    await p.selectOption(`${form} select[name="mode"]`, 'content');
    await p.fill(`${form} input[name="query"]`, 'needle');
    await p.click(`${form} button[type="submit"]`);
    const hit = `.files-results [data-result-path="src/main.ts"][data-result-line="${NEEDLE_LINE}"]`;
    await p.waitForSelector(hit);
    check(true, `a search by content finds the line (src/main.ts:${NEEDLE_LINE})`);
    await p.click(hit);
    await p.waitForSelector(`.files-viewer[data-file="src/main.ts"][data-line="${NEEDLE_LINE}"][data-loaded="true"]`);
    const marked = await p.waitForSelector('.files-editor .cm-target-line');
    const line = await marked.textContent();
    const box = await marked.boundingBox();
    const frame = await (await p.$('.files-editor')).boundingBox();
    check(line.includes('needle'), `the file opens with the matching line marked (${JSON.stringify(line)})`);
    check(!!box && !!frame && box.y >= frame.y && box.y + box.height <= frame.y + frame.height, 'and scrolled into view');
    await p.selectOption(`${form} select[name="mode"]`, 'name');
    await p.fill(`${form} input[name="query"]`, 'agent');
    await p.click(`${form} button[type="submit"]`);
    await p.waitForSelector('.files-results[data-mode="name"] [data-result-path="src/agent.txt"]');
    check(true, 'a search by name finds the agent\'s file');
    await this.shot('search');
  }

  // Failures said in the page's words, in each language and at a phone's
  // width, with the pane fitting it.
  async errors() {
    console.log('errors in plain words, in both languages and at a phone\'s width');
    const p = this.page;
    const form = '[data-form="files-search"]';
    for (const [l, size] of [['en', DESKTOP], ['zh-CN', PHONE], ['en', PHONE]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      check((await p.textContent('[data-pane-tab="files"]')) === text(l, 'files.tab'), `${l}: the pane's tab is named in the language`);
      await p.click(row('logo.bin'));
      const binary = await p.waitForSelector('.files-viewer[data-file="logo.bin"] [data-error="binaryFile"] .notice-text');
      check((await binary.textContent()) === text(l, 'err.binaryFile'), `${l}: a file that is not text is said so`);
      await p.selectOption(`${form} select[name="mode"]`, 'content');
      await p.fill(`${form} input[name="query"]`, 'needle(');
      await p.click(`${form} button[type="submit"]`);
      const bad = await (await p.waitForSelector('.files-search-box [data-error="badPattern"] .notice-text')).textContent();
      const lead = text(l, 'err.badPattern', { why: '' });
      check(bad.startsWith(lead) && bad.length > lead.length, `${l}: a pattern that does not compile is said so, with why (${bad})`);
      await this.fits(`${l}: the pane fits ${size.width} px`);
      await this.shot(`errors-${l}-${size.width}`);
      await p.fill(`${form} input[name="query"]`, '');
      await p.click(`${form} button[type="submit"]`);
      await p.waitForSelector('.files-search-box [data-error]', { state: 'detached' });
    }
    await p.setViewportSize(DESKTOP);
    await this.locale('en');
  }

  async afterReload() {
    console.log('after a reload');
    const p = this.page;
    await p.reload();
    await p.waitForSelector('[data-view="files"][data-loaded="true"]');
    await p.click(row('src'));
    await p.waitForSelector(`${row('src/agent.txt')}[data-changed="true"]`);
    check(true, 'the agent\'s file is still marked, from its stored turns');
  }

  // The 10,000-file folder's first level, from the click to its first row
  // on screen; then the longest frame while 1,000 files are added to it.
  async large() {
    console.log('a large folder');
    const p = this.page;
    const first = await p.evaluate(
      ([sel, want]) =>
        new Promise((resolve) => {
          const t0 = performance.now();
          document.querySelector(sel).click();
          const tick = () => (document.querySelector(want) ? resolve(performance.now() - t0) : requestAnimationFrame(tick));
          tick();
        }),
      [row('big'), row('big/f00000.txt')],
    );
    console.log(`  measure: a ${BIG}-file folder's first level shows in ${first.toFixed(0)} ms (target < 200 ms)`);
    const rows = Number(await p.getAttribute('.files-tree', 'data-rows'));
    check(rows >= BIG, `all its entries are in the tree (${rows} rows)`);
    const rendered = await p.$$eval('.files-tree [data-path^="big/"]', (es) => es.length);
    check(rendered > 0 && rendered < 200, `only what is on screen is drawn (${rendered} rows)`);
    // The longest gap between two frames, and the most of one frame that
    // long tasks (over 50 ms) blocked: with none, what held the frame back
    // was many short tasks or the machine.
    await p.evaluate(() => {
      const f = { longest: 0, blocking: 0, last: performance.now(), on: true };
      window.__frames = f;
      const tick = () => {
        const now = performance.now();
        f.longest = Math.max(f.longest, now - f.last);
        f.last = now;
        if (f.on) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
      try {
        f.observer = new PerformanceObserver((l) => {
          for (const e of l.getEntries()) f.blocking = Math.max(f.blocking, e.blockingDuration ?? 0);
        });
        f.observer.observe({ type: 'long-animation-frame' });
      } catch {
        f.blocking = -1;
      }
    });
    for (let i = 0; i < BURST; i++) fs.writeFileSync(path.join(this.repo, 'big', `g${String(i).padStart(4, '0')}.txt`), 'new\n');
    await p.waitForFunction((n) => Number(document.querySelector('.files-tree')?.getAttribute('data-rows')) >= n, rows + BURST);
    await sleep(200);
    const frames = await p.evaluate(() => {
      const f = window.__frames;
      f.on = false;
      f.observer?.disconnect();
      return { longest: f.longest, blocking: f.blocking };
    });
    console.log(`  measure: longest frame while ${BURST} files change: ${frames.longest.toFixed(0)} ms (target 50 ms), ` +
      `of it blocked by long tasks: ${frames.blocking < 0 ? 'not measured' : `${frames.blocking.toFixed(0)} ms`}`);
    check(true, `the ${BURST} new files are all in the tree`);
    await this.shot('large');
  }
}

process.exitCode = await walkThePage({
  name: 'files',
  adminPassword: ADMIN_PASSWORD,
  fakeProvider: FAKE_PROVIDER,
  makeRun: (program, fake, browser, shots, python) => new FilesRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.signIn();
    run.setUp();
    await run.tree();
    await run.agentWrite();
    await run.search();
    await run.errors();
    await run.afterReload();
    await run.large();
  },
});
