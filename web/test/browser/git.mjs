#!/usr/bin/env node
// The project's git pane in a real browser against the real program and a
// real git repository.
//
// Usage: git.mjs PROGRAM
//
// Starts PROGRAM on a free loopback port with the loopback fake model
// provider, mounts a repository and has the fake provider make an agent
// rewrite a tracked file while the pane is open. The pane must list the
// file as unstaged without being asked, show its diff, stage it and commit
// it with the page's message (which `git log` in the repository then
// shows), ask before a discard and a stash drop (a cancel keeps the work,
// a confirm throws it away), say in a sentence why a push with no remote
// fails, show the commit's diff from the log and list the worktree of an
// agent with its branch, state and agent; in both languages and at a
// phone's width. Any console
// error, page error or dialog fails the run. A screenshot of each look
// goes to QN_WEB_ARTIFACTS (or the temporary folder).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { execFileSync } from 'node:child_process';
import { check, gitFolder, PageRun, sleep, text, walkThePage } from './harness.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '..', '..', '..');
const FAKE_PROVIDER = path.join(ROOT, 'pkg', 'llmclient', 'testing', 'fake_provider.py');
const ADMIN_PASSWORD = 'web-git-admin-pw';
const PROVIDER = 'fake';
const MODEL = 'fake-chat-1';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
const LOOKS = [
  ['en', DESKTOP],
  ['zh-CN', PHONE],
  ['en', PHONE],
];
const FIRST = 'hello\n';
const WRITTEN = 'hello from the agent\n';
const MESSAGE = 'Commit the agent\u2019s greeting from the page';



class GitRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'git');
    this.repo = path.join(program.folder, 'git-project');
  }

  git(...args) {
    return execFileSync('git', ['-C', this.repo, ...args], { encoding: 'utf8' }).trim();
  }

  async signIn() {
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.waitForSelector('[data-view="board"][data-loaded="true"]');
    const guide = await p.$('.guide [data-action="guide-close"]');
    if (guide) await guide.click();
    await this.locale('en');
  }

  // A provider, the repository mounted as a project, an agent that writes
  // in it, and a second agent in a worktree of its own.
  setUp() {
    this.call('aimanager.provider_configure', {
      Name: PROVIDER,
      Kind: 'openai',
      Endpoint: this.fake.url + '/v1',
      AuthToken: 'sk-git',
      Models: [{ Name: MODEL }],
    });
    gitFolder(this.repo, { 'a.txt': FIRST });
    this.git('config', 'user.name', 'Page User');
    this.git('config', 'user.email', 'page@localhost');
    this.project = this.call('workspace.mount', { Path: this.repo, Name: 'gitpane' });
    const a = this.call('workspace.create_agent', { ProjectId: this.project.ActorId, DisplayName: 'Writer', AgentKind: 'coder' });
    this.call('workspace.update_agent', { AgentId: a.Id, Title: 'Writer' });
    this.call('workspace.load_agent', { AgentId: a.Id });
    this.writer = a.ActorId;
    this.tree = this.call('project.worktree_create', { Name: 'side-work', BaseRef: '' }, this.project.ActorId);
    const b = this.call('workspace.create_agent', {
      ProjectId: this.project.ActorId,
      DisplayName: 'Sider',
      AgentKind: 'coder',
      WorktreeID: this.tree.ID,
    });
    this.call('workspace.update_agent', { AgentId: b.Id, Title: 'Sider' });
    this.call('workspace.load_agent', { AgentId: b.Id });
  }

  async pane() {
    const p = this.page;
    await p.evaluate((r) => {
      history.pushState(null, '', r);
      dispatchEvent(new PopStateEvent('popstate'));
    }, `/projects/${encodeURIComponent(this.project.ActorId)}/git`);
    await p.waitForSelector('[data-view="git"][data-loaded="true"] .branch');
  }

  file(group, name) {
    return `[data-view="git"] [data-group="${group}"] li[data-file="${name}"]`;
  }

  // The agent's write while the pane is open: listed unstaged without a
  // reload, with its diff.
  async agentWrite() {
    console.log('the agent\'s write');
    const p = this.page;
    await this.pane();
    const listed = await p.$$eval('[data-view="git"] li[data-file]', (es) => es.map((e) => e.getAttribute('data-file')));
    check(!listed.includes('a.txt'), `before the write the file is not listed (${listed})`);
    await p.waitForSelector('.git-log li[data-commit]');
    const log = await p.$$eval('.git-log li[data-commit]', (es) => es.map((e) => e.getAttribute('data-commit')));
    check(JSON.stringify(log) === JSON.stringify([this.git('rev-parse', 'HEAD')]), `the log is the project's repository's (${log})`);
    await this.fake.reset();
    await this.fake.script({
      match: 'greet in a.txt',
      chat: { text: 'Writing', tool_calls: [{ id: 'call_gitw', name: 'write', arguments: { path: 'a.txt', content: WRITTEN } }] },
    });
    await this.fake.script({ match: 'call_gitw', chat: { text: 'Written' } });
    this.call('chat_submit', { Text: 'greet in a.txt' }, this.writer);
    await p.waitForSelector(this.file('unstaged', 'a.txt'));
    check(fs.readFileSync(path.join(this.repo, 'a.txt'), 'utf8') === WRITTEN, 'the agent wrote the file');
    check(true, 'the pane lists the agent\'s write as unstaged without a reload');
    await p.click(`${this.file('unstaged', 'a.txt')} [data-action="show-diff"]`);
    await p.waitForSelector('.git-diff [data-diff-file="a.txt"] .cm-mergeView');
    const sides = await p.$$eval('.git-diff [data-diff-file="a.txt"] .cm-content', (es) => es.map((e) => e.textContent));
    check(sides.length === 2 && sides[0].includes('hello') && sides[1].includes('hello from the agent'),
      `its diff shows both sides in the merge view (${JSON.stringify(sides)})`);
    await p.click('[data-action="close-diff"]');
  }

  async stageAndCommit() {
    console.log('staged and committed from the page');
    const p = this.page;
    check(await p.isDisabled('[data-form="commit"] [data-action="commit"]'), 'nothing staged: no commit offered');
    await p.click(`${this.file('unstaged', 'a.txt')} [data-action="show-diff"]`);
    await p.waitForSelector('.git-diff[data-shown="a.txt"]');
    await p.click(`${this.file('unstaged', 'a.txt')} [data-action="stage"]`);
    await p.waitForSelector(this.file('staged', 'a.txt'));
    check((await p.$(this.file('unstaged', 'a.txt'))) === null, 'the staged file leaves the unstaged group');
    await p.waitForSelector('.git-diff', { state: 'detached' });
    check(true, 'the diff of a file that left its group closes');
    check(this.git('diff', '--cached', '--name-only') === 'a.txt', 'git has it staged');
    await p.click(`${this.file('staged', 'a.txt')} [data-action="unstage"]`);
    await p.waitForSelector(this.file('unstaged', 'a.txt'));
    check(this.git('diff', '--cached', '--name-only') === '', 'unstaged again, git has nothing staged');
    await p.click(`${this.file('unstaged', 'a.txt')} [data-action="stage"]`);
    await p.waitForSelector(this.file('staged', 'a.txt'));
    await p.fill('[data-form="commit"] textarea[name="message"]', MESSAGE);
    await p.click('[data-form="commit"] [data-action="commit"]');
    await p.waitForSelector('[data-view="git"] [data-done="commit"]');
    const subject = this.git('log', '-1', '--format=%s');
    check(subject === MESSAGE, `git log shows the commit with the page's message (${subject})`);
    const author = this.git('log', '-1', '--format=%an');
    check(author === 'Page User', `made as the repository's user (${author})`);
    await p.waitForSelector('[data-view="git"] .git-changes li[data-file="a.txt"]', { state: 'detached' });
    check(true, 'the committed file leaves the list');
    const hash = this.git('rev-parse', 'HEAD');
    await p.waitForSelector(`.git-log li[data-commit="${hash}"]`);
    await p.click(`.git-log li[data-commit="${hash}"] [data-action="show-commit"]`);
    await p.waitForSelector(`.git-diff[data-shown="${hash}"] [data-diff-file="a.txt"] .cm-mergeView`);
    check(true, 'the log shows the new commit, and its diff opens from it');
    await p.click('[data-action="close-diff"]');
  }

  async discard() {
    console.log('a discard asks first');
    const p = this.page;
    const edited = 'edited by hand\n';
    fs.writeFileSync(path.join(this.repo, 'a.txt'), edited);
    await p.waitForSelector(this.file('unstaged', 'a.txt'));
    check(true, 'a change made outside the program is listed without a reload');
    await p.click(`${this.file('unstaged', 'a.txt')} [data-action="discard"]`);
    const ask = await p.waitForSelector('[data-view="git"] [role="alertdialog"]');
    check((await ask.textContent()).includes(text('en', 'git.discardConfirm', { path: 'a.txt' })), 'the discard asks first, naming the file');
    await sleep(300);
    check(fs.readFileSync(path.join(this.repo, 'a.txt'), 'utf8') === edited, 'nothing is discarded while it asks');
    await p.click('[role="alertdialog"] [data-confirm="no"]');
    await p.waitForSelector('[role="alertdialog"]', { state: 'detached' });
    await p.click('[data-action="reload"]');
    await p.waitForSelector(this.file('unstaged', 'a.txt'));
    check(fs.readFileSync(path.join(this.repo, 'a.txt'), 'utf8') === edited, 'a cancel keeps the change');
    await p.click(`${this.file('unstaged', 'a.txt')} [data-action="discard"]`);
    await p.click('[role="alertdialog"] [data-confirm="yes"]');
    await p.waitForSelector(this.file('unstaged', 'a.txt'), { state: 'detached' });
    check(fs.readFileSync(path.join(this.repo, 'a.txt'), 'utf8') === WRITTEN, 'a confirm throws the change away');
  }

  // A stash made outside the program is listed; dropping it asks first.
  async stashDrop() {
    console.log('a stash drop asks first');
    const p = this.page;
    fs.writeFileSync(path.join(this.repo, 'a.txt'), 'to stash\n');
    await p.waitForSelector(this.file('unstaged', 'a.txt'));
    this.git('-c', 'user.name=web', '-c', 'user.email=web@localhost', 'stash', 'push', '-q', '-m', 'kept aside');
    await p.waitForSelector('.git-stashes li[data-stash="0"]');
    check((await p.textContent('.git-stashes li[data-stash="0"] .git-subject')).includes('kept aside'), 'the stash is listed');
    await p.click('.git-stashes li[data-stash="0"] [data-action="stash-drop"]');
    await p.waitForSelector('[data-view="git"] [role="alertdialog"]');
    await p.click('[role="alertdialog"] [data-confirm="no"]');
    check(this.git('stash', 'list') !== '', 'a cancel keeps the stash');
    await p.click('.git-stashes li[data-stash="0"] [data-action="stash-drop"]');
    await p.click('[role="alertdialog"] [data-confirm="yes"]');
    await p.waitForSelector('.git-stashes li[data-stash]', { state: 'detached' });
    check(this.git('stash', 'list') === '', 'a confirm drops it');
  }

  async pushWithoutRemote() {
    console.log('a push with no remote');
    const p = this.page;
    await p.click('[data-view="git"] [data-action="push"]');
    await p.waitForSelector('[data-view="git"] [data-error="gitNoRemote"]');
    check(true, 'a push with no remote fails with the reason');
  }

  async looks() {
    console.log('both languages, a phone\'s width');
    const p = this.page;
    for (const [l, size] of LOOKS) {
      await p.setViewportSize(size);
      await this.locale(l);
      const said = await p.textContent('[data-view="git"] [data-error="gitNoRemote"] .notice-text');
      check(said === text(l, 'err.gitNoRemote', { remote: 'origin' }), `${l}: the push's failure is said in the language (${said})`);
      const branch = await p.textContent('[data-view="git"] .branch');
      check(branch === text(l, 'git.branch', { branch: this.git('branch', '--show-current') }), `${l}: the branch is named in the language (${branch})`);
      await p.waitForSelector(`[data-worktree="${this.tree.ID}"]`);
      const tree = await p.$eval(`[data-worktree="${this.tree.ID}"]`, (e) => [
        e.querySelector('code')?.textContent,
        e.dataset.worktreeStatus,
        e.querySelector('.path')?.textContent,
      ]);
      check(tree[0] === this.tree.Branch && tree[1] === 'active' && tree[2] === text(l, 'git.worktreeAgents', { names: 'Sider' }),
        `${l}: the agent's worktree is listed with its branch, its state and its agent (${tree})`);
      await this.fits(`${l}: the git pane fits ${size.width} px`);
      await this.shot(`${l}-${size.width}`);
    }
    // A change listed at a phone's width, with its actions inside it.
    fs.writeFileSync(path.join(this.repo, 'a.txt'), 'phone\n');
    await p.waitForSelector(this.file('unstaged', 'a.txt'));
    const title = await p.textContent('[data-view="git"] [data-group="unstaged"] h4');
    check(title === text('en', 'git.unstaged'), `the group is titled (${title})`);
    await this.fits('a listed change fits a phone\'s width');
    await this.shot('change-phone');
    await p.setViewportSize(DESKTOP);
  }
}

process.exitCode = await walkThePage({
  name: 'git',
  adminPassword: ADMIN_PASSWORD,
  fakeProvider: FAKE_PROVIDER,
  makeRun: (program, fake, browser, shots, python) => new GitRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.signIn();
    run.setUp();
    await run.agentWrite();
    await run.stageAndCommit();
    await run.discard();
    await run.stashDrop();
    await run.pushWithoutRemote();
    await run.looks();
  },
});
