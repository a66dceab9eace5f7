#!/usr/bin/env node
// Undo is offered on a finished answer only, in a real browser against
// the real program.
//
// Usage: undo.mjs PROGRAM
//
// Starts PROGRAM on a free loopback port with the loopback fake model
// provider and one agent. While its answer is still being written the
// conversation offers no undo; once the turn has finished it offers one,
// and pressing it rewinds the answer. In both languages, light and dark, at
// a phone's width. Any console error, page error or dialog fails the run.
// A screenshot of each step goes to QN_WEB_ARTIFACTS (or the temporary
// folder).
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { check, PageRun, sleep, text, walkThePage } from './harness.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '..', '..', '..');
const FAKE_PROVIDER = path.join(ROOT, 'pkg', 'llmclient', 'testing', 'fake_provider.py');
const ADMIN_PASSWORD = 'web-undo-admin-pw';
const PROVIDER = 'fake';
const MODEL = 'fake-chat-1';

class UndoRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'undo');
  }

  async signIn() {
    await this.signInToBoard(ADMIN_PASSWORD);
  }

  setUp() {
    this.gamma = this.mountWithAgent({ name: 'undo', files: { 'a.txt': 'a\n' }, provider: PROVIDER, model: MODEL });
  }

  async undo() {
    console.log('undo on a running and on a finished turn');
    const p = this.page;
    await this.fake.reset();
    await this.fake.script({ match: 'first', chat: { text: 'First answer.' } });
    // The second answer comes in slowly, a word at a time.
    await this.fake.script({ match: 'second', chat: { text: 'Second answer, written slowly.' }, stall_ms: 8000 });
    await p.goto(`${this.program.base}/agents/${encodeURIComponent(this.gamma)}`);
    await p.waitForSelector('[data-view="agent"][data-loaded="true"]');
    this.call('chat_submit', { Text: 'first' }, this.gamma);
    await p.waitForSelector('[data-action="undo"]');
    check(true, 'a finished answer offers undo');
    this.call('chat_submit', { Text: 'second' }, this.gamma);
    await p.waitForSelector('[data-view="agent"][data-state="running"]');
    await sleep(500);
    await this.inEachLook(async (l, size, look) => {
      check((await p.$('[data-action="undo"]')) === null, `${l} ${look}: a running turn offers no undo`);
      await this.fits(`${l} ${look}: the running conversation fits ${size.width} px`);
      await this.shot(`running-${l}-${look}-${size.width}`);
    });
    for (let i = 0; i < 100 && this.call('agent_status', {}, this.gamma).State === 'running'; i++) await sleep(200);
    await p.waitForSelector('[data-view="agent"]:not([data-state="running"]) [data-action="undo"]');
    await this.inEachLook(async (l, size, look) => {
      check((await p.textContent('[data-action="undo"]')) === text(l, 'conv.undo'), `${l} ${look}: the finished turn offers undo`);
      await this.shot(`finished-${l}-${look}-${size.width}`);
    });
    await p.click('[data-action="undo"]');
    await p.waitForSelector('.md >> text=Second answer, written slowly.', { state: 'detached' });
    check(true, 'the undo rewinds the finished answer');
  }
}

process.exitCode = await walkThePage({
  name: 'undo',
  adminPassword: ADMIN_PASSWORD,
  fakeProvider: FAKE_PROVIDER,
  makeRun: (program, fake, browser, shots, python) => new UndoRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.signIn();
    run.setUp();
    await run.undo();
  },
});
