#!/usr/bin/env node
// "New app project…" in the workspace view, in a real browser against the
// real program.
//
// Usage: app-project.mjs PROGRAM
//
// Signs in, opens the workspace, creates a native app project through the
// form: it must be listed, and its folder (read with "project.list" from
// outside) must hold the definition, the handlers and the SDK copy. A
// second project of the same name is refused and the refusal is said in
// the view. An agent of the project, driven by the loopback fake provider,
// asks to register it: the permission card lists the capabilities the
// app's manifest asks for, each titled in the page's language with its id
// and its risk (an id the program does not know still listed, its risk
// unknown), and the denied registration installs nothing. In both
// languages and at a phone's width; any console error, page error or
// dialog fails the run. Screenshots go to QN_WEB_ARTIFACTS (or the
// temporary folder); the time from the click to the listed card is
// printed.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { check, PageRun, text, walkThePage } from './harness.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const FAKE_PROVIDER = path.join(HERE, '..', '..', '..', 'pkg', 'llmclient', 'testing', 'fake_provider.py');
const ADMIN_PASSWORD = 'web-app-project-admin-pw';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
// What the project's app asks for, with the titles the program's
// capability catalogue gives them (none for the id it does not know).
const ASKED = [
  { id: 'db.dial', risk: 'high', titles: { en: 'Resolve database credentials (high risk)', 'zh-CN': '解析数据库连接凭据（高风险）' } },
  { id: 'clipboard.write', risk: 'low', titles: { en: 'Write system clipboard', 'zh-CN': '写入系统剪贴板' } },
  { id: 'x.unknown', risk: 'unknown', titles: null },
];
const RISK_WORDS = { low: 'conv.riskLow', medium: 'conv.riskMedium', high: 'conv.riskHigh', unknown: 'conv.riskUnknown' };

class AppProjectRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'app-project');
  }

  async signIn() {
    console.log('sign-in and the workspace');
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.waitForSelector('[data-view="board"]');
    const close = await p.$('.guide [data-action="guide-close"]');
    if (close) await close.click();
    await this.locale('en');
    await p.goto(`${this.program.base}/projects`);
    await p.waitForSelector('[data-view="workspace"] [data-action="new-app"]');
    check(true, 'the workspace offers a new app project');
  }

  async create() {
    console.log('a native app project is created, listed and generated');
    const p = this.page;
    const parent = path.join(this.program.folder, 'apps');
    await p.click('[data-action="new-app"]');
    await p.fill('[data-form="new-app"] input[name="app-name"]', 'notes');
    await p.selectOption('[data-form="new-app"] select[name="app-kind"]', 'native');
    await p.fill('[data-form="new-app"] input[name="app-folder"]', parent);
    const started = Date.now();
    await p.click('[data-form="new-app"] button[type="submit"]');
    await p.waitForSelector('[data-project="notes"]', { timeout: 120000 });
    console.log(`  measure: create to listed card ${Date.now() - started} ms`);
    check(true, 'the new project is listed');
    const listed = await p.textContent('[data-project="notes"] .path');
    check(listed === path.join(parent, 'notes'), `its folder is shown (${listed})`);

    const projects = this.call('workspace.list_project', {});
    const items = projects?.Items ?? projects ?? [];
    const project = items.find((x) => x.Name === 'notes');
    check(Boolean(project?.ActorId), 'the workspace lists the project with its actor');
    this.project = project;
    // The listing is one entry a line, folders ending in "/".
    const listed_files = String(this.call('project.list', { Path: '' }, project?.ActorId)).split('\n');
    for (const name of ['app.appdef', 'handlers.go', 'vendor-sdk/', 'main.gen.go', 'go.mod']) {
      check(listed_files.includes(name), `project.list shows ${name}`);
    }
    await this.shot('created');

    console.log('a second project of that name is refused in a sentence');
    await p.click('[data-action="new-app"]');
    await p.fill('[data-form="new-app"] input[name="app-name"]', 'notes');
    await p.fill('[data-form="new-app"] input[name="app-folder"]', parent);
    await p.click('[data-form="new-app"] button[type="submit"]');
    const notice = '[data-view="workspace"] > .notice';
    await p.waitForSelector(notice);
    const said = (await p.textContent(`${notice} .notice-text`))?.trim() ?? '';
    check(said.length > 0, `the refusal is said (${said})`);
    await p.click('[data-action="new-app-cancel"]');
  }

  async languages() {
    console.log('both languages at both widths');
    const p = this.page;
    for (const [l, size] of [['zh-CN', PHONE], ['en', PHONE], ['zh-CN', DESKTOP], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      await p.click('[data-action="new-app"]');
      const placeholder = await p.getAttribute('[data-form="new-app"] input[name="app-name"]', 'placeholder');
      check(placeholder === text(l, 'ws.appName'), `${l}: the form speaks the language (${placeholder})`);
      const native = await p.textContent('[data-form="new-app"] option[value="native"]');
      check(native === text(l, 'ws.appKindNative'), `${l}: the kinds are named in the language (${native})`);
      await this.fits(`${l}: the workspace fits ${size.width} px`);
      await this.shot(`form-${l}-${size.width}`);
      await p.click('[data-action="new-app-cancel"]');
      const button = await p.textContent('[data-action="new-app"]');
      check(button === text(l, 'ws.newApp'), `${l}: the button is named in the language (${button})`);
    }
  }

  // The agent asks to register the project's app; the request is denied.
  async registerCard() {
    console.log('an agent asks to register the app: the card lists its capabilities');
    const p = this.page;
    const folder = path.join(this.program.folder, 'apps', 'notes');
    const manifestFile = path.join(folder, 'app.manifest.json');
    const manifest = JSON.parse(fs.readFileSync(manifestFile, 'utf8'));
    manifest.Permissions = ASKED.map((c) => c.id);
    fs.writeFileSync(manifestFile, JSON.stringify(manifest, null, 2) + '\n');
    this.call('aimanager.provider_configure', {
      Name: 'fake',
      Kind: 'openai',
      Endpoint: this.fake.url + '/v1',
      AuthToken: 'sk-app-project',
      Models: [{ Name: 'fake-chat-1' }],
    });
    const a = this.call('workspace.create_agent', { ProjectId: this.project.ActorId, DisplayName: 'Registrar', AgentKind: 'coder' });
    this.call('workspace.load_agent', { AgentId: a.Id });
    const agent = a.ActorId ?? a.Id;
    this.call('component_mount', { CardId: 'builtin:bundle:plugin-dev', Enabled: true }, agent);
    await this.fake.reset();
    await this.fake.script({ match: 'as a chat title', keep: true, chat: { text: 'Register' } });
    await this.fake.script({
      match: ['register the notes app', '"appmanager-register_project"'],
      chat: { text: 'Registering', tool_calls: [{ id: 'call_reg', name: 'appmanager-register_project', arguments: {} }] },
    });
    await this.fake.script({ match: 'call_reg', chat: { text: 'Not registered' } });
    await p.goto(`${this.program.base}/agents/${encodeURIComponent(agent)}`);
    await p.waitForSelector('[data-view="agent"][data-loaded="true"]');
    this.call('chat_submit', { Text: 'register the notes app' }, agent);
    const card = `[data-interaction="permission"][data-resolved="false"] [data-app="${manifest.Id}"]`;
    await p.waitForSelector(`${card} [data-field="capabilities"]`);
    check(true, 'the register_project card shows the app and what it asks for');
    for (const [l, size] of [['zh-CN', PHONE], ['en', PHONE], ['zh-CN', DESKTOP], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const rows = await p.$$eval(`${card} [data-field="capabilities"] > li`, (lis) =>
        lis.map((li) => {
          const badge = li.querySelector('.risk-badge');
          return {
            id: li.getAttribute('data-capability'),
            title: li.querySelector('.capability-title')?.textContent ?? null,
            code: li.querySelector('code')?.textContent ?? null,
            risk: badge?.getAttribute('data-risk') ?? null,
            word: badge?.textContent ?? null,
            background: badge ? getComputedStyle(badge).backgroundColor : null,
          };
        }),
      );
      check(JSON.stringify(rows.map((r) => r.id)) === JSON.stringify(ASKED.map((c) => c.id)),
        `${l}: every capability asked for is listed in the manifest's order (${rows.map((r) => r.id)})`);
      for (const want of ASKED) {
        const row = rows.find((r) => r.id === want.id);
        const title = want.titles ? want.titles[l] : null;
        check(row?.title === title && row?.code === want.id,
          `${l}: ${want.id} is ${title ? `titled ${JSON.stringify(row?.title)}` : `shown by its id alone (${row?.title})`} with its id in code`);
        check(row?.risk === want.risk && row?.word === text(l, RISK_WORDS[want.risk]),
          `${l}: ${want.id} carries its risk (${row?.risk}: ${row?.word})`);
      }
      const high = rows.find((r) => r.risk === 'high');
      check(rows.every((r) => r === high || r.background !== high?.background),
        `${l}: the high risk stands out from the others (${rows.map((r) => r.background)})`);
      await this.fits(`${l}: the permission card fits ${size.width} px`);
      await this.shot(`register-card-${l}-${size.width}`);
    }
    await p.click('[data-interaction="permission"][data-resolved="false"] [data-action="deny"]');
    await p.waitForSelector('[data-interaction="permission"][data-resolved="true"]');
    await p.waitForSelector('.md >> text=Not registered');
    const apps = this.call('appmanager.list', {});
    const listed = (apps?.Items ?? []).map((x) => x.Id ?? x.ID);
    check(!listed.includes(manifest.Id), `the denied registration installed nothing (${listed})`);
  }
}

process.exitCode = await walkThePage({
  name: 'app-project',
  adminPassword: ADMIN_PASSWORD,
  fakeProvider: FAKE_PROVIDER,
  makeRun: (program, fake, browser, shots, python) => new AppProjectRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.signIn();
    await run.create();
    await run.languages();
    await run.registerCard();
  },
});
