#!/usr/bin/env node
// Media generation in a real browser against the real program and the
// loopback fake provider, which stands in for DashScope's image API (its
// asynchronous task, the poll and the image download) as well as for the
// model.
//
// Usage: media.mjs PROGRAM
//
// Settings, "Media": an image account added through the form against the
// fake shows active with the key badge, its key nowhere in the page; a
// second account activated and the first activated again. An agent with the
// image bundle then runs a scripted turn that asks for an image: the task
// reaches the fake with the account's key and the PNG appears in the
// conversation with its size and a download button. Back in Settings, the
// image tab bound to a model marks the account no longer active, and the
// video and recognition tabs show their own state. In both languages and at
// a phone's width; any console error, page error or dialog fails the run.
// Screenshots go to QN_WEB_ARTIFACTS (or the temporary folder).
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';
import { check, gitFolder, PageRun, text, walkThePage } from './harness.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '..', '..', '..');
const FAKE_PROVIDER = path.join(ROOT, 'pkg', 'llmclient', 'testing', 'fake_provider.py');
const ADMIN_PASSWORD = 'web-media-admin-pw';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
const SECRET = 'sk-dashscope-secret-3141';
const NAME = 'Fake DashScope';
const SPARE = 'Spare account';
const SECTION = '[data-section="media"]';
const ROW = (name) => `${SECTION} .media-account[data-name="${name}"]`;
const FORM = '[data-form="media-account"]';

// A real PNG of `w` x `h` pixels in two colours.
function png(w, h) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const rows = [];
  for (let y = 0; y < h; y++) {
    const row = Buffer.alloc(1 + w * 3);
    for (let x = 0; x < w; x++) row.set((x + y) % 2 ? [79, 70, 229] : [250, 204, 21], 1 + x * 3);
    rows.push(row);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const IMAGE = png(64, 48);

function header(r, name) {
  const h = r.headers ?? [];
  if (Array.isArray(h)) return h.find(([k]) => k.toLowerCase() === name)?.[1];
  return h[name];
}

class MediaRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'media');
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

  async addAccount(name, key) {
    const p = this.page;
    await p.click('[data-action="new-media-account"]');
    await p.fill(`${FORM} input[name="name"]`, name);
    await p.selectOption(`${FORM} select[name="provider"]`, 'qwen');
    await p.fill(`${FORM} input[name="model"]`, 'qwen-image-plus');
    await p.fill(`${FORM} input[name="baseUrl"]`, this.fake.url);
    if (key) await p.fill(`${FORM} input[name="key"]`, key);
    await p.click(`${FORM} [data-action="save-media-account"]`);
    await p.waitForSelector(FORM, { state: 'detached' });
    await p.waitForSelector(ROW(name));
  }

  async accounts() {
    console.log('Settings: image accounts');
    const p = this.page;
    // The model provider first, so that the binding picker offers its model.
    this.call('aimanager.provider_configure', {
      Name: 'fake',
      Kind: 'openai',
      Endpoint: this.fake.url + '/v1',
      AuthToken: 'sk-model',
      Models: [{ Name: 'fake-chat-1' }],
    });
    await p.click('a[href="/settings"]');
    await p.waitForSelector(`${SECTION}[data-loaded="true"][data-kind="image"]`);
    const title = await p.textContent(`${SECTION} h2`);
    check(title === text('en', 'media.title'), `Settings shows media (${title})`);
    const empty = await p.textContent('[data-empty="media"]');
    check(empty === text('en', 'media.none'), `with no account it says so (${empty})`);
    await p.click('[data-action="new-media-account"]');
    await p.click(`${FORM} [data-action="save-media-account"]`);
    const said = await p.textContent(`${FORM} .notice-text`);
    check(said === text('en', 'media.problemName'), `a missing name is said at once (${said})`);
    await p.click(`${FORM} button[type="button"]`);
    await this.addAccount(NAME, SECRET);
    await p.waitForSelector(`${ROW(NAME)}[data-active="true"]`);
    check(true, 'the first account is the active one');
    const badge = await p.textContent(`${ROW(NAME)} .media-key`);
    check(badge === text('en', 'media.keyBadge'), `its key shows as stored (${badge})`);
    await this.noSecret('after saving');
    await this.addAccount(SPARE, '');
    const spareBadge = await p.textContent(`${ROW(SPARE)} .media-key`);
    check(spareBadge === text('en', 'media.noKeyBadge'), `an account without a key borrows one (${spareBadge})`);
    await p.click(`${ROW(SPARE)} [data-action="activate-media-account"]`);
    await p.waitForSelector(`${ROW(SPARE)}[data-active="true"]`);
    await p.waitForSelector(`${ROW(NAME)}[data-active="false"]`);
    check(true, 'activating another account moves the mark');
    await p.click(`${ROW(NAME)} [data-action="activate-media-account"]`);
    await p.waitForSelector(`${ROW(NAME)}[data-active="true"]`);
    const serving = await p.textContent(`${SECTION} .media-serving`);
    check(serving === text('en', 'media.servedByAccount', { name: NAME }), `what serves images is said (${serving})`);
    await p.click(`${ROW(NAME)} [data-action="edit-media-account"]`);
    const key = await p.$eval(`${FORM} input[name="key"]`, (e) => ({ value: e.value, type: e.type, placeholder: e.placeholder }));
    check(key.value === '' && key.type === 'password' && key.placeholder === text('en', 'media.keyStored'),
      `editing, the key field is empty (${JSON.stringify(key)})`);
    await p.click(`${FORM} button[type="button"]`);
    await p.waitForSelector(FORM, { state: 'detached' });
    for (const [l, size] of [['zh-CN', PHONE], ['en', PHONE], ['zh-CN', DESKTOP], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const active = await p.textContent(`${ROW(NAME)} .media-active`);
      check(active === text(l, 'media.active'), `${l}: the active mark reads in the language (${active})`);
      const tab = await p.textContent(`${SECTION} [data-media-tab="image"]`);
      check(tab === text(l, 'media.kind.image'), `${l}: the image tab is named (${tab})`);
      await this.fits(`${l}: the section fits ${size.width} px`);
      await this.shot(`accounts-${l}-${size.width}`);
    }
  }

  async imageTurn() {
    console.log('a turn that makes an image');
    const p = this.page;
    const kind = this.call('workspace.get_agent_kind_config', { Kind: 'coder' });
    if (!(kind.AutoAllowTools ?? []).includes('image_generate')) {
      kind.AutoAllowTools = [...(kind.AutoAllowTools ?? []), 'image_generate'];
      this.call('workspace.save_agent_kind_config', kind);
    }
    const repo = path.join(this.program.folder, 'media-project');
    gitFolder(repo, { 'README.md': '# Pictures\n' });
    const project = this.call('workspace.mount', { Path: repo, Name: 'pictures' }).ActorId;
    const a = this.call('workspace.create_agent', { ProjectId: project, DisplayName: 'Painter', AgentKind: 'coder' });
    this.call('workspace.update_agent', { AgentId: a.Id, Title: 'Painter' });
    this.call('workspace.load_agent', { AgentId: a.Id });
    this.agent = a.ActorId ?? a.Id;
    this.call('component_mount', { CardId: 'builtin:bundle:image-gen', Enabled: true }, this.agent);
    await this.fake.reset();
    // In the order they are asked for: the scripts with a match or a path
    // take only their own requests, the chat ones any.
    await this.fake.script({
      chat: { text: 'Drawing', tool_calls: [{ id: 'call_i', name: 'generate_image', arguments: { Prompt: 'a lighthouse at dusk' } }] },
    });
    await this.fake.script({
      match: 'qwen-image-plus',
      body: JSON.stringify({ output: { task_id: 'task-lh', task_status: 'PENDING' }, request_id: 'r1' }),
    });
    await this.fake.script({
      path: '/api/v1/tasks/task-lh',
      body: JSON.stringify({ output: { task_id: 'task-lh', task_status: 'SUCCEEDED', results: [{ url: this.fake.url + '/generated/lighthouse.png' }] } }),
    });
    await this.fake.script({
      path: '/generated/lighthouse.png',
      headers: { 'Content-Type': 'image/png' },
      chunked: false,
      body_base64: IMAGE.toString('base64'),
    });
    await this.fake.script({ chat: { text: 'Here it is' } });
    await p.setViewportSize(DESKTOP);
    await this.locale('en');
    await p.goto(`${this.program.base}/agents/${this.agent}`);
    await p.waitForSelector('[data-view="agent"][data-loaded="true"]');
    this.call('chat_submit', { Text: 'draw a lighthouse at dusk' }, this.agent);
    await p.waitForSelector('[data-media-step="image"][data-loaded="true"] img.media-preview', { timeout: 60000 });
    const shown = await p.$eval('[data-media-step="image"] img.media-preview', (e) => ({ w: e.naturalWidth, h: e.naturalHeight }));
    check(shown.w === 64 && shown.h === 48, `the PNG shows in the conversation (${shown.w}x${shown.h})`);
    const size = await p.textContent('[data-media-step="image"] .media-size');
    check(/\bB$/.test(size ?? '') && size !== '0 B', `with its size (${size})`);
    const download = await p.$eval('[data-media-step="image"] a.media-download', (e) => ({ name: e.getAttribute('download'), href: e.getAttribute('href') }));
    check(/^img_\d+\.png$/.test(download.name ?? '') && (download.href ?? '').startsWith('blob:'), `and a download button (${JSON.stringify(download)})`);
    const sent = await this.fake.requests();
    const submit = sent.find((r) => r.path === '/api/v1/services/aigc/text2image/image-synthesis');
    check(!!submit, 'the task went to DashScope\'s text-to-image route');
    check(header(submit ?? {}, 'authorization') === `Bearer ${SECRET}`, 'with the account\'s key');
    check(header(submit ?? {}, 'x-dashscope-async') === 'enable', 'as an asynchronous task');
    check(sent.some((r) => r.path === '/api/v1/tasks/task-lh' && r.method === 'GET'), 'the task was polled');
    const fetched = sent.find((r) => r.path === '/generated/lighthouse.png');
    check(!!fetched && !header(fetched, 'authorization'), 'the image was fetched without the key');
    await p.waitForSelector('[data-view="agent"] .md >> text=Here it is');
    for (const [l, size] of [['zh-CN', PHONE], ['en', PHONE], ['zh-CN', DESKTOP], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const label = await p.textContent('[data-media-step="image"] a.media-download');
      check(label === text(l, 'media.download'), `${l}: the download button reads in the language (${label})`);
      await this.fits(`${l}: the image step fits ${size.width} px`);
      await this.shot(`image-step-${l}-${size.width}`);
    }
  }

  async binding() {
    console.log('Settings: a binding takes over');
    const p = this.page;
    await p.setViewportSize(DESKTOP);
    await this.locale('en');
    await p.goto(`${this.program.base}/settings`);
    await p.waitForSelector(`${SECTION}[data-loaded="true"][data-kind="image"]`);
    await p.waitForSelector(`${ROW(NAME)}[data-active="true"]`);
    await p.selectOption(`${SECTION} select[name="binding"]`, 'model:fake/fake-chat-1');
    await p.waitForSelector(`${SECTION} .media-serving[data-serving="binding"]`);
    await p.waitForSelector(`${ROW(NAME)}[data-active="false"]`);
    check(true, 'bound to a model, the account is no longer marked active');
    const serving = await p.textContent(`${SECTION} .media-serving`);
    check(serving === text('en', 'media.servedByBinding', { provider: 'fake', model: 'fake-chat-1' }), `the binding serves images (${serving})`);
    const listed = this.call('media.list_accounts', { Kind: 'image' });
    check(!listed.ActiveId && listed.BoundModel === 'fake-chat-1', 'the service says so too');
    await p.click(`${SECTION} [data-media-tab="video"]`);
    await p.waitForSelector(`${SECTION}[data-loaded="true"][data-kind="video"]`);
    const videoEmpty = await p.textContent('[data-empty="media"]');
    check(videoEmpty === text('en', 'media.none'), `the video tab has its own accounts (${videoEmpty})`);
    await p.click(`${SECTION} [data-media-tab="vision"]`);
    await p.waitForSelector(`${SECTION}[data-loaded="true"][data-kind="vision"]`);
    check((await p.$('[data-action="new-media-account"]')) === null, 'recognition offers no accounts');
    for (const [l, size] of [['zh-CN', PHONE], ['en', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const none = await p.textContent(`${SECTION} .media-serving`);
      check(none === text(l, 'media.servedByNone'), `${l}: nothing serves recognition yet (${none})`);
      await this.fits(`${l}: the recognition tab fits ${size.width} px`);
      await this.shot(`vision-${l}-${size.width}`);
    }
  }
}

process.exitCode = await walkThePage({
  name: 'media',
  adminPassword: ADMIN_PASSWORD,
  fakeProvider: FAKE_PROVIDER,
  makeRun: (program, fake, browser, shots, python) => new MediaRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.signIn();
    await run.accounts();
    await run.imageTurn();
    await run.binding();
  },
});
