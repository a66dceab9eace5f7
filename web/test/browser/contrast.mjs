#!/usr/bin/env node
// Every view's text is readable in both themes, in a real browser against
// the real program.
//
// Usage: contrast.mjs PROGRAM
//
// Starts PROGRAM on a free loopback port with the loopback fake model
// provider, and makes data through the program's own calls so that the
// views show what a user sees: a project with knowledge cards and a source
// file, an agent whose turn finished, one whose plan waits for approval, an
// SSH host and a data store profile. Every view, those conversations, the
// project's panes, an open knowledge card and the file's code view are then
// shown in the light and the dark theme, in English and in Chinese, and
// every text on the screen is measured against the background it is drawn
// on: each must reach a contrast of 4.5:1 (a disabled control excepted).
// Any console error, page error or dialog fails the run. A screenshot of
// each view goes to QN_WEB_ARTIFACTS (or the temporary folder).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { check, gitFolder, lowContrast, PageRun, sleep, walkThePage } from './harness.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '..', '..', '..');
const FAKE_PROVIDER = path.join(ROOT, 'pkg', 'llmclient', 'testing', 'fake_provider.py');
const ADMIN_PASSWORD = 'web-contrast-admin-pw';
const PROVIDER = 'fake';
const MODEL = 'fake-chat-1';
const MINIMUM = 4.5;
const VIEWS = [
  '/',
  '/projects',
  '/problems',
  '/usage',
  '/apps',
  '/browser',
  '/crawls',
  '/ssh',
  '/datastores',
  '/desktop',
  '/glasses',
  '/puppet',
  '/extensions',
  '/models',
  '/settings',
];
const SOURCE = [
  '// A greeting, said once.',
  "import { join } from 'node:path';",
  'export const count = 42;',
  'export function greet(name: string): string {',
  '  return `hello ${name}` + join("a", "b");',
  '}',
  '',
].join('\n');

class ContrastRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'contrast');
  }

  async signIn() {
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.waitForSelector('[data-view="board"][data-loaded="true"]');
    await p.click('.guide [data-action="guide-close"]').catch(() => undefined);
  }

  async seed() {
    console.log('data in every view');
    const fake = this.fake;
    this.call('aimanager.provider_configure', {
      Name: PROVIDER,
      Kind: 'openai',
      Endpoint: fake.url + '/v1',
      AuthToken: 'sk-contrast',
      Models: [{ Name: MODEL }],
    });
    const repo = path.join(this.program.folder, 'contrast-project');
    gitFolder(repo, { 'README.md': '# contrast\n', 'greet.ts': SOURCE });
    fs.writeFileSync(path.join(repo, 'README.md'), '# contrast, changed\n');
    const project = this.call('workspace.mount', { Path: repo, Name: 'contrast' }).ActorId;
    for (const [id, type] of [['idea-one', 'concept'], ['task-one', 'task'], ['note-one', 'wiki']]) {
      this.call('project.wiki_create_card', { Id: id, Raw: `---\nid: ${id}\ntype: ${type}\nparent: toc\ntags: [toc]\n---\n\nAbout ${id}.\n` }, project);
    }
    const agent = (name) => {
      const a = this.call('workspace.create_agent', { ProjectId: project, DisplayName: name, AgentKind: 'coder' });
      this.call('workspace.update_agent', { AgentId: a.Id, Title: name });
      this.call('workspace.load_agent', { AgentId: a.Id });
      return a.ActorId;
    };
    await fake.reset();
    await fake.script({ match: 'say done', chat: { text: 'Done. Here is **bold** and `code`.' } });
    await fake.script({
      match: 'plan it',
      chat: {
        text: 'Here is my plan.',
        tool_calls: [{ id: 'call_plan', name: 'plan_submit', arguments: { Title: 'Tidy-up', Body: '## Goal\nA tidy folder\n\n## Steps\n1. Sweep' } }],
      },
    });
    const finished = agent('Finisher');
    this.call('chat_submit', { Text: 'say done' }, finished);
    const planner = agent('Planner');
    this.call('chat_submit', { Text: 'plan it' }, planner);
    for (let i = 0; i < 150 && !this.call('agent_status', {}, planner).PlanApprovalPending; i++) await sleep(200);
    this.call('sshmanager.host_create', { Name: 'build box', Host: '127.0.0.1', Port: 22, User: 'builder', AuthMethod: 'password', Password: 'pw' });
    this.call('dbmanager.profile_save', { Name: 'shared files', Backend: 'webdav', Endpoint: 'http://127.0.0.1:9', Username: 'dav', Password: 'pw' });
    const enc = encodeURIComponent;
    this.project = project;
    this.views = [
      ...VIEWS,
      ...[finished, planner].map((a) => `/agents/${enc(a)}`),
      ...['', 'knowledge', 'workflows', 'schedules', 'git', 'terminal', 'developer'].map(
        (pane) => `/projects/${enc(project)}${pane ? `/${pane}` : ''}`,
      ),
    ];
  }

  // Extra views reached by a click: an open knowledge card, the code view.
  async opened(view) {
    const p = this.page;
    if (view.endsWith('/knowledge')) {
      await p.click('.kn-list [data-card-id="note-one"]').catch(() => undefined);
      await sleep(600);
    }
    if (view === `/projects/${encodeURIComponent(this.project)}`) {
      await p.click('.files-tree [data-path="greet.ts"]').catch(() => undefined);
      await p.waitForSelector('.files-viewer[data-file="greet.ts"][data-loaded="true"]').catch(() => undefined);
      await sleep(600);
    }
  }

  async measure() {
    console.log('every text against its background');
    const p = this.page;
    for (const locale of ['en', 'zh-CN']) {
      await p.evaluate((l) => localStorage.setItem('qn.locale', l), locale);
      for (const theme of ['light', 'dark']) {
        for (const view of this.views) {
          await p.goto(this.program.base + view);
          await p.waitForSelector('#app *');
          await p.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
          await sleep(1000);
          await this.opened(view);
          await p.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
          const bad = await p.evaluate(lowContrast, { minimum: MINIMUM });
          check(bad.length === 0, `${theme} ${locale}: ${view}${bad.length ? ` has ${bad.length} texts below ${MINIMUM}:1: ${bad.slice(0, 8).join('; ')}` : ''}`);
          await this.shot(`${theme}-${locale}-${view.slice(1).replace(/[^\w-]+/g, '_') || 'board'}`);
        }
      }
    }
  }
}

process.exitCode = await walkThePage({
  name: 'contrast',
  adminPassword: ADMIN_PASSWORD,
  fakeProvider: FAKE_PROVIDER,
  makeRun: (program, fake, browser, shots, python) => new ContrastRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.signIn();
    await run.seed();
    await run.measure();
  },
});
