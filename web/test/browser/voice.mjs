#!/usr/bin/env node
// Speech settings in a real browser against the real program, with a
// loopback stand-in for an OpenAI-style speech service that speaks through
// espeak-ng.
//
// Usage: voice.mjs PROGRAM
//
// Settings, "Voice": no account of either kind at first; a synthesis account
// added through the form shows active with the key badge, its key nowhere in
// the page and an empty key field when edited; its Test button reaches the
// stand-in with the account's key and plays audio of non-zero length. The
// account is deleted after a confirmation. In both languages and at a
// phone's width; any console error, page error or dialog fails the run.
// Screenshots go to QN_WEB_ARTIFACTS (or the temporary folder).
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import { check, PageRun, text, walkThePage } from './harness.mjs';

const ADMIN_PASSWORD = 'web-voice-admin-pw';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
const SECRET = 'sk-voice-secret-3141';
const NAME = 'Loopback speech';
const SECTION = '[data-section="voice"]';
const ROW = `${SECTION} [data-kind="tts"] .voice-account[data-name="${NAME}"]`;
const FORM = '[data-form="voice-account"]';

// Answers POST .../audio/speech with espeak-ng's WAV of the input and keeps
// what it was sent.
function startSpeech() {
  const sent = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      sent.push({ url: req.url, auth: req.headers.authorization, body });
      if (req.method !== 'POST' || !req.url.endsWith('/audio/speech')) {
        res.writeHead(404).end();
        return;
      }
      const input = JSON.parse(body || '{}').input || 'test';
      const wav = execFileSync('espeak-ng', ['--stdout', input]);
      res.writeHead(200, { 'Content-Type': 'audio/wav', 'Content-Length': wav.length }).end(wav);
    });
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => resolve({ server, sent, url: `http://127.0.0.1:${server.address().port}` })),
  );
}

class VoiceRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'voice');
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

  async accounts(speech) {
    console.log('Settings: a synthesis account');
    const p = this.page;
    await p.click('a[href="/settings"]');
    await p.waitForSelector(`${SECTION}[data-loaded="true"]`);
    const title = await p.textContent(`${SECTION} h2`);
    check(title === text('en', 'voice.title'), `Settings shows voice (${title})`);
    for (const kind of ['stt', 'tts']) {
      const empty = await p.textContent(`[data-empty="voice-${kind}"]`);
      check(empty === text('en', 'voice.none'), `with no ${kind} account it says so (${empty})`);
    }
    await p.click('[data-action="new-voice-account-tts"]');
    await p.click(`${FORM} [data-action="save-voice-account"]`);
    const said = await p.textContent(`${FORM} .notice-text`);
    check(said === text('en', 'voice.problemName'), `a missing name is said at once (${said})`);
    await p.fill(`${FORM} input[name="name"]`, NAME);
    await p.selectOption(`${FORM} select[name="provider"]`, 'openai_custom');
    await p.fill(`${FORM} input[name="key"]`, SECRET);
    await p.fill(`${FORM} input[name="baseURL"]`, speech.url + '/v1');
    await p.click(`${FORM} [data-action="save-voice-account"]`);
    await p.waitForSelector(FORM, { state: 'detached' });
    await p.waitForSelector(ROW);
    if ((await p.getAttribute(ROW, 'data-active')) !== 'true') await p.click(`${ROW} .voice-name`);
    await p.waitForSelector(`${ROW}[data-active="true"]`);
    check(true, 'a click makes the account the active one');
    const badge = await p.textContent(`${ROW} .voice-key`);
    check(badge === text('en', 'voice.keyBadge'), `its key shows as stored (${badge})`);
    await this.noSecret('after saving');
    await p.click(`${ROW} [data-action="edit-voice-account"]`);
    const key = await p.$eval(`${FORM} input[name="key"]`, (e) => ({ value: e.value, type: e.type, placeholder: e.placeholder }));
    check(key.value === '' && key.type === 'password' && key.placeholder === text('en', 'voice.keyStored'),
      `editing, the key field is empty (${JSON.stringify(key)})`);
    await p.click(`${FORM} button[type="button"]`);
    await p.waitForSelector(FORM, { state: 'detached' });

    console.log('the Test button speaks');
    await p.click(`${ROW} [data-action="test-voice-account"]`);
    await p.waitForSelector(`${ROW}:not([data-played="0"])`);
    const played = Number(await p.getAttribute(ROW, 'data-played'));
    check(played > 44, `the sample played audio of non-zero length (${played} bytes)`);
    const spoken = speech.sent.filter((s) => s.url.endsWith('/audio/speech'));
    check(spoken.length === 1 && spoken[0].auth === `Bearer ${SECRET}`, 'the stand-in was asked once, with the key');

    for (const [l, size] of [['zh-CN', PHONE], ['en', PHONE], ['zh-CN', DESKTOP], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const active = await p.textContent(`${ROW} .voice-active`);
      check(active === text(l, 'voice.active'), `${l}: the active mark reads in the language (${active})`);
      await this.fits(`${l}: the section fits ${size.width} px`);
      await this.shot(`account-${l}-${size.width}`);
    }
  }

  async remove() {
    console.log('the account deleted');
    const p = this.page;
    await p.click(`${ROW} [data-action="delete-voice-account"]`);
    await p.click(`${ROW} [data-confirm="yes"]`);
    await p.waitForSelector(ROW, { state: 'detached' });
    await p.waitForSelector('[data-empty="voice-tts"]');
    check(true, 'after the confirmation the account is gone');
  }
}

const speech = await startSpeech();
process.exitCode = await walkThePage({
  name: 'voice',
  adminPassword: ADMIN_PASSWORD,
  fakeProvider: null,
  makeRun: (program, fake, browser, shots, python) => new VoiceRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.signIn();
    await run.accounts(speech);
    await run.remove();
  },
});
speech.server.close();
