#!/usr/bin/env node
// The page in a real browser, against the real program.
//
// Usage: road.mjs PROGRAM
//
// Starts PROGRAM (quillnest-desktop) in a temporary folder on a free
// loopback port, with the loopback fake model provider, and walks the road
// in the page with headless chromium: the static files' caching rules; the
// sign-in form in each language, a refused sign-in said on it and gone once
// the next succeeds; sign in; add the provider (its key never shown back);
// mount a folder, create, rename and delete agents, unmount after the page
// asks; an agent made with the kind, model and own worktree chosen in the
// page; the page's calls and events against the program's manifest; a
// conversation whose write the page approves inline (b.txt written, the
// diff shown, a model's raw HTML and script link shown harmlessly) and its
// history after a reload; a question answered inline; a turn cancelled
// from the page; a 2,000-delta answer and a transcript of 5,000 steps,
// measured; a restart of the program in the middle of a streamed answer,
// which the page rides out without a reload; a rate-limited provider shown
// cooling down in the Models view, and its cooldown ended there; every view
// at a phone's width without a horizontal scroll, each action inside it; a
// project whose folder was removed and a program without git, each said in
// a sentence where it happens (the project's card and its git view), and a
// data folder that refuses writes (said on every view until a save goes
// through), in both languages and at a phone's width; the sign-in form of
// a user who chose no language in the program's `locale` setting. Any console error,
// page error or dialog fails the run. A screenshot of each view goes to
// QN_WEB_ARTIFACTS (or the temporary folder); measurements are printed.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';
import { execFileSync } from 'node:child_process';
import { FakeProvider, Program, freePort, gitFolder, launchBrowser } from './harness.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '..', '..', '..');
const E2E_DIR = path.join(ROOT, 'cmd', 'quillnest-desktop', 'e2e');
const FAKE_PROVIDER = path.join(ROOT, 'pkg', 'llmclient', 'testing', 'fake_provider.py');
const ADMIN_PASSWORD = 'web-road-admin-pw';
const PROVIDER = 'fake';
const MODEL = 'fake-chat-1';
const API_KEY = 'sk-web-road-secret-key';
const FIRST_VIEW_GZIP_LIMIT = 350 * 1024;
const STEP_LIMIT = 20000;
const XSS_TEXT = '<img src=x onerror=alert(1)> and [a link](javascript:alert(1))';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
// Each language at each width, ending as the road began.
const LOOKS = [
  ['en', DESKTOP],
  ['en', PHONE],
  ['zh-CN', PHONE],
  ['zh-CN', DESKTOP],
];

// The page's texts, read from its catalogues, with their {names} filled.
const CATALOGUES = Object.fromEntries(
  [['en', 'en.ts'], ['zh-CN', 'zh-CN.ts']].map(([locale, file]) => {
    const text = fs.readFileSync(path.join(HERE, '..', '..', 'src', 'i18n', file), 'utf8');
    return [locale, Object.fromEntries([...text.matchAll(/'([\w.]+)':\s*'((?:[^'\\]|\\.)*)'/g)].map((m) => [m[1], m[2]]))];
  }),
);
function text(locale, key, args = {}) {
  let s = CATALOGUES[locale][key];
  if (s === undefined) throw new Error(`no text ${key} in ${locale}`);
  for (const [k, v] of Object.entries(args)) s = s.split(`{${k}}`).join(String(v));
  return s;
}

const failures = [];
function check(ok, what) {
  console.log(`  ${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) failures.push(what);
  return ok;
}

class Road {
  constructor(program, fake, browser, shots, python) {
    this.python = python;
    this.program = program;
    this.fake = fake;
    this.browser = browser;
    this.shots = shots;
    this.problems = [];
  }

  async open() {
    this.context = await this.browser.newContext({ viewport: DESKTOP });
    // Long tasks (over 50 ms) of the main thread, for the measurements.
    await this.context.addInitScript(() => {
      window.__longTasks = [];
      // Every toast the page showed, for the report of a failed run.
      window.__toasts = [];
      new MutationObserver((list) => {
        for (const m of list) for (const n of m.addedNodes) if (n.classList?.contains('toast')) window.__toasts.push(n.textContent);
      }).observe(document, { childList: true, subtree: true });
      new PerformanceObserver((l) => l.getEntries().forEach((e) => window.__longTasks.push(e.duration))).observe({
        type: 'longtask',
        buffered: true,
      });
    });
    this.page = await this.context.newPage();
    this.page.setDefaultTimeout(STEP_LIMIT);
    this.page.on('console', (m) => {
      if (m.type() !== 'error') return;
      // The browser reports the refused sign-in that the road asks for.
      if (this.refusalExpected && m.location().url.endsWith('/api/user.auth_login')) return;
      // And the reconnection attempts while the program is down.
      if (this.outage && /WebSocket connection to .* failed/.test(m.text())) return;
      this.problems.push(`console error: ${m.text()}`);
    });
    this.page.on('pageerror', (e) => this.problems.push(`page error: ${e.message}`));
    this.page.on('dialog', (d) => {
      this.problems.push(`dialog (${d.type()}): ${d.message()}`);
      void d.dismiss();
    });
  }

  // The end-to-end test's own client, for what the road sets up outside the
  // page: `manifest` prints the session's manifest; `call ID JSON [TARGET]`
  // prints a call's answer as JSON.
  py(what, ...args) {
    const script = [
      'import asyncio, json, sys',
      `sys.path.insert(0, ${JSON.stringify(E2E_DIR)})`,
      'import harness',
      'async def main():',
      '    port, token, what = int(sys.argv[1]), sys.argv[2], sys.argv[3]',
      '    c = await harness.Client.open(port, "")',
      '    ok = await c.authenticate(token)',
      '    if what == "manifest":',
      '        sys.stdout.write(ok.value()["Manifest"])',
      '    else:',
      '        v = await c.call(sys.argv[4], json.load(sys.stdin), target=sys.argv[5] if len(sys.argv) > 5 else "", limit=60)',
      '        sys.stdout.write(json.dumps(v))',
      '    await c.close()',
      'asyncio.run(main())',
    ].join('\n');
    const [input, ...rest] = what === 'call' ? [args[1], args[0], ...args.slice(2)] : ['', ...args];
    return execFileSync(this.python, ['-c', script, String(this.program.port), this.token, what, ...rest], {
      encoding: 'utf8',
      input,
      maxBuffer: 64 << 20,
    });
  }

  // The payload goes on standard input: a long one would not fit in an
  // argument.
  call(callId, payload, target) {
    return JSON.parse(this.py('call', callId, JSON.stringify(payload), ...(target ? [target] : [])) || 'null');
  }

  async shot(name) {
    await this.page.screenshot({ path: path.join(this.shots, `${name}.png`), fullPage: true });
  }

  // --- The static files --------------------------------------------------------

  async staticFiles() {
    console.log('static files');
    const base = this.program.base;
    const index = await fetch(`${base}/agents/some-agent`);
    const body = await index.text();
    const etag = index.headers.get('etag') ?? '';
    check(
      index.status === 200 && (index.headers.get('content-type') ?? '').startsWith('text/html') && body.includes('<div id="app">'),
      `a client route answers the index (${index.status})`,
    );
    check(index.headers.get('cache-control') === 'no-cache' && etag !== '', `the index is "no-cache" with an ETag (${etag})`);
    const again = await fetch(`${base}/`, { headers: { 'If-None-Match': etag } });
    const againBody = await again.arrayBuffer();
    check(again.status === 304 && againBody.byteLength === 0, `If-None-Match gives 304 with no body (${again.status})`);

    const assets = [...body.matchAll(/(?:src|href)="(\/assets\/[^"]+)"/g)].map((m) => m[1]);
    let gzipTotal = 0;
    let checked = false;
    for (const a of assets) {
      const r = await fetch(base + a, { headers: { 'Accept-Encoding': 'gzip' }, decompress: false });
      const bytes = Buffer.from(await r.arrayBuffer());
      // Node's fetch decodes the body: its gzip size is measured again.
      gzipTotal += zlib.gzipSync(bytes).length;
      if (bytes.length >= 1024 && !checked) {
        checked = true;
        check(
          r.headers.get('content-encoding') === 'gzip' && /-gz"$/.test(r.headers.get('etag') ?? ''),
          `a fingerprinted asset of ${bytes.length} bytes comes gzip-encoded with an "-gz" ETag (${r.headers.get('etag')})`,
        );
        check(
          r.headers.get('cache-control') === 'public, max-age=31536000, immutable',
          `the asset is cached for good (${r.headers.get('cache-control')})`,
        );
      }
    }
    check(checked, 'the index references an asset of at least 1 KiB');
    console.log(`  measure: first view's assets ${assets.length}, ${(gzipTotal / 1024).toFixed(1)} KiB gzip`);
    check(gzipTotal < FIRST_VIEW_GZIP_LIMIT, `the first view's bundle is under 350 KiB gzip (${gzipTotal} bytes)`);
  }

  // --- Sign in -----------------------------------------------------------------

  async signIn() {
    console.log('sign-in');
    const started = Date.now();
    await this.page.goto(this.program.base + '/');
    await this.page.waitForSelector('[data-view="signin"] form');
    const load = await this.page.evaluate(() => {
      const n = performance.getEntriesByType('navigation')[0];
      return n ? n.loadEventEnd - n.startTime : -1;
    });
    console.log(`  measure: first load ${load.toFixed(0)} ms (navigation timing), ${Date.now() - started} ms to the form`);
    check(new URL(this.page.url()).pathname === '/signin', `an anonymous visit lands on the sign-in view (${this.page.url()})`);
    await this.shot('signin');
    await this.page.fill('input[name="username"]', 'admin');
    await this.page.fill('input[name="password"]', ADMIN_PASSWORD);
    await this.page.click('button[type="submit"]');
    await this.page.waitForSelector('main[data-conn="open"] [data-view="board"]');
    this.token = await this.page.evaluate(() => sessionStorage.getItem('qn.token'));
    check(!!this.token, 'the administrator signs in and the session opens');
    const badge = await this.page.getAttribute('.conn-badge', 'data-transport');
    check(badge === 'ws', `a plain browser's session goes over a WebSocket (the badge says ${badge})`);
    await this.shot('workspace-empty');
  }

  // Every call id and event kind the page's client names is in the
  // program's manifest.
  async manifest() {
    console.log('manifest');
    // The manifest comes with the session's auth_ok.
    const m = JSON.parse(this.py('manifest'));
    const api = fs.readFileSync(path.join(HERE, '..', '..', 'src', 'gateway', 'api.ts'), 'utf8');
    const block = (name) => api.slice(api.indexOf(`export const ${name} = {`), api.indexOf('} as const;', api.indexOf(`export const ${name} = {`)));
    const calls = ['CALLS', 'AGENT_CALLS', 'PROJECT_CALLS', 'GLASS_CALLS'].flatMap((b) => [...block(b).matchAll(/:\s*'([^']+)'/g)].map((x) => x[1]));
    const events = ['EVENTS', 'AGENT_EVENTS', 'GLASS_EVENTS'].flatMap((b) =>
      [...block(b).matchAll(/service:\s*'([^']+)',\s*kind:\s*'([^']+)'/g)].map((x) => [x[1], x[2]]),
    );
    const have = new Set((m.callables ?? []).map((c) => (c.namespace ? `${c.namespace}.${c.name}` : c.name)));
    const missing = calls.filter((c) => !have.has(c));
    check(calls.length > 20 && missing.length === 0, `the page's ${calls.length} calls are in the manifest (missing: ${missing})`);
    const kinds = new Set((m.events ?? []).map((e) => `${e.serviceName ?? e.namespace}/${e.kind}`));
    const gone = events.filter(([s, k]) => !kinds.has(`${s}/${k}`));
    check(events.length > 0 && gone.length === 0, `the page's ${events.length} event kinds are in the manifest (missing: ${gone})`);
  }

  // --- The provider -------------------------------------------------------------

  async provider() {
    console.log('provider');
    const p = this.page;
    await p.click('a[href="/models"]');
    await p.waitForSelector('[data-view="models"]');
    await p.click('[data-action="new-provider"]');
    await p.fill('[data-form="provider"] input[name="name"]', PROVIDER);
    await p.selectOption('[data-form="provider"] select[name="kind"]', 'openai');
    await p.fill('[data-form="provider"] input[name="endpoint"]', this.fake.url + '/v1');
    await p.fill('[data-form="provider"] input[name="key"]', API_KEY);
    await p.click('[data-form="provider"] [data-action="test"]');
    await p.waitForFunction(
      () => document.querySelector('[data-form="provider"] textarea[name="models"]')?.value.includes('fake-chat-1'),
    );
    check(true, 'the test reads the provider\'s model list into the form');
    await p.fill('[data-form="provider"] textarea[name="models"]', MODEL);
    await p.click('[data-form="provider"] button[type="submit"]');
    await p.waitForSelector(`[data-provider="${PROVIDER}"]`);
    await p.waitForSelector(`[data-pool="system"] [data-unit="${PROVIDER}/${MODEL}"]`);
    check(true, 'the provider is listed and the automatic pool holds its unit');
    await p.click(`[data-provider="${PROVIDER}"] [data-action="edit"]`);
    const shown = await p.inputValue('[data-form="provider"] input[name="key"]');
    check(shown === '', 'editing shows the key field empty, not the stored key');
    await p.click('[data-form="provider"] button[type="submit"]');
    await p.waitForSelector('[data-form="provider"]', { state: 'detached' });
    const html = await p.content();
    check(!html.includes(API_KEY), 'the key is nowhere in the page');
    await this.shot('settings');
    const sent = (await this.fake.requests()).filter((r) => r.path.endsWith('/models'));
    check(sent.length > 0 && sent.every((r) => r.headers.some(([k, v]) => k.toLowerCase() === 'authorization' && v === `Bearer ${API_KEY}`)),
      'the model list was asked for with the key');
  }

  // --- Projects and agents -------------------------------------------------------

  async workspace() {
    console.log('workspace');
    const p = this.page;
    const repo = path.join(this.program.folder, 'first-project');
    gitFolder(repo, { 'a.txt': 'hello world\n', 'notes.md': '# notes\n' });
    const spare = path.join(this.program.folder, 'spare-project');
    gitFolder(spare, { 'x.txt': 'x\n' });
    await p.click('a[href="/projects"]');
    for (const [dir, name] of [[repo, 'first'], [spare, 'spare']]) {
      await p.fill('[data-form="mount"] input[name="path"]', dir);
      await p.fill('[data-form="mount"] input[name="name"]', name);
      await p.click('[data-form="mount"] button[type="submit"]');
      await p.waitForSelector(`[data-project="${name}"]`);
    }
    check(true, 'two folders are mounted and listed');
    await p.fill('[data-form="mount"] input[name="path"]', path.join(this.program.folder, 'no-such-folder'));
    await p.click('[data-form="mount"] button[type="submit"]');
    const missing = path.join(this.program.folder, 'no-such-folder');
    const refusal = '[data-view="workspace"] > [data-error="notDirectory"]';
    await this.notice(refusal, text(await this.locale(), 'err.notDirectory', { path: missing }), DESKTOP,
      'a mount of a missing folder is said in the workspace in a sentence');

    // As a user who wants to approve every write: the coder kind without
    // its automatic approval of writes and edits.
    const kind = this.call('workspace.get_agent_kind_config', { Kind: 'coder' });
    kind.AutoAllowTools = (kind.AutoAllowTools ?? []).filter((x) => x !== 'project.write' && x !== 'project.edit');
    this.call('workspace.save_agent_kind_config', kind);

    const first = '[data-project="first"]';
    for (const name of ['Helper', 'Scratch']) {
      await p.fill(`${first} [data-form="create-agent"] input[name="agent-name"]`, name);
      await p.click(`${first} [data-form="create-agent"] button[type="submit"]`);
      await p.waitForSelector(`${first} [data-agent="${name}"]`);
    }
    check(true, 'two agents are created in the project and listed');
    check((await p.$(refusal)) === null, 'the failed mount is no longer said once an action succeeds');
    await p.click(`${first} [data-agent="Scratch"] [data-action="rename"]`);
    await p.fill(`${first} [data-agent="Scratch"] input[name="rename"]`, 'Scratch 2');
    await p.press(`${first} [data-agent="Scratch"] input[name="rename"]`, 'Enter');
    await p.waitForSelector(`${first} [data-agent="Scratch 2"]`);
    check(true, 'an agent is renamed');
    await p.click(`${first} [data-agent="Scratch 2"] [data-action="delete"]`);
    await p.click('[role="alertdialog"] [data-confirm="yes"]');
    await p.waitForSelector(`${first} [data-agent="Scratch 2"]`, { state: 'detached' });
    check(true, 'an agent is deleted after the page asks');
    await p.waitForSelector(`${first} [data-agent="Helper"] .status:not([data-status=""])`);
    const status = await p.getAttribute(`${first} [data-agent="Helper"] .status`, 'data-status');
    check(!!status, `the agent shows its status (${status})`);

    await p.click('[data-project="spare"] [data-action="unmount"]');
    await p.waitForSelector('[role="alertdialog"]');
    check(true, 'the page asks before an unmount');
    await p.click('[role="alertdialog"] [data-confirm="no"]');
    check(await p.isVisible('[data-project="spare"]'), 'a declined unmount leaves the project');
    await p.click('[data-project="spare"] [data-action="unmount"]');
    await p.click('[role="alertdialog"] [data-confirm="yes"]');
    await p.waitForSelector('[data-project="spare"]', { state: 'detached' });
    check(true, 'a confirmed unmount removes the project');
    await this.shot('workspace');
  }

  // A new agent asked its kind, its model and its own worktree: the form
  // offers the kinds the workspace lists and the models the program knows,
  // in each language, and the agent is made as chosen.
  async createAgentChoices() {
    console.log('an agent made with its kind, model and worktree');
    const p = this.page;
    const form = '[data-project="first"] [data-form="create-agent"]';
    const kinds = (this.call('workspace.list_agent_kinds', {}).Items ?? []).filter((k) => k.UserCreatable && k.Kind !== 'coordinator');
    await p.click('a[href="/projects"]');
    await p.waitForSelector(`${form} select[name="agent-model"] option[value="unit:${PROVIDER}/${MODEL}"]`, { state: 'attached' });
    await this.inEachLook(async (locale, size, shot) => {
      const offered = await p.$$eval(`${form} select[name="agent-kind"] option`, (os) => os.map((o) => [o.value, o.textContent]));
      check(offered.length === kinds.length && kinds.every((k) => offered.some(([v, l]) => v === k.Kind && (k.Kind !== 'coder' || l === text(locale, 'kind.coder')))),
        `${locale}: the kinds offered are the workspace's, named in the language (${JSON.stringify(offered)})`);
      const models = await p.$$eval(`${form} select[name="agent-model"] option`, (os) => os.map((o) => [o.value, o.textContent]));
      check(models.some(([v, l]) => v === 'pool:system' && l === text(locale, 'ws.modelPool', { name: text(locale, 'models.automatic') })) &&
        models.some(([v]) => v === `unit:${PROVIDER}/${MODEL}`),
        `${locale}: the models offered are the pools and the provider's models (${JSON.stringify(models)})`);
      const status = await p.$eval('[data-project="first"] [data-agent="Helper"] .status', (e) => [e.dataset.status, e.textContent]);
      check(status[1] === text(locale, `agent.state.${status[0]}`), `${locale}: the agent's state is in the language (${status})`);
      await this.fits(size, `${locale}: the workspace fits the width`);
      await shot('workspace-create-agent');
    });
    await p.fill(`${form} input[name="agent-name"]`, 'Picker');
    await p.selectOption(`${form} select[name="agent-kind"]`, 'coder');
    await p.selectOption(`${form} select[name="agent-model"]`, `unit:${PROVIDER}/${MODEL}`);
    await p.check(`${form} input[name="agent-worktree"]`);
    await p.click(`${form} button[type="submit"]`);
    await p.waitForSelector(`[data-project="first"] [data-agent="Picker"] [data-model="unit:${PROVIDER}/${MODEL}"]`);
    const made = (this.call('workspace.list_agents', {}).Items ?? []).find((x) => x.DisplayName === 'Picker');
    const unit = made?.Primary?.Candidates?.[0]?.Unit;
    check(made?.AgentKind === 'coder' && unit?.provider === PROVIDER && unit?.model === MODEL,
      `the agent is made with the kind and model chosen (${made?.AgentKind}, ${JSON.stringify(unit)})`);
    const trees = execFileSync('git', ['-C', path.join(this.program.folder, 'first-project'), 'worktree', 'list', '--porcelain'], { encoding: 'utf8' });
    // The project keeps each worktree's manifest, with the agents bound to
    // it, in the data folder.
    const project = (this.call('workspace.list_project', {}).Items ?? []).find((x) => x.Name === 'first');
    const tree = (this.call('project.worktree_list', {}, project.ActorId).Worktrees ?? []).find((w) => w.Branch?.endsWith('agent/picker'));
    // The program saves through a temporary file renamed into place, so a
    // file listed a moment ago may be gone when it is read.
    const bindsTheAgent = (f) => {
      try {
        const st = fs.statSync(f);
        if (!st.isFile() || st.size >= 65536) return false;
        const t = fs.readFileSync(f, 'utf8');
        return !!tree && t.includes(tree.ID) && t.includes(made?.ActorId);
      } catch (e) {
        if (e.code === 'ENOENT') return false;
        throw e;
      }
    };
    const manifests = fs.readdirSync(path.join(this.program.folder, '.quillnest'), { recursive: true })
      .map((f) => path.join(this.program.folder, '.quillnest', String(f)))
      .filter(bindsTheAgent);
    check(trees.includes('refs/heads/agent/picker') && manifests.length > 0,
      `it works in a git worktree of its own (${tree?.Path}, bound in ${manifests.map((f) => path.basename(f))})`);
    await this.shot('workspace-agent-made');
  }

  // A provider that answers "rate limited" rests: the Models view shows the
  // provider and its unit cooling down, with until when and why, in each
  // language, and ending the cooldown there makes both healthy again.
  async modelsHealth() {
    console.log('a provider cooling down');
    const p = this.page;
    const picker = this.agentIds('Picker');
    const health = () => (this.call('aimanager.provider_list', {}).Items ?? []).find((x) => x.Name === PROVIDER)?.HealthState ?? '';
    await this.fake.reset();
    await this.fake.script({
      status: 429,
      headers: { 'Retry-After': '600' },
      body: '{"error":{"message":"slow down","type":"rate_limit_error"}}',
      keep: true,
    });
    this.call('workspace.load_agent', { AgentId: picker.id });
    this.call('chat_submit', { Text: 'hello' }, picker.actor);
    for (let i = 0; i < 100 && health() !== 'cooling_down'; i++) await new Promise((r) => setTimeout(r, 200));
    check(health() === 'cooling_down', 'a rate-limited provider cools down');
    try {
      this.call('turn_cancel', {}, picker.actor);
    } catch {
      // The turn may have ended already.
    }
    await this.fake.reset();
    const row = `[data-provider="${PROVIDER}"]`;
    await p.click('a[href="/models"]');
    await p.waitForSelector(`${row} > .row .health[data-health="cooling_down"]`);
    await this.inEachLook(async (locale, size, shot) => {
      const shown = await p.textContent(`${row} > .row .health`);
      const state = text(locale, 'health.cooling_down');
      check(shown.startsWith(state) && shown.includes(text(locale, 'health.reason.rate_limit')) && /\d\d:\d\d/.test(shown),
        `${locale}: the provider is shown cooling down, until when and why (${shown})`);
      const unit = await p.textContent(`${row} [data-model="${MODEL}"] .health`);
      check(unit.startsWith(state), `${locale}: so is its unit (${unit})`);
      check(await p.isVisible(`${row} [data-action="reset-health"]`), `${locale}: the cooldown can be ended`);
      const pool = await p.textContent('[data-pool="system"] .pool-name');
      check(pool === text(locale, 'models.systemPool'), `${locale}: the automatic pool is named in the language (${pool})`);
      await this.fits(size, `${locale}: the Models view fits the width`);
      await shot('settings-cooldown');
    });
    await p.click(`${row} [data-action="reset-health"]`);
    await p.waitForSelector(`${row} > .row .health[data-health="healthy"]`);
    await p.waitForSelector(`${row} [data-model="${MODEL}"] .health[data-health="healthy"]`);
    check(health() === '' || health() === 'healthy', `the cooldown is ended in the program (${health()})`);
  }

  // The language the page shows now.
  locale() {
    return this.page.evaluate(() => document.documentElement.lang || 'zh-CN');
  }

  // Nothing on the page reaches past its right edge: no horizontal scroll.
  async fits(size, what) {
    const r = await this.page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, inner: window.innerWidth }));
    check(r.scroll <= r.inner, `${what} (scrollWidth ${r.scroll}, ${size.width} px wide)`);
  }

  // The sign-in form offers the language switch, and is in the language
  // chosen, inside a phone's width.
  async signInLanguages() {
    console.log('sign-in in each language');
    const p = this.page;
    await p.goto(this.program.base + '/');
    await p.waitForSelector('[data-view="signin"] form select[name="locale"]');
    await this.inEachLook(async (locale, size, shot) => {
      const title = await p.textContent('[data-view="signin"] h1');
      const label = await p.textContent('[data-view="signin"] label');
      check(title === text(locale, 'signin.title') && label.startsWith(text(locale, 'signin.username')),
        `${locale}: the sign-in form is in the language chosen on it (${title})`);
      await this.fits(size, `${locale}: the sign-in form fits the width`);
      await shot('signin');
    });
  }

  // A refused sign-in is said on the form as a sentence in each language,
  // without the program's prefixes, and does not follow the user onto the
  // workspace once the next sign-in succeeds.
  async signInRefused() {
    console.log('a refused sign-in');
    const p = this.page;
    this.refusalExpected = true;
    await p.fill('input[name="username"]', 'nobody');
    await p.fill('input[name="password"]', 'not-the-password');
    await p.click('button[type="submit"]');
    const notice = '[data-view="signin"] [data-error="signInRefused"]';
    await p.waitForSelector(notice);
    await this.inEachLook(async (locale, size, shot) => {
      await this.notice(notice, text(locale, 'err.signInRefused'), size, `${locale}: a refused sign-in is said on the form`);
      const body = await p.evaluate(() => document.body.innerText);
      check(!body.includes('wendrel.handler.error') && !body.includes('user.auth.login'), `${locale}: without the program's prefixes`);
      await shot('signin-refused');
    });
    // Failures from an address make the next sign-in wait a second.
    await new Promise((r) => setTimeout(r, 1500));
    this.refusalExpected = false;
    await p.fill('input[name="username"]', 'admin');
    await p.fill('input[name="password"]', ADMIN_PASSWORD);
    await p.click('button[type="submit"]');
    await p.waitForSelector('main[data-conn="open"] [data-view="board"]');
    check((await p.$$('.notice, .toast-error')).length === 0, 'after a successful sign-in the refusal is gone');
    await p.click('header [data-action="sign-out"]');
    await p.waitForSelector('[data-view="signin"] form');
  }

  // At a phone's width, in each language, every view fits without a
  // horizontal scroll and every action in it, the frame's included, lies
  // inside the width.
  async phoneViews() {
    console.log('every view at a phone\'s width');
    const p = this.page;
    const project = (this.call('workspace.list_project', {}).Items ?? []).find((x) => x.Name === 'first');
    const views = [
      ['workspace', '/projects', '[data-view="workspace"]'],
      ['settings', '/settings', '[data-view="settings"]'],
      ['models', '/models', '[data-view="models"]'],
      ['git', `/projects/${encodeURIComponent(project.ActorId)}/git`, '[data-view="git"][data-loaded="true"]'],
      ['conversation', `/agents/${this.helper.actor}`, '[data-view="agent"][data-loaded="true"]'],
    ];
    for (const locale of ['en', 'zh-CN']) {
      await p.setViewportSize(PHONE);
      await p.selectOption('select[name="locale"]', locale);
      await p.waitForFunction((l) => document.documentElement.lang === l, locale);
      for (const [name, route, ready] of views) {
        await p.evaluate((r) => {
          history.pushState(null, '', r);
          dispatchEvent(new PopStateEvent('popstate'));
        }, route);
        await p.waitForSelector(ready);
        await this.fits(PHONE, `${locale}: the ${name} view fits a phone's width`);
        const outside = await p.evaluate(() => {
          const w = window.innerWidth;
          return [...document.querySelectorAll('header button, header a, header select, main button, main a, main select, main input, main textarea')]
            .filter((e) => e.getClientRects().length > 0 && !e.closest('.cm-editor'))
            .map((e) => [e, e.getBoundingClientRect()])
            .filter(([, r]) => r.left < -0.5 || r.right > w + 0.5)
            .map(([e]) => `${e.tagName.toLowerCase()}${e.dataset.action ? `[${e.dataset.action}]` : ''}:${e.textContent.slice(0, 20)}`);
        });
        check(outside.length === 0, `${locale}: every action of the ${name} view lies inside the width (outside: ${outside})`);
        await this.shot(`${name}-${locale}-phone`);
      }
    }
    await p.setViewportSize(DESKTOP);
  }

  // Last: a failed sign-in makes the next ones from this address wait.
  async wrongPassword() {
    console.log('wrong password');
    const p = this.page;
    await p.click('header [data-action="sign-out"]');
    await p.waitForSelector('[data-view="signin"] form');
    this.refusalExpected = true;
    await p.fill('input[name="password"]', 'not-the-password');
    await p.click('button[type="submit"]');
    const notice = await p.waitForSelector('[data-view="signin"] .notice');
    const shown = await notice.$eval('.notice-text', (n) => n.textContent);
    const detail = await notice.$eval('details code', (n) => n.textContent);
    const kind = await notice.getAttribute('data-error');
    check((kind === 'signInRefused' && detail.includes('invalid username or password')) || kind === 'signInWait',
      `a wrong password is said on the form, the program's text behind the details (${shown}; ${detail})`);
  }

  // --- The conversation ----------------------------------------------------------

  agentIds(name) {
    const items = this.call('workspace.list_agents', {}).Items ?? [];
    const a = items.find((x) => x.DisplayName === name);
    return { id: a.Id, actor: a.ActorId };
  }

  async send(text) {
    await this.page.fill('textarea[name="message"]', text);
    await this.page.click('.composer button[type="submit"]');
  }

  async conversation() {
    console.log('conversation');
    const p = this.page;
    const helper = this.agentIds('Helper');
    this.helper = helper;
    // A conversation with a title asks the provider for none, so each
    // scripted answer goes to the turn.
    this.call('workspace.update_agent', { AgentId: helper.id, Title: 'Road' });
    await p.click('[data-project="first"] [data-agent="Helper"] a');
    await p.waitForSelector('[data-view="agent"][data-loaded="true"]');
    await this.fake.reset();
    await this.fake.script({ chat: { text: 'I will read it', tool_calls: [{ id: 'call_r', name: 'read', arguments: { path: 'a.txt' } }] } });
    await this.fake.script({
      chat: { text: 'Writing it reversed', tool_calls: [{ id: 'call_w', name: 'write', arguments: { path: 'b.txt', content: 'dlrow olleh\n' } }] },
    });
    await this.fake.script({ chat: { text: `Done. ${XSS_TEXT}` } });
    await this.send('read a.txt, then write its text reversed to b.txt');
    await p.waitForSelector('[data-interaction="permission"][data-resolved="false"] [data-action="allow"]');
    check(true, 'the write asks for permission inline');
    await this.shot('conversation-permission');
    await p.click('[data-interaction="permission"] [data-action="allow"]');
    await p.waitForSelector('[data-interaction="permission"][data-resolved="true"]');
    await p.waitForSelector('[data-view="agent"][data-state="completed"] .md >> text=Done.');
    const written = fs.readFileSync(path.join(this.program.folder, 'first-project', 'b.txt'), 'utf8');
    check(written === 'dlrow olleh\n', `after the approval b.txt holds the reversed text (${JSON.stringify(written)})`);
    check(await p.isVisible('[data-tool="read"][data-tool-state="done"]'), 'the read is a step with its state');
    check(await p.isVisible('[data-tool="write"][data-tool-state="done"]'), 'the write is a step with its state');
    await p.waitForSelector('[data-file="b.txt"] .cm-mergeView');
    check(true, 'the file change is shown in the merge view');
    await this.harmless();
    const tokens = Number(await p.getAttribute('.usage', 'data-tokens'));
    check(tokens > 0, `the turn's tokens are shown (${tokens})`);
    await this.shot('conversation');

    await p.reload();
    await p.waitForSelector('[data-view="agent"][data-loaded="true"]');
    await p.waitForSelector('.step.user >> text=read a.txt, then write its text reversed to b.txt');
    await p.waitForSelector('.md >> text=Done.');
    check(await p.isVisible('[data-tool="write"]'), 'after a reload the history shows the messages and steps');
  }

  // The mode selector says what each mode does, and the header which of
  // the kind's tools run without asking.
  async modes() {
    console.log('permission modes');
    const p = this.page;
    const modes = [['permission', 'permission'], ['auto', 'auto'], ['allow-all', 'allowAll'], ['autopilot', 'autopilot'], ['yolo', 'yolo']];
    const tools = this.call('workspace.get_agent_kind_config', { Kind: 'coder' }).AutoAllowTools ?? [];
    await this.inEachLook(async (locale, size, shot) => {
      const names = await p.$$eval('select[name="mode"] option', (os) => os.map((o) => [o.value, o.textContent, o.title]));
      const want = modes.map(([m, k]) => [m, text(locale, `conv.modeName.${k}`), text(locale, `conv.modeHelp.${k}`)]);
      check(JSON.stringify(names) === JSON.stringify(want), `${locale}: each mode is named with what it does`);
      for (const [m, k] of locale === 'en' && size === DESKTOP ? modes : []) {
        await p.selectOption('select[name="mode"]', m);
        const help = await p.waitForSelector(`.mode-help[data-mode-help="${m}"]`);
        check((await help.textContent()) === text(locale, `conv.modeHelp.${k}`), `${locale}: choosing ${m} says what it does in one line`);
      }
      await p.selectOption('select[name="mode"]', 'permission');
      await p.waitForSelector('.mode-help[data-mode-help="permission"]');
      const shown = await p.getAttribute('.auto-allowed', 'data-auto-allowed');
      const line = await p.textContent('.auto-allowed');
      check(shown === tools.join(' ') && line.startsWith(text(locale, tools.length ? 'conv.autoAllowed' : 'conv.autoAllowedNone')) && (await this.inWidth()),
        `${locale}: the header shows the kind's tools that run without asking (${shown}) within ${size.width} px`);
      await shot('conversation-modes');
    });
  }

  // --- Title, tokens, costs and models ------------------------------------------

  // The header shows the conversation's title; the foot the last turn's and
  // the whole session's tokens, with no cost until one is known; each turn
  // the model that answered it.
  async usage() {
    console.log('title, tokens and models');
    const p = this.page;
    const turns = this.call('turns_list', { Limit: 500 }, this.helper.actor).Turns ?? [];
    const tokens = (t) => t.Usage?.TotalTokens ?? (t.RequestStats ?? []).reduce((n, r) => n + (r.Usage?.TotalTokens ?? 0), 0);
    const session = turns.reduce((n, t) => n + tokens(t), 0);
    const answered = turns.flatMap((t) => (t.RequestStats ?? []).filter((r) => r.Model).slice(-1));
    const model = answered.length ? `${answered[answered.length - 1].Provider}/${answered[answered.length - 1].Model}` : '';
    await this.inEachLook(async (locale, size, shot) => {
      const title = await p.textContent('.conv-head .conv-title');
      const turn = await p.textContent('.conv-foot .usage');
      const whole = await p.textContent('.conv-foot .usage-session');
      const shown = Number(await p.getAttribute('.conv-foot .usage-session', 'data-tokens'));
      const dash = text(locale, 'conv.costUnknown');
      check(title === 'Road' && turn.endsWith(dash) && whole === text(locale, 'conv.usageSession', { tokens: session, cost: dash }) &&
        shown === session && session > Number(await p.getAttribute('.conv-foot .usage', 'data-tokens')) && !/0\.0000/.test(turn + whole) &&
        (await this.inWidth()), `${locale}: the title, the turn's (${turn}) and the session's tokens (${whole}), cost unknown, at ${size.width} px`);
      const models = await p.$$eval('.answered-by', (es) => es.map((e) => e.getAttribute('data-model')));
      check(model === `${PROVIDER}/${MODEL}` && models.length > 0 && models.every((m) => m === model),
        `${locale}: each turn shows the model that answered it (${models.length} shown, ${model})`);
      await shot('conversation-usage');
    });
  }

  // --- A failed turn ----------------------------------------------------------------

  // A turn the provider refused says why in plain words, where it failed,
  // with a way to send its message again.
  async failures() {
    console.log('failed turns');
    const p = this.page;
    const errorBody = (message, code) => JSON.stringify({ error: { message, type: 'invalid_request_error', code } });
    const failed = (kind) => `.turn-failure [data-error="${kind}"]`;
    const says = async (kind, key, args, what) => {
      await p.waitForSelector(failed(kind), { timeout: 30000 });
      await this.inEachLook(async (locale, size, shot) => {
        await this.notice(failed(kind), text(locale, key, args), size, `${locale}: ${what}`);
        const times = (await p.$$(`.conversation [data-error="${kind}"]`)).length;
        check((await p.textContent('.turn-failure [data-action="retry"]')) === text(locale, 'conv.retry') && times === 1 && (await this.inWidth()),
          `${locale}: once (${times}), with "Retry", at ${size.width} px`);
        await shot(`conversation-${kind}`);
      });
    };
    const retried = async (answer) => {
      this.call('aimanager.provider_reset_health', { ProviderName: PROVIDER });
      await this.fake.script({ chat: { text: answer } });
      // The looks above changed the window's size: the transcript is put
      // back at its end, where it follows the answer.
      await p.evaluate(() => {
        const el = document.querySelector('.transcript');
        el.scrollTop = el.scrollHeight;
      });
      await p.click('.turn-failure [data-action="retry"]');
      await p.waitForSelector(`.md >> text=${answer}`, { timeout: 30000 });
      check((await p.$('.turn-failure')) === null, `"Retry" sends the message again once the provider is back (${answer})`);
    };

    await this.fake.reset();
    await this.fake.script({ status: 401, body: errorBody('Incorrect API key provided', 'invalid_api_key') });
    await this.send('a message whose key is refused');
    await says('keyRefused', 'err.keyRefused', { provider: PROVIDER }, 'a refused key is said in plain words');
    await retried('Answered after the key');

    await this.fake.script({ status: 429, headers: { 'Retry-After': '120' }, body: errorBody('Rate limit reached', 'rate_limit_exceeded') });
    await this.send('a message that is rate limited');
    await says('rateLimited', 'err.rateLimited', { provider: PROVIDER, seconds: 120 }, 'a rate limit is said with its wait');
    await this.send('a message while the provider rests');
    await p.waitForSelector(failed('providerResting'), { timeout: 30000 });
    const unit = (this.call('aimanager.unit_health_list', {}).Items ?? []).find((u) => u.ProviderName === PROVIDER && u.Model === MODEL);
    const time = await p.evaluate((s) => {
      const d = new Date(s * 1000);
      return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
    }, unit?.CooldownUntil ?? 0);
    await says('providerResting', 'err.providerResting', { provider: PROVIDER, time }, 'a resting provider is said with the time it rests until');
    await retried('Answered after the rest');
  }

  // --- The empty conversation and the composer ------------------------------------

  // A new agent's conversation says what it can do and offers three
  // prompts; Enter sends, Shift+Enter makes a new line, Ctrl+Enter sends.
  async composer() {
    console.log('empty conversation and composer');
    const p = this.page;
    const project = (this.call('workspace.list_project', {}).Items ?? []).find((x) => x.Name === 'first');
    const agent = this.call('workspace.create_agent', { ProjectId: project.ActorId, DisplayName: 'Fresh', AgentKind: 'coder' });
    // With a title the provider is asked for none, so each scripted answer
    // goes to the turn.
    this.call('workspace.update_agent', { AgentId: agent.Id, Title: 'Fresh start' });
    await p.click('a[href="/projects"]');
    await p.click('[data-project="first"] [data-agent="Fresh"] a');
    await p.waitForSelector('[data-view="agent"][data-loaded="true"] [data-empty="true"]');
    const examples = ['conv.example.explain', 'conv.example.errors', 'conv.example.test'];
    await this.inEachLook(async (locale, size, shot) => {
      const said = await p.textContent('.conv-empty p');
      const offered = await p.$$eval('.conv-empty [data-example]', (bs) => bs.map((b) => b.textContent));
      check(said === text(locale, 'conv.empty') && JSON.stringify(offered) === JSON.stringify(examples.map((k) => text(locale, k))) &&
        (await this.inWidth()), `${locale}: the empty conversation says what the agent can do and offers three prompts at ${size.width} px`);
      await shot('conversation-empty');
    });
    const box = 'textarea[name="message"]';
    await p.click('.conv-empty [data-example="conv.example.explain"]');
    check((await p.inputValue(box)) === text('zh-CN', 'conv.example.explain'), 'a prompt picked goes into the composer');
    await p.fill(box, '');
    await this.fake.reset();
    await this.fake.script({ chat: { text: 'Two lines read' } });
    await p.type(box, 'line one');
    await p.keyboard.press('Shift+Enter');
    await p.type(box, 'line two');
    check((await p.inputValue(box)) === 'line one\nline two' && (await p.$('.step.user')) === null, 'Shift+Enter makes a new line and sends nothing');
    await p.keyboard.press('Enter');
    await p.waitForSelector('.md >> text=Two lines read');
    const sent = await p.textContent('.step.user .bubble');
    check(sent === 'line one\nline two' && (await p.inputValue(box)) === '', `Enter sends the message with its lines (${JSON.stringify(sent)})`);
    await this.fake.script({ chat: { text: 'Sent with control' } });
    await p.type(box, 'by control');
    await p.keyboard.press('Control+Enter');
    await p.waitForSelector('.md >> text=Sent with control');
    check(true, 'Ctrl+Enter sends too');
    await p.click('a[href="/projects"]');
    await p.click('[data-project="first"] [data-agent="Helper"] a');
    await p.waitForSelector('[data-view="agent"][data-loaded="true"]');
  }

  // --- Fork ------------------------------------------------------------------------

  // A conversation forked at a turn goes on in a new agent whose history
  // ends with that turn.
  async fork() {
    console.log('fork');
    const p = this.page;
    // At the oldest turn shown, so the fork leaves the newer ones out.
    const source = this.call('turns_list', { Limit: 500 }, this.helper.actor).Turns ?? [];
    const buttons = await p.$$('[data-action="fork"]');
    let at = buttons[0];
    let upTo = source.length + 1;
    for (const b of buttons) {
      const id = await b.getAttribute('data-turn');
      const k = source.findIndex((t) => t.Id === id) + 1;
      if (k > 0 && k < upTo) {
        upTo = k;
        at = b;
      }
    }
    const turn = await at.getAttribute('data-turn');
    await at.click();
    await p.waitForFunction(
      (h) => {
        const c = document.querySelector('.conversation');
        return c && c.getAttribute('data-agent-id') !== h && c.getAttribute('data-loaded') === 'true';
      },
      this.helper.actor,
    );
    const actor = await p.getAttribute('.conversation', 'data-agent-id');
    await p.waitForSelector('.transcript');
    const forked = this.call('turns_list', { Limit: 500 }, actor).Turns ?? [];
    const name = await p.textContent('.conv-head h2');
    check(upTo < source.length && forked.length === upTo && forked[forked.length - 1].Id === turn && name === text('zh-CN', 'conv.forkName', { name: 'Helper' }),
      `a fork at a turn is a new agent (${name}) whose history ends with that turn (${forked.length} of ${source.length} turns)`);
    await this.inEachLook(async (locale, size, shot) => {
      const label = await p.textContent('[data-action="fork"]');
      check(label === text(locale, 'conv.fork') && (await this.inWidth()), `${locale}: each answered turn offers "${label}" at ${size.width} px`);
      await shot('conversation-fork');
    });
    // Titled, the fork asks the provider for no title of its own.
    const made = (this.call('workspace.list_agents', {}).Items ?? []).find((x) => x.ActorId === actor);
    this.call('workspace.update_agent', { AgentId: made.Id, Title: 'Forked' });
    await this.fake.reset();
    await this.fake.script({ chat: { text: 'The fork answers' } });
    await this.send('go on in the fork');
    await p.waitForSelector('.md >> text=The fork answers');
    check((this.call('turns_list', { Limit: 500 }, this.helper.actor).Turns ?? []).length === source.length,
      'the fork goes on without changing the conversation it came from');
    await p.click('a[href="/projects"]');
    await p.click('[data-project="first"] [data-agent="Helper"] a');
    await p.waitForSelector('[data-view="agent"][data-loaded="true"]');
  }

  // --- Undo, export and import, the kind's tools ----------------------------------

  // The newest answer is undone from the page and gone from what the
  // program answers, refused in a sentence while a turn runs; a range of
  // turns goes to a file and from it into a new agent, and into an agent
  // with turns only once the user confirms; the kind's auto-allowed tools
  // are changed from the conversation.
  async history() {
    console.log('undo, export, import and the kind\'s tools');
    const p = this.page;
    const turns = (actor) => (this.call('turns_list', { Limit: 500 }, actor).Turns ?? []).map((x) => x.Id);
    await this.fake.reset();
    await this.fake.script({ chat: { text: 'An answer to take back' } });
    await this.send('say something to undo');
    await p.waitForSelector('.md >> text=An answer to take back');
    await p.waitForSelector('.conversation[data-state="completed"], .conversation[data-state="idle"]');
    const before = turns(this.helper.actor);
    await this.inEachLook(async (locale, size, shot) => {
      const label = await p.textContent('[data-action="undo"]');
      check(label === text(locale, 'conv.undo') && (await this.inWidth()), `${locale}: the newest answer offers "${label}" at ${size.width} px`);
      await shot('conversation-history');
    });
    const undone = await p.getAttribute('[data-action="undo"]', 'data-turn');
    await p.click('[data-action="undo"]');
    await p.waitForSelector('.md >> text=An answer to take back', { state: 'detached' });
    const after = turns(this.helper.actor);
    check(before.includes(undone) && !after.includes(undone) && after.length === before.length - 1,
      `an undone answer is gone from the page and from the program's history (${undone}; ${before.length} turns, then ${after.length})`);
    const words = Array.from({ length: 60 }, (_, i) => `busy${i}`).join(' ');
    await this.fake.script({ chat: { text: words }, split: [40], delay_ms: 200 });
    await this.send('answer slowly while I try to undo');
    await p.waitForSelector('.md >> text=busy0');
    for (const locale of ['en', 'zh-CN']) {
      await p.setViewportSize(PHONE);
      await p.selectOption('select[name="locale"]', locale);
      await p.waitForFunction((l) => document.documentElement.lang === l, locale);
      // A running turn cannot be taken back: no undo is offered on it.
      check((await p.$('[data-action="undo"]')) === null && (await this.inWidth()), `${locale}: a running turn offers no undo`);
    }
    await p.click('[data-action="cancel"]');
    await p.waitForFunction(() => !['running', 'waiting'].includes(document.querySelector('.conversation')?.getAttribute('data-state') ?? 'running'));
    await p.setViewportSize(DESKTOP);

    // Export the newest two turns.
    await p.fill('input[name="export-turns"]', '2');
    const [download] = await Promise.all([p.waitForEvent('download'), p.click('[data-action="export"]')]);
    const file = path.join(this.program.folder, 'exported-range.json');
    await download.saveAs(file);
    const exported = JSON.parse(fs.readFileSync(file, 'utf8'));
    const newest = turns(this.helper.actor).slice(-2);
    check(exported.Format === 'quillnest.conversation-range' && exported.Range.Turns.map((x) => x.Id).join() === newest.join(),
      `a range of turns goes to a file (${download.suggestedFilename()}: ${exported.Range.Turns.map((x) => x.Id)})`);

    // Into a new agent, made for it.
    await p.setInputFiles('input[name="import-new"]', file);
    await p.waitForFunction(
      (h) => {
        const c = document.querySelector('.conversation');
        return c && c.getAttribute('data-agent-id') !== h && c.getAttribute('data-loaded') === 'true';
      },
      this.helper.actor,
    );
    const imported = await p.getAttribute('.conversation', 'data-agent-id');
    const name = await p.textContent('.conv-head h2');
    check(turns(imported).join() === newest.join() && name === text('zh-CN', 'conv.importName', { name: 'Helper' }),
      `the file goes into a new agent (${name}) whose history is the range (${turns(imported)})`);

    // Into an agent with turns: only once the user confirms.
    const small = path.join(this.program.folder, 'one-turn.json');
    fs.writeFileSync(small, JSON.stringify({ ...exported, Range: { ...exported.Range, Turns: exported.Range.Turns.slice(-1) } }));
    await this.inEachLook(async (locale, size, shot) => {
      await p.setInputFiles('input[name="import-here"]', small);
      const asked = await p.textContent('.confirm span');
      check(asked === text(locale, 'conv.importReplace', { n: 1, turns: 2 }) && (await this.inWidth()),
        `${locale}: an import over turns asks first, in plain words, at ${size.width} px`);
      await shot('conversation-import-confirm');
      await p.click('[data-confirm="no"]');
    });
    check(turns(imported).join() === newest.join(), 'a replacement the user cancels changes nothing');
    await p.setInputFiles('input[name="import-here"]', small);
    await p.click('[data-confirm="yes"]');
    for (let i = 0; i < 100 && turns(imported).length !== 1; i++) await new Promise((r) => setTimeout(r, 100));
    const replaced = turns(imported);
    check(replaced.join() === newest.slice(-1).join(), `a confirmed import replaces the whole history (${replaced})`);
    const junk = path.join(this.program.folder, 'not-a-range.json');
    fs.writeFileSync(junk, '{"hello":1}');
    await p.setInputFiles('input[name="import-here"]', junk);
    await this.notice('[data-notice="notARange"]', text('zh-CN', 'err.notARange'), DESKTOP, 'a file that is no exported range is said in a sentence');
    check(turns(imported).join() === replaced.join(), 'and changes nothing');

    // The kind's auto-allowed tools, changed from the conversation.
    const kind = this.call('workspace.get_agent_kind_config', { Kind: 'coder' });
    const tools = kind.AutoAllowTools ?? [];
    await p.click('[data-action="edit-auto-allowed"]');
    await p.fill('textarea[name="auto-allowed"]', [...tools, 'project.glob'].join('\n'));
    await p.click('[data-form="auto-allowed"] button[type="submit"]');
    await p.waitForSelector('.auto-allowed [data-tool="project.glob"]');
    const saved = this.call('workspace.get_agent_kind_config', { Kind: 'coder' });
    check(JSON.stringify(saved.AutoAllowTools) === JSON.stringify([...tools, 'project.glob']) && saved.DisplayName === kind.DisplayName,
      `the kind's auto-allowed tools change from the conversation, the rest of the kind kept (${saved.AutoAllowTools})`);
    await p.click('[data-action="edit-auto-allowed"]');
    await p.fill('textarea[name="auto-allowed"]', tools.join('\n'));
    await p.click('[data-form="auto-allowed"] button[type="submit"]');
    await p.waitForSelector('.auto-allowed [data-tool="project.glob"]', { state: 'detached' });
    await p.click('a[href="/projects"]');
    await p.click('[data-project="first"] [data-agent="Helper"] a');
    await p.waitForSelector('[data-view="agent"][data-loaded="true"]');
  }

  // --- Approvals ---------------------------------------------------------------------

  // Whether the page is no wider than the window, for a check that says
  // more than the width.
  async inWidth() {
    return this.page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
  }

  // A write asked for shows its change as a diff and names its tool as the
  // step does; a denial goes back to the model with its reason and shows
  // as denied, never failed; an edit allowed for the project runs unasked
  // the next time.
  async approvals() {
    console.log('approvals');
    const p = this.page;
    const reason = 'write d.txt instead';
    await this.fake.reset();
    await this.fake.script({ chat: { text: 'Writing c.txt', tool_calls: [{ id: 'call_c', name: 'write', arguments: { path: 'c.txt', content: 'sea\n' } }] } });
    await this.fake.script({ chat: { text: 'Understood, not writing it' } });
    await this.send('write sea to c.txt');
    const request = '[data-interaction="permission"][data-resolved="false"]';
    await p.waitForSelector(`${request} [data-proposed="true"][data-file="c.txt"] .cm-mergeView`);
    const named = await p.textContent(`${request} .tool-name`);
    const id = await p.textContent(`${request} .tool-id`);
    const stepName = await p.getAttribute('[data-step-type="tool_call"][data-tool-state="running"]', 'data-tool');
    const lang = await p.evaluate(() => document.documentElement.lang);
    check(named === text(lang, 'call.write') && id === 'write' && stepName === id,
      `the request shows the write as a diff, says what it does and names the tool as its step does (${named}, ${id}, ${stepName})`);
    await this.inEachLook(async (locale, size, shot) => {
      const shown = await p.$$eval(`${request} .decide button`, (bs) => bs.map((b) => b.textContent));
      const want = ['conv.allowOnce', 'conv.allowProject', 'conv.deny'].map((k) => text(locale, k));
      check(JSON.stringify(shown) === JSON.stringify(want) && (await this.inWidth()),
        `${locale}: the request offers ${JSON.stringify(shown)} within ${size.width} px`);
      await shot('conversation-approval');
    });
    await p.fill(`${request} input[name="deny-reason"]`, reason);
    await p.click(`${request} [data-action="deny"]`);
    await p.waitForSelector('.md >> text=Understood, not writing it');
    const sent = (await this.fake.requests()).filter((r) => r.path.endsWith('/chat/completions'));
    check(sent.length === 2 && sent[1].body.includes(`permission denied: ${reason}`), 'the denial reaches the model with its reason');
    check(!fs.existsSync(path.join(this.program.folder, 'first-project', 'c.txt')), 'the denied write did not happen');
    await this.inEachLook(async (locale, size, shot) => {
      const step = '[data-tool="write"][data-tool-state="denied"]';
      const label = await p.textContent(`${step} .tool-state`);
      const said = await p.$$eval('.transcript', (ts, r) => ts.map((x) => x.textContent.split(r).length - 1)[0], reason);
      check(label === text(locale, 'conv.state.denied') && said === 1 && (await p.$$(`${step} .tool-state.error`)).length === 0 &&
        (await this.inWidth()), `${locale}: the write shows as denied (${label}) with its reason once (${said}) at ${size.width} px`);
      await shot('conversation-denied');
    });

    await this.fake.reset();
    const edit = (id, from, to) => ({ chat: { text: `Editing ${from}`, tool_calls: [{ id, name: 'edit', arguments: { path: 'a.txt', old_string: from, new_string: to } }] } });
    await this.fake.script(edit('call_e1', 'hello world', 'hello there'));
    await this.fake.script({ chat: { text: 'First edit made' } });
    await this.send('edit a.txt');
    await p.waitForSelector(`${request} [data-proposed="true"][data-file="a.txt"] .cm-mergeView`);
    await p.click(`${request} [data-action="allow-project"]`);
    await p.waitForSelector('.md >> text=First edit made');
    await this.fake.script(edit('call_e2', 'hello there', 'hello again'));
    await this.fake.script({ chat: { text: 'Second edit made' } });
    await this.send('edit a.txt again');
    await p.waitForSelector('.md >> text=Second edit made');
    const last = this.call('turns_list', { Limit: 1 }, this.helper.actor);
    const asked = (last.Steps ?? []).filter((x) => x.RequestId).length;
    const now = fs.readFileSync(path.join(this.program.folder, 'first-project', 'a.txt'), 'utf8');
    check(asked === 0 && now === 'hello again\n', `an edit always allowed in the project runs unasked the next time (${asked} requests, ${JSON.stringify(now)})`);
  }

  // A question from the model answered inline, then a slow answer
  // cancelled from the page.
  async askAndCancel() {
    console.log('question and cancel');
    const p = this.page;
    await this.fake.reset();
    const question = { question: 'Which file should I write next?', header: 'Next file', options: [{ label: 'c.txt' }, { label: 'd.txt' }] };
    await this.fake.script({ chat: { text: 'One question', tool_calls: [{ id: 'call_q', name: 'ask_user', arguments: { questions: [question] } }] } });
    await this.fake.script({ chat: { text: 'You chose well' } });
    await this.send('ask me something');
    await p.waitForSelector('[data-interaction="ask_user"][data-resolved="false"] >> text=Which file should I write next?');
    await p.click('[data-interaction="ask_user"] button >> text=d.txt');
    await p.click('[data-interaction="ask_user"] [data-action="answer"]');
    await p.waitForSelector('.md >> text=You chose well');
    const sent = (await this.fake.requests()).filter((r) => r.path.endsWith('/chat/completions'));
    check(sent.length === 2 && sent[1].body.includes('d.txt'), 'a question is answered inline and the model gets the answer');
    await this.shot('conversation-question');

    const words = Array.from({ length: 80 }, (_, i) => `slow${i}`).join(' ');
    await this.fake.script({ chat: { text: words }, split: [40], delay_ms: 200 });
    await this.send('answer slowly, to be cancelled');
    await p.waitForSelector('.md >> text=slow0');
    await p.waitForSelector('.conversation[data-state="running"] [data-action="cancel"]:not([disabled])');
    await p.click('[data-action="cancel"]');
    await p.waitForFunction(() => !['running', 'waiting'].includes(document.querySelector('.conversation')?.getAttribute('data-state') ?? 'running'));
    const state = await p.getAttribute('.conversation', 'data-state');
    const program = this.call('agent_status', {}, this.helper.actor).State;
    check(state === program && state !== 'running', `a turn is cancelled from the page (${state}, the program says ${program})`);
  }

  // A model answer with raw HTML and a script link is shown harmlessly.
  async harmless() {
    const found = await this.page.evaluate(() => {
      const md = [...document.querySelectorAll('.md')];
      return {
        handlers: md.flatMap((m) => [...m.querySelectorAll('*')]).filter((e) => [...e.attributes].some((a) => a.name.startsWith('on'))).length,
        scriptLinks: md.flatMap((m) => [...m.querySelectorAll('a')]).filter((a) => /^\s*javascript:/i.test(a.getAttribute('href') ?? '')).length,
        text: md.map((m) => m.textContent).join(' '),
      };
    });
    check(found.handlers === 0 && found.scriptLinks === 0 && found.text.includes('a link'),
      `a model's raw HTML and script link are shown harmlessly (${JSON.stringify(found)})`);
  }

  // --- A long transcript, measured ---------------------------------------------------

  async longTranscript() {
    console.log('long transcript');
    const p = this.page;
    // A conversation of `n` steps (a user message and nine answers a turn)
    // in a new agent called `name`; the milliseconds from the click on it to
    // its last step shown.
    const openConversation = async (name, n) => {
      const project = (this.call('workspace.list_project', {}).Items ?? []).find((x) => x.Name === 'first');
      const agent = this.call('workspace.create_agent', { ProjectId: project.ActorId, DisplayName: name, AgentKind: 'coder' });
      const turns = Array.from({ length: n / 10 }, (_, t) => ({ Id: `turn-${t}`, Role: 'assistant', State: 'completed', TurnOrder: t + 1, Seq: t * 10 }));
      const steps = Array.from({ length: n }, (_, i) => ({
        Id: `s-${i}`,
        TurnId: `turn-${Math.floor(i / 10)}`,
        Role: i % 10 === 0 ? 'user' : 'assistant',
        Type: 'text',
        Closed: true,
        Seq: i + 1,
        Content: [{ Type: 'text', Text: `step ${i}: some **text** of a long conversation` }],
      }));
      this.call(
        'session_import_turns',
        { Turns: turns, Steps: steps, IsFinal: true, NextSeq: n + 1, NextTurnOrder: n / 10 + 1, NextIdx: n },
        agent.ActorId,
      );
      await p.click('a[href="/projects"]');
      await p.waitForSelector(`[data-project="first"] [data-agent="${name}"] a`);
      await p.evaluate(() => (window.__longTasks.length = 0));
      const started = Date.now();
      await p.click(`[data-project="first"] [data-agent="${name}"] a`);
      await p.waitForSelector(`.transcript[data-steps="${n}"] .md >> text=step ${n - 1}:`, { timeout: 30000 });
      return Date.now() - started;
    };
    const short = 200;
    console.log(`  measure: a conversation of ${short} messages opens in ${await openConversation('Short', short)} ms`);
    const n = 5000;
    const opened = await openConversation('Long', n);
    const openTasks = await p.evaluate(() => window.__longTasks.slice());
    await p.evaluate(() => (window.__longTasks.length = 0));
    await p.evaluate(async () => {
      const el = document.querySelector('.transcript');
      for (let i = 0; i <= 60; i++) {
        el.scrollTop = el.scrollHeight * (1 - i / 60);
        await new Promise((r) => requestAnimationFrame(r));
      }
    });
    const scrollTasks = await p.evaluate(() => window.__longTasks.slice());
    await p.waitForSelector('.transcript >> text=step 0:');
    console.log(`  measure: ${n} steps open in ${opened} ms (long tasks ${openTasks.map((x) => x.toFixed(0))}); ` +
      `scrolled end to start in 60 frames with ${scrollTasks.length} long tasks (longest ${Math.max(0, ...scrollTasks).toFixed(0)} ms)`);
    check(true, `a transcript of ${n} steps opens and scrolls end to end`);
    await this.shot('conversation-long');
  }

  // --- A restart in the middle of a streamed answer --------------------------------

  async restart() {
    console.log('restart');
    const p = this.page;
    await p.click('a[href="/projects"]');
    await p.click('[data-project="first"] [data-agent="Helper"] a');
    await p.waitForSelector('.conversation[data-loaded="true"]');
    const words = Array.from({ length: 80 }, (_, i) => `word${i}`).join(' ');
    await this.fake.script({ chat: { text: words }, split: [60], delay_ms: 150 });
    await this.send('answer slowly');
    await p.waitForSelector('.md >> text=word0');
    // The workspace is open while the program goes: what it shows of the
    // agent must come from the restarted program, not from before.
    await p.click('a[href="/projects"]');
    const helperStatus = '[data-project="first"] [data-agent="Helper"] .status';
    await p.waitForSelector(`${helperStatus}[data-status="running"]`, { timeout: 30000 });
    this.outage = true;
    const code = await this.program.stop();
    check(code === 0, `the program stopped cleanly in the middle of an answer (${code})`);
    await p.waitForSelector('main[data-conn="reconnecting"]');
    check(true, 'the page shows that it lost the connection');
    await this.program.start();
    await p.waitForSelector('main[data-conn="open"]', { timeout: 30000 });
    this.outage = false;
    check(true, 'the page reconnects without a reload');
    await p.waitForSelector(`${helperStatus}:not([data-status="running"]):not([data-status=""])`, { timeout: 30000 });
    const after = await p.getAttribute(helperStatus, 'data-status');
    check(true, `the workspace reads the agent's status again after the reconnect (${after})`);
    await p.click('[data-project="first"] [data-agent="Helper"] a');
    await p.waitForSelector('.conversation[data-loaded="true"]:not([data-state=""])', { timeout: 30000 });
    await p.waitForSelector('.step.user >> text=answer slowly');
    await p.waitForSelector('.md >> text=word0');
    const state = await p.getAttribute('.conversation', 'data-state');
    check(true, `the page shows the interrupted turn with what it had streamed (state ${state})`);
    await this.shot('conversation-recovered');
    // The agent goes on answering after the restart.
    await this.fake.script({ chat: { text: 'back after the restart' } });
    await this.send('are you still there');
    await p.waitForSelector('.md >> text=back after the restart', { timeout: 30000 });
    check(true, 'a message after the restart is answered');
  }

  // --- Faults said where they happen ------------------------------------------------

  // Runs `check` once per language and width, the page set to each first;
  // `shot(view)` keeps a screenshot named by the view, language and width.
  async inEachLook(check) {
    const p = this.page;
    for (const [locale, size] of LOOKS) {
      await p.setViewportSize(size);
      await p.selectOption('select[name="locale"]', locale);
      await p.waitForFunction((l) => document.documentElement.lang === l, locale);
      const tag = `${locale}-${size === PHONE ? 'phone' : 'desktop'}`;
      await check(locale, size, (view) => this.shot(`${view}-${tag}`));
    }
  }

  // A notice's sentence is the catalogue's, whole and inside the width.
  async notice(selector, expected, size, what) {
    const el = await this.page.waitForSelector(selector);
    const shown = (await el.$eval('.notice-text', (n) => n.textContent)) ?? '';
    const box = await el.boundingBox();
    // What reaches past the page's right edge, if anything.
    const past = await this.page.evaluate(() => {
      const edge = document.documentElement.clientWidth;
      const out = [...document.body.querySelectorAll('*')].filter((e) => e.getBoundingClientRect().right > edge + 0.5);
      return out.slice(-3).map((e) => `${e.tagName.toLowerCase()}.${e.className}`);
    });
    check(
      shown === expected && box !== null && box.x >= 0 && box.x + box.width <= size.width && past.length === 0,
      `${what} (${JSON.stringify(shown)}, ${size.width} px wide${past.length ? `; past the edge: ${past}` : ''})`,
    );
  }

  // A mounted folder removed: its card and its git view say so, and the
  // git view of a project that is there shows its branch.
  async goneRoot() {
    console.log('a project whose folder is gone');
    const p = this.page;
    const dir = path.join(this.program.folder, 'gone-project');
    gitFolder(dir, { 'g.txt': 'g\n' });
    await p.click('a[href="/projects"]');
    await p.fill('[data-form="mount"] input[name="path"]', dir);
    await p.fill('[data-form="mount"] input[name="name"]', 'gone');
    await p.click('[data-form="mount"] button[type="submit"]');
    await p.waitForSelector('[data-project="gone"][data-root="present"]');
    fs.rmSync(dir, { recursive: true, force: true });
    await p.reload();
    const card = '[data-project="gone"][data-root="gone"] [data-error="rootGone"]';
    await p.waitForSelector(card);
    await this.inEachLook(async (locale, size, shot) => {
      await p.click('a[href="/projects"]');
      await this.notice(card, text(locale, 'err.rootGone', { name: 'gone', path: dir }), size,
        `${locale}: the card of a project whose folder is gone says so`);
      await shot('workspace-root-gone');
      await p.click('[data-project="gone"] [data-pane-link="git"]');
      await p.waitForSelector('[data-view="git"][data-loaded="true"]');
      await this.notice('[data-view="git"] [data-error="rootGone"]', text(locale, 'err.rootGone', { name: 'gone', path: dir }), size,
        `${locale}: its git view says so`);
      await shot('git-root-gone');
      await p.click('a[href="/projects"]');
      await p.click('[data-project="first"] [data-pane-link="git"]');
      await p.waitForSelector('[data-view="git"][data-loaded="true"]');
      const branch = await p.waitForSelector('[data-view="git"] .branch');
      const shown = await branch.textContent();
      const name = await branch.getAttribute('data-branch');
      check(!!name && shown === text(locale, 'git.branch', { branch: name }) && (await p.$('[data-view="git"] .notice')) === null,
        `${locale}: the git view of a project that is there shows its branch (${shown})`);
      await shot('git');
    });
    await p.click('a[href="/projects"]');
    await p.click('[data-project="gone"] [data-action="unmount"]');
    await p.click('[role="alertdialog"] [data-confirm="yes"]');
    await p.waitForSelector('[data-project="gone"]', { state: 'detached' });
  }

  // An agent whose stored turns cannot be read refuses to start: its
  // conversation names the file in place of the conversation, the file is
  // left as it was, and the conversation opens once the file is whole.
  async unreadable() {
    console.log('a conversation whose stored file cannot be read');
    const p = this.page;
    const kept = 'kept through the repair';
    const project = (this.call('workspace.list_project', {}).Items ?? []).find((x) => x.Name === 'first');
    const agent = this.call('workspace.create_agent', { ProjectId: project.ActorId, DisplayName: 'Frayed', AgentKind: 'coder' });
    this.call(
      'session_import_turns',
      {
        Turns: [{ Id: 'turn-0', Role: 'assistant', State: 'completed', TurnOrder: 1, Seq: 0 }],
        Steps: [{ Id: 's-0', TurnId: 'turn-0', Role: 'user', Type: 'text', Closed: true, Seq: 1, Content: [{ Type: 'text', Text: kept }] }],
        IsFinal: true,
        NextSeq: 2,
        NextTurnOrder: 2,
        NextIdx: 1,
      },
      agent.ActorId,
    );
    this.outage = true;
    await this.program.stop();
    await p.waitForSelector('main[data-conn="reconnecting"]');
    const index = path.join(this.program.folder, '.quillnest', '.actors', 'agent', agent.ActorId, 'turns', 'index.json');
    check(fs.existsSync(index), `the agent's turn index is on disk (${index})`);
    const whole = fs.readFileSync(index, 'utf8');
    const torn = whole.slice(0, Math.max(1, Math.floor(whole.length / 2)));
    fs.writeFileSync(index, torn);
    await this.program.start();
    await p.waitForSelector('main[data-conn="open"]', { timeout: 30000 });
    this.outage = false;
    const notice = '.conversation [data-error="unreadable"]';
    await this.inEachLook(async (locale, size, shot) => {
      await p.click('a[href="/projects"]');
      await p.click('[data-project="first"] [data-agent="Frayed"] a');
      await p.waitForSelector('.conversation[data-loaded="true"]');
      await this.notice(notice, text(locale, 'err.unreadable', { path: index }), size,
        `${locale}: a conversation whose stored file cannot be read names the file`);
      await shot('conversation-unreadable');
    });
    check(fs.readFileSync(index, 'utf8') === torn, 'the file that cannot be read is left as it was');
    fs.writeFileSync(index, whole);
    await p.click('a[href="/projects"]');
    await p.click('[data-project="first"] [data-agent="Frayed"] a');
    await p.waitForSelector(`.step.user >> text=${kept}`, { timeout: 30000 });
    check((await p.$(notice)) === null, 'once the file is whole again the conversation opens with its turns');
  }

  // The program started where no git can be found: the git view says so,
  // once.
  async noGit() {
    console.log('no git');
    const p = this.page;
    this.outage = true;
    await this.program.stop();
    await p.waitForSelector('main[data-conn="reconnecting"]');
    const path0 = this.program.env.PATH;
    this.program.env.PATH = path.join(this.program.folder, 'no-such-bin');
    try {
      await this.program.start();
    } finally {
      this.program.env.PATH = path0;
    }
    await p.waitForSelector('main[data-conn="open"]', { timeout: 30000 });
    this.outage = false;
    await this.inEachLook(async (locale, size, shot) => {
      await p.click('a[href="/projects"]');
      await p.click('[data-project="first"] [data-pane-link="git"]');
      await p.waitForSelector('[data-view="git"][data-loaded="true"]');
      await this.notice('[data-view="git"] [data-error="gitMissing"]', text(locale, 'err.gitMissing'), size,
        `${locale}: the git view says that git is not installed`);
      check((await p.$$('[data-view="git"] .notice')).length === 1, `${locale}: it says so once`);
      await shot('git-missing');
    });
    // A call the stop cut off may have left an error toast: the road goes
    // on once it has gone.
    await p.waitForFunction(() => !document.querySelector('.toast-error'), null, { timeout: 15000 });
  }

  // The program's data folder made read-only under it: while it refuses
  // writes every view says so, and the notice goes once a save goes
  // through again.
  async dataFolder() {
    console.log('a data folder that refuses writes');
    // Only root may mount the folder read-only under the program.
    if (process.getuid?.() !== 0) {
      console.log('  skip: not run as root, so the data folder cannot be mounted read-only');
      return;
    }
    const p = this.page;
    const data = path.join(this.program.folder, '.quillnest');
    await this.fake.reset();
    await this.fake.script({ chat: { text: 'this answer is not kept' } });
    execFileSync('mount', ['--bind', data, data]);
    this.readOnly = data;
    execFileSync('mount', ['-o', 'remount,bind,ro', data, data]);
    const notice = 'main > .data-folder [data-error="dataFolder"]';
    await this.send('an answer that cannot be saved');
    await p.waitForSelector(notice, { timeout: 30000 });
    await this.inEachLook(async (locale, size, shot) => {
      await this.notice(notice, text(locale, 'err.dataFolder'), size, `${locale}: the conversation says that the data folder refuses writes`);
      await shot('conversation-data-folder');
      await p.click('a[href="/projects"]');
      await this.notice(notice, text(locale, 'err.dataFolder'), size, `${locale}: so does the workspace`);
      await shot('workspace-data-folder');
      await p.click('[data-project="first"] [data-agent="Helper"] a');
      await p.waitForSelector('[data-view="agent"][data-loaded="true"]');
    });
    this.unmountData();
    await this.fake.script({ chat: { text: 'this answer is kept' } });
    await this.send('an answer that is saved');
    await p.waitForSelector('.md >> text=this answer is kept', { timeout: 30000 });
    await p.waitForSelector(notice, { state: 'detached', timeout: 30000 });
    check(true, 'once a save goes through the notice goes');
  }

  // Lifts the read-only mount of the data folder, if one is there.
  unmountData() {
    if (!this.readOnly) return;
    // Lazily: a file the program opened through the mount must not keep it.
    execFileSync('umount', ['-l', this.readOnly]);
    this.readOnly = null;
  }

  // --- A long streamed answer, measured ---------------------------------------------

  async stream() {
    console.log('stream');
    const p = this.page;
    const n = 2000;
    const text = Array.from({ length: n }, (_, i) => `w${i}`).join(' ');
    await this.fake.script({ chat: { text, deltas: n } });
    const cdp = await this.context.newCDPSession(p);
    await cdp.send('Performance.enable');
    const layouts = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'LayoutCount').value;
    await p.evaluate(() => {
      window.__frames = 0;
      window.__counting = true;
      const tick = () => {
        if (!window.__counting) return;
        window.__frames++;
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
      window.__longTasks.length = 0;
    });
    // When the answer's first word is shown, on the wall clock the fake
    // provider's record also uses.
    await p.evaluate(() => {
      window.__firstShown = null;
      const seen = () => [...document.querySelectorAll('.md')].some((e) => /(^|\s)w0(\s|$)/.test(e.textContent));
      const watch = new MutationObserver(() => {
        if (window.__firstShown === null && seen()) {
          window.__firstShown = performance.timeOrigin + performance.now();
          watch.disconnect();
        }
      });
      watch.observe(document.body, { childList: true, subtree: true, characterData: true });
    });
    const before = await layouts();
    await this.send('stream a long answer');
    await p.waitForSelector(`.md >> text=w${n - 1}`, { timeout: 60000 });
    const shown = await p.evaluate(() => window.__firstShown);
    const answered = (await this.fake.requests()).filter((r) => r.body.includes('stream a long answer') && r.first_body_wall);
    if (shown && answered.length > 0) {
      const firstByte = answered[answered.length - 1].first_body_wall * 1000;
      console.log(`  measure: send to first streamed text ${(shown - firstByte).toFixed(0)} ms after the provider's first byte`);
    }
    const after = await layouts();
    const r = await p.evaluate(() => {
      window.__counting = false;
      return { frames: window.__frames, longest: Math.max(0, ...window.__longTasks), longTasks: window.__longTasks.length };
    });
    console.log(`  measure: ${n} deltas: ${after - before} layouts over ${r.frames} frames; ${r.longTasks} long tasks, longest ${r.longest.toFixed(0)} ms`);
    check(true, `a ${n}-delta answer is shown whole`);
    await this.shot('conversation-stream');
  }

  // --- The program's language -----------------------------------------------------

  // A page whose user chose no language starts in the program's `locale`
  // setting, the sign-in form too; a language the user chooses wins over it.
  async programLocale() {
    console.log("the program's locale");
    const settings = path.join(this.program.folder, 'quillnest.yaml');
    const kept = fs.readFileSync(settings, 'utf8').split('\n').filter((l) => !/^locale:/.test(l));
    fs.writeFileSync(settings, [...kept.filter((l) => l !== ''), 'locale: "en"', ''].join('\n'));
    this.outage = true;
    await this.program.stop();
    await this.program.start();
    this.outage = false;
    const context = await this.browser.newContext({ viewport: PHONE });
    try {
      const p = await context.newPage();
      p.on('console', (m) => {
        if (m.type() === 'error') this.problems.push(`console error: ${m.text()}`);
      });
      p.on('pageerror', (e) => this.problems.push(`page error: ${e.message}`));
      await p.goto(this.program.base + '/');
      await p.waitForFunction(() => document.documentElement.lang === 'en');
      const title = await p.textContent('[data-view="signin"] h1');
      check(title === text('en', 'signin.title'), `with no language chosen, the sign-in form follows the program's locale "en" (${title})`);
      await p.selectOption('select[name="locale"]', 'zh-CN');
      await p.reload();
      await p.waitForSelector('[data-view="signin"] h1');
      const lang = await p.evaluate(() => document.documentElement.lang);
      const chosen = await p.textContent('[data-view="signin"] h1');
      check(lang === 'zh-CN' && chosen === text('zh-CN', 'signin.title'), `the language the user chose wins over the program's (${chosen})`);
    } finally {
      await context.close();
    }
  }
}

async function main() {
  const binary = process.argv[2];
  if (!binary) {
    console.error('usage: road.mjs PROGRAM');
    return 2;
  }
  const chromiumPath = process.env.QN_CHROMIUM || '/usr/bin/chromium';
  // The system's interpreter carries Debian's websockets for the manifest.
  const python = process.env.QN_PYTHON3 || (fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3');
  const artifacts = process.env.QN_WEB_ARTIFACTS || os.tmpdir();
  fs.mkdirSync(artifacts, { recursive: true });
  const shots = path.join(artifacts, 'screenshots');
  fs.mkdirSync(shots, { recursive: true });
  const folder = fs.mkdtempSync(path.join(artifacts, 'run-'));
  const fake = await FakeProvider.start(python, FAKE_PROVIDER);
  const program = new Program(path.resolve(binary), folder, ADMIN_PASSWORD, await freePort());
  let browser = null;
  let road = null;
  try {
    await program.start();
    browser = await launchBrowser(chromiumPath);
    road = new Road(program, fake, browser, shots, python);
    await road.open();
    await road.staticFiles();
    await road.signInLanguages();
    await road.signInRefused();
    await road.signIn();
    await road.provider();
    await road.workspace();
    await road.createAgentChoices();
    await road.goneRoot();
    await road.manifest();
    await road.conversation();
    await road.approvals();
    await road.modes();
    await road.usage();
    await road.failures();
    await road.composer();
    await road.fork();
    await road.history();
    await road.askAndCancel();
    await road.dataFolder();
    await road.stream();
    await road.longTranscript();
    await road.restart();
    await road.unreadable();
    await road.modelsHealth();
    await road.phoneViews();
    await road.noGit();
    await road.wrongPassword();
    await road.programLocale();
  } catch (e) {
    failures.push(`${e.name}: ${e.message}`);
    console.log(e.stack);
    if (road?.page) {
      await road.shot('failure').catch(() => undefined);
      console.log('toasts shown:', JSON.stringify(await road.page.evaluate(() => window.__toasts).catch(() => [])));
      const view = await road.page.evaluate(() => {
        const c = document.querySelector('.conversation');
        return c && { state: c.getAttribute('data-state'), loaded: c.getAttribute('data-loaded'), steps: document.querySelector('.transcript')?.getAttribute('data-steps') };
      }).catch(() => null);
      console.log('conversation view:', JSON.stringify(view));
      if (road.helper) {
        try {
          console.log('program:', JSON.stringify(road.call('agent_status', {}, road.helper.actor).State), JSON.stringify(road.call('turns_list', { Limit: 3 }, road.helper.actor).Turns.map((t) => [t.Id, t.State])));
        } catch (e) {
          console.log('program:', e.message);
        }
      }
    }
  } finally {
    try {
      road?.unmountData();
    } catch (e) {
      failures.push(`the data folder's read-only mount stays: ${e.message}`);
    }
    failures.push(...(road?.problems ?? []));
    await browser?.close().catch(() => undefined);
    await program.stop();
    fake.stop();
  }
  console.log(`screenshots in ${shots}`);
  if (failures.length) {
    console.log('FAILED:\n  ' + failures.join('\n  '));
    if (program.starts) console.log('--- program log (last lines) ---\n' + program.tail());
    return 1;
  }
  fs.rmSync(folder, { recursive: true, force: true });
  return 0;
}

process.exitCode = await main();
