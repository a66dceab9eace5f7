#!/usr/bin/env node
// The Usage view in a real browser against the real program.
//
// Usage: usage.mjs PROGRAM
//
// Starts PROGRAM on a free loopback port with the loopback fake model
// provider, adds the provider and an agent through the program's own
// calls, runs two turns whose usage the fake provider reports, then opens
// "Usage": the cards count 2 requests, the chart has a bucket, the model
// filter narrows the per-model table, the CSV download holds one row per
// record, and the administrator's removal of aggregator records answers
// its counts. In both languages and at a phone's width. Any console error,
// page error or dialog fails the run. A screenshot of each step goes to
// QN_WEB_ARTIFACTS (or the temporary folder).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { check, gitFolder, PageRun, sleep, text, walkThePage } from './harness.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '..', '..', '..');
const FAKE_PROVIDER = path.join(ROOT, 'pkg', 'llmclient', 'testing', 'fake_provider.py');
const ADMIN_PASSWORD = 'web-usage-admin-pw';
const PROVIDER = 'fake';
const MODEL = 'fake-chat-1';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
const USAGE = { prompt_tokens: 1200, completion_tokens: 300 };

class UsageRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'usage');
  }

  async signIn() {
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.waitForSelector('.guide[data-guide-found="true"]');
    await p.click('.guide [data-action="guide-close"]');
    await this.locale('en');
  }

  setUp() {
    this.call('aimanager.provider_configure', {
      Name: PROVIDER,
      Kind: 'openai',
      Endpoint: this.fake.url + '/v1',
      AuthToken: 'sk-usage',
      Models: [{ Name: MODEL }],
    });
    const repo = path.join(this.program.folder, 'usage-project');
    gitFolder(repo, { 'a.txt': 'hello\n' });
    const project = this.call('workspace.mount', { Path: repo, Name: 'usage' });
    const a = this.call('workspace.create_agent', { ProjectId: project.ActorId, DisplayName: 'Counter', AgentKind: 'coder' });
    this.call('workspace.update_agent', { AgentId: a.Id, Title: 'Counter' });
    this.call('workspace.load_agent', { AgentId: a.Id });
    this.agent = a.ActorId;
  }

  // The records the statistics service holds, as its query lists them.
  records() {
    return this.call('aistats.query', { Scope: 'provider', ScopeId: PROVIDER }).Total ?? 0;
  }

  async turns() {
    console.log('two turns on the fake provider');
    const p = this.page;
    await this.fake.reset();
    await p.goto(`${this.program.base}/agents/${this.agent}`);
    await p.waitForSelector(`[data-view="agent"][data-agent-id="${this.agent}"][data-loaded="true"]`);
    for (const n of [1, 2]) {
      await this.fake.script({ match: `count ${n}`, chat: { text: `Counted ${n}.`, usage: USAGE } });
      await p.fill('textarea[name="message"]', `count ${n}`);
      await p.click('.composer button[type="submit"]');
      let held = 0;
      for (let i = 0; i < 100 && held < n; i++) {
        held = this.records();
        if (held < n) await sleep(200);
      }
      check(held === n, `the statistics service holds ${n} record(s) (${held})`);
      await p.waitForSelector('.composer button[type="submit"]:not([disabled])');
    }
  }

  async usage() {
    console.log('the usage view');
    const p = this.page;
    await p.goto(`${this.program.base}/usage`);
    await p.waitForSelector('[data-view="usage"][data-loaded="true"]');
    check((await p.textContent('[data-view="usage"] h2')) === text('en', 'usage.title'), 'the view is titled "Usage"');
    const requests = await p.getAttribute('[data-card="requests"]', 'data-value');
    check(requests === '2', `the requests card shows 2 (${requests})`);
    await p.waitForSelector('.usage-chart[data-drawn="true"] canvas');
    const buckets = Number(await p.getAttribute('.usage-chart', 'data-buckets'));
    check(buckets >= 1, `the chart draws its bucket (${buckets})`);

    const rows = async () => Number(await p.getAttribute('.usage-models', 'data-rows'));
    check((await rows()) === 1 && (await p.$(`[data-model="${PROVIDER}/${MODEL}"]`)) !== null, 'the table holds the model');
    await p.fill('.usage-filters input[name="model"]', 'no-such-model');
    await p.waitForSelector('.usage-models[data-rows="0"]');
    check(true, 'a model filter that names no model empties the table');
    await p.fill('.usage-filters input[name="model"]', 'CHAT-1');
    await p.waitForSelector('.usage-models[data-rows="1"]');
    check(true, 'a model filter keeps the model it names, whatever the case');
    await p.fill('.usage-filters input[name="model"]', '');

    const [download] = await Promise.all([p.waitForEvent('download'), p.click('[data-action="download-csv"]')]);
    const csv = fs.readFileSync(await download.path(), 'utf8');
    const lines = csv.split('\n').filter((l) => l !== '');
    check(lines[0]?.startsWith('id,workspaceId,') && lines.length === 3,
      `the CSV download holds the header and one row per record (${lines.length} lines)`);
    check(lines.slice(1).every((l) => l.split(',')[7] === PROVIDER), 'each row names the provider');

    await p.click('[data-action="cleanup"]');
    await p.waitForSelector('.usage-admin-result[data-result="usage.cleanupResult"]');
    const answered = await p.textContent('.usage-admin-result');
    check(answered.includes(text('en', 'usage.cleanupFound')), `the removal answers its counts (${answered})`);
    await p.waitForSelector('[data-view="usage"][data-loaded="true"]');

    // The fake model has no price: its cost says so rather than 0; at a
    // phone's width every column of the table is in view.
    const row = `[data-model="${PROVIDER}/${MODEL}"]`;
    for (const [l, size, look] of [['en', DESKTOP, 'light'], ['zh-CN', PHONE, 'dark'], ['en', PHONE, 'dark'], ['zh-CN', DESKTOP, 'light']]) {
      await p.setViewportSize(size);
      await this.locale(l);
      await p.evaluate((x) => document.documentElement.setAttribute('data-theme', x), look);
      const noPrice = text(l, 'conv.costUnknown');
      const cost = await p.textContent(`${row} [data-col="cost"]`);
      const card = await p.textContent('[data-card="cost"] .usage-card-value');
      check(cost === noPrice && card === noPrice, `${l} ${look}: a model without a price says so (${cost}, ${card})`);
      const cut = await p.$$eval(`.usage-table-wrap, ${row} td`, (es) => {
        const wrap = es[0];
        const box = wrap.getBoundingClientRect();
        const out = es.slice(1).filter((td) => {
          const r = td.getBoundingClientRect();
          return r.right > box.right + 1 || r.left < box.left - 1;
        });
        return { scrolls: wrap.scrollWidth > wrap.clientWidth, out: out.map((td) => td.getAttribute('data-label')) };
      });
      check(!cut.scrolls && cut.out.length === 0, `${l} ${look}: every column of the table is in view at ${size.width} px (${JSON.stringify(cut)})`);
      const title = await p.textContent('[data-view="usage"] h2');
      check(title === text(l, 'usage.title'), `${l}: the view is titled in the language (${title})`);
      const label = await p.textContent('[data-card="requests"] .usage-card-label');
      check(label === text(l, 'usage.requests'), `${l}: the cards are labelled in the language (${label})`);
      const found = await p.textContent('.usage-admin-line dt');
      check(found === text(l, 'usage.cleanupFound'), `${l}: the removal's counts are labelled in the language (${found})`);
      await this.fits(`${l}: the usage view fits ${size.width} px`);
      await this.shot(`usage-${l}-${look}-${size.width}`);
    }
    await p.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
    await p.setViewportSize(DESKTOP);
    await this.locale('en');
  }
}

process.exitCode = await walkThePage({
  name: 'usage',
  adminPassword: ADMIN_PASSWORD,
  fakeProvider: FAKE_PROVIDER,
  makeRun: (program, fake, browser, shots, python) => new UsageRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.signIn();
    run.setUp();
    await run.turns();
    await run.usage();
  },
});
