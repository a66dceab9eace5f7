#!/usr/bin/env node
// Speaking to the workbench and hearing it in a real browser against the
// real program: chromium's fake microphone plays an espeak-ng sentence,
// pocketsphinx recognises it behind a loopback stand-in for an OpenAI-style
// transcription service, espeak-ng speaks behind a stand-in for its speech
// endpoint, and an agent answers from the loopback fake model provider.
//
// Usage: speech.mjs PROGRAM
//
// Settings, "Voice": a recognition account's Test button records three
// seconds and shows what the stand-in heard. Hotword lists on the project
// and on the agent are stored apart, and a dictation to the agent carries
// the agent's words, then the project's. The agent's composer: the
// microphone records until clicked again and the recognised sentence fills
// the composer. The agent's reply has a read-aloud button that reaches the
// synthesis stand-in with the reply's text and plays audio of non-zero
// length; the only agent finishing its turn sounds "all complete". A recognition the stand-in fails is said in plain words and
// leaves the composer as it was. In both languages and at a phone's width;
// any console error, page error or dialog fails the run. Screenshots go to
// QN_WEB_ARTIFACTS (or the temporary folder).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { check, gitFolder, PageRun, sleep, text, walkThePage } from './harness.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '..', '..', '..');
const FAKE_PROVIDER = path.join(ROOT, 'pkg', 'llmclient', 'testing', 'fake_provider.py');
const ADMIN_PASSWORD = 'web-speech-admin-pw';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
const SENTENCE = 'open the door';
// What the recognizer may hear: the sentence among a few others, so that a
// wrong recognition shows as a wrong phrase rather than as noise. None is a
// single short word: on a loaded machine the fake device drops a buffer now
// and then, and a 10 ms gap in the sentence made the recognizer settle on
// such a word.
const PHRASES = [SENTENCE, 'turn off the lights', 'hello computer', 'read my messages'];
const ANSWER = 'The door is open now.';
const STT_KEY = 'sk-speech-recognizer';
const TTS_KEY = 'sk-speech-speaker';
const SECTION = '[data-section="voice"]';
const COMPOSER = 'textarea[name="message"]';
const MIC = '.composer [data-action="dictate"]';

// The fake microphone's sound: the sentence between stretches of silence,
// 16 kHz mono, long enough that a three-second recording holds the whole
// sentence once.
function microphoneWav(dir) {
  const spoken = path.join(dir, 'spoken.wav');
  const wav = path.join(dir, 'microphone.wav');
  execFileSync('espeak-ng', ['-s', '140', '-w', spoken, SENTENCE]);
  execFileSync('sox', ['-D', spoken, '-r', '16000', '-c', '1', '-b', '16', wav, 'pad', '0.4', '3']);
  return wav;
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

// The text of the multipart body's field `name`, or null.
function fieldPart(body, boundary, name) {
  if (!boundary) return null;
  const parts = body.toString('utf8').split(`--${boundary}`);
  for (const part of parts) {
    const headEnd = part.indexOf('\r\n\r\n');
    if (headEnd < 0) continue;
    const head = part.slice(0, headEnd);
    if (head.includes(`name="${name}"`) && !head.includes('filename=')) {
      return part.slice(headEnd + 4, part.length - 2);
    }
  }
  return null;
}

// One loopback server for both stand-ins: POST .../audio/transcriptions
// answers what pocketsphinx hears first in the uploaded WAV (limited to
// PHRASES), or a server error when told to; POST .../audio/speech answers
// espeak-ng's WAV of the input. Keeps what it was asked.
function startSpeechService(dir) {
  const asked = [];
  const state = { fail: false };
  const grammar = path.join(dir, 'phrases.gram');
  fs.writeFileSync(grammar, `#JSGF V1.0;\ngrammar phrases;\npublic <phrase> = ${PHRASES.join(' | ')};\n`);
  const server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => {
      const body = Buffer.concat(parts);
      if (req.method === 'POST' && req.url.endsWith('/audio/speech')) {
        const input = JSON.parse(body.toString('utf8') || '{}').input || 'test';
        asked.push({ url: req.url, auth: req.headers.authorization, input });
        const wav = execFileSync('espeak-ng', ['--stdout', input]);
        res.writeHead(200, { 'Content-Type': 'audio/wav', 'Content-Length': wav.length }).end(wav);
        return;
      }
      if (req.method !== 'POST' || !req.url.endsWith('/audio/transcriptions')) {
        res.writeHead(404).end();
        return;
      }
      const boundary = /boundary=("?)([^";]+)\1/.exec(req.headers['content-type'] ?? '')?.[2] ?? '';
      const wav = filePart(body, boundary);
      asked.push({ url: req.url, auth: req.headers.authorization, bytes: wav?.length ?? 0, prompt: fieldPart(body, boundary, 'prompt') });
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
        const out = execFileSync('pocketsphinx_continuous', ['-infile', file, '-jsgf', grammar, '-logfn', '/dev/null'], {
          encoding: 'utf8',
        });
        heard = out.split('\n').map((l) => l.trim()).find(Boolean) ?? '';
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

class SpeechRun extends PageRun {
  constructor(program, fake, browser, shots, python, service) {
    super(program, fake, browser, shots, python, 'speech');
    this.service = service;
  }

  async signIn() {
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.waitForSelector('[data-view="board"]');
    const close = await p.$('.guide [data-action="guide-close"]');
    if (close) await close.click();
    await this.locale('en');
  }

  setUp() {
    const repo = path.join(this.program.folder, 'speech-project');
    gitFolder(repo, { 'a.txt': 'hello\n' });
    const [, , , project] = this.callMany([
      ['aimanager.provider_configure', { Name: 'fake', Kind: 'openai', Endpoint: this.fake.url + '/v1', AuthToken: 'sk-speech', Models: [{ Name: 'fake-chat-1' }] }],
      ['voice.create_account', { Kind: 'stt', Name: 'Loopback ears', Provider: 'openai_custom', ApiKey: STT_KEY, BaseUrl: this.service.url + '/v1' }],
      ['voice.create_account', { Kind: 'tts', Name: 'Loopback mouth', Provider: 'openai_custom', ApiKey: TTS_KEY, BaseUrl: this.service.url + '/v1' }],
      ['workspace.mount', { Path: repo, Name: 'speech' }],
    ]);
    const a = this.call('workspace.create_agent', { ProjectId: project.ActorId, DisplayName: 'Listener', AgentKind: 'coder' });
    this.call('workspace.update_agent', { AgentId: a.Id, Title: 'Listener' });
    this.call('workspace.load_agent', { AgentId: a.Id });
    this.agent = a.ActorId;
    this.agentId = a.Id;
    this.project = project.ActorId;
  }

  async saveHotwords(scope, words) {
    const p = this.page;
    const box = `details[data-hotwords="${scope}"]`;
    await p.waitForSelector(`${box}[data-loaded="true"]`);
    await p.click(`${box} summary`);
    await p.fill(`${box} textarea[name="hotwords"]`, words);
    await p.click(`${box} [data-action="save-hotwords"]`);
  }

  async hotwords() {
    console.log('hotword lists on the project and the agent');
    const p = this.page;
    await p.goto(`${this.program.base}/projects/${this.project}`);
    const box = 'details[data-hotwords="project"]';
    await this.saveHotwords('project', ' door\ncomputer\n\ndoor\n');
    await p.waitForSelector(`${box}[data-count="2"]`);
    const summary = await p.textContent(`${box} summary`);
    check(summary === text('en', 'hotwords.title', { n: 2 }), `the project's list counts its words (${summary})`);
    const [project, agent] = this.callMany([
      ['voice.get_hotwords', { ProjectId: this.project, AgentId: '' }],
      ['voice.get_hotwords', { ProjectId: this.project, AgentId: this.agentId }],
    ]);
    check(JSON.stringify(project.Binding.Hotwords) === '["door","computer"]',
      `the project's words are stored trimmed, once each, in order (${JSON.stringify(project.Binding.Hotwords)})`);
    check((agent.Binding.Hotwords ?? []).length === 0, 'the agent has no words of its own yet');
    for (const [l, size] of [['zh-CN', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      check((await p.textContent(`${box} summary`)) === text(l, 'hotwords.title', { n: 2 }), `${l}: the list reads in the language`);
      await this.fits(`${l}: the project fits ${size.width} px`);
      await this.shot(`project-hotwords-${l}-${size.width}`);
    }
    await this.locale('en');

    await p.goto(`${this.program.base}/agents/${this.agent}`);
    await this.saveHotwords('agent', 'Quillnest');
    await p.waitForSelector('details[data-hotwords="agent"][data-count="1"]');
    const [own] = this.callMany([['voice.get_hotwords', { ProjectId: this.project, AgentId: this.agentId }]]);
    check(JSON.stringify(own.Binding.Hotwords) === '["Quillnest"]', `the agent keeps its own list (${JSON.stringify(own.Binding.Hotwords)})`);
  }

  transcriptions() {
    return this.service.asked.filter((x) => x.url.endsWith('/audio/transcriptions'));
  }

  async testButton() {
    console.log('Settings: the recognition account\'s Test button');
    const p = this.page;
    await p.click('a[href="/settings"]');
    await p.waitForSelector(`${SECTION}[data-loaded="true"]`);
    const row = `${SECTION} [data-kind="stt"] .voice-account[data-name="Loopback ears"]`;
    check((await p.getAttribute(row, 'data-active')) === 'true', 'the first recognition account is the active one');
    const button = `${row} [data-action="test-voice-account"]`;
    check((await p.textContent(button)) === text('en', 'voice.testRecognition'), 'the button says it records three seconds');
    await p.click(button);
    await p.waitForSelector(`${button}:has-text("${text('en', 'voice.listening')}")`);
    check(true, 'while it records it says it is listening');
    await p.waitForSelector(`${row} .voice-heard`);
    const heard = await p.getAttribute(`${row} .voice-heard`, 'data-heard');
    check(heard === SENTENCE, `the test shows what was heard (${heard})`);
    const asked = this.transcriptions();
    check(asked.length === 1 && asked[0].auth === `Bearer ${STT_KEY}` && asked[0].bytes > 16000 * 2 * 2,
      `the stand-in got about three seconds of audio with the account's key (${asked[0]?.bytes} bytes)`);
    for (const [l, size] of [['zh-CN', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const said = await p.textContent(`${row} .voice-heard`);
      check(said === text(l, 'voice.heard', { text: SENTENCE }), `${l}: the result reads in the language (${said})`);
      await this.fits(`${l}: the section fits ${size.width} px`);
      await this.shot(`test-${l}-${size.width}`);
    }
  }

  // One dictation: the microphone on, a little more than the sentence
  // played, the microphone off.
  async dictate() {
    const p = this.page;
    await p.click(MIC);
    await p.waitForSelector(`${MIC}[data-state="recording"]`);
    await sleep(2500);
    await p.click(MIC);
    await p.waitForSelector(`${MIC}[data-state="idle"]`);
  }

  async composer() {
    console.log('the composer\'s microphone');
    const p = this.page;
    await p.goto(`${this.program.base}/agents/${this.agent}`);
    await p.waitForSelector(`[data-view="agent"][data-agent-id="${this.agent}"][data-loaded="true"]`);
    const label = await p.getAttribute(MIC, 'aria-label');
    check(label === text('en', 'speech.dictate'), `the composer has a microphone (${label})`);
    await this.dictate();
    await p.waitForFunction((s) => document.querySelector(s)?.value !== '', COMPOSER);
    const filled = await p.inputValue(COMPOSER);
    check(filled === SENTENCE, `dictation fills the composer (${filled})`);
    const prompt = this.transcriptions().at(-1)?.prompt;
    check(prompt === 'Quillnest door computer', `the dictation carries the agent's, then the project's hotwords (${prompt})`);

    this.service.state.fail = true;
    await this.dictate();
    await p.waitForSelector('.toast');
    const toast = (await p.textContent('.toast')) ?? '';
    check(toast === text('en', 'err.speechRefused', { provider: 'openai', status: 503 }),
      `a failed recognition is said in plain words (${toast})`);
    check((await p.inputValue(COMPOSER)) === SENTENCE, 'a failed recognition leaves the composer as it was');
    await this.shot('composer-en-1200');
  }

  async readAloud() {
    console.log('a reply read aloud');
    const p = this.page;
    await this.fake.script({ match: SENTENCE, chat: { text: ANSWER } });
    await p.click('.composer button[type="submit"]');
    const speak = '.step.assistant [data-action="read-aloud"]';
    await p.waitForSelector(speak);
    const label = await p.getAttribute(speak, 'aria-label');
    check(label === text('en', 'speech.readAloud'), `the reply has a read-aloud button (${label})`);
    await p.waitForSelector('.notify-sounds[data-notify-last="allComplete"]', { state: 'attached' });
    check(true, 'the only agent finishing sounds "all complete"');
    await p.click(speak);
    await p.waitForSelector(`${speak}:not([data-played="0"])`);
    const played = Number(await p.getAttribute(speak, 'data-played'));
    check(played > 44, `the reply played audio of non-zero length (${played} bytes)`);
    const spoken = this.service.asked.filter((x) => x.url.endsWith('/audio/speech'));
    check(spoken.length === 1 && spoken[0].input === ANSWER && spoken[0].auth === `Bearer ${TTS_KEY}`,
      `the synthesis stand-in was asked once for the reply's text with the key (${spoken[0]?.input})`);
    for (const [l, size] of [['zh-CN', PHONE], ['en', PHONE], ['zh-CN', DESKTOP], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      check((await p.getAttribute(MIC, 'aria-label')) === text(l, 'speech.dictate'), `${l}: the microphone is labelled in the language`);
      check((await p.getAttribute(speak, 'aria-label')) === text(l, 'speech.readAloud'), `${l}: the speaker is labelled in the language`);
      await this.fits(`${l}: the conversation fits ${size.width} px`);
      await this.shot(`conversation-${l}-${size.width}`);
    }
  }
}

const artifacts = process.env.QN_WEB_ARTIFACTS || os.tmpdir();
fs.mkdirSync(artifacts, { recursive: true });
const work = fs.mkdtempSync(path.join(artifacts, 'speech-audio-'));
const wav = microphoneWav(work);
const service = await startSpeechService(work);
process.exitCode = await walkThePage({
  name: 'speech',
  adminPassword: ADMIN_PASSWORD,
  fakeProvider: FAKE_PROVIDER,
  browserArgs: [
    '--use-fake-ui-for-media-stream',
    '--use-fake-device-for-media-stream',
    `--use-file-for-fake-audio-capture=${wav}`,
    '--autoplay-policy=no-user-gesture-required',
  ],
  makeRun: (program, fake, browser, shots, python) => new SpeechRun(program, fake, browser, shots, python, service),
  steps: async (run) => {
    await run.open();
    await run.signIn();
    run.setUp();
    await run.testButton();
    await run.hotwords();
    await run.composer();
    await run.readAloud();
  },
});
service.server.close();
if (process.exitCode === 0) fs.rmSync(work, { recursive: true, force: true });
