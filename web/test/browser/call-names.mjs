#!/usr/bin/env node
// Tool calls said by what they do, in a real browser against the real
// program.
//
// Usage: call-names.mjs PROGRAM
//
// Starts PROGRAM on a free loopback port with the loopback fake model
// provider and one coder agent, Gamma. Gamma asks to remove a file, then
// hands work to a general child. The approval box, the conversation's
// steps, the kind's "runs without asking" line and the board's activity
// must say what each call does ("remove a file", "start a helper agent")
// in the page's language, the program's id only in a detail line; in both
// languages, light and dark, at a phone's width. Any console error, page
// error or dialog fails the run. A screenshot of each step goes to
// QN_WEB_ARTIFACTS (or the temporary folder).
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { check, PageRun, sleep, text, walkThePage } from './harness.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '..', '..', '..');
const FAKE_PROVIDER = path.join(ROOT, 'pkg', 'llmclient', 'testing', 'fake_provider.py');
const ADMIN_PASSWORD = 'web-call-names-admin-pw';
const PROVIDER = 'fake';
const MODEL = 'fake-chat-1';
const STEP_LIMIT = 30000;
// The program's ids a user should not have to read outside a detail line.
const IDS = /\b(?:project[.-])?(?:shell_exec|git_add|git_commit|fork_general|fork_explore|plan_submit|rm)\b/;

class CallNamesRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'call-names');
  }

  async signIn() {
    await this.signInToBoard(ADMIN_PASSWORD);
  }

  setUp() {
    this.gamma = this.mountWithAgent({ name: 'call-names', files: { 'old.txt': 'old\n' }, provider: PROVIDER, model: MODEL });
  }

  // The texts shown outside the detail lines (ids, arguments, results).
  async plainTexts(selector) {
    return this.page.$$eval(selector, (es) =>
      es.map((e) => {
        const c = e.cloneNode(true);
        c.querySelectorAll('.tool-id, details, pre, code').forEach((x) => x.remove());
        return c.textContent ?? '';
      }),
    );
  }

  async approval() {
    console.log('a request to remove a file');
    const p = this.page;
    await this.fake.reset();
    await this.fake.script({ match: 'remove old', chat: { text: 'Removing it', tool_calls: [{ id: 'call_rm', name: 'project-rm', arguments: { Path: 'old.txt' } }] } });
    await this.fake.script({ match: 'call_rm', chat: { text: 'Removed' } });
    await p.goto(`${this.program.base}/agents/${encodeURIComponent(this.gamma)}`);
    await p.waitForSelector('[data-view="agent"][data-loaded="true"]');
    this.call('chat_submit', { Text: 'remove old' }, this.gamma);
    const box = '[data-interaction="permission"][data-resolved="false"]';
    await p.waitForSelector(box, { timeout: STEP_LIMIT });
    await this.inEachLook(async (l, size, look) => {
      const name = await p.textContent(`${box} .tool-name`);
      const id = await p.textContent(`${box} .tool-id`).catch(() => null);
      check(name === text(l, 'call.remove'), `${l} ${look}: the request says what the call does (${name})`);
      check(id === 'project-rm', `${l} ${look}: with the tool's id below (${id})`);
      const step = await p.textContent('[data-step-type="tool_call"][data-tool="project-rm"] .tool-name');
      check(step === text(l, 'call.remove'), `${l} ${look}: its step says so too (${step})`);
      const rules = (await this.plainTexts('.auto-allowed'))[0] ?? '';
      check(rules.startsWith(text(l, 'conv.autoAllowed')) && rules.includes(text(l, 'call.gitAdd')) && !IDS.test(rules),
        `${l} ${look}: the calls that run without asking are said by what they do (${rules})`);
      await this.fits(`${l} ${look}: the conversation fits ${size.width} px`);
      await this.shot(`approval-${l}-${look}-${size.width}`);
    });
    await p.click(`${box} [data-action="allow"]`);
    await p.waitForSelector('[data-interaction="permission"][data-resolved="true"]');
  }

  async delegation() {
    console.log('a helper agent started');
    const p = this.page;
    await this.fake.reset();
    await this.fake.script({
      match: 'hand it over',
      chat: { text: 'A helper does it', tool_calls: [{ id: 'call_f', name: 'fork_general', arguments: { Description: 'look', Prompt: 'look around' } }] },
    });
    await this.fake.script({ match: '[Task: look]', chat: { text: 'Looked' } });
    await this.fake.script({ match: 'Findings:', chat: { text: 'Looked around' } });
    await this.fake.script({ match: 'call_f', chat: { text: 'The helper looked' } });
    this.call('chat_submit', { Text: 'hand it over' }, this.gamma);
    for (let i = 0; i < 150 && this.call('agent_status', {}, this.gamma).State === 'running'; i++) await sleep(200);
    const sentence = `.board-recent li[data-action="tool_done"][data-agent="${this.gamma}"]`;
    await p.click('a[href="/"]');
    for (let i = 0; i < 20 && !(await p.$(sentence)); i++) {
      await p.click('a[href="/projects"]');
      await p.waitForSelector('[data-view="workspace"]');
      await p.click('a[href="/"]');
      await p.waitForSelector('[data-view="board"][data-loaded="true"]');
      await sleep(300);
    }
    await this.inEachLook(async (l, size, look) => {
      const all = await p.$$eval(`${sentence} .activity-text`, (es) => es.map((e) => e.textContent ?? ''));
      const want = text(l, 'board.act.usedAction', { who: 'Gamma', action: text(l, 'call.forkGeneral') });
      check(all.includes(want), `${l} ${look}: the board says what Gamma did (${all.join(' | ')})`);
      const every = await p.$$eval('.board-recent li .activity-text', (es) => es.map((e) => e.textContent ?? ''));
      check(!every.some((s) => IDS.test(s)), `${l} ${look}: no tool id in the activity (${every.join(' | ')})`);
      await this.fits(`${l} ${look}: the board fits ${size.width} px`);
      await this.shot(`activity-${l}-${look}-${size.width}`);
    });
  }
}

process.exitCode = await walkThePage({
  name: 'call-names',
  adminPassword: ADMIN_PASSWORD,
  fakeProvider: FAKE_PROVIDER,
  makeRun: (program, fake, browser, shots, python) => new CallNamesRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.signIn();
    run.setUp();
    await run.approval();
    await run.delegation();
  },
});
