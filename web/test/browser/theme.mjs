#!/usr/bin/env node
// The page's theme in a real browser against the real program.
//
// Usage: theme.mjs PROGRAM
//
// Starts PROGRAM on a free loopback port. The JavaScript fetched before the
// sign-in form and up to the board is weighed (gzip) against its budget.
// Signed in, the page is light; data-theme="dark" on the document turns its
// colours dark. In the settings the theme control saves dark with an accent
// and a text size: the page shows it at once, the account's other
// preferences are kept, and it survives a reload with nothing cached in
// the browser. A plug-in's panel gets the saved theme at its bootstrap and
// the next theme when it changes (chosen in another tab). In both languages,
// light and dark, and at a phone's width; any console error, page error or
// dialog fails the run. Screenshots go to QN_WEB_ARTIFACTS (or the
// temporary folder).
import { gzipSync } from 'node:zlib';
import { check, PageRun, walkThePage } from './harness.mjs';

const ADMIN_PASSWORD = 'web-theme-admin-pw';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
const THEME_KEY = 'theme.ai-shell.v1';
const FIRST_LOAD_BUDGET = 150_000;
const BOARD_BUDGET = 250_000;
// The backgrounds of the two themes; the dark one is the desktop window's.
const LIGHT_BG = 'rgb(244, 245, 248)';
const DARK_BG = 'rgb(30, 30, 30)';
const PLUGIN = 'web-theme-panel';
const ROW = `.apps-plugins tr[data-plugin="${PLUGIN}"]`;

const MANIFEST = {
  Id: PLUGIN,
  Name: 'Theme Panel',
  Version: '1.0.0',
  Runtime: 'native',
  ProtocolVersion: 2,
  Namespace: 'themepanel',
  Permissions: [],
  Schemas: [],
  Callables: [{ Id: 'noop', RequestSchema: 'Req', ResponseSchema: 'Resp' }],
  Events: [],
  Projections: [],
  Entrypoints: [],
  Dependencies: [],
};

const ABI = {
  Name: 'themepanel-abi',
  Version: 1,
  Encoding: 'binarycodec-v1',
  InvokeSymbol: 'PluginInvoke',
  ContractVersion: '1',
  Isolation: 'subprocess',
  TrustClass: 'first_party',
  Signer: 'quillnest-web',
  Capabilities: [],
};

const PANEL = '<!doctype html><html><head><title>panel</title></head><body><p>theme panel</p></body></html>';

class ThemeRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'theme');
  }

  // The gzip bytes of the JavaScript the page has fetched so far.
  watchScripts(page) {
    const seen = { bytes: 0, files: [] };
    page.on('response', async (r) => {
      if (!/\.js(\?|$)/.test(new URL(r.url()).pathname)) return;
      const body = await r.body().catch(() => null);
      if (!body) return;
      seen.bytes += gzipSync(body).length;
      seen.files.push(new URL(r.url()).pathname);
    });
    return seen;
  }

  async signIn(page) {
    await page.waitForSelector('[data-view="signin"] form');
    await page.fill('input[name="username"]', 'admin');
    await page.fill('input[name="password"]', ADMIN_PASSWORD);
    await page.click('button[type="submit"]');
    await page.waitForFunction(() => sessionStorage.getItem('qn.token'));
    await page.waitForSelector('[data-view="board"]');
  }

  // The theme in force on the document. With a mode, that mode is put on the
  // document first in the same task, so the page's own read of the saved
  // theme (which lands over the socket at its own time) cannot come between.
  async styles(page = this.page, mode = null) {
    return page.evaluate((mode) => {
      const root = document.documentElement;
      if (mode) root.setAttribute('data-theme', mode);
      const body = getComputedStyle(document.body);
      const button = document.querySelector('button');
      return {
        mode: root.getAttribute('data-theme'),
        bg: body.backgroundColor,
        color: body.color,
        fontSize: body.fontSize,
        hue: root.style.getPropertyValue('--hue'),
        button: button ? getComputedStyle(button).backgroundColor : '',
      };
    }, mode);
  }

  savedTheme() {
    const prefs = this.call('workspace.preferences_get', {});
    return { theme: prefs?.Preferences?.[THEME_KEY], prefs: prefs?.Preferences ?? {} };
  }

  async firstLoad() {
    console.log('the first load and the board within their budgets');
    const p = this.page;
    const seen = this.watchScripts(p);
    await p.goto(this.program.base + '/');
    await p.waitForSelector('[data-view="signin"] form');
    await p.waitForLoadState('networkidle');
    check(seen.bytes > 0 && seen.bytes <= FIRST_LOAD_BUDGET,
      `before sign-in ${seen.bytes} bytes gzip of JS (${seen.files.length} files, budget ${FIRST_LOAD_BUDGET})`);
    await this.signIn(p);
    this.token = await p.evaluate(() => sessionStorage.getItem('qn.token'));
    await p.waitForLoadState('networkidle');
    check(seen.bytes <= BOARD_BUDGET, `to the board ${seen.bytes} bytes gzip of JS (${seen.files.length} files, budget ${BOARD_BUDGET})`);
    const close = await p.$('.guide [data-action="guide-close"]');
    if (close) await close.click();
  }

  async colours() {
    console.log('the page\'s colours follow data-theme');
    const p = this.page;
    const light = await this.styles();
    check(light.mode === 'light' && light.bg === LIGHT_BG, `the page starts light (${JSON.stringify(light)})`);
    const dark = await this.styles(p, 'dark');
    check(dark.bg === DARK_BG, `dark: the background is the window's dark one (${dark.bg})`);
    check(dark.color !== light.color && dark.button !== light.button,
      `dark: text and controls change colour (${light.color} → ${dark.color}, ${light.button} → ${dark.button})`);
    await p.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
    for (const [l, size] of [['zh-CN', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      await this.fits(`${l}: the light board fits ${size.width} px`);
      await this.shot(`board-light-${l}-${size.width}`);
    }
  }

  async control() {
    console.log('the control saves the theme');
    const p = this.page;
    // A preference of the account's own, which a theme save must keep.
    const kept = this.call('workspace.preferences_save', { AccountId: 'root', Version: 1, Preferences: { 'web.test.kept': 'yes' } });
    check(kept?.Preferences?.['web.test.kept'] === 'yes', 'another preference is stored first');
    await p.click('a[href="/settings"]');
    await p.waitForSelector('[data-section="theme"][data-loaded="true"]');
    for (const [l, size] of [['zh-CN', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      await this.fits(`${l}: the light settings fit ${size.width} px`);
      await this.shot(`settings-light-${l}-${size.width}`);
    }
    await p.check('[data-form="theme"] input[name="mode"][value="dark"]');
    await p.selectOption('[data-form="theme"] select[name="accent"]', 'green');
    await p.selectOption('[data-form="theme"] select[name="fontSize"]', '16');
    check((await this.styles()).mode === 'light', 'nothing changes before the save');
    await p.click('[data-action="save-theme"]');
    await p.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'dark');
    const shown = await this.styles();
    check(shown.bg === DARK_BG && shown.hue === '142' && shown.fontSize === '16px',
      `the saved theme shows at once (${JSON.stringify(shown)})`);
    const saved = this.savedTheme();
    check(saved.theme === '{"mode":"dark","fontSize":16,"hue":142}', `the account's theme is saved (${saved.theme})`);
    check(saved.prefs['web.test.kept'] === 'yes', `the other preference is kept (${JSON.stringify(saved.prefs)})`);
    for (const [l, size] of [['zh-CN', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      await this.fits(`${l}: the dark settings fit ${size.width} px`);
      await this.shot(`settings-dark-${l}-${size.width}`);
    }
  }

  async reload() {
    console.log('the saved theme survives a reload');
    const p = this.page;
    await p.reload();
    await p.waitForSelector('[data-section="theme"][data-loaded="true"]');
    const again = await this.styles();
    check(again.mode === 'dark' && again.hue === '142' && again.fontSize === '16px', `after a reload (${JSON.stringify(again)})`);
    const form = await p.evaluate(() => ({
      mode: document.querySelector('[data-form="theme"] input[name="mode"]:checked')?.value,
      accent: document.querySelector('[data-form="theme"] select[name="accent"]')?.value,
      fontSize: document.querySelector('[data-form="theme"] select[name="fontSize"]')?.value,
    }));
    check(form.mode === 'dark' && form.accent === 'green' && form.fontSize === '16', `the control shows the saved theme (${JSON.stringify(form)})`);
    // Nothing kept in the browser: the theme comes from the program.
    await p.evaluate(() => {
      localStorage.clear();
      sessionStorage.clear();
    });
    await p.goto(this.program.base + '/');
    const before = await this.styles();
    check(before.mode === 'light', `signed out with nothing kept, the page is light (${before.mode})`);
    await this.signIn(p);
    this.token = await p.evaluate(() => sessionStorage.getItem('qn.token'));
    await p.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'dark');
    const after = await this.styles();
    check(after.bg === DARK_BG && after.hue === '142', `signed in, the saved theme is back (${JSON.stringify(after)})`);
    const close = await p.$('.guide [data-action="guide-close"]');
    if (close) await close.click();
    for (const [l, size] of [['zh-CN', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      await this.fits(`${l}: the dark board fits ${size.width} px`);
      await this.shot(`board-dark-${l}-${size.width}`);
    }
  }

  async panel() {
    console.log('a plug-in panel gets the saved theme, then the next one');
    const p = this.page;
    const reg = this.call('pluginhost.register_actor', { PluginID: PLUGIN, CallIDs: [], Manifest: MANIFEST, Abi: ABI });
    check(reg && reg.Registered === 0, `the descriptor is registered (${JSON.stringify(reg)})`);
    const res = await fetch(`${this.program.base}/api/pluginhost.assets_put`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${this.token}` },
      body: JSON.stringify({ PluginId: PLUGIN, Assets: { 'index.html': Buffer.from(PANEL).toString('base64') } }),
    });
    const put = await res.json();
    check(put && put.Registered === 1, `the bundle is put (${JSON.stringify(put)})`);
    await p.setViewportSize(DESKTOP);
    await p.click('a[href="/apps"]');
    await p.click('.apps-tabs [role="tab"][data-tab="plugins"]');
    await p.click(`${ROW} [data-action="open-panel"]`);
    await p.waitForSelector(`.plugin-panel[data-plugin="${PLUGIN}"][data-booted="true"]`);
    const src = await p.getAttribute('.plugin-panel iframe', 'src');
    const frame = p.frames().find((f) => f.url().startsWith(new URL(src).origin));
    check(!!frame, 'the panel frame is found');
    await frame.waitForFunction(() => document.documentElement.getAttribute('data-theme') !== null);
    const atLoad = await frame.evaluate(() => document.documentElement.getAttribute('data-theme'));
    check(atLoad === 'dark', `the panel boots in the saved theme (${atLoad})`);

    // Light chosen in another tab of this browser reaches the open panel.
    const other = await this.context.newPage();
    other.on('console', (m) => m.type() === 'error' && this.problems.push(`console error (second tab): ${m.text()}`));
    other.on('pageerror', (e) => this.problems.push(`page error (second tab): ${e.message}`));
    await other.goto(this.program.base + '/settings');
    await this.signIn(other);
    await other.click('a[href="/settings"]');
    await other.waitForSelector('[data-section="theme"][data-loaded="true"]');
    await other.check('[data-form="theme"] input[name="mode"][value="light"]');
    await other.click('[data-action="save-theme"]');
    await other.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'light');
    await frame.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'light');
    check(true, 'the panel follows the change');
    check((await this.styles()).bg === LIGHT_BG, 'the first tab turned light too');
    check(JSON.parse(this.savedTheme().theme).mode === 'light', 'the change is saved');
    await other.close();
    for (const [l, size] of [['zh-CN', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      await this.fits(`${l}: the view with the panel fits ${size.width} px`);
      await this.shot(`panel-light-${l}-${size.width}`);
    }
  }
}

process.exitCode = await walkThePage({
  name: 'theme',
  adminPassword: ADMIN_PASSWORD,
  makeRun: (program, fake, browser, shots, python) => new ThemeRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.firstLoad();
    await run.colours();
    await run.control();
    await run.reload();
    await run.panel();
  },
});
