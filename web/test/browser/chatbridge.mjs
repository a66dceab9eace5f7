#!/usr/bin/env node
// The chat bridge in a real browser against the real program, the loopback
// fake model provider and telegram-test-api on loopback standing in for the
// Telegram Bot API (its polls held as the service holds them).
//
// Usage: chatbridge.mjs PROGRAM
//
// Settings, "Chat bridge": none at first; a bot account added through the
// form against the stand-in shows connected with the bot's user name, its
// token nowhere in the page. An agent is mounted on it with the picker and
// listed by name; a message sent to the bot as an allowed test user starts
// a turn of that agent, whose answer (Markdown made plain) arrives in the
// test chat. The mount is released after a confirmation, then the account
// is deleted. In both languages and at a phone's width; any console error,
// page error or dialog fails the run. Screenshots go to QN_WEB_ARTIFACTS
// (or the temporary folder).
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { check, freePort, gitFolder, PageRun, sleep, text, walkThePage } from './harness.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '..', '..', '..');
const FAKE_PROVIDER = path.join(ROOT, 'pkg', 'llmclient', 'testing', 'fake_provider.py');
const STAND_IN = path.join(ROOT, 'pkg', 'actor', 'im', 'testing', 'telegram_stand_in.js');
const ADMIN_PASSWORD = 'web-chatbridge-admin-pw';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
const TOKEN = '4242:SECRET-chat-bridge-token';
const NAME = 'Team bot';
const AGENT = 'Helper';
const CHAT = 77;
const SECTION = '[data-section="chatbridge"]';
const ROW = `${SECTION} .chatbridge-account[data-name="${NAME}"]`;
const FORM = '[data-form="bot-account"]';

function npmDir() {
  if (process.env.QN_NPM_DIR) return process.env.QN_NPM_DIR;
  const cache = process.env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache');
  return path.join(cache, 'quillnest', 'npm');
}

// telegram-test-api from the shared npm folder, on a free loopback port.
class BotApi {
  static async start() {
    const b = new BotApi();
    b.port = await freePort();
    b.proc = spawn('node', [STAND_IN, String(b.port), '50000'], {
      env: { ...process.env, NODE_PATH: path.join(npmDir(), 'node_modules') },
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    const lines = createInterface({ input: b.proc.stdout });
    await new Promise((resolve, reject) => {
      lines.once('line', resolve);
      b.proc.once('exit', () => reject(new Error('telegram-test-api did not start (run scripts/setup.sh)')));
    });
    b.url = `http://127.0.0.1:${b.port}`;
    b.received = [];
    return b;
  }
  async post(p, v) {
    const r = await fetch(this.url + p, { method: 'POST', body: JSON.stringify(v), headers: { 'Content-Type': 'application/json' } });
    return r.json();
  }
  // Sends `text` to the bot as the test user `username`.
  say(username, textToSend) {
    return this.post('/sendMessage', {
      botToken: TOKEN,
      from: { id: 1001, first_name: 'Tester', is_bot: false, username },
      chat: { id: CHAT, type: 'private', first_name: 'Tester' },
      date: Math.floor(Date.now() / 1000),
      text: textToSend,
    });
  }
  // Every text the bot sent to the chat so far.
  async sent() {
    const r = await this.post('/getUpdates', { token: TOKEN, chatId: CHAT });
    for (const u of r.result ?? []) if (u?.message?.text) this.received.push(u.message.text);
    return this.received;
  }
  stop() {
    this.proc.kill('SIGTERM');
  }
}

class ChatBridgeRun extends PageRun {
  constructor(program, fake, browser, shots, python, bot) {
    super(program, fake, browser, shots, python, 'chatbridge');
    this.bot = bot;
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
    check(!html.includes(TOKEN) && !html.includes('SECRET'), `${when}, the token is nowhere in the page`);
  }

  agentWithModel() {
    this.call('aimanager.provider_configure', {
      Name: 'fake',
      Kind: 'openai',
      Endpoint: this.fake.url + '/v1',
      AuthToken: 'sk-model',
      Models: [{ Name: 'fake-chat-1' }],
    });
    const repo = path.join(this.program.folder, 'chat-project');
    gitFolder(repo, { 'README.md': '# Chat\n' });
    const project = this.call('workspace.mount', { Path: repo, Name: 'chat' }).ActorId;
    const a = this.call('workspace.create_agent', { ProjectId: project, DisplayName: AGENT, AgentKind: 'coder' });
    this.call('workspace.load_agent', { AgentId: a.Id });
    this.agent = a.ActorId ?? a.Id;
  }

  async account() {
    console.log('Settings: a bot account');
    const p = this.page;
    await p.click('a[href="/settings"]');
    await p.waitForSelector(`${SECTION}[data-loaded="true"]`);
    const title = await p.textContent(`${SECTION} h2`);
    check(title === text('en', 'im.title'), `Settings shows the chat bridge (${title})`);
    const empty = await p.textContent('[data-empty="chatbridge"]');
    check(empty === text('en', 'im.none'), `with no account it says so (${empty})`);
    await p.click('[data-action="new-bot-account"]');
    await p.fill(`${FORM} input[name="name"]`, NAME);
    await p.click(`${FORM} [data-action="save-bot-account"]`);
    const said = await p.textContent(`${FORM} .notice-text`);
    check(said === text('en', 'im.problemToken'), `a missing token is said at once (${said})`);
    await p.fill(`${FORM} input[name="token"]`, TOKEN);
    await p.fill(`${FORM} textarea[name="allow"]`, 'alice');
    await p.fill(`${FORM} input[name="api-base"]`, this.bot.url);
    await p.click(`${FORM} [data-action="save-bot-account"]`);
    await p.waitForSelector(FORM, { state: 'detached' });
    await p.waitForSelector(`${ROW}[data-status="connected"]`);
    check(true, 'the account shows connected');
    const bot = await p.textContent(`${ROW} .chatbridge-bot`);
    check(bot === '@TestNameBot', `with the bot's user name (${bot})`);
    const users = await p.textContent(`${ROW} .chatbridge-users`);
    check(users === text('en', 'im.allowed', { users: 'alice' }), `and its allowed users (${users})`);
    await this.noSecret('after saving');
    await p.click(`${ROW} [data-action="edit-bot-account"]`);
    const token = await p.$eval(`${FORM} input[name="token"]`, (e) => ({ value: e.value, type: e.type, placeholder: e.placeholder }));
    check(token.value === '' && token.type === 'password' && token.placeholder === text('en', 'im.tokenStored'),
      `editing, the token field is empty (${JSON.stringify(token)})`);
    await p.click(`${FORM} button[type="button"]`);
    await p.waitForSelector(FORM, { state: 'detached' });
  }

  async mountAndChat() {
    console.log('an agent mounted, a chat message and its answer');
    const p = this.page;
    await p.reload();
    await p.waitForSelector(`${SECTION}[data-loaded="true"]`);
    await p.waitForSelector(`[data-form="mount"] select[name="agent"] option[value="${this.agent}"]`, { state: 'attached' });
    await p.selectOption('[data-form="mount"] select[name="agent"]', this.agent);
    await p.click('[data-form="mount"] [data-action="mount"]');
    const mount = `${SECTION} .chatbridge-mount[data-agent="${this.agent}"]`;
    await p.waitForSelector(mount);
    const named = await p.textContent(`${mount} .chatbridge-mount-agent`);
    check(named === AGENT, `the mount names the agent (${named})`);
    const on = await p.textContent(`${mount} .chatbridge-mount-account`);
    check(on === NAME, `and the account (${on})`);
    await this.fake.reset();
    // Only the turn's own request holds the chat message; whatever else the
    // agent asks the model for leaves these alone.
    for (let i = 0; i < 2; i++) await this.fake.script({ match: 'hi agent', chat: { text: 'Hello **from** the `agent`' } });
    await this.bot.say('alice', 'hi agent');
    let got = [];
    for (let i = 0; i < 240 && !got.includes('Hello from the agent'); i++) {
      await sleep(250);
      got = await this.bot.sent();
    }
    check(got.includes('Hello from the agent'), `the agent's answer reached the chat, made plain (${JSON.stringify(got)})`);
    check(!got.some((t) => t.startsWith('ℹ️')), 'a mounted account gets no unmounted notice');
    for (const [l, size] of [['zh-CN', PHONE], ['en', PHONE], ['zh-CN', DESKTOP], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const status = await p.textContent(`${ROW} .chatbridge-status`);
      check(status === text(l, 'im.connected'), `${l}: the connection reads in the language (${status})`);
      const heading = await p.textContent(`${SECTION} h3`);
      check(heading === text(l, 'im.mounts'), `${l}: the mounts heading reads in the language (${heading})`);
      await this.fits(`${l}: the section fits ${size.width} px`);
      await this.shot(`bridge-${l}-${size.width}`);
    }
    await p.setViewportSize(DESKTOP);
    await this.locale('en');
  }

  async release() {
    console.log('the mount released and the account deleted');
    const p = this.page;
    const mount = `${SECTION} .chatbridge-mount[data-agent="${this.agent}"]`;
    await p.click(`${mount} [data-action="unmount"]`);
    await p.click(`${mount} [data-confirm="yes"]`);
    await p.waitForSelector(mount, { state: 'detached' });
    const none = await p.textContent('[data-empty="mounts"]');
    check(none === text('en', 'im.noMounts'), `after the confirmation the mount is gone (${none})`);
    await p.click(`${ROW} [data-action="delete-bot-account"]`);
    await p.click(`${ROW} [data-confirm="yes"]`);
    await p.waitForSelector(ROW, { state: 'detached' });
    await p.waitForSelector('[data-empty="chatbridge"]');
    check(true, 'after the confirmation the account is gone');
  }
}

const bot = await BotApi.start();
try {
  process.exitCode = await walkThePage({
    name: 'chatbridge',
    adminPassword: ADMIN_PASSWORD,
    fakeProvider: FAKE_PROVIDER,
    makeRun: (program, fake, browser, shots, python) => new ChatBridgeRun(program, fake, browser, shots, python, bot),
    steps: async (run) => {
      await run.open();
      await run.signIn();
      run.agentWithModel();
      await run.account();
      await run.mountAndChat();
      await run.release();
    },
  });
} finally {
  bot.stop();
}
