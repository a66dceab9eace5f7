#!/usr/bin/env node
// What every view says, in a real browser against the real program: no
// text of the runtime's, and one language at a time.
//
// Usage: plain-text.mjs PROGRAM
//
// Starts PROGRAM on a free loopback port and signs in; its console holds
// where it listens, where to sign in and errors, no other log line. Data is
// made first through the program's own calls and the loopback fake
// provider: a project with cards of several types, an agent whose turn
// finished, one whose generation the user stopped, one still running and a
// child a coder delegated to. Every view, those agents' conversations and
// the project's panes are shown in English and in Chinese: an English view
// may hold no Chinese character, a Chinese view no English text of the
// catalogue, no English prose and none of the program's ids for states,
// card types, agent kinds, sounds, events or content types, in its texts or
// its lists' choices (data the page shows verbatim is marked so). The
// extension view, with no store set up, says so and asks the store nothing.
// Then a second browser context stands a fake gateway between the page and
// the program: the sign-in and the session's own frames pass, every call
// and subscription is answered with an error worded as the runtime wraps
// one; no view may then show the runtime's marks or a call's name. At a
// phone's width and in the dark theme too; any console error, page error
// or dialog fails the run; the stopped agent and the knowledge pane are
// judged at a phone's width in the dark too. Screenshots go to
// QN_WEB_ARTIFACTS (or the temporary folder).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { check, gitFolder, PageRun, sleep, walkThePage } from './harness.mjs';

const ADMIN_PASSWORD = 'web-plain-text-admin-pw';
const ROOT = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const FAKE_PROVIDER = path.join(ROOT, 'pkg', 'llmclient', 'testing', 'fake_provider.py');
const PROVIDER = 'fake';
const MODEL = 'fake-chat-1';
const PHONE = { width: 390, height: 844 };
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
  '/settings',
];
const LOCALES = ['en', 'zh-CN'];

// The runtime's marks and a call's dotted name before a colon.
const RUNTIME = /wendrel\.|handler\.error|invoke [\w.-]+ on |\b[a-z][\w-]*(?:\.[a-z_][\w-]*)+: /;
const CHINESE = /[\u3400-\u9fff]/;
// English prose: two words or more, letters only, as a message is written.
const PROSE = /^[A-Za-z][a-z]+(?: [a-z]+){1,}[.!]?$/;
// The states and kinds a view names, in the program's own words: agents'
// and turns' states, card types, agent kinds, notification sounds and
// events, and the types of a step's content.
const STATE_WORDS = new RegExp(
  '^(?:' +
    [
      'running|completed|cancelled|canceled|failed|idle|waiting|stopped|pending|done|starting|connected|disconnected|enabled|disabled',
      'agent|callable|capability-module|concept|crawl|prompt|scheduler|skill|task|wiki|workflow|bundle',
      'coder|reviewer|explorer|general|dreamer|coordinator|worker|scout|plugin',
      'chime|bell|pop|ding|soft|marimba|celesta|guitar|crystal|koto',
      'complete|interaction|error|turn\\.[a-z_]+',
      'text|image|thinking|reasoning|tool_use|tool_result|tool_call',
    ].join('|') +
    ')$',
  'i',
);

// The English texts of the catalogue that the Chinese one words otherwise.
const HERE = path.dirname(fileURLToPath(import.meta.url));
function catalogue(file) {
  const source = fs.readFileSync(path.join(HERE, '..', '..', 'src', 'i18n', file), 'utf8');
  return Object.fromEntries([...source.matchAll(/'([\w.]+)':\s*'((?:[^'\\]|\\.)*)'/g)].map((m) => [m[1], m[2]]));
}
const EN = catalogue('en.ts');
const ZH = catalogue('zh-CN.ts');
const ENGLISH_ONLY = new Set(
  Object.keys(EN)
    .filter((k) => ZH[k] !== undefined && ZH[k] !== EN[k] && !EN[k].includes('{') && /[a-z]{3}/i.test(EN[k]))
    .map((k) => EN[k]),
);

// What a user reads on the page: each visible text, and the placeholders,
// titles, labels and alt texts; a closed "details" keeps its content out.
function shownTexts(page) {
  return page.evaluate(() => {
    const out = [];
    const hidden = (el) => {
      const closed = el.closest('details:not([open])');
      if (closed && !el.closest('summary')) return true;
      // Data the page shows as it is (a device's screen) says so.
      if (el.closest('[translate="no"]')) return true;
      return !el.checkVisibility({ visibilityProperty: true });
    };
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      const s = n.textContent.trim();
      if (!el || !s || el.closest('script,style') || hidden(el)) continue;
      out.push(s);
    }
    // A list's choices are read when it opens.
    for (const select of document.querySelectorAll('select')) {
      if (hidden(select)) continue;
      for (const o of select.options) if (o.text.trim() && !o.closest('[translate="no"]')) out.push(o.text.trim());
    }
    for (const el of document.querySelectorAll('[placeholder],[title],[aria-label],[alt]')) {
      if (hidden(el)) continue;
      for (const a of ['placeholder', 'title', 'aria-label', 'alt']) {
        const v = el.getAttribute(a)?.trim();
        if (v) out.push(v);
      }
    }
    return out;
  });
}

// The words of the other language a view shows.
function otherLanguage(locale, texts) {
  if (locale === 'en') return texts.filter((s) => CHINESE.test(s));
  return texts.filter((s) => ENGLISH_ONLY.has(s) || PROSE.test(s) || STATE_WORDS.test(s));
}

// The fake gateway's side of a frame: its type, correlation id and call id
// (the layout the page's frame module writes).
function uvarint(n) {
  const out = [];
  do {
    let b = n & 0x7f;
    n = Math.floor(n / 128);
    if (n > 0) b |= 0x80;
    out.push(b);
  } while (n > 0);
  return Buffer.from(out);
}
function readUvarint(b, at) {
  let x = 0;
  for (let shift = 0; ; shift += 7) {
    const c = b[at++];
    x += (c & 0x7f) * 2 ** shift;
    if (c < 0x80) return [x, at];
  }
}
const INVOKE = 1;
const SUBSCRIBE = 6;
function parsed(data) {
  const b = Buffer.isBuffer(data) ? data : Buffer.from(data);
  if (b.length < 27 || b[0] !== 0x57 || b[1] !== 0x44 || b[2] !== 0x58) return null;
  const [n, at] = readUvarint(b, 27);
  return { type: b[6], corId: b.subarray(7, 15), callId: b.subarray(at, at + n).toString('utf8') };
}
function errorFrame(f, text) {
  const parts = [Buffer.from([0x57, 0x44, 0x58, 0x01, 2, 1, 3]), Buffer.from(f.corId), Buffer.alloc(4), Buffer.alloc(8)];
  for (const s of [f.callId, '', '', text]) {
    const b = Buffer.from(s, 'utf8');
    parts.push(uvarint(b.length), b);
  }
  parts.push(uvarint(0), uvarint(0), uvarint(0));
  return Buffer.concat(parts);
}
// A failure as the runtime words one that went through a forwarded call.
function failure(callId) {
  const service = callId.split('.')[0];
  return `invoke ${callId} on server "srv-0": wendrel.handler.error: ${service}: ${callId}: the service broke down`;
}

class PlainTextRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'plain-text');
    this.sent = [];
  }

  // The start's console: the address, where to sign in, and errors only.
  console() {
    console.log('a quiet console');
    const lines = this.program.log().split('\n').filter((l) => l.trim());
    const port = this.program.port;
    check(lines.some((l) => l.includes(`gateway listening on 127.0.0.1:${port}`)), 'the console says where the gateway listens');
    check(lines.some((l) => l.includes(`sign in as admin at http://127.0.0.1:${port}/`)), 'the console says where to sign in');
    const noise = lines.filter((l) => /"level":"(?:debug|info|warn)"|top-level any/.test(l));
    check(noise.length === 0, `nothing else but errors (${lines.length} lines${noise.length ? `, e.g. ${noise[0]}` : ''})`);
    check(!lines.some((l) => l.includes('with the password first set')), 'the sign-in line names no password variable');
  }

  async signIn() {
    console.log('sign-in');
    const p = this.page;
    p.on('websocket', (ws) =>
      ws.on('framesent', (f) => {
        const got = typeof f.payload === 'string' ? null : parsed(f.payload);
        if (got) this.sent.push(got.callId);
      }),
    );
    // The administrator has a password: the sign-in page says nothing of
    // how to give it one.
    await p.goto(this.program.base + '/');
    await p.waitForSelector('[data-view="signin"] form');
    const facts = await p.evaluate(async () =>
      (await fetch('/api/user.page_locale', { method: 'POST', body: '{}' })).json(),
    );
    check(facts.AdminPasswordSet === true, `the page learns the administrator has a password (${JSON.stringify(facts)})`);
    await p.waitForTimeout(300);
    check((await p.$('[data-hint="first-admin"]')) === null, 'the sign-in page shows no first-start hint');
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.waitForSelector('[data-view="board"]');
    const close = await p.$('.guide [data-action="guide-close"]');
    if (close) await close.click();
  }

  // Data the views show, made through the program's own calls: a project
  // with cards of several types, an agent whose turn finished, one whose
  // generation the user stopped, one whose turn still runs, and a child a
  // coder delegated to; every view is then scanned with them in it.
  async seed() {
    console.log('data in every view');
    const fake = this.fake;
    this.call('aimanager.provider_configure', {
      Name: PROVIDER,
      Kind: 'openai',
      Endpoint: fake.url + '/v1',
      AuthToken: 'sk-plain-text',
      Models: [{ Name: MODEL }],
    });
    const repo = path.join(this.program.folder, 'plain-project');
    gitFolder(repo, { 'README.md': '# plain\n', 'notes.txt': 'hello\n' });
    const project = this.call('workspace.mount', { Path: repo, Name: 'plain' }).ActorId;
    for (const [id, type] of [['idea-one', 'concept'], ['task-one', 'task'], ['note-one', 'wiki'], ['skill-one', 'skill']]) {
      this.call('project.wiki_create_card', { Id: id, Raw: `---\nid: ${id}\ntype: ${type}\nparent: toc\ntags: [toc]\n---\n\nAbout ${id}.\n` }, project);
    }
    const agent = (name) => {
      const a = this.call('workspace.create_agent', { ProjectId: project, DisplayName: name, AgentKind: 'coder' });
      this.call('workspace.update_agent', { AgentId: a.Id, Title: name });
      this.call('workspace.load_agent', { AgentId: a.Id });
      return a.ActorId;
    };
    const state = (actor) => this.call('agent_status', {}, actor).State;
    const until = async (what, ok) => {
      for (let i = 0; i < 150 && !ok(); i++) await sleep(200);
      check(ok(), what);
    };
    await fake.reset();
    await fake.script({ match: 'say done', chat: { text: 'Done.' } });
    await fake.script({ match: 'keep going', chat: { text: 'going on' }, stall_ms: 600000 });
    await fake.script({ match: 'work long', chat: { text: 'still working' }, stall_ms: 600000 });
    await fake.script({
      match: 'hand it over',
      chat: { text: 'A helper does it', tool_calls: [{ id: 'call_f', name: 'fork_explore', arguments: { Description: 'look around', Prompt: 'read the notes' } }] },
    });
    await fake.script({ match: '[Task: look around]', chat: { text: 'The notes say hello' } });
    await fake.script({ match: 'Findings:', chat: { text: 'Read' } });
    await fake.script({ match: 'call_f', chat: { text: 'The helper read the notes' } });
    await fake.script({
      match: 'use a tool',
      chat: { text: 'Trying', tool_calls: [{ id: 'call_x', name: 'no_such_tool', arguments: {} }] },
    });
    await fake.script({ match: 'call_x', chat: { text: 'That tool is not there' } });
    const finished = agent('Finisher');
    this.call('chat_submit', { Text: 'say done' }, finished);
    const stopped = agent('Stopper');
    this.call('chat_submit', { Text: 'keep going' }, stopped);
    const parent = agent('Delegator');
    this.call('chat_submit', { Text: 'hand it over' }, parent);
    const running = agent('Runner');
    this.call('chat_submit', { Text: 'work long' }, running);
    const tooler = agent('Tooler');
    this.call('chat_submit', { Text: 'use a tool' }, tooler);
    await until('a turn finished', () => state(finished) !== 'running');
    await until('the delegated turn finished', () => state(parent) !== 'running');
    await until('a turn whose tool failed finished', () => state(tooler) !== 'running');
    await until('the stopped turn runs first', () => state(stopped) === 'running');
    this.call('turn_cancel', {}, stopped);
    await until('the user stopped a generation', () => state(stopped) !== 'running');
    const enc = encodeURIComponent;
    this.stopped = `/agents/${enc(stopped)}`;
    this.knowledge = `/projects/${enc(project)}/knowledge`;
    this.views = [
      ...VIEWS,
      ...[finished, stopped, parent, running, tooler].map((a) => `/agents/${enc(a)}`),
      ...['', 'knowledge', 'workflows', 'schedules', 'git'].map((pane) => `/projects/${enc(project)}${pane ? `/${pane}` : ''}`),
    ];
  }

  // Every view in each language, as it stands once its calls have answered.
  async scan(what, judge) {
    const p = this.page;
    for (const locale of LOCALES) {
      await p.evaluate((l) => localStorage.setItem('qn.locale', l), locale);
      for (const view of this.views ?? VIEWS) {
        await p.goto(this.program.base + view);
        // The page takes the stored choice as it starts.
        await p.waitForSelector('#app *');
        await sleep(1200);
        const bad = judge(locale, await shownTexts(p));
        check(bad.length === 0, `${what}: ${view} in ${locale}${bad.length ? ` shows ${JSON.stringify(bad.slice(0, 6))}` : ''}`);
        await this.shot(`${what}-${locale}-${view.slice(1).replace(/[^\w-]+/g, '_') || 'board'}`);
      }
    }
  }

  async languages() {
    console.log('every view in one language at a time');
    await this.scan('language', otherLanguage);
  }

  async noStore() {
    console.log('no extension store set up');
    const p = this.page;
    await p.evaluate(() => localStorage.setItem('qn.locale', 'en'));
    this.sent = [];
    await p.goto(this.program.base + '/extensions');
    await p.waitForSelector('.ext-store [data-error="noStore"]');
    await sleep(1000);
    check(true, 'the store says none is set up');
    check(this.sent.includes('storeclient.config_get'), 'the store reads its settings');
    check(!this.sent.includes('storeclient.index'), `the store is asked nothing (${this.sent.filter((c) => c.startsWith('storeclient')).join(', ')})`);
    // The content store, out of reach on this closed network, is a note at
    // opening rather than a failure, and its types are said in words.
    for (const locale of LOCALES) {
      await p.evaluate((l) => localStorage.setItem('qn.locale', l), locale);
      await p.goto(this.program.base + '/extensions');
      await p.waitForSelector('.ext-content [data-note="content-unreachable"]');
      check((await p.$('.ext-content .notice')) === null, `${locale}: the extensions view opens without a failure`);
      const types = await p.$$eval('select[name="content-type"] option', (es) => es.map((e) => e.textContent ?? ''));
      check(!types.some((x) => /_/.test(x)), `${locale}: the content types are said in words (${types.join(', ')})`);
      for (const look of ['light', 'dark']) {
        await p.evaluate((x) => document.documentElement.setAttribute('data-theme', x), look);
        await this.shot(`extensions-opened-${locale}-${look}`);
      }
    }
    await p.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
    await p.evaluate(() => localStorage.setItem('qn.locale', 'en'));
  }

  // A context of its own whose gateway answers every call with an error.
  async everyCallFails() {
    console.log('every call fails');
    await this.context.close();
    await this.open();
    const p = this.page;
    let answered = 0;
    await p.routeWebSocket(/.*/, (ws) => {
      const server = ws.connectToServer();
      ws.onMessage((m) => {
        const f = typeof m === 'string' ? null : parsed(m);
        if (f && (f.type === INVOKE || f.type === SUBSCRIBE)) {
          answered++;
          ws.send(errorFrame(f, failure(f.callId)));
          return;
        }
        server.send(m);
      });
      server.onMessage((m) => ws.send(m));
    });
    await this.signInAsAdmin(ADMIN_PASSWORD);
    // A cause the page has no sentence for still reads in the page's
    // language: a lead sentence, the program's English behind the details.
    await this.scan('failing', (locale, texts) => [...texts.filter((s) => RUNTIME.test(s)), ...otherLanguage(locale, texts)]);
    check(answered > 0, `the fake gateway answered ${answered} calls with errors`);
    // The sentences keep the program's own text behind "details".
    await p.evaluate(() => localStorage.setItem('qn.locale', 'en'));
    await p.goto(this.program.base + '/problems');
    await p.waitForSelector('.notice details summary');
    await p.click('.notice details summary');
    const detail = await p.textContent('.notice details code');
    check(RUNTIME.test(detail), `the details keep the program's text (${detail})`);
    await p.evaluate(() => localStorage.setItem('qn.locale', 'zh-CN'));
    await p.goto(this.program.base + '/problems');
    await p.waitForSelector('.notice details summary');
    const lead = await p.textContent('.notice .notice-text');
    check(lead === ZH['err.failed'], `an unknown cause leads with a sentence in Chinese (${lead})`);
  }

  async phoneAndDark() {
    console.log('a phone, in the dark theme');
    const p = this.page;
    await p.setViewportSize(PHONE);
    for (const locale of LOCALES) {
      await p.evaluate((l) => localStorage.setItem('qn.locale', l), locale);
      await p.goto(this.program.base + '/extensions');
      await p.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
      await sleep(800);
      await this.fits(`the failing extension view fits a phone in ${locale}`);
      await this.shot(`phone-dark-${locale}`);
    }
    // The seeded views, at a phone's width in the dark, through the real
    // gateway again.
    await this.context.close();
    await this.open();
    await this.signInAsAdmin(ADMIN_PASSWORD);
    const page = this.page;
    await page.waitForSelector('[data-view="board"]');
    await page.setViewportSize(PHONE);
    for (const locale of LOCALES) {
      await page.evaluate((l) => localStorage.setItem('qn.locale', l), locale);
      for (const view of [this.stopped, this.knowledge]) {
        await page.goto(this.program.base + view);
        await page.waitForSelector('#app *');
        await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
        await sleep(1200);
        const bad = otherLanguage(locale, await shownTexts(page));
        check(bad.length === 0, `phone, dark: ${view} in ${locale}${bad.length ? ` shows ${JSON.stringify(bad.slice(0, 6))}` : ''}`);
        await this.fits(`phone, dark: ${view} fits in ${locale}`);
        await this.shot(`phone-dark-${locale}-${view.split('/').at(-1)}`);
      }
    }
  }
}

process.exitCode = await walkThePage({
  name: 'plain-text',
  adminPassword: ADMIN_PASSWORD,
  fakeProvider: FAKE_PROVIDER,
  makeRun: (program, fake, browser, shots, python) => new PlainTextRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.signIn();
    run.console();
    await run.noStore();
    await run.seed();
    await run.languages();
    await run.everyCallFails();
    await run.phoneAndDark();
  },
});
