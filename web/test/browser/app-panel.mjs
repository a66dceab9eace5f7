#!/usr/bin/env node
// The app panel in a real browser against the real program.
//
// Usage: app-panel.mjs PROGRAM
//
// Two script apps are registered from outside. Opening the first app's
// tile and its panel mounts it in the right panel behind a view session:
// a callable is called once and as a stream, one whose request schema the
// app describes shows a field per schema field and its reply in the binary
// format reads as JSON, an event is cast and arrives in the panel's event
// list. A call from outside that carries the other
// app's session is refused. The Audit tab, queried by app, lists the
// allowed calls and the refusal with its reason. In both languages and at a
// phone's width; any console error, page error or dialog fails the run.
// Screenshots go to QN_WEB_ARTIFACTS (or the temporary folder).
import crypto from 'node:crypto';
import { check, PageRun, text, walkThePage } from './harness.mjs';

const ADMIN_PASSWORD = 'web-app-panel-admin-pw';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
const MAIN = `export fun ping(): string { return "pong" }
export fun echo(x: string): string { return x }
export fun add(n: any): any { return n }
`;

// The record "add" takes and answers: the descriptor the registry reads,
// and the hash of its canonical form that the manifest's reference holds.
const NOTE_FIELDS = [
  ['title', 'string'],
  ['count', 'long'],
  ['done', 'bool'],
];
const NOTE = {
  Kind: 'struct',
  Name: 'Note',
  SchemaId: 1048583,
  Fields: NOTE_FIELDS.map(([Name, type]) => ({ Name, Type: { Kind: 'scalar', Name: type } })),
};
const NOTE_HASH = crypto
  .createHash('sha256')
  .update(
    JSON.stringify({
      kind: 'struct',
      name: 'Note',
      fields: NOTE_FIELDS.map(([name, type]) => ({ name, type: { kind: 'scalar', name: type } })),
      schemaId: 1048583,
    }),
  )
  .digest('hex');

function app(id, name) {
  return {
    Manifest: {
      Id: id,
      Name: name,
      Version: '1.0.0',
      Runtime: 'zarvo',
      ProtocolVersion: 1,
      Namespace: id.replace(/[^a-z0-9]/g, ''),
      Permissions: [],
      Schemas: [{ Name: 'Note', Hash: NOTE_HASH, SchemaId: 1048583 }],
      Callables: [{ Id: 'ping' }, { Id: 'echo' }, { Id: 'add', RequestSchema: 'Note', ResponseSchema: 'Note' }],
      Events: [{ Id: 'tick' }],
      Projections: [],
      Entrypoints: [{ Kind: 'view', Id: 'main', Title: 'Main' }],
      Dependencies: [],
    },
    EntryModule: 'main',
    Modules: { main: MAIN },
    SchemaDescriptors: { Note: NOTE },
  };
}

class AppPanelRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'app-panel');
  }

  async signIn() {
    console.log('sign-in and two registered apps');
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.waitForSelector('[data-view="board"]');
    const close = await p.$('.guide [data-action="guide-close"]');
    if (close) await close.click();
    await this.locale('en');
    this.call('appmanager.register', app('web.demo', 'Demo'));
    this.call('appmanager.register', app('web.other', 'Other'));
    await p.goto(`${this.program.base}/apps`);
    await p.waitForSelector('.launcher[data-loaded="true"] .app-tile[data-app="web.demo"]');
    check(true, 'both apps have tiles');
  }

  async panel() {
    console.log("the app's panel: a call, a stream and an event");
    const p = this.page;
    await p.click('.app-tile[data-app="web.demo"]');
    await p.click('.app-drawer [data-action="open-app-panel"]');
    await p.waitForSelector('.right-panel[data-right-panel="app"] .app-panel[data-app="web.demo"][data-ready="true"]');
    check(true, 'the tile opens the app in the right panel behind a session');

    const ping = '.app-panel [data-callable="ping"]';
    await p.click(`${ping} [data-action="call"]`);
    await p.waitForSelector(`${ping} [data-result="ping"] pre`);
    const once = await p.textContent(`${ping} [data-result="ping"] pre`);
    check(once.includes('pong'), `a call answers (${once})`);

    await p.click(`${ping} [data-action="stream"]`);
    await p.waitForFunction(
      (sel) => {
        const items = document.querySelectorAll(`${sel} [data-result="ping"] li`);
        return items.length === 1 && items[0].textContent.includes('pong');
      },
      ping,
    );
    check(true, 'a stream brings its one chunk');

    const add = '.app-panel [data-callable="add"]';
    const fields = await p.$$eval(`${add} [data-form-field]`, (els) =>
      els.map((e) => `${e.getAttribute('data-form-field')}:${e.getAttribute('data-kind')}`),
    );
    check(fields.join(',') === 'title:text,count:integer,done:bool', `the request schema gives the form (${fields})`);
    check((await p.$(`${add} [data-field="payload"]`)) === null, 'a callable with a form has no JSON text');
    await p.fill(`${add} [data-form-field="count"] input`, 'three');
    check(await p.isDisabled(`${add} [data-action="call"]`), 'a count that is no number is not sent');
    await p.waitForSelector(`${add} [data-error="payload"]`);
    await p.fill(`${add} [data-form-field="title"] input`, 'Milk');
    await p.fill(`${add} [data-form-field="count"] input`, '3');
    await p.check(`${add} [data-form-field="done"] input`);
    await p.click(`${add} [data-action="call"]`);
    await p.waitForSelector(`${add} [data-result="add"] pre`);
    const added = JSON.parse(await p.textContent(`${add} [data-result="add"] pre`));
    check(
      added.title === 'Milk' && added.count === 3 && added.done === true,
      `the form's record reaches the script, and its reply reads as JSON (${JSON.stringify(added)})`,
    );

    await p.fill('.app-panel [data-field="event-payload"]', '{"n":1}');
    await p.click('.app-panel [data-action="cast"]');
    await p.waitForSelector('.app-panel-event-list [data-event="tick"]');
    const ev = await p.textContent('.app-panel-event-list [data-event="tick"]');
    check(ev.includes('{"n":1}'), `the cast event arrives in the panel (${ev})`);
    await this.shot('panel-en');

    await p.fill(`${ping} [data-field="payload"]`, '{not json');
    check(await p.isDisabled(`${ping} [data-action="call"]`), 'a payload that is not JSON is not sent');
    await p.fill(`${ping} [data-field="payload"]`, '{}');
  }

  refusal() {
    console.log("a call carrying another app's session is refused");
    const other = this.call('appmanager.session_create', { AppId: 'web.other', ViewId: 'main' });
    let refused = '';
    try {
      this.call('appmanager.invoke', { Id: 'web.demo', Callable: 'ping', SessionToken: other.Token });
    } catch (e) {
      refused = String(e.message);
    }
    check(refused.includes('appbinding.denied.session_scope'), 'the call is refused for the session of another app');
  }

  async audit() {
    console.log('the audit tab lists allowed and refused calls');
    const p = this.page;
    await p.click('.apps-tabs [data-tab="audit"]');
    await p.waitForSelector('.apps-audit[data-loaded="true"]');
    await p.fill('input[name="audit-app"]', 'web.demo');
    await p.press('input[name="audit-app"]', 'Enter');
    await p.waitForSelector('.apps-audit-table tr[data-audit-app="web.demo"][data-audit-action="ping"][data-allowed="false"]');
    // The rows of the unfiltered listing go once the filtered answer lands.
    await p
      .waitForFunction(() => [...document.querySelectorAll('.apps-audit-table tbody tr')].every((r) => r.getAttribute('data-audit-app') === 'web.demo'), null, { timeout: 10000 })
      .catch(() => undefined);
    const reason = await p.textContent('tr[data-audit-action="ping"][data-allowed="false"] .apps-audit-reason');
    check(reason.includes('session_scope'), `the refusal shows its reason (${reason})`);
    check(
      (await p.$$('.apps-audit-table tr[data-audit-action="ping"][data-allowed="true"]')).length >= 2,
      'the call and the stream are listed as allowed',
    );
    check(
      (await p.$$('.apps-audit-table tbody tr')).length ===
        (await p.$$('.apps-audit-table tbody tr[data-audit-app="web.demo"]')).length,
      'the query keeps to the app asked for',
    );
    await this.shot('audit-en');
  }

  async languagesAndWidths() {
    console.log('both languages, desktop and phone');
    const p = this.page;
    for (const l of ['zh-CN', 'en']) {
      await this.locale(l);
      for (const size of [DESKTOP, PHONE]) {
        await p.setViewportSize(size);
        await p.click('.apps-tabs [data-tab="apps"]');
        await p.click('.app-tile[data-app="web.demo"]');
        await p.click('.app-drawer [data-action="open-app-panel"]');
        await p.waitForSelector('.app-panel[data-ready="true"]');
        const tab = await p.textContent('.right-panel-tabs [data-tab="app"]');
        check(tab === text(l, 'rightPanel.tab.app'), `${l}: the tab is named in the language (${tab})`);
        const call = await p.textContent('.app-panel [data-callable="ping"] [data-action="call"]');
        check(call === text(l, 'apps.panelCall'), `${l}: the call button is in the language (${call})`);
        await this.fits(`${l}: the panel fits ${size.width} px`);
        await this.shot(`panel-${l}-${size.width}`);
        // At a phone's width the panel covers the view: closed to reach it.
        await p.click('[data-action="right-panel-close"]');
        await p.click('.apps-tabs [data-tab="audit"]');
        await p.waitForSelector('.apps-audit[data-loaded="true"]');
        await this.shot(`audit-${l}-${size.width}`);
      }
    }
    await p.setViewportSize(DESKTOP);
  }
}

process.exitCode = await walkThePage({
  name: 'app-panel',
  adminPassword: ADMIN_PASSWORD,
  makeRun: (program, fake, browser, shots, python) => new AppPanelRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.signIn();
    await run.panel();
    run.refusal();
    await run.audit();
    await run.languagesAndWidths();
  },
});
