#!/usr/bin/env node
// Model prices in Settings and a turn's cost in the conversation, in a real
// browser against the real program.
//
// Usage: usage-prices.mjs PROGRAM
//
// Starts PROGRAM on a free loopback port with the loopback fake model
// provider, adds the provider and an agent through the program's own
// calls, then adds a price for the provider's model in Settings ("Model
// prices": an empty cache-write price reads "2 × input"), edits it, runs a
// turn whose usage the fake provider reports, and reads the turn's cost the
// price gives in the conversation; the usage record the statistics service
// filed for the turn's workspace carries the computed costs. In both
// languages and at a phone's width. Any console error, page error or dialog
// fails the run. A screenshot of each step goes to QN_WEB_ARTIFACTS (or the
// temporary folder).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { check, gitFolder, PageRun, sleep, text, walkThePage } from './harness.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '..', '..', '..');
const FAKE_PROVIDER = path.join(ROOT, 'pkg', 'llmclient', 'testing', 'fake_provider.py');
const ADMIN_PASSWORD = 'web-prices-admin-pw';
const PROVIDER = 'fake';
const MODEL = 'fake-chat-1';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
// The turn's usage and the price: 200,000 tokens in at 3 and 100,000 out
// at 6 per million cost 0.6 + 0.6.
const USAGE = { prompt_tokens: 200000, completion_tokens: 100000 };
const COST = 1.2;

// Every usage record the program's statistics store holds (the file
// store's documents under the data folder).
function storedRecords(folder) {
  const found = [];
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.name.endsWith('.json') && p.includes(`${path.sep}aistats${path.sep}records${path.sep}`)) {
        found.push(JSON.parse(fs.readFileSync(p, 'utf8')));
      }
    }
  };
  walk(folder);
  return found;
}

class PricesRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'usage-prices');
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
      AuthToken: 'sk-prices',
      Models: [{ Name: MODEL }],
    });
    const repo = path.join(this.program.folder, 'prices-project');
    gitFolder(repo, { 'a.txt': 'hello\n' });
    const project = this.call('workspace.mount', { Path: repo, Name: 'prices' });
    const a = this.call('workspace.create_agent', { ProjectId: project.ActorId, DisplayName: 'Counter', AgentKind: 'coder' });
    this.call('workspace.update_agent', { AgentId: a.Id, Title: 'Counter' });
    this.call('workspace.load_agent', { AgentId: a.Id });
    this.agent = a.ActorId;
  }

  async prices() {
    console.log('a price added and changed in Settings');
    const p = this.page;
    await p.goto(`${this.program.base}/models`);
    await p.waitForSelector('[data-section="prices"]');
    check((await p.textContent('[data-section="prices"] h2')) === text('en', 'prices.title'), 'Models has "Model prices"');
    await p.click('[data-action="new-price"]');
    const form = '[data-form="price"]';
    await p.fill(`${form} input[name="provider"]`, PROVIDER);
    await p.fill(`${form} input[name="model"]`, MODEL);
    await p.fill(`${form} input[name="input"]`, 'abc');
    await p.click(`${form} [data-action="save-price"]`);
    await p.waitForSelector(`[data-section="prices"] .notice >> text=${text('en', 'prices.badNumber')}`);
    check(true, 'a price that is not a number is said before anything is sent');
    await p.fill(`${form} input[name="input"]`, '2');
    await p.fill(`${form} input[name="output"]`, '6');
    await p.click(`${form} [data-action="save-price"]`);
    const row = `[data-rate="${PROVIDER}/${MODEL}"]`;
    await p.waitForSelector(`${row} [data-price="version"] >> text=1`);
    const cacheWrite = await p.textContent(`${row} [data-price="cacheWrite"]`);
    check(cacheWrite === text('en', 'prices.twiceInput'), `an empty cache-write price reads "2 × input" (${cacheWrite})`);

    await p.click(`${row} [data-action="edit-price"]`);
    await p.fill(`${form} input[name="input"]`, '3');
    await p.click(`${form} [data-action="add-tier"]`);
    await p.fill(`${form} [data-tier="0"] input[name="above"]`, '1000000');
    await p.fill(`${form} [data-tier="0"] input[name="tier-input"]`, '5');
    await p.click(`${form} [data-action="save-price"]`);
    await p.waitForSelector(`${row} [data-price="version"] >> text=2`);
    check((await p.textContent(`${row} [data-price="input"]`)) === '3', 'the edited price shows with the next version');
    const tiers = await p.textContent(`${row} [data-price="tiers"]`);
    check(tiers.includes('1,000,000') && tiers.includes(text('en', 'prices.base')), `the tier shows, its unset prices the base ones (${tiers})`);
    const listed = this.call('aistats.cost_list', { Provider: PROVIDER });
    const rate = (listed.Rates ?? [])[0] ?? {};
    check(rate.CostInput === 3 && rate.CostOutput === 6 && rate.Version === 2 && /Z$/.test(rate.UpdatedAt ?? ''),
      `the service holds the price it was given (${JSON.stringify(rate)})`);
    for (const [l, size] of [['en', DESKTOP], ['zh-CN', PHONE], ['en', PHONE]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const title = await p.textContent('[data-section="prices"] h2');
      check(title === text(l, 'prices.title'), `${l}: the prices are titled in the language (${title})`);
      check((await p.textContent(`${row} [data-price="cacheWrite"]`)) === text(l, 'prices.twiceInput'), `${l}: "2 × input" in the language`);
      await this.fits(`${l}: the prices fit ${size.width} px`);
      await this.shot(`prices-${l}-${size.width}`);
    }
    await p.setViewportSize(DESKTOP);
    await this.locale('en');
  }

  async turnCost() {
    console.log('a turn shows what it cost');
    const p = this.page;
    await this.fake.reset();
    await this.fake.script({ match: 'count this', chat: { text: 'Counted.', usage: USAGE } });
    await p.goto(`${this.program.base}/agents/${this.agent}`);
    await p.waitForSelector(`[data-view="agent"][data-agent-id="${this.agent}"][data-loaded="true"]`);
    await p.fill('textarea[name="message"]', 'count this');
    await p.click('.composer button[type="submit"]');
    await p.waitForSelector(`.conv-foot .usage[data-cost="${COST}"]`);
    const shown = await p.textContent('.conv-foot .usage');
    check(shown.includes(`cost: ${COST}`), `the conversation shows the turn's cost (${shown})`);
    for (const [l, size] of [['zh-CN', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      await this.fits(`${l}: the conversation with its cost fits ${size.width} px`);
      await this.shot(`turn-cost-${l}-${size.width}`);
    }
    let records = [];
    for (let i = 0; i < 50; i++) {
      records = storedRecords(this.program.folder).filter((r) => r.Provider === PROVIDER && r.Model === MODEL);
      if (records.length) break;
      await sleep(200);
    }
    const r = records[0] ?? {};
    const found = this.call('workspace.aistats_actor_id', {});
    check(/^[0-9a-f]{32}$/.test(found.ActorId ?? '') && !found.Error, `the workspace finds the statistics service (${JSON.stringify(found)})`);
    check(records.length === 1 && !!r.WorkspaceId, `the turn's call left one usage record of its workspace (${records.length})`);
    check(Math.abs((r.Usage?.CostTotal ?? 0) - COST) < 1e-9 && Math.abs((r.Usage?.CostInput ?? 0) - 0.6) < 1e-9,
      `the record carries the costs the price gives (${JSON.stringify(r.Usage)})`);
  }
}

process.exitCode = await walkThePage({
  name: 'usage-prices',
  adminPassword: ADMIN_PASSWORD,
  fakeProvider: FAKE_PROVIDER,
  makeRun: (program, fake, browser, shots, python) => new PricesRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.signIn();
    run.setUp();
    await run.prices();
    await run.turnCost();
  },
});
