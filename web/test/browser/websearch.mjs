#!/usr/bin/env node
// Web search in a real browser against the real program and the loopback
// fake provider, which stands in for the search service as well as for the
// model.
//
// Usage: websearch.mjs PROGRAM
//
// Settings, "Web search": none at first; an account added through the form
// against the fake's search route shows active with the key badge, its key
// nowhere in the page, and an empty key field when edited. An agent with the
// web-search bundle then runs a scripted turn that searches: the search
// reaches the fake with the account's key, and the step shows the results as
// cards (title, link, snippet, date, source). The account is deleted after
// a confirmation. In both languages and at a phone's width; any console
// error, page error or dialog fails the run. Screenshots go to
// QN_WEB_ARTIFACTS (or the temporary folder).
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { check, gitFolder, PageRun, text, walkThePage } from './harness.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '..', '..', '..');
const FAKE_PROVIDER = path.join(ROOT, 'pkg', 'llmclient', 'testing', 'fake_provider.py');
const ADMIN_PASSWORD = 'web-websearch-admin-pw';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
const SECRET = 'sk-web-search-secret-2718';
const NAME = 'Fake search';
const SECTION = '[data-section="websearch"]';
const ROW = `${SECTION} .websearch-account[data-name="${NAME}"]`;
const FORM = '[data-form="search-account"]';
const RESULTS = [
  { title: 'Quillnest handbook', link: 'https://example.org/handbook', content: 'How agents search the web.', media: 'Example', publish_date: '2026-12-01' },
  { title: 'Second result', link: 'https://example.org/second', content: 'Another snippet.', media: 'Example', publish_date: '' },
];

class WebSearchRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'websearch');
  }

  async signIn() {
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.waitForSelector('[data-view="board"]');
    const close = await p.$('.guide [data-action="guide-close"]');
    if (close) await close.click();
    await this.locale('en');
  }

  async noSecret(when) {
    const html = await this.page.evaluate(() => {
      const values = [...document.querySelectorAll('input, textarea')].map((e) => e.value);
      return document.documentElement.outerHTML + values.join('\n');
    });
    check(!html.includes(SECRET), `${when}, the key is nowhere in the page`);
  }

  async accounts() {
    console.log('Settings: a search account');
    const p = this.page;
    await p.click('a[href="/settings"]');
    await p.waitForSelector(`${SECTION}[data-loaded="true"]`);
    const title = await p.textContent(`${SECTION} h2`);
    check(title === text('en', 'websearch.title'), `Settings shows web search (${title})`);
    const empty = await p.textContent('[data-empty="websearch"]');
    check(empty === text('en', 'websearch.none'), `with no account it says so (${empty})`);
    await p.click('[data-action="new-search-account"]');
    await p.click(`${FORM} [data-action="save-search-account"]`);
    const said = await p.textContent(`${FORM} .notice-text`);
    check(said === text('en', 'websearch.problemName'), `a missing name is said at once (${said})`);
    await p.fill(`${FORM} input[name="name"]`, NAME);
    await p.selectOption(`${FORM} select[name="provider"]`, 'zhipu');
    await p.fill(`${FORM} input[name="key"]`, SECRET);
    await p.fill(`${FORM} input[name="endpoint"]`, this.fake.url + '/api/paas/v4/web_search');
    await p.click(`${FORM} [data-action="save-search-account"]`);
    await p.waitForSelector(FORM, { state: 'detached' });
    await p.waitForSelector(`${ROW}[data-active="true"]`);
    check(true, 'the first account is the active one');
    const badge = await p.textContent(`${ROW} .websearch-key`);
    check(badge === text('en', 'websearch.keyBadge'), `its key shows as stored (${badge})`);
    const provider = await p.textContent(`${ROW} .websearch-provider`);
    check(provider === 'Zhipu Web Search', `its provider is named (${provider})`);
    await this.noSecret('after saving');
    await p.click(`${ROW} [data-action="edit-search-account"]`);
    const key = await p.$eval(`${FORM} input[name="key"]`, (e) => ({ value: e.value, type: e.type, placeholder: e.placeholder }));
    check(key.value === '' && key.type === 'password' && key.placeholder === text('en', 'websearch.keyStored'),
      `editing, the key field is empty (${JSON.stringify(key)})`);
    await p.click(`${FORM} button[type="button"]`);
    await p.waitForSelector(FORM, { state: 'detached' });
    for (const [l, size] of [['zh-CN', PHONE], ['en', PHONE], ['zh-CN', DESKTOP], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const active = await p.textContent(`${ROW} .websearch-active`);
      check(active === text(l, 'websearch.active'), `${l}: the active mark reads in the language (${active})`);
      await this.fits(`${l}: the section fits ${size.width} px`);
      await this.shot(`account-${l}-${size.width}`);
    }
  }

  async searchTurn() {
    console.log('a turn that searches');
    const p = this.page;
    this.call('aimanager.provider_configure', {
      Name: 'fake',
      Kind: 'openai',
      Endpoint: this.fake.url + '/v1',
      AuthToken: 'sk-model',
      Models: [{ Name: 'fake-chat-1' }],
    });
    const kind = this.call('workspace.get_agent_kind_config', { Kind: 'coder' });
    if (!(kind.AutoAllowTools ?? []).includes('websearch.search')) {
      kind.AutoAllowTools = [...(kind.AutoAllowTools ?? []), 'websearch.search'];
      this.call('workspace.save_agent_kind_config', kind);
    }
    const repo = path.join(this.program.folder, 'search-project');
    gitFolder(repo, { 'README.md': '# Search\n' });
    const project = this.call('workspace.mount', { Path: repo, Name: 'search' }).ActorId;
    const a = this.call('workspace.create_agent', { ProjectId: project, DisplayName: 'Searcher', AgentKind: 'coder' });
    this.call('workspace.update_agent', { AgentId: a.Id, Title: 'Searcher' });
    this.call('workspace.load_agent', { AgentId: a.Id });
    this.agent = a.ActorId ?? a.Id;
    this.call('component_mount', { CardId: 'builtin:bundle:web-search', Enabled: true }, this.agent);
    await this.fake.reset();
    // The search request first: it alone holds "search_query".
    await this.fake.script({ match: 'search_query', body: JSON.stringify({ id: 's', created: 1, search_result: RESULTS }) });
    await this.fake.script({
      chat: { text: 'Searching', tool_calls: [{ id: 'call_s', name: 'websearch_search', arguments: { Query: 'quillnest handbook' } }] },
    });
    await this.fake.script({ chat: { text: 'Found it' } });
    await p.setViewportSize(DESKTOP);
    await this.locale('en');
    await p.goto(`${this.program.base}/agents/${this.agent}`);
    await p.waitForSelector('[data-view="agent"][data-loaded="true"]');
    this.call('chat_submit', { Text: 'search for the handbook' }, this.agent);
    await p.waitForSelector('[data-web-step="search"] .web-card');
    const cards = await p.$$eval('[data-web-step="search"] .web-card', (es) =>
      es.map((e) => ({
        url: e.dataset.url,
        title: e.querySelector('.web-title')?.textContent,
        href: e.querySelector('a.web-title')?.getAttribute('href'),
        snippet: e.querySelector('.web-snippet')?.textContent,
        date: e.querySelector('.web-date')?.textContent ?? '',
      })),
    );
    check(cards.length === 2, `the step shows a card per result (${cards.length})`);
    check(cards[0]?.title === RESULTS[0].title && cards[0]?.href === RESULTS[0].link, `a card links its title (${JSON.stringify(cards[0])})`);
    check(cards[0]?.snippet === RESULTS[0].content && cards[0]?.date === RESULTS[0].publish_date, 'a card shows snippet and date');
    const sent = (await this.fake.requests()).filter((r) => r.path === '/api/paas/v4/web_search');
    const auth = sent[0]?.headers?.find?.(([k]) => k.toLowerCase() === 'authorization')?.[1] ??
      sent[0]?.headers?.authorization ?? sent[0]?.headers?.Authorization;
    check(sent.length === 1, `the search reached the account's endpoint once (${sent.length})`);
    check(auth === `Bearer ${SECRET}`, 'with the account\'s key');
    await p.waitForSelector('[data-view="agent"] .md >> text=Found it');
    for (const [l, size] of [['zh-CN', PHONE], ['en', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const count = await p.textContent('[data-web-step="search"] .web-count');
      check(count === text(l, 'websearch.results', { count: 2 }), `${l}: the result count reads in the language (${count})`);
      await this.fits(`${l}: the search step fits ${size.width} px`);
      await this.shot(`search-step-${l}-${size.width}`);
    }
  }

  async remove() {
    console.log('the account deleted');
    const p = this.page;
    await p.goto(`${this.program.base}/settings`);
    await p.waitForSelector(`${SECTION}[data-loaded="true"]`);
    await p.waitForSelector(ROW);
    await p.click(`${ROW} [data-action="delete-search-account"]`);
    await p.click(`${ROW} [data-confirm="yes"]`);
    await p.waitForSelector(ROW, { state: 'detached' });
    await p.waitForSelector('[data-empty="websearch"]');
    check(true, 'after the confirmation the account is gone');
  }
}

process.exitCode = await walkThePage({
  name: 'websearch',
  adminPassword: ADMIN_PASSWORD,
  fakeProvider: FAKE_PROVIDER,
  makeRun: (program, fake, browser, shots, python) => new WebSearchRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.signIn();
    await run.accounts();
    await run.searchTurn();
    await run.remove();
  },
});
