#!/usr/bin/env node
// A project's schedules pane, and a child agent in its parent's
// conversation, in a real browser against the real program.
//
// Usage: schedules.mjs PROGRAM
//
// Starts PROGRAM on a free loopback port with the loopback fake model
// provider, sets up a project with one agent through the program's own
// calls, and in the project's schedules pane: an invalid schedule shows
// the scheduler's refusal under the field before anything is saved; a card
// "every 1 minutes" saved from the form shows its next five runs, a
// minute apart; "Run now" makes a run appear in its history; in both
// languages and at a phone's width. Then the fake provider makes the agent
// delegate to an explorer: its block in the conversation shows the child
// working, what it has read counted while it works, and then its result;
// the child's own conversation opens from the block, and the workspace
// lists the child under its parent. Last, a
// thousand cards are listed and the time the list takes to show is
// printed. Any console error, page error or dialog fails the run. A
// screenshot of each step goes to QN_WEB_ARTIFACTS (or the temporary
// folder).
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { execFileSync } from 'node:child_process';
import { check, gitFolder, PageRun, text, walkThePage } from './harness.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '..', '..', '..');
const E2E_DIR = path.join(ROOT, 'cmd', 'quillnest-desktop', 'e2e');
const FAKE_PROVIDER = path.join(ROOT, 'pkg', 'llmclient', 'testing', 'fake_provider.py');
const ADMIN_PASSWORD = 'web-schedules-admin-pw';
const PROVIDER = 'fake';
const MODEL = 'fake-chat-1';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
const MANY = 1000;
const USER_ZONE = 'Asia/Tokyo';
const CARD_ZONE = 'Europe/Berlin';


class SchedulesRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'schedules');
  }

  // The user lives in another zone than the card's runs are set in.
  open() {
    return super.open({ timezoneId: USER_ZONE });
  }

  // Calls through the end-to-end test's own client, as the administrator,
  // on one connection: each [callId, payload, target]; their answers, and
  // how long each took in milliseconds.
  timedCalls(list) {
    const script = [
      'import asyncio, json, sys, time',
      `sys.path.insert(0, ${JSON.stringify(E2E_DIR)})`,
      'import harness',
      'async def main():',
      '    port, token = int(sys.argv[1]), sys.argv[2]',
      '    c = await harness.Client.open(port, "")',
      '    await c.authenticate(token)',
      '    out, ms = [], []',
      '    for call_id, payload, target in json.load(sys.stdin):',
      '        t = time.perf_counter()',
      '        out.append(await c.call(call_id, payload, target=target or "", limit=60))',
      '        ms.append((time.perf_counter() - t) * 1000)',
      '    sys.stdout.write(json.dumps({"out": out, "ms": ms}))',
      '    await c.close()',
      'asyncio.run(main())',
    ].join('\n');
    const out = execFileSync(this.python, ['-c', script, String(this.program.port), this.token], {
      encoding: 'utf8',
      input: JSON.stringify(list),
      maxBuffer: 64 << 20,
    });
    return JSON.parse(out);
  }
  calls(list) {
    return this.timedCalls(list).out;
  }
  call(callId, payload, target) {
    return this.calls([[callId, payload, target ?? '']])[0];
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

  // A provider, a project and the agent that runs its scheduled cards.
  setUp() {
    this.call('aimanager.provider_configure', {
      Name: PROVIDER,
      Kind: 'openai',
      Endpoint: this.fake.url + '/v1',
      AuthToken: 'sk-schedules',
      Models: [{ Name: MODEL }],
    });
    const repo = path.join(this.program.folder, 'schedules-project');
    gitFolder(repo, { 'a.txt': 'hello\n' });
    this.project = this.call('workspace.mount', { Path: repo, Name: 'timed' }).ActorId;
    const a = this.call('workspace.create_agent', { ProjectId: this.project, DisplayName: 'Runner', AgentKind: 'coder' });
    this.call('workspace.update_agent', { AgentId: a.Id, Title: 'Runner' });
    this.call('workspace.load_agent', { AgentId: a.Id });
    this.agent = a;
  }

  async openPane() {
    const p = this.page;
    await p.goto(`${this.program.base}/projects/${this.project}/schedules`);
    await p.waitForSelector('[data-view="schedules"][data-loaded="true"]');
    check(true, 'the schedules pane opens from its address');
  }

  async invalid() {
    console.log('an invalid schedule is refused as it is typed');
    const p = this.page;
    await p.fill('input[name="schedule-name"]', 'Every minute');
    await p.fill('textarea[name="schedule-prompt"]', 'say hello on time');
    await p.selectOption('select[name="schedule-kind"]', 'expression');
    await p.fill('input[name="schedule-text"]', 'every 1 fortnight');
    const field = '[data-check="error"] [data-field-error] [data-error="scheduleExpression"]';
    await p.waitForSelector(field);
    check(
      (await p.textContent(`${field} .notice-text`)) === text('en', 'err.scheduleExpression'),
      'the refusal is said in plain words under the field',
    );
    const detail = await p.textContent(`${field} code`);
    check(/unsupported expression: "every 1 fortnight"/.test(detail ?? ''), `the scheduler's own text is behind the toggle (${detail})`);
    check(await p.isDisabled('[data-action="save-schedule"]'), 'nothing can be saved meanwhile');
    const listed = this.call(PROJECT_LIST, {}, this.project).Timers ?? [];
    check(listed.length === 0, 'nothing was saved');
    for (const [l, size] of [['zh-CN', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      // The form checks the expression again in the new language; its
      // refusal comes back with the answer.
      const want = text(l, 'err.scheduleExpression');
      await p
        .waitForFunction(([sel, w]) => document.querySelector(sel)?.textContent === w, [`${field} .notice-text`, want], {
          timeout: 5000,
        })
        .catch(() => undefined);
      const shown = await p.textContent(`${field} .notice-text`);
      check(shown === want, `${l}: the refusal is in the language (${shown})`);
      await this.fits(`${l}: the form fits ${size.width} px`);
      await this.shot(`invalid-${l}-${size.width}`);
    }
    check((await p.inputValue('input[name="schedule-zone"]')) === USER_ZONE, 'the zone offered is the user\'s');
    await p.fill('input[name="schedule-zone"]', CARD_ZONE);
    await p.fill('input[name="schedule-text"]', 'every 1 minutes');
    await p.waitForSelector('[data-check="ok"] [data-preview] li:nth-child(5)');
    check(true, 'a valid schedule shows when it would run');
  }

  async saved() {
    console.log('a card every minute shows its next five runs');
    const p = this.page;
    await p.click('[data-action="save-schedule"]');
    const card = '[data-schedule="scheduler:every-minute"]';
    await p.waitForSelector(card);
    check((await p.textContent(`${card} [data-expression]`)) === 'every 1 minutes', 'the card shows its schedule');
    await p.click(`${card} [data-action="details"]`);
    await p.waitForSelector(`${card} [data-next] li:nth-child(5)`);
    const times = await p.$$eval(`${card} [data-next] [data-time]`, (es) => es.map((e) => Date.parse(e.getAttribute('data-time'))));
    check(times.length === 5, `five next runs (${times.length})`);
    check(times.every((x, i) => i === 0 || x - times[i - 1] === 60000), 'a minute apart');
    check(times[0] > Date.now() - 5000 && times[0] <= Date.now() + 61000, 'the first within the coming minute');
    const zones = await p.$eval(`${card} [data-next] li`, (e) => e.textContent);
    check(zones.includes(`(${USER_ZONE})`) && zones.includes(`(${CARD_ZONE})`), `each in the user's zone and the card's (${zones})`);
    await p.waitForSelector(`${card} [data-runs], ${card} .schedule-details .empty`);
    await this.shot('saved');
  }

  async runNow() {
    console.log('"Run now" puts a run in the history');
    const p = this.page;
    const card = '[data-schedule="scheduler:every-minute"]';
    await this.fake.script({ match: 'say hello on time', chat: { text: 'Hello, on time.' } });
    await p.click(`${card} [data-action="run-now"]`);
    await p.waitForSelector(`${card} [data-runs] li[data-run-trigger="manual"][data-run-outcome="started"]`);
    check(true, 'the run started by hand is in the history');
    for (const [l, size] of [['zh-CN', PHONE], ['en', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const run = await p.textContent(`${card} [data-runs] li[data-run-trigger="manual"]`);
      check(run.includes(text(l, 'sched.byHand')) && run.includes(text(l, 'sched.runStarted')), `${l}: the run is told in the language`);
      check((await p.textContent(`${card} [data-action="run-now"]`)) === text(l, 'sched.runNow'), `${l}: the button is in the language`);
      check(
        (await p.textContent('[data-pane-tab="schedules"]')) === text(l, 'sched.tab'),
        `${l}: the tab is in the language`,
      );
      await this.fits(`${l}: the pane fits ${size.width} px`);
      await this.shot(`history-${l}-${size.width}`);
    }
  }

  async child() {
    console.log('a delegated child in the conversation');
    const p = this.page;
    const parent = this.agent.ActorId;
    await this.fake.reset();
    await this.fake.script({
      match: 'PARENT-ASK-7',
      chat: {
        text: 'I will ask an explorer.',
        tool_calls: [{ id: 'call_child7', name: 'fork_explore', arguments: { Description: 'Read a.txt', Prompt: 'CHILD-TASK-7: what does a.txt say?' } }],
      },
    });
    // The child's first answer is a little slow, so that it reads right
    // after a report of its own; its answer after the read is slow enough
    // to follow it at work, and to see the read counted meanwhile: the
    // visits below take a few seconds, and on two loaded cores they once
    // took over 12. It stays well inside the model client's 30 s wait for
    // an answer's headers.
    await this.fake.script({
      match: 'CHILD-TASK-7',
      stall_headers_ms: 3000,
      chat: { text: 'Reading it.', tool_calls: [{ id: 'call_read7', name: 'read', arguments: { path: 'a.txt' } }] },
    });
    await this.fake.script({
      match: ['CHILD-TASK-7', 'call_read7'],
      stall_headers_ms: 20000,
      chat: { text: 'FINDING-7: a.txt says hello.' },
    });
    await this.fake.script({ keep: true, chat: { text: 'FINDING-7: a.txt says hello.' } });
    await p.goto(`${this.program.base}/agents/${parent}`);
    await p.waitForSelector('[data-view="agent"][data-loaded="true"]');
    this.call('chat_submit', { Text: 'PARENT-ASK-7 what does a.txt say?' }, parent);
    const block = '[data-step-type="child_agent"][data-child-kind="explorer"]';
    await p.waitForSelector(`${block}[data-child-state="running"]`);
    check(true, 'the delegation shows as a child block while the child works');
    await this.shot('child-running');
    // While it works (it leaves once done): the workspace lists it under
    // its parent, and its own conversation opens from the block.
    await p.waitForSelector(`${block} [data-action="open-child"]`);
    const child = await p.getAttribute(`${block} [data-action="open-child"]`, 'data-child-agent');
    await p.goto(`${this.program.base}/projects`);
    const row = await p
      .waitForSelector(`[data-view="workspace"] .agents li[data-parent="${parent}"][data-depth="1"]`)
      .catch(() => null);
    check(!!row, 'the workspace lists the child under its parent');
    await this.shot('agent-tree');
    await p.goBack();
    await p.click(`${block} [data-action="open-child"]`);
    await p.waitForSelector(`[data-view="agent"][data-agent-id="${child}"][data-loaded="true"]`);
    check(true, 'the child\'s own conversation opens from the block');
    await this.shot('child-conversation');
    await p.goto(`${this.program.base}/agents/${parent}`);
    await p.waitForSelector(`[data-view="agent"][data-agent-id="${parent}"][data-loaded="true"]`);
    const live = await p.waitForFunction(
      (b) => {
        const e = document.querySelector(b);
        const counts = e?.querySelector('.child-progress');
        if (!e || !counts) return null;
        if (e.dataset.childState !== 'running') return { ended: true };
        return Number(counts.dataset.reads) > 0 ? { text: counts.textContent } : null;
      },
      block,
      { timeout: 60000 },
    );
    const counted = await live.jsonValue();
    check(!counted.ended, `the block counts the child's reads while it works (${counted.text ?? 'it ended first'})`);
    await this.shot('child-counting');
    await p.waitForSelector(`${block}[data-child-state="done"] [data-child-result]`, { timeout: 60000 });
    check((await p.textContent(`${block} [data-child-result]`)).includes('FINDING-7'), 'then the block shows the child\'s result');
    check(!(await p.$(`${block} [data-action="open-child"]`)), 'and no longer links to the child that left');
    const counts = await p.textContent(`${block} .child-progress`);
    check(/\d/.test(counts), `the block says what the child searched and read (${counts})`);
    for (const [l, size] of [['zh-CN', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      check((await p.textContent(`${block} .tool-state`)) === text(l, 'child.done'), `${l}: the child's state is in the language`);
      await this.fits(`${l}: the block fits ${size.width} px`);
      await this.shot(`child-done-${l}-${size.width}`);
    }
    await p.click(`${block} [data-action="fold-child"]`);
    check(!(await p.$(`${block} [data-child-result]`)), 'the block folds');
    await p.click(`${block} [data-action="fold-child"]`);
  }

  async many() {
    console.log(`a list of ${MANY} cards`);
    const p = this.page;
    await this.openPane();
    const list = [];
    for (let i = 0; i < MANY; i++) {
      const id = `scheduler:bulk-${String(i).padStart(4, '0')}`;
      const raw = [
        '---',
        `id: "${id}"`,
        'type: scheduler',
        'data:',
        `  executor: "agent:${this.agent.Id}"`,
        '  schedule:',
        `    expression: "every ${i + 2} days"`,
        '    enabled: true',
        '---',
        '',
        'bulk',
        '',
      ].join('\n');
      list.push([PROJECT_CREATE, { Id: id, Raw: raw }, this.project]);
    }
    const made = Date.now();
    this.calls(list);
    console.log(`  (${MANY} cards made in ${Date.now() - made} ms)`);
    const want = MANY + 1;
    // The scheduler takes the new cards up as the project reports them,
    // which on two loaded cores has taken over 20 s for a thousand.
    let upcoming = 0;
    for (let i = 0; i < 300; i++) {
      upcoming = (this.call(SCHEDULER_UPCOMING, { ProjectID: this.project }).Entries ?? []).length;
      if (upcoming >= want) break;
      await new Promise((r) => setTimeout(r, 200));
    }
    check(upcoming >= want, `the scheduler lists all ${want} cards` + (upcoming >= want ? '' : ` (only ${upcoming} after a minute)`));
    // Timed from the click on "Reload" until the rows show; a read that
    // failed (the page's session was being replaced) is clicked again.
    const ms = await p.evaluate(async (n) => {
      const shown = () =>
        document.querySelector('[data-view="schedules"]')?.getAttribute('data-count') === String(n) &&
        document.querySelector('.schedule-slot');
      for (let attempt = 0; attempt < 5; attempt++) {
        const started = performance.now();
        document.querySelector('[data-action="reload-schedules"]').click();
        while (performance.now() - started < 5000) {
          await new Promise((r) => requestAnimationFrame(r));
          if (shown()) return performance.now() - started;
        }
      }
      return -1;
    }, want);
    check(ms >= 0, `the list of ${want} cards shows`);
    const rendered = await p.$$eval('.schedule-slot', (es) => es.length);
    // The two calls the list is read with, alone.
    const read = this.timedCalls([
      [PROJECT_LIST, {}, this.project],
      [SCHEDULER_UPCOMING, { ProjectID: this.project }, ''],
    ]).ms;
    console.log(
      `  measure: the list of ${want} scheduled cards shows in ${ms.toFixed(0)} ms from the click ` +
        `(its two calls alone ${read.map((x) => x.toFixed(0)).join(' + ')} ms; ${rendered} rows in the page)`,
    );
    check(rendered > 0 && rendered < want, 'the long list keeps only the rows in view in the page');
    await this.fits('the long list fits a phone’s width too');
    await this.shot('many');
  }
}

const PROJECT_LIST = 'project.wiki_list_timers';
const PROJECT_CREATE = 'project.wiki_create_card';
const SCHEDULER_UPCOMING = 'scheduler.upcoming';

process.exitCode = await walkThePage({
  name: 'schedules',
  adminPassword: ADMIN_PASSWORD,
  fakeProvider: FAKE_PROVIDER,
  makeRun: (program, fake, browser, shots, python) => new SchedulesRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.signIn();
    run.setUp();
    await run.openPane();
    await run.invalid();
    await run.saved();
    await run.runNow();
    await run.child();
    await run.many();
  },
});
