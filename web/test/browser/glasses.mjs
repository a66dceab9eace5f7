#!/usr/bin/env node
// The Glasses page in a real browser against the real program: a scripted
// pair of glasses on the end-to-end road's own gateway client, speech
// recognised by pocketsphinx behind a loopback stand-in for an OpenAI-style
// speech service, and the coordinator answering from the loopback fake
// model provider.
//
// Usage: glasses.mjs PROGRAM
//
// No session at first and the HUD offline; "Pair" asks the administrator's
// password (a wrong one is said in plain words), then shows the session id,
// the token as text and as a QR code and the time the token still holds.
// The scripted glasses open their session with the shown token and claim it:
// the page shows it online with generation 1, the device and the
// capabilities, and the HUD online, without a reload. An espeak-ng sentence
// sent as 40 ms chunks shows as the latest transcript, and the coordinator
// has a new turn with those words and the provider's answer; a recognition
// that fails shows as a failed transcript and starts no turn. The debug
// panel's simulator draws each frame kind into the preview, and an event it
// queues is handed to the coordinator, which completes it. In both
// languages and at a phone's width; any console error, page error or
// dialog fails the run. Screenshots go to QN_WEB_ARTIFACTS (or the
// temporary folder).
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { check, PageRun, sleep, text, walkThePage } from './harness.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '..', '..', '..');
const FAKE_PROVIDER = path.join(ROOT, 'pkg', 'llmclient', 'testing', 'fake_provider.py');
const GLASSES = path.join(ROOT, 'cmd', 'quillnest-desktop', 'e2e', 'glasses_client.py');
const ADMIN_PASSWORD = 'web-glasses-admin-pw';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
const SENTENCE = 'open the door';
// What the recognizer may hear: the sentence among a few others, so that a
// wrong recognition shows as a wrong phrase rather than as noise.
const PHRASES = [SENTENCE, 'stop', 'hello computer', 'read my messages'];
const ANSWER = 'The door is open now.';
const DEVICE = 'frame-web';
const COORDINATOR = 'Nova';
const CAPABILITIES = [{ Name: 'display', Version: '1' }, { Name: 'microphone' }];
const VIEW = 'section.glasses';

// Answers POST .../audio/transcriptions with what pocketsphinx hears in the
// uploaded WAV, limited to PHRASES, or with a server error when told to;
// keeps what it was asked.
function startRecognizer(dir) {
  const asked = [];
  // fail: the next request is answered with a server error.
  const state = { fail: false };
  const grammar = path.join(dir, 'phrases.gram');
  fs.writeFileSync(grammar, `#JSGF V1.0;\ngrammar phrases;\npublic <phrase> = ${PHRASES.join(' | ')};\n`);
  const server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => {
      if (req.method !== 'POST' || !req.url.endsWith('/audio/transcriptions')) {
        res.writeHead(404).end();
        return;
      }
      const body = Buffer.concat(parts);
      const boundary = /boundary=("?)([^";]+)\1/.exec(req.headers['content-type'] ?? '')?.[2] ?? '';
      const wav = filePart(body, boundary);
      asked.push({ url: req.url, bytes: wav?.length ?? 0 });
      if (state.fail) {
        state.fail = false;
        res.writeHead(503, { 'Content-Type': 'application/json' }).end('{"error":{"message":"recognizer overloaded"}}');
        return;
      }
      if (!wav) {
        res.writeHead(400).end('no file');
        return;
      }
      const file = path.join(dir, `heard-${asked.length}.wav`);
      fs.writeFileSync(file, wav);
      let heard = '';
      try {
        heard = execFileSync('pocketsphinx_continuous', ['-infile', file, '-jsgf', grammar, '-logfn', '/dev/null'], {
          encoding: 'utf8',
        }).trim();
      } catch (e) {
        res.writeHead(500).end(`pocketsphinx failed: ${e.message}`);
        return;
      }
      const out = JSON.stringify({ text: heard });
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(out) }).end(out);
    });
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => resolve({ server, asked, state, url: `http://127.0.0.1:${server.address().port}` })),
  );
}

// The bytes of the multipart body's part that carries a file name.
function filePart(body, boundary) {
  if (!boundary) return null;
  const delim = Buffer.from(`--${boundary}`);
  let at = body.indexOf(delim);
  while (at >= 0) {
    const next = body.indexOf(delim, at + delim.length);
    if (next < 0) return null;
    const part = body.subarray(at + delim.length, next);
    const headEnd = part.indexOf('\r\n\r\n');
    if (headEnd >= 0 && /filename=/.test(part.subarray(0, headEnd).toString('latin1'))) {
      return part.subarray(headEnd + 4, part.length - 2);
    }
    at = next;
  }
  return null;
}

// The sentence as the glasses' microphone gives it: espeak-ng's voice as
// raw 16 kHz mono 16-bit PCM, without dither so every run sends the same.
function spokenPcm(dir) {
  const wav = path.join(dir, 'spoken.wav');
  const raw = path.join(dir, 'spoken.raw');
  execFileSync('espeak-ng', ['-s', '140', '-w', wav, SENTENCE]);
  execFileSync('sox', ['-D', wav, '-r', '16000', '-c', '1', '-b', '16', '-e', 'signed-integer', '-t', 'raw', raw]);
  return raw;
}

// The scripted glasses: one command a line in, one answer a line out.
class ScriptedGlasses {
  constructor(python, port, token) {
    this.proc = spawn(python, [GLASSES, String(port), token], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = createInterface({ input: this.proc.stdout })[Symbol.asyncIterator]();
  }
  async send(cmd) {
    this.proc.stdin.write(JSON.stringify(cmd) + '\n');
    const { value, done } = await this.lines.next();
    if (done) throw new Error(`the scripted glasses ended before answering ${cmd.op}`);
    return JSON.parse(value);
  }
  stop() {
    if (this.proc.exitCode === null) {
      this.proc.stdin.end(JSON.stringify({ op: 'quit' }) + '\n');
      setTimeout(() => this.proc.kill('SIGKILL'), 5000).unref();
    }
  }
}

class GlassesRun extends PageRun {
  constructor(program, fake, browser, shots, python, recognizer) {
    super(program, fake, browser, shots, python, 'glasses');
    this.recognizer = recognizer;
  }

  async signIn() {
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.waitForSelector('[data-view="board"]');
    const close = await p.$('.guide [data-action="guide-close"]');
    if (close) await close.click();
    await this.locale('en');
    this.callMany([
      ['aimanager.provider_configure', { Name: 'fake', Kind: 'openai', Endpoint: this.fake.url + '/v1', AuthToken: 'sk-glasses', Models: [{ Name: 'fake-chat-1' }] }],
      ['voice.create_account', { Kind: 'stt', Name: 'Loopback recognizer', Provider: 'openai_custom', ApiKey: 'sk-recognizer', BaseUrl: this.recognizer.url + '/v1' }],
    ]);
  }

  async empty() {
    console.log('before pairing');
    const p = this.page;
    await p.click('a[href="/glasses"]');
    await p.waitForSelector(`${VIEW}[data-loaded="true"]`);
    const title = await p.textContent(`${VIEW} h2`);
    check(title === text('en', 'glass.title'), `the page shows the glasses (${title})`);
    const none = await p.textContent('[data-empty="session"]');
    check(none === text('en', 'glass.noSession'), `with no session it says so (${none})`);
    check((await p.getAttribute('[data-card="hud"]', 'data-connection')) === 'offline', 'the HUD is offline');
    const hint = await p.textContent('[data-hint="key"]');
    check(hint.includes('QUILLNEST_GLASS_KEY'), 'the bootstrap key is explained as the other way to pair');
  }

  async pair() {
    console.log('pairing');
    const p = this.page;
    await p.click('[data-action="pair"]');
    await p.fill('[data-form="pair"] input[name="password"]', 'not-the-password');
    await p.click('[data-form="pair"] button[type="submit"]');
    await p.waitForSelector('[data-card="pairing"] .notice[data-error="signInRefused"]');
    check(true, 'a wrong password is said in plain words');
    check((await p.$('[data-paired]')) === null, 'a wrong password pairs nothing');
    // A failed sign-in makes the next one wait a second.
    await sleep(1500);
    await p.fill('[data-form="pair"] input[name="password"]', ADMIN_PASSWORD);
    await p.click('[data-form="pair"] button[type="submit"]');
    await p.waitForSelector('[data-paired] img[data-qr]');
    this.sessionId = (await p.textContent('[data-field="pair-session"]')).trim();
    this.glassToken = (await p.textContent('[data-field="pair-token"]')).trim();
    check(this.sessionId.startsWith('gs_') && this.glassToken.split('.').length === 3,
      `the session id and the token are shown (${this.sessionId})`);
    const seconds = Number(await p.getAttribute('[data-field="pair-countdown"]', 'data-seconds'));
    check(seconds > 280 && seconds <= 300, `the token holds for about 300 s (${seconds})`);
    await p.waitForFunction((s) => Number(document.querySelector('[data-field="pair-countdown"]')?.getAttribute('data-seconds')) < s, seconds);
    check(true, 'the count-down runs');
    const qr = await p.$eval('img[data-qr]', (img) => ({ w: img.naturalWidth, src: img.src.slice(0, 24) }));
    check(qr.w > 0 && qr.src.startsWith('data:image/svg+xml'), `the QR code is drawn (${JSON.stringify(qr)})`);
    const html = await p.evaluate(() => document.documentElement.outerHTML + [...document.querySelectorAll('input')].map((e) => e.value).join('\n'));
    check(!html.includes(ADMIN_PASSWORD), 'the password is nowhere in the page after pairing');
    await this.shot('paired');
  }

  async claim() {
    console.log('the glasses claim');
    const p = this.page;
    this.glasses = new ScriptedGlasses(this.python, this.program.port, this.glassToken);
    const claimed = await this.glasses.send({ op: 'claim', session: this.sessionId, device: DEVICE, capabilities: CAPABILITIES });
    check(claimed.Generation === 1 && claimed.Online === true, `the shown token claims the session (${JSON.stringify(claimed)})`);
    await p.waitForSelector(`[data-card="session"][data-session="${this.sessionId}"][data-online="true"]`);
    const shown = await p.evaluate(() =>
      Object.fromEntries([...document.querySelectorAll('[data-card="session"] [data-field]')].map((e) => [e.getAttribute('data-field'), e.textContent])),
    );
    check(shown.generation === '1' && shown.device === DEVICE && shown.online === text('en', 'glass.online'),
      `the page shows the session online with generation 1 (${JSON.stringify(shown)})`);
    await p.waitForFunction(() => document.querySelector('[data-field="capabilities"]')?.textContent?.includes('microphone'));
    check(true, 'the capabilities are shown');
    check((await p.getAttribute('[data-card="hud"]', 'data-connection')) === 'online', 'the HUD shows the glasses online');
    await p.waitForFunction(() => document.querySelector('[data-field="last-seen"]')?.textContent !== '—');
    check(true, 'the last time the glasses were seen is shown');
  }

  async speak() {
    console.log('the wearer speaks');
    const p = this.page;
    const coordinator = this.call('workspace.create_agent', { DisplayName: COORDINATOR, AgentKind: 'coordinator' });
    check(Boolean(coordinator?.ActorId), `the workspace has a coordinator (${JSON.stringify(coordinator)})`);
    // With a title the coordinator asks the provider for none.
    this.call('workspace.update_agent', { AgentId: coordinator.Id, Title: 'Glasses' });
    await this.fake.reset();
    // The coordinator's turn and any title it asks for get the same answer.
    await this.fake.script({ keep: true, chat: { text: ANSWER } });
    const ended = await this.glasses.send({
      op: 'speak', session: this.sessionId, generation: 1, utterance: 'utt-web-1', pcm: this.pcm, chunk_ms: 40,
    });
    check(ended.Ack?.Accepted === true && ended.Chunks > 10 && ended.LastAck?.HighestContiguousSeq === ended.Chunks - 1,
      `the utterance ends accepted after its 40 ms chunks (${JSON.stringify(ended).slice(0, 300)})`);
    check(this.recognizer.asked.length === 1 && this.recognizer.asked[0].bytes > 44, 'the recognizer was asked once, with the audio');
    const row = '[data-utterance="utt-web-1"] [data-field="transcript-text"]';
    await p.waitForSelector(row);
    const said = await p.textContent(row);
    check(said === SENTENCE, `the transcript shows what was said (${said})`);
    check((await p.textContent('[data-utterance="utt-web-1"] .glass-transcript-device')) === DEVICE, 'with the device it came from');
    await this.shot('transcript');

    // The coordinator's answer comes from the provider after the hand-over.
    let list = [];
    for (let i = 0; i < 100; i++) {
      list = this.call('turns_list', { Limit: 50 }, coordinator.ActorId).Turns ?? [];
      if (list.some((x) => x.Role === 'assistant' && x.State === 'completed')) break;
      await sleep(200);
    }
    const asked = list.filter((x) => x.Role === 'user');
    check(asked.length === 1 && asked[0].UserInput === SENTENCE,
      `the coordinator has a new turn with the spoken words (${JSON.stringify(asked.map((x) => x.UserInput))})`);
    check(list.some((x) => x.Role === 'assistant' && x.State === 'completed'), 'the coordinator answered it');
    this.coordinator = coordinator;
  }

  // A recognition that fails shows as a failed transcript in plain words
  // and starts no turn.
  async unrecognised() {
    console.log('a recognition fails');
    const p = this.page;
    this.recognizer.state.fail = true;
    const ended = await this.glasses.send({
      op: 'speak', session: this.sessionId, generation: 1, utterance: 'utt-web-2', pcm: this.pcm, chunk_ms: 20,
    });
    check(ended.Ack?.Accepted === true, `the second utterance ends accepted too (${JSON.stringify(ended.Ack)})`);
    await p.waitForSelector('[data-utterance="utt-web-2"][data-failed="true"] [data-field="transcript-error"] .notice');
    const said = await p.textContent('[data-utterance="utt-web-2"] [data-field="transcript-error"]');
    check(said.startsWith(text('en', 'glass.transcriptFailed')), `the failure is said (${said})`);
    const order = await p.$$eval('[data-utterance]', (rows) => rows.map((r) => r.getAttribute('data-utterance')));
    check(JSON.stringify(order) === JSON.stringify(['utt-web-2', 'utt-web-1']), `the newest transcript comes first (${order})`);
    await sleep(500);
    const users = (this.call('turns_list', { Limit: 50 }, this.coordinator.ActorId).Turns ?? []).filter((x) => x.Role === 'user');
    check(users.length === 1, `an unrecognised utterance starts no turn (${users.length} user turns)`);
  }

  // The debug panel: each frame kind drawn by the simulator changes the
  // preview; an event queued with a priority, while the scripted glasses
  // are online, goes pending and is completed by the coordinator.
  async simulator() {
    console.log('the simulator');
    const p = this.page;
    await this.glasses.send({ op: 'claim', session: this.sessionId, device: DEVICE, capabilities: CAPABILITIES });
    await p.waitForSelector('[data-card="debug"] [data-field="counters"]');
    const preview = '[data-card="debug"] [data-field="preview"]';
    const draw = async (command, element, expected) => {
      await p.click(`[data-simulate="${command}"]`);
      await p.waitForFunction(
        ([sel, want]) => (document.querySelector(sel)?.textContent ?? '').includes(want),
        [`${preview} [data-element="${element}"]`, expected],
      );
      check(true, `"${command}" draws its frame in the preview (${element})`);
    };
    await p.fill('[data-form="simulate"] input[name="title"]', 'Deploy now?');
    await p.fill('[data-form="simulate"] input[name="body"]', 'build finished');
    await draw('render_askuser', 'ask-right', '▶ yes');
    check((await p.textContent(`${preview} [data-element="ask-right"]`)).startsWith('Deploy now?'), 'the question heads the right column');
    check((await p.textContent('[data-field="simulate-detail"]')) === 'askuser rendered: 3 options', 'the simulator says what it drew');
    await draw('render_notification', 'notify-right', 'build finished');
    await draw('render_transcript', 'transcript-left', '聆听中');
    await draw('render_idle', 'idle-left', COORDINATOR);
    await p.click('[data-simulate="clear"]');
    await p.waitForSelector(`${preview}[data-elements="0"]`);
    check(true, '"clear" empties the preview');
    await this.shot('simulator-frames');

    // Record every state each row shows.
    await p.evaluate(() => {
      window.__glassStates = {};
      const seen = () => {
        for (const row of document.querySelectorAll('[data-table="inbox"] tr[data-event]')) {
          const list = (window.__glassStates[row.getAttribute('data-event')] ??= []);
          const st = row.getAttribute('data-state');
          if (st && list.at(-1) !== st) list.push(st);
        }
      };
      new MutationObserver(seen).observe(document.querySelector('[data-card="debug"]'), { subtree: true, childList: true, attributes: true });
    });
    await p.fill('[data-form="simulate"] input[name="title"]', 'web event');
    await p.selectOption('[data-form="simulate"] select[name="priority"]', 'high');
    await p.click('[data-simulate="enqueue"]');
    await p.waitForFunction(() => /^enqueue accepted=true id=ge_\d+ reason=$/.test(document.querySelector('[data-field="simulate-detail"]')?.textContent ?? ''));
    const id = (await p.textContent('[data-field="simulate-detail"]')).match(/id=(ge_\d+)/)[1];
    await p.waitForSelector(`[data-table="inbox"] tr[data-event="${id}"]`);
    check((await p.textContent(`tr[data-event="${id}"] td:nth-child(3)`)) === 'high', 'the event is queued with its priority');
    // The updater hands it over within a few of its 5 s passes while the
    // glasses stay online.
    for (let i = 0; i < 40; i++) {
      if (await p.$(`tr[data-event="${id}"][data-state="completed"]`)) break;
      if (i % 10 === 9) await this.glasses.send({ op: 'claim', session: this.sessionId, device: DEVICE, capabilities: CAPABILITIES });
      await sleep(500);
    }
    await p.waitForSelector(`tr[data-event="${id}"][data-state="completed"]`, { timeout: 5000 });
    const states = await p.evaluate((e) => window.__glassStates[e] ?? [], id);
    check(states[0] === 'pending' && states.at(-1) === 'completed', `the event went pending and was completed (${states})`);
    await p.waitForSelector(`[data-delivery="${id}"][data-success="true"]`);
    check(true, 'the delivery log shows it handed to the coordinator');
    const renders = Number(await p.textContent('[data-stat="Renders"]'));
    check(renders >= 5, `the counters went on (${renders} frames)`);
    await this.shot('simulator-inbox');
  }

  async conversation() {
    console.log('the coordinator\'s conversation');
    const p = this.page;
    const coordinator = this.coordinator;
    await p.goto(`${this.program.base}/agents/${encodeURIComponent(coordinator.ActorId)}`);
    await p.waitForSelector(`[data-view="agent"][data-state="completed"] .md >> text=${ANSWER}`);
    check(await p.isVisible(`[data-view="agent"] >> text=${SENTENCE}`), 'the coordinator\'s conversation holds the spoken words');
    check(true, 'and the provider\'s answer, in the coordinator\'s conversation');
    const sent = (await this.fake.requests()).filter((r) => JSON.stringify(r).includes(SENTENCE));
    check(sent.length >= 1, 'the provider was asked with the spoken words');
    await this.shot('coordinator');
  }

  async languages() {
    console.log('languages and widths');
    const p = this.page;
    await p.waitForSelector(`${VIEW}[data-loaded="true"] [data-card="session"][data-online="true"]`);
    for (const [l, size] of [['zh-CN', PHONE], ['en', PHONE], ['zh-CN', DESKTOP], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const title = await p.textContent(`${VIEW} h2`);
      check(title === text(l, 'glass.title'), `${l}: the title reads in the language (${title})`);
      const online = await p.textContent('[data-field="online"]');
      check(online === text(l, 'glass.online'), `${l}: the session's state reads in the language (${online})`);
      const failed = await p.textContent('[data-utterance="utt-web-2"] [data-field="transcript-error"]');
      check(failed.startsWith(text(l, 'glass.transcriptFailed')), `${l}: the failed transcript reads in the language`);
      await this.fits(`${l}: the page fits ${size.width} px`);
      await this.shot(`session-${l}-${size.width}`);
    }
  }
}

const artifacts = process.env.QN_WEB_ARTIFACTS || os.tmpdir();
fs.mkdirSync(artifacts, { recursive: true });
const dir = fs.mkdtempSync(path.join(artifacts, 'glasses-speech-'));
const recognizer = await startRecognizer(dir);
let glasses = null;
process.exitCode = await walkThePage({
  name: 'glasses',
  adminPassword: ADMIN_PASSWORD,
  fakeProvider: FAKE_PROVIDER,
  makeRun: (program, fake, browser, shots, python) => new GlassesRun(program, fake, browser, shots, python, recognizer),
  steps: async (run) => {
    run.pcm = spokenPcm(dir);
    await run.open();
    await run.signIn();
    await run.empty();
    await run.pair();
    await run.claim();
    glasses = run.glasses;
    await run.speak();
    await run.unrecognised();
    await run.simulator();
    await run.languages();
    await run.conversation();
  },
});
glasses?.stop();
recognizer.server.close();
if (process.exitCode === 0) fs.rmSync(dir, { recursive: true, force: true });
