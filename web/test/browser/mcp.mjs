#!/usr/bin/env node
// Settings' tool servers (MCP) in a real browser against the real program
// and a real tool server.
//
// Usage: mcp.mjs PROGRAM
//
// Starts PROGRAM on a free loopback port, signs in as the administrator and
// opens Settings: no tool server yet. Through the page's form it adds
// server-everything (from the npm folder scripts/setup.sh fills) as a
// program over standard streams, with one environment variable whose value
// is a secret. The row must turn connected without a reload, with its tool
// count; the secret must appear nowhere in the page, the variable only as
// "configured", also in the edit form. The tool browser runs "echo" and
// "get-tiny-image" and shows their content blocks, the image as an image.
// Disconnected and connected again from the row, then removed. A second
// server that lives a few seconds and then fails every start is tried again
// and again by the service: its row holds one notice that counts the
// attempts, not one per attempt. In both
// languages and at a phone's width; any console error, page error or
// dialog fails the run. Screenshots go to QN_WEB_ARTIFACTS (or the
// temporary folder).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { check, PageRun, text, walkThePage } from './harness.mjs';

const ADMIN_PASSWORD = 'web-mcp-admin-pw';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
const NAME = 'everything';
const SECRET = 'sk-web-mcp-secret-4711';
const ROW = `.mcp-server[data-name="${NAME}"]`;

// Where scripts/setup.sh keeps the npm packages (read before the program's
// folder becomes its home).
function npmDir() {
  if (process.env.QN_NPM_DIR) return process.env.QN_NPM_DIR;
  const cache = process.env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache');
  return path.join(cache, 'quillnest', 'npm');
}
const SERVER = path.join(npmDir(), 'node_modules', '@modelcontextprotocol', 'server-everything', 'dist', 'index.js');

class McpRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'mcp');
  }

  async signIn() {
    console.log('sign-in and the section');
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.waitForSelector('[data-view="board"]');
    const close = await p.$('.guide [data-action="guide-close"]');
    if (close) await close.click();
    await this.locale('en');
    await p.click('a[href="/settings"]');
    await p.waitForSelector('[data-section="mcp"][data-loaded="true"]');
    const title = await p.textContent('[data-section="mcp"] h2');
    check(title === text('en', 'mcp.title'), `Settings shows the tool servers (${title})`);
    const empty = await p.textContent('[data-empty="mcp"]');
    check(empty === text('en', 'mcp.none'), `with none it says so (${empty})`);
  }

  async add() {
    console.log('server-everything added over stdio connects live');
    const p = this.page;
    await p.click('[data-action="new-server"]');
    const form = '[data-form="mcp-server"]';
    // A form sent without a command is mended in the page first.
    await p.fill(`${form} input[name="name"]`, NAME);
    await p.click(`${form} [data-action="save-server"]`);
    const said = await p.textContent(`${form} .notice-text`);
    check(said === text('en', 'mcp.problemCommand'), `a missing command is said at once (${said})`);
    await p.fill(`${form} input[name="command"]`, 'node');
    await p.fill(`${form} textarea[name="args"]`, `${SERVER}\nstdio`);
    await p.click(`${form} [data-action="add-env"]`);
    await p.fill(`${form} input[name="env-key"]`, 'EVERYTHING_TOKEN');
    await p.fill(`${form} input[name="env-value"]`, SECRET);
    const started = Date.now();
    await p.click(`${form} [data-action="save-server"]`);
    await p.waitForSelector(form, { state: 'detached' });
    await p.waitForSelector(`${ROW}[data-status="connected"]`, { timeout: 60000 });
    console.log(`  measure: save to connected row ${Date.now() - started} ms`);
    check(true, 'the row turns connected without a reload');
    const count = await p.textContent(`${ROW} .mcp-tool-count`);
    const n = Number((count.match(/\d+/) ?? ['0'])[0]);
    check(n > 0 && count === text('en', 'mcp.toolCount', { count: n }), `its tool count is shown (${count})`);
    const key = await p.textContent(`${ROW} [data-key="EVERYTHING_TOKEN"]`);
    check(key === `EVERYTHING_TOKEN: ${text('en', 'mcp.configured')}`, `the variable shows as configured (${key})`);
    await this.noSecret('after saving');
    // The edit form shows the stored variable by name, its value empty.
    await p.click(`${ROW} [data-action="edit-server"]`);
    const value = await p.$eval(`${form} input[name="env-value"]`, (e) => ({ value: e.value, placeholder: e.placeholder, type: e.type }));
    check(value.value === '' && value.type === 'password' && value.placeholder === text('en', 'mcp.configured'),
      `editing, the stored value is not shown (${JSON.stringify(value)})`);
    await this.noSecret('in the edit form');
    await p.click(`${form} button[type="button"]:not([data-action])`);
    await p.waitForSelector(form, { state: 'detached' });
  }

  async noSecret(when) {
    const html = await this.page.evaluate(() => {
      const values = [...document.querySelectorAll('input, textarea')].map((e) => e.value);
      return document.documentElement.outerHTML + values.join('\n');
    });
    check(!html.includes(SECRET), `${when}, the secret value is nowhere in the page`);
  }

  async tools() {
    console.log('the tool browser runs tools');
    const p = this.page;
    await p.click(`${ROW} [data-action="browse-tools"]`);
    const echo = `${ROW} .mcp-tool[data-tool="echo"]`;
    await p.waitForSelector(echo);
    const description = await p.textContent(`${echo} .mcp-tool-description`);
    check(description.length > 0, `the tool's description is shown (${description})`);
    await p.click(`${echo} summary`);
    const schema = JSON.parse(await p.textContent(`${echo} .mcp-schema`));
    check(schema.properties && 'message' in schema.properties, 'the tool\'s input schema is shown');
    const template = JSON.parse(await p.inputValue(`${echo} textarea[name="arguments"]`));
    check('message' in template, `the arguments start from the schema (${JSON.stringify(template)})`);
    await p.fill(`${echo} textarea[name="arguments"]`, '{"message": "hello from the page"}');
    await p.click(`${echo} [data-action="call-tool"]`);
    await p.waitForSelector(`${echo} .mcp-result[data-result="ok"] .mcp-block[data-block="text"]`);
    const echoed = await p.textContent(`${echo} .mcp-block[data-block="text"] pre`);
    check(echoed === 'Echo: hello from the page', `the text block is shown (${echoed})`);
    // Not an object: said, and nothing is called.
    await p.fill(`${echo} textarea[name="arguments"]`, '[1, 2]');
    await p.click(`${echo} [data-action="call-tool"]`);
    const bad = await p.textContent(`${echo} .mcp-call .notice-text`);
    check(bad === text('en', 'mcp.problemArguments'), `arguments that are no object are refused (${bad})`);

    const image = `${ROW} .mcp-tool[data-tool="get-tiny-image"]`;
    await p.click(`${image} [data-action="call-tool"]`);
    await p.waitForSelector(`${image} .mcp-block[data-block="image"] img`);
    const img = await p.$eval(`${image} .mcp-block[data-block="image"] img`, (e) => ({
      src: e.getAttribute('src').slice(0, 22),
      loaded: e.complete && e.naturalWidth > 0,
    }));
    check(img.src === 'data:image/png;base64,' && img.loaded, `the image block shows as an image (${JSON.stringify(img)})`);
    const blocks = await p.$$eval(`${image} .mcp-block`, (es) => es.map((e) => e.dataset.block));
    check(blocks.join(',') === 'text,image,text', `every block in order (${blocks})`);
    await this.noSecret('with the tools shown');
    for (const [l, size] of [['zh-CN', PHONE], ['en', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const status = await p.textContent(`${ROW} .mcp-status-text`);
      check(status === text(l, 'mcp.connected'), `${l}: the status reads in the language (${status})`);
      await this.fits(`${l}: the section fits ${size.width} px`);
      await this.shot(`connected-${l}-${size.width}`);
    }
  }

  async connection() {
    console.log('disconnected and connected from the row');
    const p = this.page;
    await p.click(`${ROW} [data-action="disconnect"]`);
    await p.waitForSelector(`${ROW}[data-status="disconnected"]`);
    check(true, 'disconnect shows the server disconnected');
    await p.click(`${ROW} [data-action="connect"]`);
    await p.waitForSelector(`${ROW}[data-status="connected"]`, { timeout: 60000 });
    check(true, 'connect shows it connected again');
    await p.click(`${ROW} [data-action="toggle-enabled"]`);
    await p.waitForFunction((row) => {
      const b = document.querySelector(`${row} [data-action="toggle-enabled"]`);
      return b && b.textContent === 'Enable';
    }, ROW);
    check(true, 'disabled from the row, it offers to enable');
    await this.noSecret('after disabling');
    const listed = this.call('mcp.list_servers', {});
    const env = listed?.Items?.[0]?.Stdio?.Env ?? [];
    check(env.length === 1 && env[0].Key === 'EVERYTHING_TOKEN' && env[0].Configured === true,
      `the stored variable kept through the page's update (${JSON.stringify(env)})`);
  }

  // A server whose first run ends after a few seconds and whose later runs
  // fail at once: each attempt of the service is an event of its own, and
  // the row says them as one sentence with the count.
  async retries() {
    console.log('a server that keeps failing is one notice');
    const p = this.page;
    const stamp = path.join(os.tmpdir(), `mcp-flaky-${process.pid}`);
    fs.rmSync(stamp, { force: true });
    const script = `if [ -e ${stamp} ]; then exit 3; fi; touch ${stamp}; exec timeout 4 node ${SERVER} stdio`;
    await p.click('[data-action="new-server"]');
    const form = '[data-form="mcp-server"]';
    await p.fill(`${form} input[name="name"]`, 'flaky');
    await p.fill(`${form} input[name="command"]`, 'sh');
    await p.fill(`${form} textarea[name="args"]`, `-c\n${script}`);
    await p.click(`${form} [data-action="save-server"]`);
    await p.waitForSelector(form, { state: 'detached' });
    const row = '.mcp-server[data-name="flaky"]';
    await p.waitForSelector(`${row}[data-status="connected"]`, { timeout: 60000 });
    await p.waitForFunction((r) => Number(document.querySelector(`${r} .mcp-error`)?.dataset.attempts ?? 0) >= 3, row, { timeout: 60000 });
    for (const [l, size] of [['zh-CN', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      for (const theme of ['light', 'dark']) {
        await p.evaluate((th) => document.documentElement.setAttribute('data-theme', th), theme);
        const notices = await p.$$eval(`${row} .notice-text`, (es) => es.map((e) => e.textContent));
        const n = Number(await p.getAttribute(`${row} .mcp-error`, 'data-attempts'));
        const tried = text(l, 'mcp.tried', { count: n });
        check(notices.length === 1 && notices[0].endsWith(tried) && notices[0].startsWith(text(l, 'mcp.troubleLead', { name: 'flaky' })),
          `${l}: the attempts are one sentence (${JSON.stringify(notices)})`);
        await this.fits(`${l}: the failing server fits ${size.width} px`);
        await this.shot(`retries-${l}-${theme}-${size.width}`);
      }
    }
    await p.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
    const toasts = await p.$$('.toast-error');
    check(toasts.length === 0, `the attempts raise no toasts (${toasts.length})`);
    await p.click(`${row} [data-action="remove-server"]`);
    await p.click(`${row} [data-confirm="yes"]`);
    await p.waitForSelector(row, { state: 'detached' });
    fs.rmSync(stamp, { force: true });
  }

  // A server whose program is not there says so in a sentence of the
  // page's language, with the path, never the program's chain of causes.
  async missing() {
    console.log('a server whose program is not there');
    const p = this.page;
    const program = path.join(os.tmpdir(), `no-such-docs-server-${process.pid}`);
    await p.click('[data-action="new-server"]');
    const form = '[data-form="mcp-server"]';
    await p.fill(`${form} input[name="name"]`, 'docs-server');
    await p.fill(`${form} input[name="command"]`, program);
    await p.click(`${form} [data-action="save-server"]`);
    await p.waitForSelector(form, { state: 'detached' });
    const row = '.mcp-server[data-name="docs-server"]';
    await p.waitForSelector(`${row} .mcp-error .notice-text`, { timeout: 60000 });
    for (const [l, size, theme] of [['zh-CN', PHONE, 'dark'], ['en', DESKTOP, 'light'], ['en', PHONE, 'dark'], ['zh-CN', DESKTOP, 'light']]) {
      await p.setViewportSize(size);
      await this.locale(l);
      await p.evaluate((th) => document.documentElement.setAttribute('data-theme', th), theme);
      const said = await p.textContent(`${row} .mcp-error .notice-text`);
      check(said.startsWith(text(l, 'err.mcpProgramMissing', { server: 'docs-server', path: program })),
        `${l} ${theme}: the missing program is said in a sentence with its path (${said})`);
      check(!/initialize|exec:|No such file/.test(said), `${l} ${theme}: without the program's own words`);
      await this.fits(`${l} ${theme}: the failing server fits ${size.width} px`);
      await this.shot(`missing-${l}-${theme}-${size.width}`);
    }
    await p.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
    await p.setViewportSize(DESKTOP);
    await this.locale('en');
    await p.click(`${row} [data-action="remove-server"]`);
    await p.click(`${row} [data-confirm="yes"]`);
    await p.waitForSelector(row, { state: 'detached' });
  }

  async remove() {
    console.log('removed');
    const p = this.page;
    await p.click(`${ROW} [data-action="remove-server"]`);
    await p.click(`${ROW} [data-confirm="yes"]`);
    await p.waitForSelector(ROW, { state: 'detached' });
    await p.waitForSelector('[data-empty="mcp"]');
    check(true, 'the row is gone');
    for (const l of ['zh-CN', 'en']) {
      await this.locale(l);
      const empty = await p.textContent('[data-empty="mcp"]');
      check(empty === text(l, 'mcp.none'), `${l}: the empty list reads in the language (${empty})`);
      await this.shot(`removed-${l}`);
    }
  }
}

if (!fs.existsSync(SERVER)) {
  console.error(`mcp.mjs: ${SERVER} is missing; run scripts/setup.sh`);
  process.exitCode = 1;
} else {
  process.exitCode = await walkThePage({
    name: 'mcp',
    adminPassword: ADMIN_PASSWORD,
    makeRun: (program, fake, browser, shots, python) => new McpRun(program, fake, browser, shots, python),
    steps: async (run) => {
      await run.open();
      await run.signIn();
      await run.add();
      await run.tools();
      await run.connection();
      await run.retries();
      await run.missing();
      await run.remove();
    },
  });
}
