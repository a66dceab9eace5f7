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
// stand-in with the account's key and plays audio of non-zero length. A
// MiniMax account designs a voice (a blank description is refused at once,
// MiniMax's own refusal said in plain words), plays its trial recording and
// makes it the account's voice, and clones one from an uploaded sample.
// Notification sounds show their defaults, preview, and are stored as
// changed. The accounts are deleted after a confirmation. In both languages and at a
// phone's width; any console error, page error or dialog fails the run.
// Screenshots go to QN_WEB_ARTIFACTS (or the temporary folder).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { check, PageRun, text, walkThePage } from './harness.mjs';

const ADMIN_PASSWORD = 'web-voice-admin-pw';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
const SECRET = 'sk-voice-secret-3141';
const NAME = 'Loopback speech';
const SECTION = '[data-section="voice"]';
const ROW = `${SECTION} [data-kind="tts"] .voice-account[data-name="${NAME}"]`;
const FORM = '[data-form="voice-account"]';
const MINIMAX = 'Loopback MiniMax';
const MINIMAX_KEY = 'mm-voice-secret-2718';
const MROW = `${SECTION} [data-kind="tts"] .voice-account[data-name="${MINIMAX}"]`;

// Answers POST .../audio/speech with espeak-ng's WAV of the input, and
// MiniMax's file upload, voice clone and voice design as MiniMax answers
// them (a design whose prompt says "refuse" gets an api error); keeps what
// it was sent.
function startSpeech() {
  const sent = [];
  const server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => {
      const raw = Buffer.concat(parts);
      const body = raw.toString('latin1');
      sent.push({ url: req.url, auth: req.headers.authorization, body, bytes: raw.length });
      const json = (v) => {
        const out = JSON.stringify(v);
        res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(out) }).end(out);
      };
      const ok = { status_code: 0, status_msg: 'success' };
      if (req.method === 'POST' && req.url === '/v1/files/upload') return json({ file: { file_id: 7001 + sent.length }, base_resp: ok });
      if (req.method === 'POST' && req.url === '/v1/voice_clone') return json({ demo_audio: '', base_resp: ok });
      if (req.method === 'POST' && req.url === '/v1/voice_design') {
        const d = JSON.parse(body);
        if (d.prompt.includes('refuse')) return json({ base_resp: { status_code: 2013, status_msg: 'invalid prompt' } });
        const trial = execFileSync('espeak-ng', ['--stdout', d.preview_text]);
        return json({ voice_id: 'designed-voice-1', trial_audio: trial.toString('hex'), base_resp: ok });
      }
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

  async voices(speech) {
    console.log('MiniMax voices: design and clone');
    const p = this.page;
    this.call('voice.create_account', { Kind: 'tts', Name: MINIMAX, Provider: 'minimax', ApiKey: MINIMAX_KEY, BaseUrl: speech.url });
    await p.reload();
    await p.waitForSelector(`${SECTION}[data-loaded="true"]`);
    check((await p.$(`${ROW} [data-action="make-voice"]`)) === null, 'an OpenAI-style account offers no new voices');
    await p.click(`${MROW} [data-action="make-voice"]`);
    const maker = `${MROW} .voice-maker`;
    await p.click(`${maker} [data-action="voice-design-mode"]`);
    await p.fill(`${maker} textarea[name="prompt"]`, '   ');
    await p.click(`${maker} [data-action="voice-design"]`);
    const said = await p.textContent(`${maker} .notice-text`);
    check(said === text('en', 'voice.problemDesign'), `a blank description is said at once (${said})`);
    const asked = () => speech.sent.filter((x) => x.url.startsWith('/v1/voice_')).length;
    check(asked() === 0, 'and nothing was sent');

    await p.fill(`${maker} textarea[name="prompt"]`, 'please refuse this one');
    await p.fill(`${maker} input[name="preview"]`, 'hello there');
    await p.click(`${maker} [data-action="voice-design"]`);
    await p.waitForSelector(`${maker} .notice[data-error="voiceRefused"]`);
    const refused = await p.textContent(`${maker} .notice[data-error="voiceRefused"] .notice-text`);
    check(refused === text('en', 'err.voiceRefused', { why: 'invalid prompt' }), `MiniMax's refusal is said in plain words (${refused})`);

    await p.fill(`${maker} textarea[name="prompt"]`, 'a calm, low narrator');
    await p.click(`${maker} [data-action="voice-design"]`);
    await p.waitForSelector(`${maker} .voice-made[data-voice-id="designed-voice-1"]`);
    const trial = Number(await p.getAttribute(`${maker} .voice-made`, 'data-played'));
    check(trial > 44, `the designed voice's trial recording plays (${trial} bytes)`);
    const design = speech.sent.filter((x) => x.url === '/v1/voice_design').at(-1);
    check(design.auth === `Bearer ${MINIMAX_KEY}` && JSON.parse(design.body).prompt === 'a calm, low narrator',
      'the design reached MiniMax with the key and the description');
    await p.click(`${maker} [data-action="use-voice"]`);
    await p.waitForSelector(`${MROW} .voice-details code:has-text("designed-voice-1")`);
    check(true, 'the designed voice becomes the account\'s voice');

    await p.click(`${maker} [data-action="voice-clone-mode"]`);
    await p.click(`${maker} [data-action="voice-clone"]`);
    const missing = await p.textContent(`${maker} .notice-text`);
    check(missing === text('en', 'voice.problemSample'), `a clone without a sample is said at once (${missing})`);
    const sample = path.join(this.program.folder, 'my-voice.wav');
    execFileSync('espeak-ng', ['-w', sample, 'this is how I sound']);
    await p.setInputFiles(`${maker} input[name="sample"]`, sample);
    await p.waitForFunction((s) => document.querySelector(s)?.files?.length === 1, `${maker} input[name="sample"]`);
    await p.click(`${maker} [data-action="voice-clone"]`);
    await p.waitForSelector(`${maker} .voice-made:not([data-voice-id="designed-voice-1"])`);
    const id = await p.getAttribute(`${maker} .voice-made`, 'data-voice-id');
    check(/^voice[0-9a-f]{16}$/.test(id), `a clone without an id gets a 21-character one beginning "voice" (${id})`);
    const upload = speech.sent.filter((x) => x.url === '/v1/files/upload').at(-1);
    check(upload.body.includes('filename="my-voice.wav"') && upload.bytes > fs.statSync(sample).size,
      'the sample was uploaded whole under its own name');
    const clone = JSON.parse(speech.sent.filter((x) => x.url === '/v1/voice_clone').at(-1).body);
    check(clone.voice_id === id && clone.file_id > 0, `the clone names the uploaded file and that id (${clone.voice_id})`);

    for (const [l, size] of [['zh-CN', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const made = await p.textContent(`${maker} .voice-made span`);
      check(made === text(l, 'voice.made', { id }), `${l}: the new voice reads in the language (${made})`);
      await this.fits(`${l}: the voice maker fits ${size.width} px`);
      await this.shot(`voices-${l}-${size.width}`);
    }
    await this.locale('en');
  }

  async sounds() {
    console.log('notification sounds');
    const p = this.page;
    const form = '[data-section="notify-sounds"] [data-form="notify"]';
    await p.waitForSelector('[data-section="notify-sounds"][data-loaded="true"]');
    const shown = await p.$eval(form, (f) => ({
      enabled: f.querySelector('[name="enabled"]').checked,
      volume: f.querySelector('[name="volume"]').value,
      sound: f.querySelector('[name="sound-complete"]').value,
      on: ['complete', 'error', 'interaction', 'allComplete'].map((e) => f.querySelector(`[name="on-${e}"]`).checked),
    }));
    check(JSON.stringify(shown) === JSON.stringify({ enabled: true, volume: '70', sound: 'chime', on: [true, true, true, true] }),
      `without settings the defaults show (${JSON.stringify(shown)})`);
    await p.selectOption(`${form} [name="sound-error"]`, 'bell');
    await p.fill(`${form} [name="volume-error"]`, '40');
    await p.click(`${form} [name="on-interaction"]`);
    await p.click(`${form} [data-event="error"] [data-action="preview-sound"]`);
    check((await p.getAttribute(`${form} [data-action="save-notify"]`, 'data-previewed')) === 'error', 'the error sound previews');
    await p.click(`${form} [data-action="save-notify"]`);
    await p.waitForSelector('.toast');
    const c = this.call('voice.get_notify_config', {}).Config;
    check(c.Enabled === true && c.Volume === 70 && c.Sound === 'chime' && c.SoundError === 'bell' && c.VolumeError === 40 &&
      c.OnInteraction === false && c.OnComplete === true,
      `the settings are stored as chosen, the rest kept (${JSON.stringify(c)})`);
    for (const [l, size] of [['zh-CN', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const title = await p.textContent('[data-section="notify-sounds"] h2');
      check(title === text(l, 'notify.title'), `${l}: the sounds read in the language (${title})`);
      await this.fits(`${l}: the sounds fit ${size.width} px`);
      await this.shot(`sounds-${l}-${size.width}`);
    }
    await this.locale('en');
  }

  async remove() {
    console.log('the accounts deleted');
    const p = this.page;
    for (const row of [ROW, MROW]) {
      await p.click(`${row} [data-action="delete-voice-account"]`);
      await p.click(`${row} [data-confirm="yes"]`);
      await p.waitForSelector(row, { state: 'detached' });
    }
    await p.waitForSelector('[data-empty="voice-tts"]');
    check(true, 'after the confirmation each account is gone');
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
    await run.voices(speech);
    await run.sounds();
    await run.remove();
  },
});
speech.server.close();
