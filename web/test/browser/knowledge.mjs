#!/usr/bin/env node
// A project's Knowledge pane in a real browser against the real program.
//
// Usage: knowledge.mjs PROGRAM
//
// Starts PROGRAM on a free loopback port with the loopback fake model
// provider, mounts a real git repository as a project and puts one card
// into it whose Markdown holds raw HTML, a script and a script link. The
// pane must show a save that lacks a required field refused at that field
// (a new card and an edit alike), find a saved card by a word of its body,
// show the card's front matter as fields and its Markdown harmlessly, star
// a card, filter by type, draw the concept tree from the table of contents
// and open it a node at a time down a chain of cards, a node opening its
// card with its parents and children; in both languages and at a phone's
// width. Any console error, page error or dialog fails the run.
// A screenshot of each step goes to QN_WEB_ARTIFACTS (or the temporary
// folder).
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { check, gitFolder, PageRun, text, walkThePage } from './harness.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '..', '..', '..');
const FAKE_PROVIDER = path.join(ROOT, 'pkg', 'llmclient', 'testing', 'fake_provider.py');
const ADMIN_PASSWORD = 'web-knowledge-admin-pw';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
const HARMFUL = 'harmful-card';
const HARMFUL_RAW = [
  '---',
  `id: ${HARMFUL}`,
  'type: concept',
  'tags: []',
  '---',
  '',
  '# Careful',
  '',
  '<script>window.__knowledgePwned = 1</script>',
  '<img src="x" onerror="window.__knowledgePwned = 2">',
  '<b onclick="window.__knowledgePwned = 3">bold</b>',
  '',
  '[click me](javascript:window.__knowledgePwned=4)',
  '',
].join('\n');
// A chain of cards under the table of contents, each the parent of the next.
const CHAIN = ['kn-trees', 'kn-oaks', 'kn-cork-oak'];


class KnowledgeRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'knowledge');
  }

  async signIn() {
    console.log('sign in');
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.waitForSelector('[data-view="board"][data-loaded="true"]');
    await p.waitForSelector('.guide [data-action="guide-close"]');
    await p.click('.guide [data-action="guide-close"]');
    await this.locale('en');
  }

  // A provider, a project over a real repository, and the card with raw
  // HTML in it, put there by the project's own call.
  setUp() {
    this.call('aimanager.provider_configure', {
      Name: 'fake',
      Kind: 'openai',
      Endpoint: this.fake.url + '/v1',
      AuthToken: 'sk-knowledge',
      Models: [{ Name: 'fake-chat-1' }],
    });
    const repo = path.join(this.program.folder, 'knowledge-project');
    gitFolder(repo, { 'README.md': '# notes\n' });
    this.project = this.call('workspace.mount', { Path: repo, Name: 'knowledge' }).ActorId;
    this.call('project.wiki_create_card', { Id: HARMFUL, Raw: HARMFUL_RAW }, this.project);
    CHAIN.forEach((id, i) => {
      const parent = i ? CHAIN[i - 1] : 'toc';
      const raw = `---\nid: ${id}\ntype: concept\nparent: ${parent}\ntags: [${parent}]\n---\n\nAbout ${id}.\n`;
      this.call('project.wiki_create_card', { Id: id, Raw: raw }, this.project);
    });
  }

  async pane() {
    console.log('the pane');
    const p = this.page;
    await p.goto(`${this.program.base}/projects/${encodeURIComponent(this.project)}/knowledge`);
    await p.waitForSelector('[data-view="knowledge"][data-loaded="true"]');
    check((await p.textContent('[data-pane-tab="knowledge"]')) === text('en', 'kn.pane'), 'the project view offers the Knowledge tab');
    await p.waitForSelector(`.kn-list [data-card-id="${HARMFUL}"]`);
    check(true, 'the list shows the project\'s card');
    await this.shot('list');
  }

  // The body editor's text replaced by `body`.
  async typeBody(body) {
    const p = this.page;
    await p.waitForSelector('[data-editor="body"] .cm-content');
    await p.click('[data-editor="body"] .cm-content');
    await p.keyboard.press('Control+A');
    await p.keyboard.press('Delete');
    await p.keyboard.type(body);
  }

  async refusedAt(slot, locale) {
    const p = this.page;
    const at = `[data-slot="${slot}"] [data-field-error="${slot}"]`;
    await p.waitForSelector(at);
    return (await p.textContent(at)) ?? '';
  }

  async create() {
    console.log('create: a missing required field is refused at that field, a saved card is found by its body');
    const p = this.page;
    await p.click('[data-action="new-card"]');
    await p.waitForSelector('[data-form="card"][data-new="true"]');
    await this.typeBody('The heron visits the pond at dawn.');
    await p.click('[data-action="save-card"]');
    const noId = await this.refusedAt('id');
    check(noId.startsWith(text('en', 'kn.refused', { message: '' })) && noId.includes('Id is required'), `a card without an id is refused at the id (${noId})`);
    check((await p.getAttribute('[data-form="card"] input[name="id"]', 'aria-invalid')) === 'true', 'the id field is marked');

    await p.fill('[data-form="card"] input[name="id"]', 'garden-notes');
    await p.selectOption('[data-form="card"] select[name="type"]', 'callable');
    await p.click('[data-action="save-card"]');
    const noCallable = await this.refusedAt('more');
    check(
      (await p.getAttribute('[data-field-error="more"]', 'data-field')) === 'data.callable' &&
        noCallable === text('en', 'kn.refusedField', { field: 'data.callable', message: 'callable: callable id is required' }),
      `a callable card without its callable id is refused at the front matter that lacks it (${noCallable})`,
    );
    check((await p.$('[data-field-error="id"]')) === null, 'the id\'s earlier refusal is gone');
    await this.shot('refused');

    await p.selectOption('[data-form="card"] select[name="type"]', 'wiki');
    await p.fill('[data-form="card"] input[name="tags"]', 'birds, pond');
    await p.click('[data-action="save-card"]');
    await p.waitForSelector('[data-card="garden-notes"] [data-card-body]');
    check((await p.textContent('[data-card="garden-notes"] [data-card-body]'))?.includes('heron'), 'the saved card is shown with its body');
    const tags = await p.textContent('[data-card="garden-notes"] [data-fm-key="tags"] dd');
    check(tags === '[birds, pond]', `its front matter is shown as fields (tags ${tags})`);
    check((await p.$('[data-card="garden-notes"] [data-fm-key="created"]')) !== null, 'with the times the project stamped');

    await p.fill('input[name="query"]', 'heron');
    await p.click('[data-action="search"]');
    await p.waitForSelector('[data-listing="matches"] [data-card-id="garden-notes"]');
    const found = await p.$$eval('[data-listing="matches"] [data-card-id]', (es) => es.map((e) => e.getAttribute('data-card-id')));
    check(JSON.stringify(found) === '["garden-notes"]', `a word of its body finds the saved card alone (${found})`);
    await this.shot('found');
    await p.fill('input[name="query"]', '');
    await p.waitForSelector('[data-listing="cards"]');
  }

  async edit() {
    console.log('edit: a refused edit is shown at its field');
    const p = this.page;
    await p.click('.kn-list [data-card-id="garden-notes"] button');
    await p.click('[data-card="garden-notes"] [data-action="edit-card"]');
    await p.waitForSelector('[data-form="card"][data-new="false"]');
    check((await p.inputValue('[data-form="card"] input[name="tags"]')) === 'birds, pond', 'the form reads the card\'s fields');
    await p.selectOption('[data-form="card"] select[name="type"]', 'task');
    await p.fill('[data-form="card"] input[name="status"]', 'sleeping');
    await p.click('[data-action="save-card"]');
    const refused = await this.refusedAt('status');
    check(refused.includes('task status "sleeping" is not recognized'), `an unknown task status is refused at the status (${refused})`);
    await p.fill('[data-form="card"] input[name="status"]', 'todo');
    await p.click('[data-action="save-card"]');
    await p.waitForSelector('[data-card="garden-notes"] [data-fm-key="status"]');
    check((await p.textContent('[data-card="garden-notes"] [data-fm-key="status"] dd')) === 'todo', 'the edit is saved');
  }

  async harmless() {
    console.log('raw HTML and script links are shown harmlessly');
    const p = this.page;
    await p.click(`.kn-list [data-card-id="${HARMFUL}"] button`);
    const body = `[data-card="${HARMFUL}"] [data-card-body]`;
    await p.waitForSelector(body);
    const seen = await p.$eval(body, (el) => ({
      scripts: el.querySelectorAll('script').length,
      images: el.querySelectorAll('img').length,
      handlers: [...el.querySelectorAll('*')].filter((e) => [...e.attributes].some((a) => a.name.startsWith('on'))).length,
      scriptLinks: [...el.querySelectorAll('a')].filter((a) => (a.getAttribute('href') ?? '').trim().toLowerCase().startsWith('javascript')).length,
      text: el.textContent ?? '',
    }));
    check(seen.scripts === 0 && seen.images === 0 && seen.handlers === 0, `no script, image or handler reaches the page (${JSON.stringify(seen)})`);
    check(seen.scriptLinks === 0, 'the script link is no link to a script');
    check(seen.text.includes('<script>') && seen.text.includes('click me'), 'the raw HTML is shown as the text it is');
    const link = await p.$(`${body} a`);
    if (link) await link.click().catch(() => undefined);
    check((await p.evaluate(() => window.__knowledgePwned)) === undefined, 'nothing of the card ran');
    await this.shot('harmless');
  }

  async starTreeFilter() {
    console.log('starred cards, the type filter, the card tree');
    const p = this.page;
    await p.click(`[data-card="${HARMFUL}"] [data-action="star"]`);
    await p.waitForSelector(`[data-chips="starred"] [data-chip="${HARMFUL}"]`);
    check(true, 'a starred card is offered among the starred');
    check((await p.$(`[data-chips="open"] [data-chip="garden-notes"]`)) !== null, 'the cards read are among the open cards');
    await p.selectOption('.kn-bar select[name="type"]', 'concept');
    await p.waitForFunction(
      (id) => {
        const ids = [...document.querySelectorAll('[data-listing="cards"] [data-card-id]')].map((e) => e.getAttribute('data-card-id'));
        return ids.includes(id) && !ids.includes('garden-notes');
      },
      HARMFUL,
    );
    check(true, 'the type filter keeps the concept card and leaves the task out');
    await p.selectOption('.kn-bar select[name="type"]', '');
    await p.click('[data-action="show-tree"]');
    await p.waitForSelector('[data-tree] [data-tree-node="toc"][data-open="true"]');
    check(true, 'the concept tree is drawn from the table of contents, open');
    const node = (id) => `[data-tree] [data-tree-node="${id}"]`;
    await p.waitForSelector(`${node(CHAIN[0])}[data-depth="1"]`);
    check((await p.$(node(CHAIN[1]))) === null, 'a closed node\'s children are not shown');
    // Each node of the chain opens to show the next, read as it is opened.
    for (let i = 0; i + 1 < CHAIN.length; i++) {
      await p.click(`${node(CHAIN[i])} [data-action="toggle-node"]`);
      await p.waitForSelector(`${node(CHAIN[i + 1])}[data-depth="${i + 2}"]`);
    }
    check(true, `opening a node shows the cards under it, down the chain (${CHAIN.join(' > ')})`);
    check((await p.$(`${node(CHAIN[2])} [data-action="toggle-node"]`)) === null, 'a card with nothing under it cannot be opened');
    await p.click(`${node(CHAIN[0])} [data-action="toggle-node"]`);
    await p.waitForSelector(node(CHAIN[1]), { state: 'detached' });
    check(true, 'closing a node hides what is under it');
    await p.click(`${node(CHAIN[0])} [data-action="toggle-node"]`);
    await p.click(`${node(CHAIN[1])} [data-action="open-node"]`);
    const hierarchy = await (await p.waitForSelector(`[data-card="${CHAIN[1]}"] [data-hierarchy]`)).textContent();
    check(hierarchy.includes(`↑ ${CHAIN[0]}`) && hierarchy.includes(`↓ ${CHAIN[2]}`) && hierarchy.includes(`${CHAIN[1]} [`),
      `a node opens its card, with its parents and children (${JSON.stringify(hierarchy)})`);
    await this.shot('tree');
  }

  async chinese() {
    console.log('in Chinese and at a phone\'s width');
    const p = this.page;
    await this.locale('zh-CN');
    check((await p.textContent('[data-pane-tab="knowledge"]')) === text('zh-CN', 'kn.pane'), 'the tab is in Chinese');
    await p.click('[data-action="new-card"]');
    await p.waitForSelector('[data-form="card"][data-new="true"]');
    await p.fill('[data-form="card"] input[name="id"]', 'zh-probe');
    await p.selectOption('[data-form="card"] select[name="type"]', 'callable');
    await p.click('[data-action="save-card"]');
    const refused = await this.refusedAt('more');
    check(refused.startsWith(text('zh-CN', 'kn.refusedField', { field: 'data.callable', message: '' })), `the refusal is in Chinese (${refused})`);
    await p.setViewportSize(PHONE);
    await this.fits('the form fits a phone\'s width');
    await this.shot('form-phone-zh');
    await p.click('[data-action="cancel-card"]');
    await p.click(`.kn-list [data-card-id="${HARMFUL}"] button`);
    await p.waitForSelector(`[data-card="${HARMFUL}"] [data-card-body]`);
    await this.fits('a card fits a phone\'s width');
    check((await p.textContent(`[data-card="${HARMFUL}"] .kn-hierarchy summary`)) === text('zh-CN', 'kn.hierarchy'),
      'the card\'s parents and children are named in Chinese');
    await this.shot('card-phone-zh');
    await p.click('[data-action="show-tree"]');
    const toggle = await p.waitForSelector('[data-tree] [data-tree-node="toc"] [data-action="toggle-node"]');
    check((await toggle.getAttribute('aria-label')) === text('zh-CN', 'kn.collapseNode', { id: 'toc' }), 'the tree speaks Chinese');
    await this.fits('the concept tree fits a phone\'s width');
    await this.shot('tree-phone-zh');
    await p.setViewportSize(DESKTOP);
    await this.locale('en');
  }
}

process.exitCode = await walkThePage({
  name: 'knowledge',
  adminPassword: ADMIN_PASSWORD,
  fakeProvider: FAKE_PROVIDER,
  makeRun: (program, fake, browser, shots, python) => new KnowledgeRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.signIn();
    run.setUp();
    await run.pane();
    await run.create();
    await run.edit();
    await run.harmless();
    await run.starTreeFilter();
    await run.chinese();
  },
});
