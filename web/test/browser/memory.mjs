#!/usr/bin/env node
// An agent's memory in a real browser against the real program.
//
// Usage: memory.mjs PROGRAM
//
// Starts PROGRAM on a free loopback port, sets up a project with one agent
// whose memory is switched on and holds three notes, all through the
// program's own calls. The agent's conversation links to its memory; the
// memory view lists the notes, a word finds one, and "Forget" takes it out
// only once confirmed: cancelling keeps it, confirming removes it from the
// list and from the agent's memory. In both languages and at a phone's
// width. Any console error, page error or dialog fails the run. A
// screenshot of each step goes to QN_WEB_ARTIFACTS (or the temporary
// folder).
import path from 'node:path';
import { check, gitFolder, PageRun, text, walkThePage } from './harness.mjs';

const ADMIN_PASSWORD = 'web-memory-admin-pw';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
const MEMORY_CARD = 'builtin:mode:memory';
const NOTES = ['MEMO-APPLE apples are red', 'MEMO-PEAR pears are green', 'MEMO-PLUM plums are purple'];

class MemoryRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'memory');
  }

  async signIn() {
    console.log('sign-in');
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.waitForSelector('[data-view="board"]');
    const close = await p.$('.guide [data-action="guide-close"]');
    if (close) await close.click();
    await this.locale('en');
  }

  // A project, its agent with memory on, and the agent's notes.
  setUp() {
    const repo = path.join(this.program.folder, 'memory-project');
    gitFolder(repo, { 'a.txt': 'hello\n' });
    const project = this.call('workspace.mount', { Path: repo, Name: 'remembering' }).ActorId;
    const a = this.call('workspace.create_agent', { ProjectId: project, DisplayName: 'Keeper', AgentKind: 'coder' });
    this.call('workspace.load_agent', { AgentId: a.Id });
    this.agent = a.ActorId ?? a.Id;
    const saved = this.callMany([
      ['component_mount', { CardId: MEMORY_CARD, Enabled: true }, this.agent],
      ...NOTES.map((n) => ['memory_save', { Content: n }, this.agent]),
    ]);
    this.pear = saved[2].Node.Id;
  }

  snapshot() {
    return this.call('memory_snapshot', {}, this.agent);
  }

  async listed() {
    console.log('the memory is listed');
    const p = this.page;
    await p.goto(`${this.program.base}/agents/${this.agent}`);
    await p.waitForSelector('[data-view="agent"][data-loaded="true"]');
    await p.click('[data-action="open-memory"]');
    await p.waitForSelector('[data-view="memory"][data-loaded="true"][data-mounted="true"]');
    check(true, 'the conversation links to the agent\'s memory');
    const shown = await p.$$eval('.memory-nodes li', (es) => es.map((e) => e.textContent ?? ''));
    check(NOTES.every((n) => shown.some((s) => s.includes(n))), `every note is listed (${shown.length} nodes)`);
    check(!!(await p.$(`.memory-nodes li[data-node-id="${this.pear}"] .memory-links`)), 'each node says its links');
    await this.shot('listed');
  }

  async search() {
    console.log('a word finds a note');
    const p = this.page;
    await p.fill('input[name="memory-search"]', 'pears');
    await p.waitForFunction(() => document.querySelectorAll('.memory-nodes li').length === 1);
    check(
      (await p.getAttribute('.memory-nodes li', 'data-node-id')) === this.pear,
      'searching "pears" leaves only the pear note',
    );
    await this.shot('found');
  }

  async forget() {
    console.log('forget asks first');
    const p = this.page;
    const node = `.memory-nodes li[data-node-id="${this.pear}"]`;
    await p.click(`${node} [data-action="forget"]`);
    await p.waitForSelector(`${node} [role="alertdialog"]`);
    check(true, 'forgetting asks for a confirmation');
    await p.click(`${node} [data-confirm="no"]`);
    check(!!(await p.$(node)), 'cancelling keeps the note listed');
    const kept = (this.snapshot().Nodes ?? []).some((n) => n.Id === this.pear);
    check(kept, 'and in the agent\'s memory');

    await p.click(`${node} [data-action="forget"]`);
    await p.click(`${node} [data-confirm="yes"]`);
    await p.waitForSelector(node, { state: 'detached' });
    check(true, 'confirming takes the note out of the list');
    const gone = !(this.snapshot().Nodes ?? []).some((n) => n.Id === this.pear);
    check(gone, 'and out of the agent\'s memory');
    await p.fill('input[name="memory-search"]', '');
    await p.waitForFunction(() => document.querySelectorAll('.memory-nodes li').length >= 2);
    await this.shot('forgotten');
  }

  async languages() {
    console.log('both languages, a phone\'s width');
    const p = this.page;
    for (const [l, size] of [['zh-CN', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      check((await p.textContent('.memory-head h2')) === text(l, 'mem.title'), `${l}: the view's title is in the language`);
      check(
        (await p.textContent('.memory-nodes li [data-action="forget"]')) === text(l, 'mem.forget'),
        `${l}: "forget" is in the language`,
      );
      await p.click('.memory-nodes li [data-action="forget"]');
      check(
        (await p.textContent('.memory-nodes li [role="alertdialog"] span'))?.startsWith(text(l, 'mem.forgetAsk').split('“')[0]),
        `${l}: the question is in the language`,
      );
      await this.fits(`${l}: the view fits ${size.width} px`);
      await this.shot(`view-${l}-${size.width}`);
      await p.click('.memory-nodes li [data-confirm="no"]');
    }
  }
}

process.exitCode = await walkThePage({
  name: 'memory',
  adminPassword: ADMIN_PASSWORD,
  makeRun: (program, fake, browser, shots, python) => new MemoryRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.signIn();
    run.setUp();
    await run.listed();
    await run.search();
    await run.forget();
    await run.languages();
  },
});
