#!/usr/bin/env node
// The desktop window's own controls in a plain browser against the real
// program: Settings › Account shows the account section, says that linking
// is offered in the desktop window and offers no "Link cloud account"
// button; no update banner shows. In a conversation whose turn wrote a
// file, the composer offers none of the host's clipboard and file picker
// buttons, the file change no drag-out handle, and no crash notice shows.
// With a stand-in for the desktop host (the window's mark and a listener
// that answers the page's requests), the same conversation offers them:
// paste puts the clipboard's text and image into the composer, the picker
// its paths, the image is copied back, the file change is dragged out as
// an archive of its content, and a crash shows its notice with its error.
// In both languages and at a phone's width; any console error, page error
// or dialog fails the run. Screenshots go to QN_WEB_ARTIFACTS (or the
// temporary folder).
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { check, gitFolder, PageRun, text, walkThePage } from './harness.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '..', '..', '..');
const FAKE_PROVIDER = path.join(ROOT, 'pkg', 'llmclient', 'testing', 'fake_provider.py');
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
// The desktop window as the page sees it: the document marked as the
// host's, and calls posted to it answered as the host answers.
const STAND_IN_HOST = `(() => {
  const mark = () => document.documentElement && document.documentElement.setAttribute('data-quillnest-host', 'raw');
  mark();
  document.addEventListener('readystatechange', mark);
  window.hostRequests = [];
  const prefix = 'quillnest-host:';
  const results = {
    'clipboard.read': { hasImage: true, pngB64: '${PNG}', hasText: true, text: 'pasted words' },
    'dialog.openFile': { paths: ['/home/u/notes.md'] },
    'screenshot.start': { pngB64: '${PNG}', x: 10, y: 20, width: 1, height: 1, screenWidth: 1600, screenHeight: 1000 },
  };
  window.addEventListener('message', (e) => {
    const d = e.data;
    if (!d || d.quillnestRaw !== true || typeof d.text !== 'string' || !d.text.startsWith(prefix)) return;
    const req = JSON.parse(d.text.slice(prefix.length));
    window.hostRequests.push(req);
    const reply = { id: req.id, method: req.method, error: '' };
    if (results[req.method]) reply.result = results[req.method];
    setTimeout(() => window.dispatchEvent(new CustomEvent('quillnest:host-reply', { detail: JSON.stringify(reply) })), 0);
  });
})();`;
// What only the desktop window offers in a conversation.
const HOST_ONLY = [
  '[data-host-tools]',
  '[data-action="host-paste"]',
  '[data-action="host-screenshot"]',
  '[data-action="host-copy"]',
  '[data-action="host-pick-files"]',
  '[data-action="drag-out"]',
  '.composer-images',
  '.crash-notice',
];

const ADMIN_PASSWORD = 'web-desktop-links-admin-pw';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };

class DesktopLinksRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'desktop-links');
  }

  async outsideTheWindow() {
    console.log('the desktop controls stay hidden in a plain browser');
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.goto(`${this.program.base}/settings`);
    const section = '[data-section="account"]';
    await p.waitForSelector(section);
    check((await p.$('[data-action="link-cloud-account"]')) === null, 'no "Link cloud account" button');
    check((await p.$('.update-banner')) === null, 'no update banner');
    for (const [l, size] of [['zh-CN', PHONE], ['en', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const title = await p.$eval(`${section} h2`, (e) => e.textContent?.trim());
      check(title === text(l, 'account.title'), `${l}: the section is titled in the language (${title})`);
      const hint = await p.$eval(`${section} .hint`, (e) => e.textContent?.trim());
      check(hint === text(l, 'account.desktopOnly'), `${l}: it says where linking is offered (${hint})`);
      await p.$eval(section, (e) => e.scrollIntoView());
      await this.fits(`${l}: the page fits ${size.width} px`);
      await this.shot(`account-${l}-${size.width}`);
    }
  }

  async conversationOutsideTheWindow() {
    console.log('a conversation offers none of the host\'s tools in a plain browser');
    const p = this.page;
    const repo = path.join(this.program.folder, 'links-project');
    gitFolder(repo, { 'a.txt': 'hello\n' });
    const [, project] = this.callMany([
      ['aimanager.provider_configure', { Name: 'fake', Kind: 'openai', Endpoint: this.fake.url + '/v1', AuthToken: 'sk-links', Models: [{ Name: 'fake-chat-1' }] }],
      ['workspace.mount', { Path: repo, Name: 'links' }],
    ]);
    // A coder writes without asking.
    const a = this.call('workspace.create_agent', { ProjectId: project.ActorId, DisplayName: 'Writer', AgentKind: 'coder' });
    // A conversation with a title asks the provider for none.
    this.call('workspace.update_agent', { AgentId: a.Id, Title: 'Links' });
    this.call('workspace.load_agent', { AgentId: a.Id });
    await p.setViewportSize(DESKTOP);
    await p.goto(`${this.program.base}/agents/${a.ActorId}`);
    await p.waitForSelector(`[data-view="agent"][data-agent-id="${a.ActorId}"][data-loaded="true"]`);
    await this.fake.reset();
    await this.fake.script({ chat: { text: 'Writing it', tool_calls: [{ id: 'call_w', name: 'write', arguments: { path: 'b.txt', content: 'written\n' } }] } });
    await this.fake.script({ chat: { text: 'Done.' } });
    await p.fill('textarea[name="message"]', 'write b.txt');
    await p.click('.composer button[type="submit"]');
    await p.waitForSelector('[data-view="agent"][data-state="completed"] .md >> text=Done.');
    await p.waitForSelector('[data-file="b.txt"] .cm-mergeView');
    for (const [l, size] of [['zh-CN', PHONE], ['en', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      await p.waitForSelector(`.composer button[type="submit"] >> text=${text(l, 'conv.send')}`);
      for (const selector of HOST_ONLY) check((await p.$(selector)) === null, `${l} ${size.width} px: no ${selector}`);
      await this.fits(`${l}: the conversation fits ${size.width} px`);
      await this.shot(`conversation-${l}-${size.width}`);
    }
    this.conversationPath = `/agents/${a.ActorId}`;
  }

  async conversationWithAStandInHost() {
    console.log('with a stand-in host the conversation offers its tools');
    const p = this.page;
    await this.context.addInitScript(STAND_IN_HOST);
    await p.setViewportSize(DESKTOP);
    await p.goto(this.program.base + this.conversationPath);
    await p.waitForSelector('[data-view="agent"][data-loaded="true"] [data-host-tools="composer"]');
    const requests = () => p.evaluate(() => window.hostRequests);

    await p.click('[data-action="host-paste"]');
    await p.waitForSelector('.composer-images[data-composer-images="1"] img');
    const message = await p.inputValue('textarea[name="message"]');
    check(message === 'pasted words', `paste puts the clipboard's text in the composer (${message})`);
    const src = await p.getAttribute('.composer-image img', 'src');
    check(src === `data:image/png;base64,${PNG}`, 'and its image beside it');

    await p.click('[data-action="host-screenshot"]');
    await p.waitForSelector('.composer-images[data-composer-images="2"] img');
    check((await requests()).some((r) => r.method === 'screenshot.start'), 'the screenshot button opens the host\'s overlay');
    const shot = await p.getAttribute('.composer-image[data-composer-image="1"] img', 'src');
    check(shot === `data:image/png;base64,${PNG}`, 'and the chosen region is attached as a pasted image');

    await p.click('[data-action="host-pick-files"]');
    await p.waitForFunction(() => document.querySelector('textarea[name="message"]').value.includes('/home/u/notes.md'));
    check(true, 'the picked path is put in the composer');
    await p.click('[data-action="host-copy-image"]');
    await p.waitForFunction(() => window.hostRequests.some((r) => r.method === 'clipboard.write'));
    const write = (await requests()).find((r) => r.method === 'clipboard.write').params;
    check(write.pngB64 === PNG && write.text === '', 'the image is copied back as it came');
    const open = (await requests()).find((r) => r.method === 'dialog.openFile').params;
    check(open.multiple === true, 'the picker asks for several files');

    const handle = '[data-file="b.txt"] [data-action="drag-out"]';
    await p.hover(handle);
    await p.mouse.down();
    await p.mouse.move(10, 10, { steps: 3 });
    await p.waitForFunction(() => window.hostRequests.some((r) => r.method === 'dragout.start'));
    await p.mouse.up();
    const drag = (await requests()).find((r) => r.method === 'dragout.start').params;
    check(drag.archiveRoot === 'changes' && drag.archiveB64.length > 0 && drag.localPaths.length === 0,
      "the project's file is dragged out as an archive of its content");

    await p.evaluate(() =>
      window.dispatchEvent(new CustomEvent('quillnest:crash', { detail: JSON.stringify({ error: 'index out of range', time: '2026-01-02T03:04:05Z', stack: '' }) })),
    );
    for (const [l, size] of [['zh-CN', PHONE], ['en', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const notice = await p.waitForSelector('.crash-notice[data-crash-time="2026-01-02T03:04:05Z"]');
      const said = await notice.textContent();
      check(said.includes(text(l, 'crash.title')) && said.includes('index out of range'), `${l}: the crash notice says what crashed (${said})`);
      const paste = await p.textContent('[data-action="host-paste"]');
      check(paste === text(l, 'conv.hostPaste'), `${l}: the tools are in the language (${paste})`);
      const screenshot = await p.textContent('[data-action="host-screenshot"]');
      check(screenshot === text(l, 'conv.hostScreenshot'), `${l}: the screenshot button too (${screenshot})`);
      await this.fits(`${l}: the conversation with its tools fits ${size.width} px`);
      await this.shot(`host-tools-${l}-${size.width}`);
    }
    await p.click('[data-action="crash-dismiss"]');
    await p.waitForSelector('.crash-notice', { state: 'detached' });
  }
}

process.exitCode = await walkThePage({
  name: 'desktop-links',
  adminPassword: ADMIN_PASSWORD,
  fakeProvider: FAKE_PROVIDER,
  makeRun: (program, fake, browser, shots, python) => new DesktopLinksRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.outsideTheWindow();
    await run.conversationOutsideTheWindow();
    await run.conversationWithAStandInHost();
  },
});
